// What the parts do when the captcha store fails or answers: one limited log
// line, the store-error count and the health state, shared by every part.
#pragma once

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
    // The store answered.
    void Reached() { health_.StoreReached(); }

  private:
    // "ERROR: captcha store unavailable: <reason>", at most once a second for
    // all parts together, so a store outage under load cannot fill the log.
    void logUnavailable(std::string_view reason);

    Metrics& metrics_;
    Health& health_;
    base::OncePerSecond log_;
};

}  // namespace contactd
