// Start-up in its fixed order: the engine, flags, configuration, the service
// object and its routes, the listener; and the clean stop.
#include "service/app.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/quote.h"
#include "captcha/store.h"
#include "http/descriptors.h"
#include "service/service.h"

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

std::optional<int> Configure(int argc, char** argv, Settings& settings) {
    base::FlagSet flags(argc > 0 ? argv[0] : "contactd");
    flags.String("c", defaultConfigPath, "Config file");
    base::FlagOutcome outcome =
        flags.Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!outcome.proceed) {
        base::WriteStderr(outcome.output);
        return outcome.status;
    }
    if (!ParseFile(flags.Value("c"), settings)) return 1;
    // A configuration that loads but can never send a mail still starts, with one word.
    if (std::string warning = SenderWarning(Conf, flags.Value("c")); !warning.empty()) {
        base::WriteStderr(warning);
    }
    return std::nullopt;
}

namespace {

// How often a stopping service looks whether everything is answered.
constexpr std::chrono::milliseconds stopPollInterval{20};
// After the stop's time, the mails left queued still get their answers written.
constexpr std::chrono::seconds finalAnswersGrace{2};

std::string signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
    }
    return "signal " + std::to_string(signal);
}

// The clean stop on SIGTERM or SIGINT: the listener closes, requests already
// read are answered, the mails being sent finish, all within the stop's
// time; then the pool stops with one line. A second signal ends the process
// at once.
class Stopper {
  public:
    Stopper(asio::io_context& ioc, http::Drain& drain, Service& service,
            std::chrono::nanoseconds timeout)
        : ioc_(ioc),
          drain_(drain),
          service_(service),
          timeout_(timeout),
          strand_(asio::make_strand(ioc)),
          signals_(strand_, SIGTERM, SIGINT),
          poll_(strand_) {
        waitForSignal();
    }

    bool Stopped() const { return signal_ != 0; }

  private:
    using Clock = std::chrono::steady_clock;

    void waitForSignal() {
        signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
            if (!ec) onSignal(signal);
        });
    }

    void onSignal(int signal) {
        if (signal_ != 0) {
            base::WriteStderr(signalName(signal) + " while stopping: stopped at once\n");
            base::FlushLog();
            std::_Exit(1);
        }
        signal_ = signal;
        started_ = Clock::now();
        waitForSignal();
        drain_.Stop();
        service_.BeginStop();
        check();
    }

    void check() {
        const auto now = Clock::now();
        const bool done = drain_.InProgress() == 0 && service_.MailIdle();
        if (!done && !abandoned_ && now - started_ >= timeout_) {
            if (!service_.HasMailQueue()) return finish();
            service_.AbandonMail();
            abandoned_ = true;
            graceEnd_ = now + finalAnswersGrace;
        }
        if (done || (abandoned_ && now >= graceEnd_)) return finish();
        poll_.expires_after(stopPollInterval);
        poll_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) check();
        });
    }

    // "1 mail", "0 mails", "2 mails".
    static std::string counted(std::size_t n, std::string_view thing) {
        return std::to_string(n) + " " + std::string(thing) + (n == 1 ? "" : "s");
    }

    // Mails the queue was still sending stay queued; the line counts them with the rest.
    void finish() {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
        std::string line = "stopped on " + signalName(signal_) + " after " +
                           base::FormatDuration(std::chrono::nanoseconds(elapsed).count());
        if (const std::size_t open = drain_.InProgress(); open == 0) {
            line += ": every request answered";
        } else {
            line += ": " + counted(open, "request") + " unanswered";
        }
        if (service_.HasMailQueue())
            line += "; " + counted(service_.MailQueued(), "mail") + " queued";
        service_.SettleMail();
        base::WriteStderr(line + "\n");
        ioc_.stop();
    }

    asio::io_context& ioc_;
    http::Drain& drain_;
    Service& service_;
    const std::chrono::nanoseconds timeout_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::signal_set signals_;
    asio::steady_timer poll_;
    int signal_ = 0;
    bool abandoned_ = false;
    Clock::time_point started_;
    Clock::time_point graceEnd_;
};

