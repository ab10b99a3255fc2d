// IP address texts, by the system's own parser.
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace base {

namespace {

bool parses(int family, std::string_view text) {
    // A NUL byte would cut the text short and let the rest pass unseen.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(family, copy.c_str(), buf) == 1;
}

}  // namespace

bool IsIpv4Address(std::string_view text) { return parses(AF_INET, text); }
bool IsIpv6Address(std::string_view text) { return parses(AF_INET6, text); }
bool IsIpAddress(std::string_view text) { return IsIpv4Address(text) || IsIpv6Address(text); }

std::optional<HostPort> ParseHostPort(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!IsIpv6Address(host)) return std::nullopt;
    } else if (!IsIpv4Address(host)) {
        return std::nullopt;  // an IPv6 address must be in brackets
    }
    // Decimal digits only: no sign, no blanks, no leading zero.
    if (port.empty() || port.size() > 5 || port.front() == '0') return std::nullopt;
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace base
