// Fuzz target for the router's path handling: cleaning is idempotent and canonical, and
// escaping is undone by decoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool canonical(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    if (p.find("//") != std::string_view::npos) return false;
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos) end = p.size();
        std::string_view segment = p.substr(pos, end - pos);
        if (segment == "." || segment == "..") return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string clean = http::CleanPath(input);
    check(canonical(clean));
    check(http::CleanPath(clean) == clean);
    // A trailing slash survives cleaning unless nothing else does.
    if (!input.empty() && input.back() == '/') check(clean.back() == '/');

    if (base::Result<std::string> decoded = http::UnescapePath(input); decoded.ok()) {
        base::Result<std::string> back = http::UnescapePath(http::EscapePath(*decoded));
        check(back.ok() && *back == *decoded);
        for (char c : http::EscapePath(*decoded)) {
            check(c > 0x20 && c < 0x7f && c != '?' && c != '#');
        }
    }
    return 0;
}
