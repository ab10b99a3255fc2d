// The address of a Redis server as the configuration names it:
// "redis://[:password@]host[:port][/db]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace store {

inline constexpr int64_t redisDefaultPort = 6379;

struct RedisUrl {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    int64_t port = redisDefaultPort;
    std::string password;  // percent-decoded; empty: no AUTH
    int64_t db = 0;        // SELECT on each new connection when not 0
};

// The URL in `text`, or why it is refused: a reason for the configuration's
// "bad value" line, which never quotes the text (it may hold a password).
base::Result<RedisUrl> ParseRedisUrl(std::string_view text);

// "host:port" (IPv6 in brackets), for diagnostics: never the password.
std::string EndpointText(const RedisUrl& url);

}  // namespace store
