// The shared reaction to the captcha store's failures and answers.
#include "service/store_health.h"

#include <string>

#include "base/quote.h"

namespace contactd {

void StoreHealth::logUnavailable(std::string_view reason) {
    if (!log_.Allow()) return;
    // The reason carries the server's own words: a reply with a line break must not add a line.
    base::WriteStderr("ERROR: captcha store unavailable: " + base::OneLine(reason) + "\n");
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
