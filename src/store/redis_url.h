// The address of a Redis server as the configuration names it:
// "redis://[[user]:password@]host[:port][/db]" ("rediss://" over TLS), or the
// sentinels that know it: "redis-sentinel://[[user]:password@]host[:port]
// [,host[:port]...][/db]#master" ("rediss-sentinel://" over TLS).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace store {

inline constexpr int64_t redisDefaultPort = 6379;
inline constexpr int64_t sentinelDefaultPort = 26379;

// A server's host (a name, an IPv4 address, or an IPv6 address without brackets) and port.
struct RedisEndpoint {
    std::string host;
    int64_t port = 0;
    bool operator==(const RedisEndpoint&) const = default;
};

struct RedisUrl {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    int64_t port = redisDefaultPort;
    std::string password;    // percent-decoded; empty: no AUTH
    int64_t db = 0;          // SELECT on each new connection when not 0
    std::string username{};  // percent-decoded; empty: AUTH with the password alone
    bool tls = false;        // rediss:// and rediss-sentinel://: every connection over TLS
    // The sentinel form: where to ask for the master named `master`; host and
    // port are then empty, the master being wherever the sentinels say.
    std::vector<RedisEndpoint> sentinels{};
    std::string master{};
};

// The URL in `text`, or why it is refused: a reason for the configuration's
// "bad value" line, which never quotes the text (it may hold a password).
base::Result<RedisUrl> ParseRedisUrl(std::string_view text);

// Every reason ParseRedisUrl can give, for the list of the configuration's messages.
std::span<const std::string_view> RedisUrlReasons();

// "host:port" (IPv6 in brackets), for diagnostics: never the password.
std::string EndpointText(const RedisUrl& url);
std::string EndpointText(const RedisEndpoint& endpoint);

}  // namespace store
