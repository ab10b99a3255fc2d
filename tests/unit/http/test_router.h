// The router that the connection and listener tests serve: "/echo" answers with the request's
// body, "/throw" throws as a failing handler would, "/slow" takes longer than the tests' time
// limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <stdexcept>

#include "http/server.h"

namespace http {

// The requests the router's handlers were given; a test sets it to 0 first.
inline int handledRequests = 0;

// Answers with the request's body, so tests see what the handler was given.
inline boost::asio::awaitable<void> echoHandler(Response& w, const Request& r) {
    ++handledRequests;
    w.set(boost::beast::http::field::content_type, "text/plain");
    w.body() = r.body();
    co_return;
}

inline boost::asio::awaitable<void> throwingHandler(Response&, const Request&) {
    ++handledRequests;
    throw std::runtime_error("random source failed");
    co_return;
}

inline boost::asio::awaitable<void> slowHandler(Response& w, const Request&) {
    ++handledRequests;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    w.body() = "slow";
}

inline const Router& TestRouter() {
    static const Router router = [] {
        Router r;
        r.Handle("/echo", echoHandler);
        r.Handle("/throw", throwingHandler);
        r.Handle("/slow", slowHandler);
        return r;
    }();
    return router;
}

}  // namespace http
