// Two cheap, optional defences against form-filling bots, judged after the
// captcha's answer passed: a honeypot member that people leave empty (the
// page hides it from them), and a least time between issuing a captcha and
// its answer (people need seconds to fill in a form; bots answer at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/log.h"
#include "captcha/store.h"

namespace contactd {

class SpamTraps {
  public:
    // rspamd: not a trap of this class, but its rejections are reported with the traps'.
    enum class Catch { none, honeypot, tooFast, rspamd };

    // `honeypotKey` empty and `minFillTime` not positive: both traps off. With
    // `reportsContentCheck` the report line also counts what rspamd rejected.
    SpamTraps(std::string honeypotKey, std::chrono::nanoseconds minFillTime,
              bool reportsContentCheck = false);

    // The member people leave empty, or "" when there is none.
    const std::string& HoneypotKey() const { return honeypotKey_; }

    // The trap a correctly answered message fell into: `honeypotFilled` from
    // the reader, `age` the time since its captcha was issued.
    Catch Judge(bool honeypotFilled, std::chrono::nanoseconds age) const;
    // The same for the captcha `entry` as the store found it. One issued ahead of this clock
    // counts as old enough: a bot gains nothing from a clock it does not control, and a
    // person must not lose a message to a clock that was stepped back or lags another host's.
    Catch Judge(bool honeypotFilled, const captcha::Entry& entry) const;

    // Counts a message dropped for `reason`; one line at most once a second
    // tells how many were dropped since the last line.
    void Drop(Catch reason);

  private:
    const std::string honeypotKey_;
    const std::chrono::nanoseconds minFillTime_;
    std::atomic<int64_t> honeypotDrops_{0};
    std::atomic<int64_t> tooFastDrops_{0};
    std::atomic<int64_t> rspamdDrops_{0};
    const bool reportsContentCheck_;
    base::OncePerSecond reportLog_;
};

}  // namespace contactd
