// The listener: opening the socket, the accept loop with its pause after temporary failures
// and its connection cap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

#include "base/error.h"
#include "http/limits.h"
#include "http/server.h"

namespace http {

// Opens, binds and listens on `endpoint`; a failure carries the system's description.
base::Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
                   const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts connections and serves each in a coroutine of its own (on a strand of the
// acceptor's execution context) until accepting fails for good; returns that failure.
// Temporary failures are logged and retried after a pause. The requests being read share one
// memory budget of `limits.pendingBytes`. `router` must outlive every connection. The
// connections being served are counted in `open` (a count of its own when none is given).
boost::asio::awaitable<base::Error> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor,
                                               const Router* router, Limits limits,
                                               OpenConnections open = {});

// True for accept failures that pass (no descriptor or memory left, a connection that died
// in the queue) as opposed to a listener that is broken.
bool IsTemporaryAcceptError(const boost::system::error_code& ec);

// A pause as the log line shows it: "5ms", "1s", "1.28s".
std::string FormatPause(std::chrono::milliseconds pause);

// "127.0.0.1:8000", "[::1]:8000".
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace http
