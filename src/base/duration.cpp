// Durations as text: the parser for configuration values and the short form for log lines.
#include "base/duration.h"

#include <array>

#include "base/quote.h"

namespace base {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t nanosecond = 1;
constexpr uint64_t microsecond = 1000 * nanosecond;
constexpr uint64_t millisecond = 1000 * microsecond;
constexpr uint64_t second = 1000 * millisecond;
constexpr uint64_t minute = 60 * second;
constexpr uint64_t hour = 60 * minute;

// The magnitude of the most negative int64: the largest sum a signed result can take.
constexpr u128 limit = u128{1} << 63;

// Fraction digits beyond this many cannot change a count of nanoseconds of any unit
// in practice; they are read but not accumulated.
constexpr int fractionDigits = 19;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 0 for a unit that does not exist.
uint64_t unitValue(std::string_view u) {
    if (u == "ns") return nanosecond;
    if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return microsecond;
    if (u == "ms") return millisecond;
    if (u == "s") return second;
    if (u == "m") return minute;
    if (u == "h") return hour;
    return 0;
}

Error invalid(std::string_view text) { return Error::Of("time: invalid duration " + Quote(text)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return invalid(text);

    u128 total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

        // Whole part; anything past the limit is an overflow whatever follows.
        u128 whole = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
            if (whole > limit) return invalid(text);
        }
        bool hasWhole = i > 0;
        s.remove_prefix(i);

        // Fraction: numerator and power of ten.
        uint64_t fraction = 0;
        uint64_t scale = 1;
        bool hasFraction = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            int kept = 0;
            for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
                if (kept == fractionDigits) continue;
                fraction = fraction * 10 + static_cast<unsigned>(s[i] - '0');
                scale *= 10;
                ++kept;
            }
            hasFraction = i > 0;
            s.remove_prefix(i);
        }
        if (!hasWhole && !hasFraction) return invalid(text);  // ".s", "-.h"

        // The unit runs up to the next number.
        for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
        }
        if (i == 0) return Error::Of("time: missing unit in duration " + Quote(text));
        std::string_view unitText = s.substr(0, i);
        s.remove_prefix(i);
        uint64_t unit = unitValue(unitText);
        if (unit == 0) {
            return Error::Of("time: unknown unit " + Quote(unitText) + " in duration " +
                             Quote(text));
        }

        u128 value = whole * unit;  // whole <= 2^63 and unit < 2^42: no wrap in 128 bits
        if (value > limit) return invalid(text);
        value += u128{fraction} * unit / scale;  // truncated to whole nanoseconds
        total += value;
        if (total > limit) return invalid(text);
    }
    if (negative)
        return std::chrono::nanoseconds{static_cast<int64_t>(-static_cast<uint64_t>(total))};
    if (total > limit - 1) return invalid(text);
    return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

namespace {

// Writes the fraction v / 10^precision (".125", without trailing zeros, nothing when
// zero) before `end` in `buf`; returns the new start and v / 10^precision.
size_t putFraction(char* buf, size_t end, uint64_t& v, int precision) {
    bool printed = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<unsigned>(v % 10);
        printed = printed || digit != 0;
        if (printed) buf[--end] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (printed) buf[--end] = '.';
    return end;
}

size_t putInt(char* buf, size_t end, uint64_t v) {
    if (v == 0) {
        buf[--end] = '0';
        return end;
    }
    while (v > 0) {
        buf[--end] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return end;
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
    // The longest form is "-2562047h47m16.854775808s".
    std::array<char, 32> buf{};
    size_t w = buf.size();
    bool negative = nanoseconds < 0;
    uint64_t u = static_cast<uint64_t>(nanoseconds);
    if (negative) u = -u;

    if (u < second) {
        // Below a second the unit shrinks instead: 1.5ms, 250µs, 12ns.
        int precision = 0;
        buf[--w] = 's';
        if (u == 0) {
            return "0s";
        } else if (u < microsecond) {
            buf[--w] = 'n';
        } else if (u < millisecond) {
            precision = 3;
            buf[--w] = '\xb5';  // U+00B5 in UTF-8
            buf[--w] = '\xc2';
        } else {
            precision = 6;
            buf[--w] = 'm';
        }
        w = putFraction(buf.data(), w, u, precision);
        w = putInt(buf.data(), w, u);
    } else {
        buf[--w] = 's';
        w = putFraction(buf.data(), w, u, 9);
        w = putInt(buf.data(), w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = putInt(buf.data(), w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = putInt(buf.data(), w, u);
            }
        }
    }
    if (negative) buf[--w] = '-';
    return std::string(buf.data() + w, buf.size() - w);
}

std::string DurationWords(std::chrono::nanoseconds duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + " ms";
    return std::to_string(ms / 1000) + " s";
}

}  // namespace base
