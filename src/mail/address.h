// RFC 5322 address parser: one mailbox, as a bare address or a display name
// with an address in angle brackets, with the messages callers log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mail {

struct Address {
    std::string name;  // display name, words joined by single spaces; may be empty
    std::string spec;  // local-part@domain as written (a quoted local part keeps its quotes)
};

// Parses `text` as exactly one address: "user@example.com",
// "Name <user@example.com>" or "user@example.com (comment)". On failure
// returns a message such as "mail: no angle-addr".
base::Result<Address> ParseAddress(std::string_view text);

// Parses `text` as a list of addresses separated by commas (outside quoted strings, angle
// brackets and comments), each as ParseAddress takes it. Text without such a comma is one
// address, with ParseAddress's result.
base::Result<std::vector<Address>> ParseAddressList(std::string_view text);

}  // namespace mail
