// The listener and ListenAndServe: the accept loop, its pause after temporary failures, the
// connection cap, and the thread pool.
#include "http/listener.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "base/quote.h"
#include "http/connection.h"

namespace http {
namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

struct Departure {
    OpenConnections active;
    ~Departure() { active->fetch_sub(1, std::memory_order_relaxed); }
};

asio::awaitable<void> serveCounted(tcp::socket stream, const Router* router, Limits limits,
                                   std::string peer, OpenConnections active,
                                   std::shared_ptr<MemoryBudget> budget, Drain* drain) {
    Departure departure{active};
    co_await ServeConnection(std::move(stream), router, limits, std::move(peer), std::move(budget),
                             drain);
}

// The accept loop on an acceptor that its caller keeps alive. With a drain, it
// ends with success once the drain stops.
asio::awaitable<base::Error> acceptConnections(tcp::acceptor& acceptor, const Router* router,
                                               Limits limits, OpenConnections active,
                                               Drain* drain) {
    auto stopping = [drain] { return drain != nullptr && drain->Stopping(); };
    // One budget for every connection of this listener: the memory of requests being read.
    auto budget = std::make_shared<MemoryBudget>(limits.pendingBytes);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds pause{0};
    boost::system::error_code ec;
    for (;;) {
        // At the cap, new connections wait in the kernel's backlog.
        while (active->load(std::memory_order_relaxed) >= limits.connections && !stopping()) {
            timer.expires_after(capRecheckInterval);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (stopping()) co_return base::Error();
        // Each connection gets a strand: its coroutine and the timer of its time limits must
        // not run at once on two threads of the pool.
        asio::any_io_executor strand = asio::make_strand(acceptor.get_executor());
        tcp::socket socket =
            co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        if (stopping()) co_return base::Error();
        if (ec) {
            if (!IsTemporaryAcceptError(ec)) co_return base::Error::Of(ec.message());
            pause = pause.count() == 0 ? firstAcceptPause : std::min(pause * 2, maxAcceptPause);
            base::LogDated("http: Accept error: " + base::OneLine(ec.message()) + "; retrying in " +
                           FormatPause(pause));
            timer.expires_after(pause);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        pause = std::chrono::milliseconds{0};
        tcp::endpoint remote = socket.remote_endpoint(ec);
        if (ec) continue;  // already gone
        socket.set_option(tcp::no_delay(true), ec);
        active->fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(strand,
                       serveCounted(std::move(socket), router, limits, FormatEndpoint(remote),
                                    active, budget, drain),
                       asio::detached);
    }
}

void runPool(asio::io_context& ioc) {
    // Handlers report failures as values; this only keeps a thread of the pool alive should
    // something throw all the same.
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            base::LogDated("http: " + base::OneLine(e.what()));
        }
    }
}

}  // namespace

void Drain::Stop() {
    std::function<void()> close;
    {
        std::lock_guard lock(mu_);
        if (stopping_.exchange(true)) return;
        close = closeListener_;
    }
    if (close) close();
}

void Drain::OnStop(std::function<void()> closeListener) {
    std::function<void()> close;
    {
        std::lock_guard lock(mu_);
        closeListener_ = std::move(closeListener);
        if (stopping_.load()) close = closeListener_;
    }
    if (close) close();
}

base::Error Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // A restarted service must not wait for connections of its predecessor in TIME_WAIT; a
    // port another process listens on is still refused.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return base::Error::Of(ec.message());
    }
    return {};
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EPERM:  // a firewall rule refused the connection
        // Linux reports network errors of the pending connection through accept().
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

std::string FormatPause(std::chrono::milliseconds pause) {
    return base::FormatDuration(std::chrono::nanoseconds(pause).count());
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(endpoint.port());
}

asio::awaitable<base::Error> AcceptLoop(tcp::acceptor acceptor, const Router* router, Limits limits,
                                        OpenConnections open) {
    OpenConnections active = open ? std::move(open) : std::make_shared<std::atomic<size_t>>(0);
    co_return co_await acceptConnections(acceptor, router, limits, std::move(active), nullptr);
}

base::Error ListenAndServe(asio::io_context& ioc, const tcp::endpoint& endpoint,
                           const Router& router, unsigned threads) {
    return ListenAndServe(ioc, endpoint, router, threads, Limits{});
}

base::Error ListenAndServe(asio::io_context& ioc, const tcp::endpoint& endpoint,
                           const Router& router, unsigned threads, const Limits& limits,
                           Drain* drain) {
    const Listener listener{endpoint, &router, limits};
    return ListenAndServe(ioc, std::span(&listener, 1), threads, drain).error;
}

ServeFailure ListenAndServe(asio::io_context& ioc, std::span<const Listener> listeners,
                            unsigned threads, Drain* drain) {
    // The acceptors live here, until the pool has stopped, so that a stop can close them;
    // a deque, so that those opened first stay where the loops see them.
    std::deque<tcp::acceptor> acceptors;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        acceptors.emplace_back(ioc);
        if (base::Error err = Listen(acceptors.back(), listeners[i].endpoint)) return {i, err};
    }
    std::vector<asio::strand<asio::io_context::executor_type>> strands;
    for (std::size_t i = 0; i < listeners.size(); ++i) strands.push_back(asio::make_strand(ioc));
    if (drain) {
        drain->OnStop([&acceptors, &strands, listeners] {
            for (std::size_t i = 0; i < acceptors.size(); ++i) {
                if (!listeners[i].drained) continue;
                asio::post(strands[i], [&acceptor = acceptors[i]] {
                    boost::system::error_code ignored;
                    acceptor.close(ignored);
                });
            }
        });
    }

    // The first listener to fail ends the serving; the others' loops stop with the pool. After
    // a clean stop the owner stops the pool, once it is done waiting.
    std::mutex mu;
    std::optional<ServeFailure> result;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const Listener& l = listeners[i];
        // One that is not drained serves on, outside the drain's count, until the pool stops.
        Drain* own = l.drained ? drain : nullptr;
        asio::co_spawn(strands[i], acceptConnections(acceptors[i], l.router, l.limits, l.open, own),
                       [&mu, &result, &ioc, i, own](std::exception_ptr failure, base::Error err) {
                           if (!failure && !err && own != nullptr) return;  // stopped cleanly
                           std::lock_guard lock(mu);
                           if (result) return;
                           result = ServeFailure{
                               i, failure ? base::Error::Of("accept loop failed") : std::move(err)};
                           ioc.stop();
                       });
    }
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(runPool, std::ref(ioc));
    runPool(ioc);
    for (std::thread& t : pool) t.join();
    if (drain) drain->OnStop(nullptr);
    return result.value_or(ServeFailure{});
}

}  // namespace http
