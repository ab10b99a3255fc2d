// IP addresses as text, checked the same way wherever configuration or peers
// name them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An IPv4 address in dotted-decimal form.
bool IsIpv4Address(std::string_view text);
// An IPv6 address in text form, without brackets and without a zone.
bool IsIpv6Address(std::string_view text);
// Either of the two.
bool IsIpAddress(std::string_view text);

// A listening address: an IP address (without brackets) and a port.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// "host:port" with an IPv4 address, or an IPv6 address in brackets ("[::1]:9464"), and a
// port in 1-65535 in decimal. Nothing when the text is not of that form.
std::optional<HostPort> ParseHostPort(std::string_view text);

}  // namespace base