// Serves until a listener fails (1) or a signal stops the service (0); with
// metrics_address, the metrics and health check of `service` are served there.
int serve(asio::io_context& ioc, const Settings& settings, const http::Router& router,
          Service& service) {
    const ListenerSettings& config = settings.listeners;
    // A peer that goes away must not end the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    // The configuration check accepted bind_host as an IP address, and metrics_address.
    std::vector<http::Listener> listeners;
    std::vector<std::string> names;  // as "cannot listen at" names them
    // Connections are capped by the descriptors there are, so that idle ones never take those
    // an accepted request needs.
    http::Limits limits;
    limits.connections = http::ConnectionCapFor(http::RaiseDescriptorLimit());
    listeners.push_back({asio::ip::tcp::endpoint(asio::ip::make_address(config.host), config.port),
                         &router, limits});
    names.push_back(config.host + ":" + std::to_string(config.port));
    service.CountConnections(listeners.front().open);
    http::Router metricsRouter;
    if (const std::optional<base::HostPort>& metrics = config.metrics) {
        service.MetricsRoutes(metricsRouter);
        http::Limits metricsLimits;
        metricsLimits.connections = metricsMaxConnections;
        // Not drained: until the stop ends, /healthz answers 503 "stopping", so that a load
        // balancer hears why rather than finding the port closed.
        listeners.push_back({.endpoint = asio::ip::tcp::endpoint(
                                 asio::ip::make_address(metrics->host), metrics->port),
                             .router = &metricsRouter,
                             .limits = metricsLimits,
                             .drained = false});
        names.push_back(config.metricsName);
    }
    http::Drain drain;
    Stopper stopper(ioc, drain, service, settings.shutdownTimeout);
    // From here on no thread of the pool may wait for whoever reads standard error.
    base::StartLogWriter();
    http::ServeFailure failure = http::ListenAndServe(ioc, listeners, poolThreads(), &drain);
    if (!failure.error && stopper.Stopped()) return 0;
    base::WriteStderr("cannot listen at " + names[failure.listener] + ": " +
                      base::OneLine(failure.error.message()) + "\n");
    return 1;
}

}  // namespace

std::unique_ptr<store::Store> OpenStore(const StoreSettings& settings,
                                        asio::any_io_executor executor) {
    base::Result<std::unique_ptr<store::Store>> opened =
        store::Open(settings.choice, settings.lifetime, std::move(executor));
    if (!opened.ok()) {
        base::WriteStderr("ERROR: " + opened.error().message() + "\n");
        return nullptr;
    }
    return std::move(*opened);
}

void ServeService(asio::io_context& ioc, Settings settings, std::unique_ptr<store::Store> captchas,
                  const std::function<void(http::Router&)>& moreRoutes) {
    base::Result<std::unique_ptr<queue::MailQueue>> queue =
        OpenMailQueue(settings.queue, ioc.get_executor());
    if (!queue.ok()) {
        base::WriteStderr(queue.error().message());
        std::_Exit(1);
    }
    Service service(std::move(settings.service), ioc.get_executor(), std::move(captchas),
                    std::move(*queue));
    http::Router router;
    service.Routes(router);
    if (moreRoutes) moreRoutes(router);
    asio::co_spawn(ioc, service.CheckStoreCommands(), asio::detached);
    const int status = serve(ioc, settings, router, service);
    base::FlushLog();
    std::_Exit(status);
}

int Run(int argc, char** argv) {
    // The key comes first, before anything else is configured.
    if (!captcha::Init()) return 1;
    Settings settings;
    if (std::optional<int> status = Configure(argc, argv, settings)) return *status;

    asio::io_context ioc;
    std::unique_ptr<store::Store> captchas = OpenStore(settings.store, ioc.get_executor());
    if (!captchas) return 1;
    ServeService(ioc, std::move(settings), std::move(captchas));
}

}  // namespace contactd
