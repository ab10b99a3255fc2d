// Fuzz target: the duration parser, and the short form parsing back to the same value.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    base::Result<std::chrono::nanoseconds> parsed = base::ParseDuration(text);
    if (!parsed.ok()) {
        if (parsed.error().message().rfind("time: ", 0) != 0) std::abort();
        return 0;
    }
    auto back = base::ParseDuration(base::FormatDuration(parsed->count()));
    if (!back.ok() || *back != *parsed) std::abort();
    return 0;
}
