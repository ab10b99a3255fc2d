// SMTP login helpers.
#include "mail/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "base/hex.h"

namespace mail {

namespace {

// Picks an SMTP login mechanism and prepares the text its exchange needs. ChooseMechanism reads
// the server's parameters and MechanismName gives the word for the chosen value. Base64Encode and
// Base64Decode convert between bytes and text through this alphabet and its inverse, sextet, which
// must stay in step. CramMd5Response builds its answer from raw bytes, leaving base64 on either
// side to the caller. The functions share no mutable state.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 lies outside the range 0 to 63, so Base64Decode can tell a foreign character, '='
// included, from a value.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

base::Error illegalAt(size_t pos) {
    return base::Error::Of("base64: illegal data at input byte " + std::to_string(pos));
}

}  // namespace

Mechanism ChooseMechanism(std::string_view authParams) {
    auto has = [authParams](std::string_view word) {
        return authParams.find(word) != std::string_view::npos;
    };
    if (has("CRAM-MD5")) return Mechanism::cramMd5;
    // With "LOGIN PLAIN" the second test fails and PLAIN is chosen; LOGIN is taken only when PLAIN
    // is not offered.
    if (has("LOGIN") && !has("PLAIN")) return Mechanism::login;
    return Mechanism::plain;
}

const char* MechanismName(Mechanism mechanism) {
    switch (mechanism) {
        case Mechanism::plain:
            return "PLAIN";
        case Mechanism::login:
            return "LOGIN";
        case Mechanism::cramMd5:
            return "CRAM-MD5";
    }
    // Reached only for a value outside the enumerators; it keeps the function from ending without
    // a return.
    return "PLAIN";
}

bool IsLocalHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string Base64Encode(std::string_view data) {
    std::string out;
    // The exact output size, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                     static_cast<uint8_t>(data[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t left = data.size() - i;
    if (left > 0) {
        // The missing bytes count as zero bits. "M" becomes "TQ==" and "Ma" becomes "TWE=".
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (left == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            // A length that is no multiple of four fails here, at the position just past the end:
            // "TWF" reports byte 3.
            if (i + k >= text.size()) return illegalAt(i + k);
            char c = text[i + k];
            // Padding only in the last group, only in its last two places, and
            // nothing but padding after it.
            if (c == '=' && k >= 2 && i + 4 == text.size() && (k == 3 || text[i + 3] == '=')) {
                v[k] = 0;
                ++pad;
                continue;
            }
            v[k] = sextet(c);
            if (v[k] < 0) return illegalAt(i + k);
        }
        uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        decoded += static_cast<char>(bits >> 16);
        // Each '=' takes one byte off the group: "TWFu" yields three bytes, "TWE=" two and "TQ=="
        // one.
        if (pad < 2) decoded += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) decoded += static_cast<char>(bits & 0xFF);
    }
    return decoded;
}

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Lengths are passed explicitly, so neither view needs a terminating zero. MD5 yields 16
    // bytes, hence 32 hex digits after the space.
    HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &len);
    std::string out(user);
    out += ' ';
    for (unsigned int i = 0; i < len; ++i) base::AppendHex(out, mac[i], /*lower=*/true);
    return out;
}

}  // namespace mail
