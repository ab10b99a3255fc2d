// IP addresses as text, checked the same way wherever configuration or peers
// name them.
#pragma once

#include <string_view>

namespace base {

// An IPv4 address in dotted-decimal form.
bool IsIpv4Address(std::string_view text);
// An IPv6 address in text form, without brackets and without a zone.
bool IsIpv6Address(std::string_view text);
// Either of the two.
bool IsIpAddress(std::string_view text);

}  // namespace base
