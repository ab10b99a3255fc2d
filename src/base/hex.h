// Hexadecimal digits and the %XX escapes of URLs, in one place for every
// parser and writer that needs them.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

// The value of hexadecimal digit `c` (either case), or -1.
int HexValue(char c);

// Appends the two hexadecimal digits of `byte`, upper-case unless `lower`.
void AppendHex(std::string& out, unsigned char byte, bool lower = false);

// Decodes %XX escapes of `raw` into `out`. False for a '%' that is not
// followed by two hexadecimal digits. '+' stays '+'.
bool PercentDecode(std::string_view raw, std::string& out);

}  // namespace base
