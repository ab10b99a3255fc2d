// When a queued mail is tried again: pauses that double up to a cap, within the
// mail's lifetime (counted on the wall clock, which a restart keeps).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "queue/entry.h"

namespace queue {

// The longest pause between two attempts (unless mail_queue_retry is longer).
inline constexpr std::chrono::hours maxRetryPause{1};

// The pause after the `failures`th failed attempt: `retry` after the first,
// doubled after each later one, at most maxRetryPause or `retry`, whichever is longer.
std::chrono::nanoseconds RetryPause(std::chrono::nanoseconds retry, int64_t failures);

// When to try again after the `failures`th failed attempt, made at `now`:
// after RetryPause, but no later than `firstFailure` + `lifetime`; nothing
// once that moment has come.
std::optional<SystemTime> NextAttempt(SystemTime firstFailure, SystemTime now, int64_t failures,
                                      std::chrono::nanoseconds retry,
                                      std::chrono::nanoseconds lifetime);

}  // namespace queue
