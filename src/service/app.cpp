// Start-up in its fixed order: flags, configuration, store, routes, listener.
#include "service/app.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/log.h"
#include "service/captcha_endpoint.h"
#include "service/config.h"
#include "service/contact_endpoint.h"

namespace contactd {

namespace asio = boost::asio;

namespace {

constexpr const char* defaultConfigPath = "server.conf";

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

int Run(int argc, char** argv, const RunHooks& hooks) {
    // A peer that goes away must not end the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);

    base::FlagSet flags(argc > 0 ? argv[0] : "contactd");
    flags.String("c", defaultConfigPath, "Config file");
    base::FlagOutcome outcome =
        flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!outcome.proceed) {
        base::WriteStderr(outcome.output);
        return outcome.status;
    }
    const std::string& configPath = flags.Value("c");

    if (!ParseFile(configPath)) return 1;
    asio::io_context ioc;
    Setup(ioc.get_executor());

    http::Router router;
    router.Handle("/api/contact/send", HandleSend);
    router.Handle("/api/captcha/new", HandleNew);
    if (hooks.afterSetup) hooks.afterSetup(router);

    // The configuration check accepted bind_host as an IP address.
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(Conf.BindHost),
                                     static_cast<unsigned short>(Conf.BindPort));
    // From here on no thread of the pool may wait for whoever reads standard error.
    base::StartLogWriter();
    base::Error err = http::ListenAndServe(ioc, endpoint, router, poolThreads());
    base::WriteStderr("cannot listen at " + Conf.BindHost + ":" + std::to_string(Conf.BindPort) +
                      ": " + err.message() + "\n");
    base::FlushLog();
    return 1;
}

}  // namespace contactd
