// A small HTTP/1.1 server on Boost.Beast: a router on exact paths, one
// coroutine per connection on a shared thread pool, and bounded limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <unordered_map>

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

class Router {
  public:
    // Registers `handler` for requests whose path equals `path` exactly.
    void Handle(std::string path, Handler handler);
    // Routes one request: a registered handler, a 301 to the cleaned path, or 404.
    boost::asio::awaitable<void> Serve(Response& w, const Request& r) const;

  private:
    std::unordered_map<std::string, Handler> routes_;
};

// Opens a listener on `endpoint` and serves `router` on `threads` threads of
// `ioc` (the calling thread among them). Returns only when the listener fails,
// with the system's description of the failure.
base::Error ListenAndServe(boost::asio::io_context& ioc,
                           const boost::asio::ip::tcp::endpoint& endpoint, const Router& router,
                           unsigned threads);
// The same with other limits than the defaults of limits.h.
base::Error ListenAndServe(boost::asio::io_context& ioc,
                           const boost::asio::ip::tcp::endpoint& endpoint, const Router& router,
                           unsigned threads, const Limits& limits);

}  // namespace http
