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

}  // namespace base
