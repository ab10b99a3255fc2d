// Hexadecimal digits and %XX escapes.
#include "base/hex.h"

namespace base {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendHex(std::string& out, unsigned char byte, bool lower) {
    const std::string_view digits = lower ? lowerHexDigits : upperHexDigits;
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

// `out` is cleared before `raw` is read, so `raw` must not view its contents. After a false return
// it holds what was decoded before the bad escape.
bool PercentDecode(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out.push_back(raw[i]);
            continue;
        }
        // "%41" passes with its last digit at index 2, while "%4" is refused.
        if (i + 2 >= raw.size()) return false;
        const int hi = HexValue(raw[i + 1]);
        const int lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this skips the escape, so "%2541" gives "%41".
        i += 2;
    }
    return true;
}

}  // namespace base
