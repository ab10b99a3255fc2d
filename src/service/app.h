// The process: command line, configuration, store, routes, serving.
#pragma once

#include <functional>

#include "http/server.h"

namespace contactd {

// Extension points for test builds; the shipped binary passes none.
struct RunHooks {
    // Runs after Setup installed the store and after the two routes were registered.
    std::function<void(http::Router&)> afterSetup;
};

// Runs the service and returns the process's exit status: 0 after a help
// request, 2 for a wrong command line, 1 when the configuration is refused or
// the listener fails. Serving never returns otherwise.
int Run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace contactd
