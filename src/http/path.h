// Request paths for the router: percent-decoding, lexical cleaning and the escaped form that
// goes into a Location header.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace http {

// Decodes the %XX escapes of a request path. Fails for a '%' that is not followed by two
// hexadecimal digits. '+' stays '+': it means a blank only in queries.
base::Result<std::string> UnescapePath(std::string_view raw);

// The canonical form of a path: rooted, no empty, "." or ".." segments (".." above the root
// is dropped), and a trailing slash kept when the path had one. CleanPath("") is "/".
std::string CleanPath(std::string_view path);

// Escapes a decoded path for a URL: every byte but letters, digits, "-._~", the sub-delimiters
// "!$&'()*+,;=", ':', '@' and '/' becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace http
