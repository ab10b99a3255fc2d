// The retry schedule.
#include "queue/schedule.h"

#include <algorithm>

#include "base/duration.h"

namespace queue {

using std::chrono::nanoseconds;

nanoseconds RetryPause(nanoseconds retry, int64_t failures) {
    const nanoseconds cap = std::max<nanoseconds>(maxRetryPause, retry);
    nanoseconds pause = retry;
    for (int64_t i = 1; i < failures && pause < cap; ++i) {
        pause = pause > cap / 2 ? cap : pause * 2;
    }
    return std::min(pause, cap);
}

std::optional<SystemTime> NextAttempt(SystemTime firstFailure, SystemTime now, int64_t failures,
                                      nanoseconds retry, nanoseconds lifetime) {
    const SystemTime end = base::AddSaturating(firstFailure, lifetime);
    if (now >= end) return std::nullopt;
    // The last attempt comes at the end of the lifetime, so an outage just short of it loses
    // nothing.
    return std::min(base::AddSaturating(now, RetryPause(retry, failures)), end);
}

}  // namespace queue
