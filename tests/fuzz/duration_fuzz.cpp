// Fuzz target: the duration parser, and the short form parsing back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    base::DurationResult parsed = base::ParseDuration(text);
    if (parsed.error) {
        if (parsed.error.message().rfind("time: ", 0) != 0) std::abort();
        return 0;
    }
    base::DurationResult back = base::ParseDuration(base::FormatDuration(parsed.nanoseconds));
    if (back.error || back.nanoseconds != parsed.nanoseconds) std::abort();
    return 0;
}
