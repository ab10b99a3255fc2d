// The process's start-up steps, in their fixed order: the engine's key and
// store, the command line and configuration, the service object, serving.
// The service binary runs them all (Run); the test-seam build runs the same
// steps with one more route.
#pragma once

#include <boost/asio/io_context.hpp>
#include <optional>

#include "http/server.h"
#include "service/config.h"
#include "service/service.h"

namespace contactd {

// Reads the command line and loads the configuration file it names into
// Conf. Returns the exit status when the process must end here: 0 after a
// help request, 2 for a wrong command line, 1 when the configuration is
// refused (the reasons are printed); nothing when it may go on.
std::optional<int> Configure(int argc, char** argv);

// Listens at the configured address and serves `router` on a pool of threads
// running `ioc`; with `metrics_address`, serves the metrics and health check
// of `service` there too. Returns the exit status: 1, after "cannot listen at
// ...", when a listener fails.
int Serve(boost::asio::io_context& ioc, const Config& config, const http::Router& router,
          Service& service);

// The whole process; returns its exit status.
int Run(int argc, char** argv);

}  // namespace contactd
