// The process's start-up steps, in their fixed order: the engine's key and
// store, the command line and configuration, the service object, serving, and
// the clean stop on a signal. The service binary runs them all (Run); the
// test-seam build runs the same steps with one more route.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "http/server.h"
#include "service/settings.h"
#include "store/store.h"

namespace contactd {

// Reads the command line and loads the configuration file it names into
// Conf and `settings`. Returns the exit status when the process must end here: 0 after a
// help request, 2 for a wrong command line, 1 when the configuration is
// refused (the reasons are printed); nothing when it may go on.
std::optional<int> Configure(int argc, char** argv, Settings& settings);

// The captcha store `settings` name, its I/O on `executor`; nothing after one
// line on standard error when it cannot be opened (its certificates, say).
std::unique_ptr<store::Store> OpenStore(const StoreSettings& settings,
                                        boost::asio::any_io_executor executor);

// Builds the service from `settings` (decoded by Configure) with `captchas`, opens
// its mail queue when one is configured, registers its routes and those that
// `moreRoutes` adds, and serves on a pool of threads running `ioc`. Ends the
// process: 1 when the mail queue directory is refused or, after "cannot
// listen at ...", when the listener fails; 0 after SIGTERM or SIGINT stopped
// it cleanly (1 at once on a second signal). Coroutines still suspended at
// that point (connections idle between requests) refer to the service, so
// the process ends without unwinding them.
[[noreturn]] void ServeService(boost::asio::io_context& ioc, Settings settings,
                               std::unique_ptr<store::Store> captchas,
                               const std::function<void(http::Router&)>& moreRoutes = {});

// The whole process; returns its exit status when it ends before serving.
int Run(int argc, char** argv);

}  // namespace contactd
