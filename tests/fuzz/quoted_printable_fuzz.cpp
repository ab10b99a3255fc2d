// Fuzz target for the quoted-printable encoder: decoded back, the output gives
// the input (with its line breaks as CR LF), and every line keeps the rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/message.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the encoder writes
}

// The input as the encoder must see it: CR LF, lone CR and lone LF all CR LF.
std::string normalizeBreaks(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' || in[i] == '\n') {
            if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ++i;
            out += "\r\n";
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Checks one encoded line (without its CR LF) and appends its decoded bytes;
// `broken` tells whether a CR LF follows it.
void decodeLine(std::string_view line, bool broken, std::string& out) {
    if (line.size() > 76) std::abort();
    bool soft = false;
    for (size_t i = 0; i < line.size();) {
        char c = line[i];
        if (c == '=') {
            if (i + 1 == line.size()) {
                if (!broken) std::abort();  // a soft break must be followed by CR LF
                soft = true;
                break;
            }
            if (i + 2 >= line.size()) std::abort();
            int hi = hexValue(line[i + 1]), lo = hexValue(line[i + 2]);
            if (hi < 0 || lo < 0) std::abort();
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 3;
            continue;
        }
        if (!((c >= '!' && c <= '~') || c == ' ' || c == '\t')) std::abort();
        out.push_back(c);
        ++i;
    }
    if (soft) return;
    // White space never ends a line or the body: transports strip it.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) std::abort();
    if (broken) out += "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string encoded = mail::EncodeQuotedPrintable(in);
    std::string decoded;
    size_t start = 0;
    while (true) {
        size_t crlf = encoded.find("\r\n", start);
        std::string_view line(encoded.data() + start,
                              (crlf == std::string::npos ? encoded.size() : crlf) - start);
        if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
        decodeLine(line, crlf != std::string::npos, decoded);
        if (crlf == std::string::npos) break;
        start = crlf + 2;
    }
    if (decoded != normalizeBreaks(in)) std::abort();
    return 0;
}
