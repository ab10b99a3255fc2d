// Fuzz target for the contact request reader: no crash, and every accepted body's fields are
// valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "puzzle/puzzle.h"
#include "service/contact_request.h"

namespace {

bool validUtf8(std::string_view s) {
    while (!s.empty()) {
        char32_t rune;
        int len = base::DecodeUtf8(s, rune);
        if (len == 0) return false;
        s.remove_prefix(static_cast<size_t>(len));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    contactd::request r;
    if (contactd::readContactRequest(body, r)) {
        for (const std::string* field : {&r.Name, &r.Email, &r.Phone, &r.Company, &r.Message,
                                         &r.CaptchaId, &r.CaptchaDigits}) {
            if (!validUtf8(*field)) std::abort();
        }
    }
    // With the proof of work on, its nonce too; a nonce that parses is its value's own
    // decimal form, so no two texts name one nonce.
    contactd::request p;
    bool filled = false;
    if (!contactd::readContactRequest(body, p, "website", filled, true)) return 0;
    if (!validUtf8(p.ProofOfWork)) std::abort();
    if (std::optional<uint64_t> nonce = puzzle::ParseNonce(p.ProofOfWork)) {
        if (std::to_string(*nonce) != p.ProofOfWork) std::abort();
    }
    return 0;
}
