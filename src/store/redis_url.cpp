// Parsing of the Redis URL of captcha_store. Only what the store uses is
// accepted: TLS, Unix sockets, user names and options are refused by name.
#include "store/redis_url.h"

#include <algorithm>
#include <cctype>

#include "base/hex.h"
#include "base/ip.h"

namespace store {

namespace {

constexpr int64_t maxPort = 65535;
// Redis keeps the number of databases in an int.
constexpr int64_t maxDb = 2147483647;
constexpr size_t maxHostNameLen = 253;
constexpr size_t maxLabelLen = 63;

constexpr std::string_view schemeReason =
    "should be \"memory\" or a URL redis://[:password@]host:port/db";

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

base::Error parseHostPort(std::string_view s, RedisUrl& url) {
    std::string_view portText;
    bool hasPort = false;
    if (!s.empty() && s.front() == '[') {
        size_t close = s.find(']');
        if (close == std::string_view::npos) {
            return base::Error::Of("the host should be an IP address or a host name");
        }
        url.host = std::string(s.substr(1, close - 1));
        if (!base::IsIpv6Address(url.host)) {
            return base::Error::Of("the host in brackets should be an IPv6 address");
        }
        std::string_view after = s.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return base::Error::Of("the host should be an IP address or a host name");
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        size_t colon = s.find(':');
        if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) {
            return base::Error::Of("an IPv6 address should be written in brackets");
        }
        url.host = std::string(s.substr(0, colon));
        if (url.host.empty()) return base::Error::Of("the host is missing");
        if (!base::IsIpv4Address(url.host) && !isHostName(url.host)) {
            return base::Error::Of("the host should be an IP address or a host name");
        }
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = s.substr(colon + 1);
        }
    }
    if (hasPort && (!decimal(portText, maxPort, url.port) || url.port < 1)) {
        return base::Error::Of("the port should be an integer in 1-65535");
    }
    return {};
}

}  // namespace

base::Result<RedisUrl> ParseRedisUrl(std::string_view text) {
    RedisUrl url;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f) {
            return base::Error::Of(
                "should not hold spaces, control characters or non-ASCII bytes (percent-encode "
                "them in the password)");
        }
    }
    size_t sep = text.find("://");
    std::string_view scheme = text.substr(0, sep);
    if (sep == std::string_view::npos || !equalsLower(scheme, "redis")) {
        if (sep != std::string_view::npos && equalsLower(scheme, "rediss")) {
            return base::Error::Of("TLS (rediss://) is not supported");
        }
        return base::Error::Of(std::string(schemeReason));
    }
    std::string_view rest = text.substr(sep + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (tail.find('@') != std::string_view::npos) {
        return base::Error::Of("a '/', '?', '#' or '@' in the password should be percent-encoded");
    }

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        if (userinfo.find('@') != std::string_view::npos) {
            return base::Error::Of(
                "a '/', '?', '#' or '@' in the password should be percent-encoded");
        }
        if (userinfo.empty() || userinfo.front() != ':') {
            return base::Error::Of(
                "a user name is not supported (write redis://:password@host:port/db)");
        }
        if (userinfo.size() == 1) return base::Error::Of("the password is empty");
        if (!base::PercentDecode(userinfo.substr(1), url.password)) {
            return base::Error::Of("the password holds a '%' that does not start a %XX escape");
        }
        authority.remove_prefix(at + 1);
    }
    if (authority.empty()) return base::Error::Of("the host is missing");
    if (base::Error err = parseHostPort(authority, url)) return err;

    size_t optionsAt = tail.find_first_of("?#");
    if (optionsAt != std::string_view::npos) {
        return base::Error::Of("query options and fragments are not supported");
    }
    if (!tail.empty()) {
        std::string_view dbText = tail.substr(1);  // after the slash
        if (!dbText.empty() && !decimal(dbText, maxDb, url.db)) {
            return base::Error::Of("the database should be a non-negative integer");
        }
    }
    return url;
}

std::string EndpointText(const RedisUrl& url) {
    std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    return host + ":" + std::to_string(url.port);
}

}  // namespace store
