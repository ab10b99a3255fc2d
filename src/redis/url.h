// The address of a Redis server as the configuration names it:
// "redis://[:password@]host[:port][/db]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace redis {

inline constexpr int64_t defaultPort = 6379;

struct Url {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    int64_t port = defaultPort;
    std::string password;  // percent-decoded; empty: no AUTH
    int64_t db = 0;        // SELECT on each new connection when not 0
};

// Parses `text` into `out`. The error's message is a reason for the
// configuration's "bad value" line; it never quotes the text, which may hold
// a password.
base::Error ParseUrl(std::string_view text, Url& out);

// "host:port" (IPv6 in brackets), for diagnostics: never the password.
std::string Address(const Url& url);

}  // namespace redis
