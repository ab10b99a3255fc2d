// The shared reaction to the captcha store's failures and answers.
#include "service/store_health.h"

#include <string>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace contactd {

void StoreHealth::logUnavailable(std::string_view reason) {
    const bool logged = log_.Allow();
    if (!logged && failing_.load(std::memory_order_relaxed)) return;
    {
        const std::lock_guard lock(mutex_);
        if (!failingSince_) failingSince_ = std::chrono::steady_clock::now();
        announced_ = announced_ || logged;
        failing_.store(true, std::memory_order_relaxed);
    }
    if (!logged) return;
    // The reason carries the server's own words: a reply with a line break must not add a line.
    base::WriteStderr("ERROR: captcha store unavailable: " + base::OneLine(reason) + "\n");
}

void StoreHealth::logRecovered() {
    std::optional<std::chrono::steady_clock::time_point> since;
    {
        const std::lock_guard lock(mutex_);
        since = std::exchange(failingSince_, std::nullopt);
        if (!std::exchange(announced_, false)) since.reset();
        failing_.store(false, std::memory_order_relaxed);
    }
    if (!since) return;  // another answer said it first, or the outage went unlogged
    // From the first failure seen to the first answer seen, to the millisecond.
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - *since);
    base::WriteStderr("captcha store available again after " +
                      base::FormatDuration(std::chrono::nanoseconds(away).count()) + "\n");
}

void StoreHealth::Failed(std::string_view reason) {
    logUnavailable(reason);
    metrics_.StoreError();
    health_.StoreFailed(reason);
}

void StoreHealth::ProbeFailed(std::string_view reason) {
    logUnavailable(reason);
    health_.StoreFailed(reason);
}

}  // namespace contactd
