// Quoting of texts for diagnostics, and the small UTF-8 helpers it needs.
#include "base/quote.h"

#include "base/hex.h"

namespace base {

// Callers must test the length before using `rune`, which may hold a partial value after a return
// of 0.
int DecodeUtf8(std::string_view s, char32_t& rune) {
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    int len;
    char32_t min;
    // Lead bytes 0xC0 and 0xC1 could only start over-long forms, and 0x80 to 0xBF only continue a
    // sequence, so they all end in the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80, rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, rune = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, rune = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        rune = (rune << 6) | (b & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return len;
}

// `rune` is not checked here: a surrogate would come out as three bytes that DecodeUtf8 refuses.
// U+00E9 becomes C3 A9.
void AppendUtf8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

namespace {

void appendHexEscape(std::string& out, char kind, char32_t value, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(lowerHexDigits[(value >> shift) & 0xF]);
}

// Characters that are shown as they are: everything but controls, the
// invisible format characters and unassigned planes are treated as printable.
bool isPrintable(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
    if (r == 0xAD) return false;              // soft hyphen
    if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
        return false;
    if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
    // The mask ignores the lowest bit and the plane, so it catches the last two code points of
    // each plane, such as U+1FFFE and U+1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
    return true;
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        char32_t r;
        int len = DecodeUtf8(text, r);
        if (len == 0) {
            appendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
            // Only one byte is consumed, so decoding resumes at the next one: E2 82 41 becomes
            // \xe2\x82A.
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(static_cast<size_t>(len));
        switch (r) {
            case '"':
                out += "\\\"";
                // `continue` goes on with the while loop; a `break` would reach the printable test
                // below and add the character a second time.
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (isPrintable(r)) {
            AppendUtf8(out, r);
        } else if (r < 0x80) {
            appendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
            appendHexEscape(out, 'u', r, 4);
        } else {
            appendHexEscape(out, 'U', r, 8);
        }
    }
    out.push_back('"');
    return out;
}

// Quotes and backslashes are left out of the trial copy because Quote escapes them even in
// harmless text.
std::string OneLine(std::string_view text) {
    std::string plain;
    for (char c : text) {
        if (c != '"' && c != '\\') plain.push_back(c);
    }
    // Every escape is longer than the bytes it replaces, so a size grown by just the two quotes
    // means that nothing was escaped.
    if (Quote(plain).size() == plain.size() + 2) return std::string(text);
    // This quotes `text`, not `plain`, so its own quotes and backslashes are escaped along with
    // the rest.
    std::string quoted = Quote(text);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace base
