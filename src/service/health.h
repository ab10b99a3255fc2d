// Whether the service can serve, as its health check tells: the outcome of the captcha
// store's last operation, when to probe the store, and the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace contactd {

class Health {
  public:
    using Clock = std::chrono::steady_clock;

    // The store is probed at most this often, however often the check is asked.
    static constexpr std::chrono::seconds probeInterval{1};

    // The outcome of a store operation, a request's or a probe's: the last one counts.
    // StoreReached is on every request's path and costs one atomic load while all is well.
    void StoreReached();
    void StoreFailed(std::string_view reason);

    // True when a probe of the store is due at `now`: the first call, and then at most once
    // per probeInterval, whichever thread asks. The caller that gets true probes.
    bool ClaimProbe(Clock::time_point now);

    // The service has begun to stop: from now on the check fails.
    void Stopping();

    // Nothing while the service can serve; else why not, as one line without line break.
    std::optional<std::string> Problem() const;

  private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> storeFailing_{false};
    // Nanoseconds of the clock at the last claimed probe; the clock's minimum when none was.
    std::atomic<int64_t> lastProbe_{INT64_MIN};
    mutable std::mutex mu_;
    std::string storeReason_;  // the last failure's text, under mu_
};

}  // namespace contactd
