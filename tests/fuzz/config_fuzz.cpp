// Fuzz target: configuration text through decoding and the checks, as ParseFile sees it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "service/config.h"
#include "service/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loader never sees more than one read's worth.
    std::string_view text(reinterpret_cast<const char*>(data),
                          size < contactd::maxConfigBytes ? size : contactd::maxConfigBytes);
    contactd::Config into;
    std::vector<std::string> lines = contactd::ParseText(text, "fuzz.conf", into);
    // Every message is exactly one line.
    for (const std::string& line : lines) {
        if (line.empty() || line.find('\n') != line.size() - 1) std::abort();
    }
    // A loaded configuration holds values the service can start with.
    if (lines.empty() &&
        (into.BindPort < 1 || into.BindPort > 65535 || into.CaptchaLength < 1 ||
         into.CaptchaWidth < 1 || into.CaptchaHeight < 1 || into.SMTPHost.empty())) {
        std::abort();
    }
    // The start-up opens the metrics listener from the accepted text without checking again.
    if (lines.empty() && !into.MetricsAddress.empty() &&
        !base::ParseHostPort(into.MetricsAddress)) {
        std::abort();
    }
    return 0;
}
