// An asynchronous Redis client on the service's Asio loop: a few pipelined
// connections, each on a strand of its own, a deadline on every answer, a
// bound on the calls in flight, and reconnection; optionally over TLS, and
// optionally following the master that Sentinel names. hiredis only formats the
// commands and parses the replies; the sockets, resolver, TLS streams and
// timers are Asio's, so no thread ever waits on Redis.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// One reply of the server.
struct RedisValue {
    enum class Kind { nil, string, integer, status, error, array };
    Kind kind = Kind::nil;
    std::string text;  // of a string, a status or an error
    int64_t integer = 0;
    std::vector<RedisValue> elements;  // of an array
};

// What a client needs besides the URL.
struct RedisOptions {
    // For rediss:// URLs: the context that verifies the servers (RedisTlsContext).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // The sentinels' own password (AUTH on every connection to a sentinel); empty: none.
    std::string sentinelPassword;
};

// The TLS context of the store's connections: the server's certificate
// checked against `caFile`, or when it is empty against the system's trusted
// roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), TLS 1.2 at least, and the
// client certificate `certFile` with its key `keyFile` when they are given.
// The error names the file that could not be used, never its contents.
base::Result<std::shared_ptr<boost::asio::ssl::context>> RedisTlsContext(
    const std::string& caFile, const std::string& certFile, const std::string& keyFile);

// A connection of a RedisClient, a call it carries, and the watch on the
// sentinels' announcements of a new master (defined in redis_client.cpp).
struct RedisLink;
struct RedisCall;
struct SwitchWatch;

class RedisClient {
  public:
    // All I/O runs on strands of `executor` (the service's pool). The client
    // must outlive every call, and be destroyed while the loop does not run.
    // In the sentinel form, the master is asked of the sentinels (one after the
    // other) when a connection is made and none is known, checked with ROLE,
    // and forgotten when a connection to it fails or it answers READONLY; the
    // sentinels' +switch-master announcements move every connection at once.
    RedisClient(RedisUrl url, boost::asio::any_io_executor executor, RedisOptions options = {});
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

    // "redis host:port" ("redis master NAME" in the sentinel form), the
    // start of every message about this server.
    std::string Name() const;

  private:
    friend struct RedisLink;
    friend struct SwitchWatch;

    void accept(RedisCall call);
    void resend(RedisCall call);
    std::shared_ptr<RedisLink> pick();
    void complete(RedisCall& call, base::Result<RedisValue> result);
    void forget(const RedisLink* link);
    base::Error failure(std::string_view what) const;

    // The sentinel form's master: the one known, if any; a link's own; one
    // that failed (forgotten, and every link to it closed, when it is the one
    // known); one the sentinels announce (every link elsewhere closed).
    bool following() const { return !url_.master.empty(); }
    std::optional<RedisEndpoint> knownMaster();
    void linkedTo(RedisLink* link, const RedisEndpoint& master);
    void masterFailed(const RedisEndpoint& master);
    void masterMoved(const RedisEndpoint& master);
    // Closes the links to `master` (with `keep`, those elsewhere).
    void closeLinks(const RedisEndpoint& master, bool keep, const char* why);

    const RedisUrl url_;
    const boost::asio::any_io_executor executor_;
    const RedisOptions options_;
    std::mutex mu_;  // guards links_, master_ and the links' masters
    std::array<std::shared_ptr<RedisLink>, redisMaxConnections> links_;
    std::optional<RedisEndpoint> master_;
    std::atomic<size_t> inFlight_{0};     // calls accepted and not yet completed
    std::shared_ptr<SwitchWatch> watch_;  // the sentinel form only
};

}  // namespace store
