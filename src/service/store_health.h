// What the parts do when the captcha store fails or answers: one limited log
// line, the store-error count and the health state, shared by every part.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "service/health.h"
#include "service/metrics.h"

namespace contactd {

class StoreHealth {
  public:
    StoreHealth(Metrics& metrics, Health& health) : metrics_(metrics), health_(health) {}
    StoreHealth(const StoreHealth&) = delete;
    StoreHealth& operator=(const StoreHealth&) = delete;

    // A store operation of an endpoint failed: logged, counted, and the health
    // check fails until the store answers again.
    void Failed(std::string_view reason);
    // A probe of the health check failed: logged and the check fails, not counted.
    void ProbeFailed(std::string_view reason);
    // The store answered; after an outage that was logged, one line says so and how long
    // the store was away.
    void Reached() {
        if (failing_.load(std::memory_order_relaxed)) logRecovered();
        health_.StoreReached();
    }

  private:
    // "ERROR: captcha store unavailable: <reason>", at most once a second for
    // all parts together, so a store outage under load cannot fill the log.
    // Remembers when an outage began (at its first failure) and whether its line was written.
    void logUnavailable(std::string_view reason);
    // "captcha store available again after <time>", once per outage whose line was written:
    // so the log's last word on the store is right, and a flapping store is limited alike.
    void logRecovered();

    Metrics& metrics_;
    Health& health_;
    base::OncePerSecond log_;
    std::atomic<bool> failing_{false};  // read without the lock on every answer
    std::mutex mutex_;                  // guards the two below
    std::optional<std::chrono::steady_clock::time_point> failingSince_;
    bool announced_ = false;  // an unavailable line was written in this outage
};

}  // namespace contactd
