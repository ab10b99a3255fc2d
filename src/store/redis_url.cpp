// Parsing of the Redis URL of captcha_store. Only what the store uses is
// accepted: Unix sockets and options are refused by name.
#include "store/redis_url.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/hex.h"
#include "base/ip.h"

namespace store {

namespace {

constexpr int64_t maxPort = 65535;
// Redis keeps the number of databases in an int.
constexpr int64_t maxDb = 2147483647;
constexpr size_t maxHostNameLen = 253;
constexpr size_t maxLabelLen = 63;

// Why a URL is refused, one value per reason given, so that the list of reasons is complete.
enum class Fault {
    scheme,
    characters,
    hostForm,
    bracketsNotIpv6,
    ipv6WithoutBrackets,
    hostMissing,
    port,
    notEncoded,
    userWithoutPassword,
    emptyPassword,
    passwordEscape,
    userEscape,
    masterMissing,
    options,
    database,
};

constexpr std::string_view schemeReason =
    "should be \"memory\" or a Redis URL: redis://[[user]:password@]host[:port][/db], rediss://... "
    "over TLS, or redis-sentinel://[[user]:password@]host[:port][,host[:port]...][/db]#master "
    "(rediss-sentinel://... over TLS)";
constexpr std::string_view charactersReason =
    "should not hold spaces, control characters or non-ASCII bytes (percent-encode them in the "
    "password)";

constexpr std::string_view faultReasons[] = {
    schemeReason,
    charactersReason,
    "the host should be an IP address or a host name",
    "the host in brackets should be an IPv6 address",
    "an IPv6 address should be written in brackets",
    "the host is missing",
    "the port should be an integer in 1-65535",
    "a '/', '?', '#' or '@' in the password should be percent-encoded",
    "a user name needs a password (write redis://user:password@host:port/db)",
    "the password is empty",
    "the password holds a '%' that does not start a %XX escape",
    "the user name holds a '%' that does not start a %XX escape",
    "the master's name is missing (write redis-sentinel://host:port/db#master)",
    "query options and fragments are not supported",
    "the database should be a non-negative integer",
};
static_assert(std::size(faultReasons) == static_cast<size_t>(Fault::database) + 1);

base::Error refuse(Fault fault) {
    return base::Error::Of(std::string(faultReasons[static_cast<size_t>(fault)]));
}

bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most `max`, without sign; false when it is not one.
bool decimal(std::string_view s, int64_t max, int64_t& out) {
    if (!isDigits(s)) return false;
    int64_t v = 0;
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > max) return false;
    }
    out = v;
    return true;
}

// A DNS name: labels of letters, digits and inner hyphens; the last label is
// not all digits, so that a mistyped IPv4 address is not taken for a name.
bool isHostName(std::string_view s) {
    if (s.empty() || s.size() > maxHostNameLen) return false;
    std::string_view last;
    while (true) {
        size_t dot = s.find('.');
        std::string_view label = s.substr(0, dot);
        if (label.empty() || label.size() > maxLabelLen || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return !isDigits(last);
}

bool equalsLower(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() &&
           std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

base::Error parseHostPort(std::string_view s, RedisEndpoint& url) {
    std::string_view portText;
    bool hasPort = false;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) {
            return refuse(Fault::hostForm);
        }
        url.host = std::string(s.substr(1, close - 1));
        if (!base::IsIpv6Address(url.host)) {
            return refuse(Fault::bracketsNotIpv6);
        }
        std::string_view after = s.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return refuse(Fault::hostForm);
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        size_t colon = s.find(':');
        if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) {
            return refuse(Fault::ipv6WithoutBrackets);
        }
        url.host = std::string(s.substr(0, colon));
        if (url.host.empty()) return refuse(Fault::hostMissing);
        if (!base::IsIpv4Address(url.host) && !isHostName(url.host)) {
            return refuse(Fault::hostForm);
        }
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = s.substr(colon + 1);
        }
    }
    if (hasPort && (!decimal(portText, maxPort, url.port) || url.port < 1)) {
        return refuse(Fault::port);
    }
    return {};
}

