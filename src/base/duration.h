// Durations as text: parsing "1h30m"-style texts into nanoseconds and printing them back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Parses an optional sign followed by one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h), such as "300ms",
// "-1.5h" or "2h45m"; a plain "0" needs no unit. Fractions are truncated to whole
// nanoseconds. Errors read `time: invalid duration "x"`, `time: missing unit in
// duration "x"` or `time: unknown unit "u" in duration "x"`; a value outside the
// signed 64-bit range of nanoseconds is an invalid duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The short text form: "0s", "1.5µs", "5ms", "1s", "1m30s", "1h0m0s", "-2.5s".
std::string FormatDuration(int64_t nanoseconds);

// A time limit as messages name it: "30 s" for whole seconds, else "1500 ms".
std::string DurationWords(std::chrono::nanoseconds duration);

// `t` + `d` (d not negative), or the latest time the clock holds when the sum would not fit:
// a near-endless lifetime must not wrap round into the past.
template <class TimePoint>
TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d) {
    if (d >= TimePoint::max() - t) return TimePoint::max();
    return t + std::chrono::duration_cast<typename TimePoint::duration>(d);
}

}  // namespace base
