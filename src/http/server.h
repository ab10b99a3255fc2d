// A small HTTP/1.1 server on Boost.Beast: a router on exact paths, one
// coroutine per connection on a shared thread pool, and bounded limits.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "http/limits.h"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A handler fills in the answer being built for the request. It runs on a
// thread of the pool and may await asynchronous work; `w` and `r` live until
// it is done. Usually a member function of the object that owns what the
// handler needs, bound to that object.
using Handler = std::function<boost::asio::awaitable<void>(Response& w, const Request& r)>;

// Told of every answer the router gives: the path the request was routed to (empty for the
// router's own answers: 404, 301, 400), the status, and the time from routing to the answer.
// Runs on the request's thread; it must be cheap and must not throw.
using Observer = std::function<void(std::string_view route, unsigned status,
                                    std::chrono::steady_clock::duration elapsed)>;

class Router {
  public:
    // Registers `handler` for requests whose path equals `path` exactly.
    void Handle(std::string path, Handler handler);
    // The registered paths, sorted (for tools that check the documents against them).
    std::vector<std::string> Paths() const;
    // Has `observer` told of every answer from now on; set before serving starts.
    void Observe(Observer observer);
    // Routes one request: a registered handler, a 301 to the cleaned path, or 404.
    boost::asio::awaitable<void> Serve(Response& w, const Request& r) const;

  private:
    // The handler of the request's route (with its path in `route`), or nothing when the
    // router answers itself.
    const Handler* match(Response& w, const Request& r, std::string_view& route) const;

    std::unordered_map<std::string, Handler> routes_;
    Observer observer_;
};

// A server's clean stop. Its owner gives it to ListenAndServe and calls Stop,
// from any thread (on a signal, say): the listener closes at once, and each
// connection answers the request it is reading or handling, with
// "Connection: close", then ends. Connections waiting between requests are
// not waited for. Once InProgress() is 0 every request read has its answer;
// the owner then stops the io_context, and ListenAndServe returns success.
class Drain {
  public:
    Drain() = default;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

    void Stop();
    bool Stopping() const { return stopping_.load(); }
    // Requests being read or handled; a new connection counts from its start,
    // one between requests from the first byte of the next.
    std::size_t InProgress() const { return inProgress_.load(); }

    // Counts one request for as long as it lives; with no drain, nothing.
    class Busy {
      public:
        explicit Busy(Drain* drain) : drain_(drain) {
            if (drain_) drain_->inProgress_.fetch_add(1);
        }
        ~Busy() {
            if (drain_) drain_->inProgress_.fetch_sub(1);
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        Drain* drain_;
    };

    // For ListenAndServe: how Stop closes its listener (run at once when the
    // drain is already stopping); empty when no listener runs.
    void OnStop(std::function<void()> closeListener);

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> inProgress_{0};
    std::mutex mu_;
    std::function<void()> closeListener_;
};

// The count of connections a listener is serving, shared with them so that it outlives the
// accept loop; whoever holds a copy may read it.
using OpenConnections = std::shared_ptr<std::atomic<std::size_t>>;

// One listening address of a server and what it serves there.
struct Listener {
    boost::asio::ip::tcp::endpoint endpoint;
    const Router* router = nullptr;  // must outlive the serving
    Limits limits{};
    OpenConnections open = std::make_shared<std::atomic<std::size_t>>(0);
    // False for a listener that goes on answering while the drain lasts (a health check that
    // tells the stop): the drain neither closes it nor waits for its requests.
    bool drained = true;
};

// Why serving ended: the failure, and which listener (its index) it came from.
struct ServeFailure {
    std::size_t listener = 0;
    base::Error error;
};

// Opens every listener, in order, and serves them all on `threads` threads of `ioc` (the
// calling thread among them). Returns when a listener cannot be opened (those before it are
// closed again) or, later, when one of them fails; with `drain`, also with success after
// its stop, once the owner has stopped `ioc`. Stopping the drain closes every drained listener.
ServeFailure ListenAndServe(boost::asio::io_context& ioc, std::span<const Listener> listeners,
                            unsigned threads, Drain* drain = nullptr);

// Opens a listener on `endpoint` and serves `router` on `threads` threads of
// `ioc` (the calling thread among them). Returns when the listener fails, with
// the system's description of the failure.
base::Error ListenAndServe(boost::asio::io_context& ioc,
                           const boost::asio::ip::tcp::endpoint& endpoint, const Router& router,
                           unsigned threads);
// The same with other limits than the defaults of limits.h, and a clean stop
// through `drain` when one is given: after drain->Stop() and, once the owner
// is done waiting, ioc.stop(), it returns success.
base::Error ListenAndServe(boost::asio::io_context& ioc,
                           const boost::asio::ip::tcp::endpoint& endpoint, const Router& router,
                           unsigned threads, const Limits& limits, Drain* drain = nullptr);

}  // namespace http