// The user name and password before the '@'.
base::Error parseUserinfo(std::string_view userinfo, RedisUrl& url) {
    if (userinfo.find('@') != std::string_view::npos) {
        return refuse(Fault::notEncoded);
    }
    const size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        return refuse(Fault::userWithoutPassword);
    }
    if (colon + 1 == userinfo.size()) return refuse(Fault::emptyPassword);
    if (!base::PercentDecode(userinfo.substr(colon + 1), url.password)) {
        return refuse(Fault::passwordEscape);
    }
    if (!base::PercentDecode(userinfo.substr(0, colon), url.username)) {
        return refuse(Fault::userEscape);
    }
    return {};
}

// "host[:port],host[:port]..." of the sentinel form.
base::Error parseSentinels(std::string_view list, RedisUrl& url) {
    while (true) {
        const size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (one.empty()) return refuse(Fault::hostMissing);
        RedisEndpoint sentinel{.host = "", .port = sentinelDefaultPort};
        if (base::Error err = parseHostPort(one, sentinel)) return err;
        url.sentinels.push_back(std::move(sentinel));
        if (comma == std::string_view::npos) return {};
        list.remove_prefix(comma + 1);
    }
}

enum class Scheme { none, plain, sentinel };

Scheme schemeOf(std::string_view scheme, bool& tls) {
    tls = equalsLower(scheme, "rediss") || equalsLower(scheme, "rediss-sentinel");
    if (equalsLower(scheme, "redis") || equalsLower(scheme, "rediss")) return Scheme::plain;
    if (equalsLower(scheme, "redis-sentinel") || equalsLower(scheme, "rediss-sentinel")) {
        return Scheme::sentinel;
    }
    return Scheme::none;
}

}  // namespace

std::span<const std::string_view> RedisUrlReasons() { return faultReasons; }

base::Result<RedisUrl> ParseRedisUrl(std::string_view text) {
    RedisUrl url;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f) {
            return refuse(Fault::characters);
        }
    }
    size_t sep = text.find("://");
    const Scheme scheme =
        sep == std::string_view::npos ? Scheme::none : schemeOf(text.substr(0, sep), url.tls);
    if (scheme == Scheme::none) return refuse(Fault::scheme);
    std::string_view rest = text.substr(sep + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (tail.find('@') != std::string_view::npos) {
        return refuse(Fault::notEncoded);
    }

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (base::Error err = parseUserinfo(authority.substr(0, at), url)) return err;
        authority.remove_prefix(at + 1);
    }
    if (authority.empty()) return refuse(Fault::hostMissing);
    if (scheme == Scheme::sentinel) {
        if (base::Error err = parseSentinels(authority, url)) return err;
        const size_t hash = tail.find('#');
        if (hash == std::string_view::npos || hash + 1 == tail.size()) {
            return refuse(Fault::masterMissing);
        }
        url.master = std::string(tail.substr(hash + 1));
        tail = tail.substr(0, hash);
    } else {
        RedisEndpoint server{.host = "", .port = redisDefaultPort};
        if (base::Error err = parseHostPort(authority, server)) return err;
        url.host = std::move(server.host);
        url.port = server.port;
    }

    size_t optionsAt = tail.find_first_of("?#");
    if (optionsAt != std::string_view::npos) {
        return refuse(Fault::options);
    }
    if (!tail.empty()) {
        std::string_view dbText = tail.substr(1);  // after the slash
        if (!dbText.empty() && !decimal(dbText, maxDb, url.db)) {
            return refuse(Fault::database);
        }
    }
    return url;
}

std::string EndpointText(const RedisEndpoint& endpoint) {
    const std::string& h = endpoint.host;
    std::string host = h.find(':') == std::string::npos ? h : "[" + h + "]";
    return host + ":" + std::to_string(endpoint.port);
}

std::string EndpointText(const RedisUrl& url) {
    return EndpointText(RedisEndpoint{.host = url.host, .port = url.port});
}

}  // namespace store
