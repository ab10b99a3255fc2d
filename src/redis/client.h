// A synchronous Redis client for many threads: a small pool of hiredis
// connections, bounded connect and command times, and reconnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/url.h"

struct redisContext;

namespace redis {

// Bounds on every call, so that a request thread never waits long on Redis.
// Names are resolved by the system's resolver before the connect timeout applies.
inline constexpr std::chrono::milliseconds connectTimeout{500};
inline constexpr std::chrono::milliseconds commandTimeout{1000};
// Connections kept open between calls; more are opened while more calls run at once.
inline constexpr size_t maxIdleConnections = 16;

// One reply of the server; arrays are not read into.
struct Reply {
    enum class Kind { nil, string, integer, status, error, array };
    Kind kind = Kind::nil;
    std::string text;  // of a string, a status or an error
    int64_t integer = 0;
};

class Client {
  public:
    explicit Client(Url url);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs one command and fills `reply`, which may be an error reply of the
    // server. Fails, with a message naming the server but never the password,
    // when no connection could carry the command: a new connection is made
    // (with AUTH and SELECT) when none is idle; a command that finds a kept
    // connection closed by the server is sent once more on a new one.
    // A server that closed the connection may raise SIGPIPE on the next write:
    // the process must ignore that signal (contactd does).
    base::Error Run(std::span<const std::string_view> args, Reply& reply);

    // "redis host:port", the start of every message about this server.
    std::string Name() const;

  private:
    struct ContextFree {
        void operator()(redisContext* c) const;
    };
    using Context = std::unique_ptr<redisContext, ContextFree>;

    base::Error connect(Context& out);
    base::Error failure(std::string_view what) const;

    const Url url_;
    std::mutex mu_;
    std::vector<Context> idle_;  // guarded by mu_
};

}  // namespace redis
