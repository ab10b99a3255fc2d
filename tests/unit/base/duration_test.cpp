// Duration texts: parsing, its error messages, and the short form.
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

// Holds duration texts to exact nanosecond counts in both directions: parsing, refusal with a
// fixed message, formatting, and a round trip through both functions. The constants build the
// expected counts, each from the next smaller unit. Good rows serve the parser and the formatter
// alike, with text as the input in one table and as the expected result in the other. The checks
// do not end a test, so one failing row still lets the later rows run.
constexpr int64_t kMs = 1000000;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;

struct Good {
    const char* text;
    int64_t nanoseconds;
};

TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
    // The long 0.333...h row lies just short of 1200000000000 ns, so dropping the fraction gives
    // 1199999999999. The minimum row has a magnitude one greater than int64_t can hold as a
    // positive number, so it fails if the parser negates only at the end in that type.
    const Good cases[] = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"0s", 0},
        {"5ns", 5},
        {"7us", 7000},
        {"7\u00b5s", 7000},  // micro sign
        {"7\u03bcs", 7000},  // Greek mu
        {"300ms", 300 * kMs},
        {"10m", 10 * kMin},
        {"1h30m", kH + 30 * kMin},
        {"1.5h", kH + 30 * kMin},
        {"2h45m10.5s", 2 * kH + 45 * kMin + 10 * kS + 500 * kMs},
        {"-1.5h", -(kH + 30 * kMin)},
        {"+10s", 10 * kS},
        {".5s", 500 * kMs},
        {"5.s", 5 * kS},
        {"1.000000001s", kS + 1},
        {"1.0000000019s", kS + 1},  // truncated, not rounded
        {"0.3333333333333333333333h", 1199999999999},
        {"1s1s", 2 * kS},  // units may repeat
        {"00000000000000000000001ns", 1},
        {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
        {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
    };
    for (const Good& c : cases) {
        Result<std::chrono::nanoseconds> r = ParseDuration(c.text);
        // The streamed text is evaluated only when the check fails, so error() is not asked of a
        // successful result here.
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
        if (r.ok()) {
            EXPECT_EQ(r->count(), c.nanoseconds) << c.text;
        }
    }
}

struct Bad {
    const char* text;
    const char* message;
};

TEST(ParseDuration, RejectsWithDescription) {
    // Only a single zero may lack a unit, with or without a sign, hence "00" is refused. In
    // "2000000h2000000h" each term fits the range but the sum of 4000000 hours does not, so the
    // running total needs its own check.
    const Bad cases[] = {
        {"", "time: invalid duration \"\""},
        {"-", "time: invalid duration \"-\""},
        {"x", "time: invalid duration \"x\""},
        {".s", "time: invalid duration \".s\""},
        {"1s x", "time: unknown unit \"s x\" in duration \"1s x\""},
        {"1", "time: missing unit in duration \"1\""},
        {"00", "time: missing unit in duration \"00\""},
        {"1h30", "time: missing unit in duration \"1h30\""},
        {"10x", "time: unknown unit \"x\" in duration \"10x\""},
        {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
        {"1S", "time: unknown unit \"S\" in duration \"1S\""},
        {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
        {"--1s", "time: invalid duration \"--1s\""},
        // One past either end of the signed range, and a whole part that is far too big.
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
        {"2562048h", "time: invalid duration \"2562048h\""},
        {"2000000h2000000h", "time: invalid duration \"2000000h2000000h\""},
        {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
    };
    for (const Bad& c : cases) {
        Result<std::chrono::nanoseconds> r = ParseDuration(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(FormatDuration, ShortForm) {
    // From one minute up, the smaller units are written even when zero, as in 1h0m0s. Below one
    // second a single unit carries the fraction, so 2200000 becomes 2.2ms. One nanosecond short of
    // a minute must not round up to 1m0s.
    const Good cases[] = {
        {"0s", 0},
        {"1ns", 1},
        {"1.1\u00b5s", 1100},
        {"5ms", 5 * kMs},
        {"2.2ms", 2200000},
        {"1s", kS},
        {"1.5s", 1500 * kMs},
        {"59.999999999s", kMin - 1},
        {"1m0s", kMin},
        {"1h0m0s", kH},
        {"1h30m0.000000001s", kH + 30 * kMin + 1},
        {"-5ms", -5 * kMs},
        {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
        {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
    };
    for (const Good& c : cases) EXPECT_EQ(FormatDuration(c.nanoseconds), c.text);
}

TEST(FormatDuration, ParsesBack) {
    // The braces give 1 and 999 the type int64_t; with mixed types the list's element type could
    // not be deduced.
    for (int64_t ns : {int64_t{1}, int64_t{999}, 1234567 * kMs, 3 * kH + 7, -kMin - 1,
                       std::numeric_limits<int64_t>::min()}) {
        Result<std::chrono::nanoseconds> r = ParseDuration(FormatDuration(ns));
        EXPECT_TRUE(r.ok()) << FormatDuration(ns);
        if (r.ok()) {
            EXPECT_EQ(r->count(), ns);
        }
    }
}

}  // namespace
}  // namespace base
