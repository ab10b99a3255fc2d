// Start-up in its fixed order: the engine, flags, configuration, the service
// object and its routes, the listener.
#include "service/app.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/ip.h"
#include "base/log.h"
#include "captcha/store.h"
#include "http/descriptors.h"
#include "service/captcha_store.h"

namespace contactd {

namespace asio = boost::asio;

namespace {

constexpr const char* defaultConfigPath = "server.conf";

// Scrapers and health checks at once on the metrics listener; more wait in the backlog.
constexpr std::size_t metricsMaxConnections = 16;

// One thread per core the process may run on (a cpuset or taskset counts), at least 2.
unsigned poolThreads() {
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(2u, cores);
}

}  // namespace

std::optional<int> Configure(int argc, char** argv) {
    base::FlagSet flags(argc > 0 ? argv[0] : "contactd");
    flags.String("c", defaultConfigPath, "Config file");
    base::FlagOutcome outcome =
        flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!outcome.proceed) {
        base::WriteStderr(outcome.output);
        return outcome.status;
    }
    if (!ParseFile(flags.Value("c"))) return 1;
    return std::nullopt;
}

int Serve(asio::io_context& ioc, const Config& config, const http::Router& router,
          Service& service) {
    // A peer that goes away must not end the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    // The configuration check accepted bind_host as an IP address, and metrics_address.
    std::vector<http::Listener> listeners;
    std::vector<std::string> names;  // as "cannot listen at" names them
    // Connections are capped by the descriptors there are, so that idle ones never take those
    // an accepted request needs.
    http::Limits limits;
    limits.max_connections = http::ConnectionCapFor(http::RaiseDescriptorLimit());
    listeners.push_back({asio::ip::tcp::endpoint(asio::ip::make_address(config.BindHost),
                                                 static_cast<unsigned short>(config.BindPort)),
                         &router, limits});
    names.push_back(config.BindHost + ":" + std::to_string(config.BindPort));
    service.CountConnections(listeners.front().open);
    http::Router metricsRouter;
    if (std::optional<base::HostPort> metrics = base::ParseHostPort(config.MetricsAddress)) {
        service.MetricsRoutes(metricsRouter);
        http::Limits metricsLimits;
        metricsLimits.max_connections = metricsMaxConnections;
        listeners.push_back(
            {asio::ip::tcp::endpoint(asio::ip::make_address(metrics->host), metrics->port),
             &metricsRouter, metricsLimits});
        names.push_back(config.MetricsAddress);
    }
    http::ServeFailure failure = http::ListenAndServe(ioc, listeners, poolThreads());
    base::WriteStderr("cannot listen at " + names[failure.listener] + ": " +
                      failure.error.message() + "\n");
    return 1;
}

int Run(int argc, char** argv) {
    // The key comes first, before anything else is configured.
    if (!captcha::Init()) return 1;
    if (std::optional<int> status = Configure(argc, argv)) return *status;

    asio::io_context ioc;
    Service service(Conf, ioc.get_executor(), ConfiguredCaptchaStore(Conf, ioc.get_executor()));
    http::Router router;
    service.Routes(router);
    return Serve(ioc, Conf, router, service);
}

}  // namespace contactd
