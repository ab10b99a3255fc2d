// The health state: the store's last outcome, the probe's schedule, the stop.
#include "service/health.h"

#include "base/quote.h"

namespace contactd {

void Health::StoreReached() {
    if (!storeFailing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    storeFailing_.store(false, std::memory_order_relaxed);
}

void Health::StoreFailed(std::string_view reason) {
    std::lock_guard lock(mu_);
    storeReason_ = base::OneLine(reason);
    storeFailing_.store(true, std::memory_order_relaxed);
}

bool Health::ClaimProbe(Clock::time_point now) {
    const int64_t at = std::chrono::nanoseconds(now.time_since_epoch()).count();
    const int64_t interval = std::chrono::nanoseconds(probeInterval).count();
    int64_t last = lastProbe_.load(std::memory_order_relaxed);
    // Only one of the callers that find a probe due wins the exchange.
    while (last == INT64_MIN || at - last >= interval) {
        if (lastProbe_.compare_exchange_weak(last, at, std::memory_order_relaxed)) return true;
    }
    return false;
}

void Health::Stopping() { stopping_.store(true, std::memory_order_relaxed); }

std::optional<std::string> Health::Problem() const {
    if (stopping_.load(std::memory_order_relaxed)) return "stopping";
    std::lock_guard lock(mu_);
    if (storeFailing_.load(std::memory_order_relaxed)) {
        return "captcha store unavailable: " + storeReason_;
    }
    return std::nullopt;
}

}  // namespace contactd
