// An asynchronous Redis client on the service's Asio loop: a few pipelined
// connections, each on a strand of its own, a deadline on every answer, a
// bound on the calls in flight, and reconnection. hiredis only formats the commands and parses the
// replies; the sockets, resolver and timers are Asio's, so no thread ever waits on Redis.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/redis_url.h"

namespace store {

// Time to set up a connection: resolution and TCP; AUTH and SELECT then have
// redisCommandTimeout for their answers.
inline constexpr std::chrono::milliseconds redisConnectTimeout{500};
// Time for the answer to one command, from the call.
inline constexpr std::chrono::milliseconds redisCommandTimeout{1000};
// Connections to the server; concurrent calls share them, pipelined, and
// each is written and read on its own strand, so that they work in parallel.
inline constexpr size_t redisMaxConnections = 8;
// Calls in flight at most (each holds a coroutine frame and a few hundred
// bytes): room for any burst a healthy Redis serves, while further calls fail
// at once, so that a Redis that stopped answering cannot pile up work.
inline constexpr size_t redisMaxPendingCalls = 4096;
// Longest reply read; a longer one ends the connection.
inline constexpr size_t redisMaxReplyBytes = size_t{64} << 10;

// One reply of the server; arrays are not read into.
struct RedisValue {
    enum class Kind { nil, string, integer, status, error, array };
    Kind kind = Kind::nil;
    std::string text;  // of a string, a status or an error
    int64_t integer = 0;
};

// A connection of a RedisClient, and a call it carries (defined in client.cpp).
struct RedisLink;
struct RedisCall;

class RedisClient {
  public:
    // All I/O runs on strands of `executor` (the service's pool). The client
    // must outlive every call, and be destroyed while the loop does not run.
    RedisClient(RedisUrl url, boost::asio::any_io_executor executor);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Runs one command; the reply may be an error reply of the server. Fails,
    // with a message naming the server but never the password, when no answer
    // came within redisCommandTimeout, the connection could not be set up (with
    // AUTH and SELECT), or too many calls are in flight. A command whose
    // connection the server closes before answering is sent once more on a
    // new connection. The caller resumes on its own executor.
    boost::asio::awaitable<base::Result<RedisValue>> Run(std::vector<std::string> args);

    // "redis host:port", the start of every message about this server.
    std::string Name() const;

  private:
    friend struct RedisLink;

    void accept(RedisCall call);
    void resend(RedisCall call);
    std::shared_ptr<RedisLink> pick();
    void complete(RedisCall& call, base::Result<RedisValue> result);
    void forget(const RedisLink* link);
    base::Error failure(std::string_view what) const;

    const RedisUrl url_;
    const boost::asio::any_io_executor executor_;
    std::mutex mu_;  // guards links_, held only to choose, make or drop a link
    std::array<std::shared_ptr<RedisLink>, redisMaxConnections> links_;
    std::atomic<size_t> inFlight_{0};  // calls accepted and not yet completed
};

}  // namespace store
