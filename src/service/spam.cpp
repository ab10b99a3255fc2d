// The honeypot and the time trap.
#include "service/spam.h"

namespace contactd {

SpamTraps::SpamTraps(std::string honeypotKey, std::chrono::nanoseconds minFillTime,
                     bool reportsContentCheck)
    : honeypotKey_(std::move(honeypotKey)),
      minFillTime_(minFillTime),
      reportsContentCheck_(reportsContentCheck) {}

SpamTraps::Catch SpamTraps::Judge(bool honeypotFilled, std::chrono::nanoseconds age) const {
    // The honeypot is judged first, so a message that falls into both traps counts as honeypot.
    if (!honeypotKey_.empty() && honeypotFilled) return Catch::honeypot;
    // The bound itself passes: with a least time of 3 s, an age of 2.9 s is too fast and 3 s is
    // not.
    if (minFillTime_.count() > 0 && age < minFillTime_) return Catch::tooFast;
    return Catch::none;
}

SpamTraps::Catch SpamTraps::Judge(bool honeypotFilled, const captcha::Entry& entry) const {
    // Only the age is replaced; a filled honeypot still catches an entry issued ahead.
    return Judge(honeypotFilled, entry.issuedAhead ? captcha::unknownAge : entry.age);
}

void SpamTraps::Drop(Catch reason) {
    if (reason == Catch::honeypot) honeypotDrops_.fetch_add(1);
    if (reason == Catch::tooFast) tooFastDrops_.fetch_add(1);
    if (reason == Catch::rspamd) rspamdDrops_.fetch_add(1);
    // Counted before this check, a drop that gets no line stays in its counter until a later call
    // may write.
    if (!reportLog_.Allow()) return;
    // Reading and zeroing in one step keeps a concurrent drop from being lost: it lands in this
    // line or a later one.
    const int64_t honeypot = honeypotDrops_.exchange(0);
    const int64_t tooFast = tooFastDrops_.exchange(0);
    const int64_t rspamd = rspamdDrops_.exchange(0);
    const int64_t all = honeypot + tooFast + rspamd;
    base::WriteStderr("contact: dropped " + std::to_string(all) +
                      (all == 1 ? " message" : " messages") + " as spam (honeypot " +
                      std::to_string(honeypot) + ", too fast " + std::to_string(tooFast) +
                      (reportsContentCheck_ ? ", rspamd " + std::to_string(rspamd) : "") + ")\n");
}

}  // namespace contactd
