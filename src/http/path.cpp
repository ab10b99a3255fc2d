// Request paths for the router: percent-decoding, lexical cleaning and escaping.
#include "http/path.h"

#include <vector>

#include "base/hex.h"

namespace http {
namespace {

bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
    return kept.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The router decodes before it calls CleanPath, so an escaped dot or slash (%2E, %2F) counts there
// like a plain one.
base::Result<std::string> UnescapePath(std::string_view raw) {
    std::string out;
    if (!base::PercentDecode(raw, out)) return base::Error::Of("http: bad %-escape in path");
    return out;
}

std::string CleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t pos = 0;
    // The pass at pos == size() sees an empty segment, which is skipped; pos then becomes size() +
    // 1 and the loop ends.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(pos, end - pos);
        // "/a/./b/../c//" leaves the segments a and c, and its last slash is put back below,
        // giving "/a/c/".
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        pos = end + 1;
    }
    std::string out;
    // The result outgrows the path by at most one byte, the leading slash: "a/" becomes "/a/".
    out.reserve(path.size() + 1);
    for (std::string_view segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    // The trailing slash is part of the name a client asked for ("/dir/" is not "/dir").
    if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
    return out;
}

std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        // Where char is signed, bytes from 0x80 up would otherwise be negative.
        unsigned char c = static_cast<unsigned char>(ch);
        // '%' and '?' are not kept, so a decoded '?' cannot start a query in the Location that
        // Router::match builds.
        if (keptInPath(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            base::AppendHex(out, c);
        }
    }
    return out;
}

}  // namespace http
