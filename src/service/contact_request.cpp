// The contact request reader: strict JSON grammar, lenient UTF-8, case-folded keys, first value
// only. Written by hand because no JSON library combines these rules.
#include "service/contact_request.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "base/quote.h"

namespace contactd {

namespace {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr char replacementChar[] = "\xEF\xBF\xBD";

struct fieldKey {
    std::string_view key;
    std::string request::*field;
};

// Record order: the case-folded match takes the first field that fits.
constexpr fieldKey fieldKeys[] = {
    {"name", &request::Name},
    {"email", &request::Email},
    {"phone", &request::Phone},
    {"company", &request::Company},
    {"message", &request::Message},
    {"captchaId", &request::CaptchaId},
    {"captchaDigits", &request::CaptchaDigits},
};
// Read only when the proof of work is on, so that without it the member stays unknown.
constexpr fieldKey proofOfWorkKey = {"proofOfWork", &request::ProofOfWork};

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Compares a decoded key with an all-letter ASCII field key under simple case folding. Only two
// non-ASCII code points fold onto ASCII letters: U+017F (long s) and U+212A (Kelvin sign).
bool foldEqual(std::string_view key, std::string_view fieldKey) {
    size_t i = 0;
    for (char f : fieldKey) {
        char lower = asciiLower(f);
        if (i < key.size() && asciiLower(key[i]) == lower) {
            i += 1;
        } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else {
            return false;
        }
    }
    return i == key.size();
}

std::string* selectField(std::string_view key, request& out, bool proofOfWork) {
    for (const auto& fk : fieldKeys) {
        if (key == fk.key) return &(out.*fk.field);
    }
    if (proofOfWork && key == proofOfWorkKey.key) return &(out.*proofOfWorkKey.field);
    for (const auto& fk : fieldKeys) {
        if (foldEqual(key, fk.key)) return &(out.*fk.field);
    }
    if (proofOfWork && foldEqual(key, proofOfWorkKey.key)) return &(out.*proofOfWorkKey.field);
    return nullptr;
}

constexpr uint64_t ones = 0x0101010101010101ULL;
constexpr uint64_t highs = 0x8080808080808080ULL;

// Nonzero when some byte of `v` is zero, or below `n` (n <= 128). The lowest flagged byte is
// exact, since borrows only run upwards from a hit.
constexpr uint64_t hasZero(uint64_t v) { return (v - ones) & ~v & highs; }
constexpr uint64_t hasLess(uint64_t v, uint64_t n) { return (v - ones * n) & ~v & highs; }

template <bool stopAtHigh>
bool byteNeedsCare(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || (stopAtHigh && c >= 0x80);
}

// The first byte in [p, end) that a string scan must stop at: a quote, a backslash, a control
// character or (with `stopAtHigh`) a non-ASCII byte; `end` when there is none. Strings are most
// of a body, so this is the hot loop: 16 bytes a step with SSE2, 8 without.
template <bool stopAtHigh>
const char* plainEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        if constexpr (stopAtHigh) {
            // Signed bytes below 0x20 are the controls and all of 0x80..0xFF.
            hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        } else {
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
        }
        if (int mask = _mm_movemask_epi8(hit); mask != 0) {
            return p + std::countr_zero(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        uint64_t hit = hasZero(v ^ (ones * '"')) | hasZero(v ^ (ones * '\\')) | hasLess(v, 0x20);
        if constexpr (stopAtHigh) hit |= v & highs;
        if (hit != 0) return p + std::countr_zero(hit) / 8;
        p += 8;
    }
    while (p != end && !byteNeedsCare<stopAtHigh>(static_cast<unsigned char>(*p))) ++p;
    return p;
}

bool isSimpleEscape(char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
           c == 't';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at [p, end), or, when it is not well-formed, minus the
// length of its maximal subpart (the longest prefix that could still start a valid sequence, at
// least one byte). Each maximal subpart becomes one U+FFFD, the usual practice of decoders, so a
// cut sequence gives one replacement and an over-long form or an encoded surrogate one per byte.
int utf8Sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char b0 = p[0];
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // over-long below U+0800
        if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // over-long below U+10000
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i == end) return -i;
        unsigned char b = p[i];
        if (b < lo || b > hi) return -i;
        lo = 0x80, hi = 0xBF;
    }
    return len;
}

class reader {
  public:
    explicit reader(std::string_view body, std::string_view honeypotKey = {},
                    bool proofOfWork = false)
        : p_(body.data()),
          end_(body.data() + body.size()),
          honeypotKey_(honeypotKey),
          proofOfWork_(proofOfWork) {}

    // Set once a member of the honeypot's key held anything but "" or null.
    bool honeypotFilled() const { return honeypotFilled_; }

    bool readTop(request& out) {
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == 'n') return literal("null");
        if (*p_ != '{') return false;  // any other value is of the wrong type
        return readObject(out);
    }

  private:
    // The top-level object: its members are matched against the fields.
    bool readObject(request& out) {
        ++p_;
        skipSpace();
        if (p_ != end_ && *p_ == '}') return true;
        bool wrongType = false;
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            key_.clear();
            if (!decodeString(key_)) return false;
            if (!colon()) return false;
            std::string* field = selectField(key_, out, proofOfWork_);
            if (field == nullptr && !honeypotKey_.empty() && foldEqual(key_, honeypotKey_)) {
                if (!readHoneypot()) return false;
            } else if (field == nullptr) {
                if (!skipValue()) return false;
            } else if (p_ != end_ && *p_ == '"') {
                ++p_;
                field->clear();  // the last string wins
                if (!decodeString(*field)) return false;
            } else if (p_ != end_ && *p_ == 'n') {
                if (!literal("null")) return false;  // null leaves the field as it was
            } else {
                // Still read the rest: a malformed body is refused either way.
                wrongType = true;
                if (!skipValue()) return false;
            }
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') return !wrongType;
            if (*p_ != ',') return false;
            ++p_;
            skipSpace();
        }
    }

    // The honeypot member's value: people leave it empty; anything else fills it.
    bool readHoneypot() {
        if (p_ != end_ && *p_ == '"') {
            ++p_;
            honeypot_.clear();
            if (!decodeString(honeypot_)) return false;
            honeypotFilled_ = honeypotFilled_ || !honeypot_.empty();
            return true;
        }
        if (p_ != end_ && *p_ == 'n') return literal("null");
        honeypotFilled_ = true;
        return skipValue();
    }

    // Skips one value of any kind, starting at its first byte. Nesting is tracked in `open_`, one
    // byte per level holding the expected closing bracket, rather than by recursion, so deeply
    // nested input cannot exhaust the stack.
    bool skipValue() {
        open_.clear();
        for (;;) {
            if (p_ == end_) return false;
            switch (*p_) {
                case '{':
                    ++p_;
                    skipSpace();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                        break;
                    }
                    open_.push_back('}');
                    if (!skipKey()) return false;
                    continue;
                case '[':
                    ++p_;
                    skipSpace();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                        break;
                    }
                    open_.push_back(']');
                    continue;
                case '"':
                    ++p_;
                    if (!skipString()) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default:
                    if (!skipNumber()) return false;
                    break;
            }
            // A value is complete: close the containers it completes, then find the next value.
            for (;;) {
                if (open_.empty()) return true;
                skipSpace();
                if (p_ == end_) return false;
                if (*p_ == open_.back()) {
                    ++p_;
                    open_.pop_back();
                    continue;
                }
                if (*p_ != ',') return false;
                ++p_;
                skipSpace();
                if (open_.back() == '}' && !skipKey()) return false;
                break;
            }
        }
    }

    // A member's key and its colon inside an ignored object, up to the value.
    bool skipKey() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        return skipString() && colon();
    }

    bool colon() {
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skipSpace();
        return true;
    }

    void skipSpace() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size()) return false;
        if (std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool skipNumber() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (isDigit(*p_)) {
            skipDigits();
        } else {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            skipDigits();
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isDigit(*p_)) return false;
            skipDigits();
        }
        return true;
    }

    void skipDigits() {
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }

    // Checks a string after its opening quote, up to and past its closing quote. Any byte of 0x80
    // or above is acceptable here: invalid UTF-8 would only be replaced, never refused.
    bool skipString() {
        for (;;) {
            p_ = plainEnd<false>(p_, end_);
            if (p_ == end_) return false;
            char c = *p_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (p_ == end_) return false;
            char e = *p_++;
            if (e == 'u') {
                if (fourHex() < 0) return false;
            } else if (!isSimpleEscape(e)) {
                return false;
            }
        }
    }

    // The value of four hex digits at p_, consumed; -1 (nothing consumed) when they are not there.
    int32_t fourHex() {
        if (end_ - p_ < 4) return -1;
        int32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = base::HexValue(p_[i]);
            if (h < 0) return -1;
            v = v << 4 | h;
        }
        p_ += 4;
        return v;
    }

    // Decodes a string after its opening quote into `out`, up to and past its closing quote.
    // Plain bytes and valid UTF-8 are copied in runs; only escapes and invalid bytes end a run.
    bool decodeString(std::string& out) {
        const char* p = p_;  // a local, so that the hot loops keep it in a register
        const char* run = p;
        for (;;) {
            p = plainEnd<true>(p, end_);
            if (p == end_) return false;
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x80) {
                // Text in other scripts comes in runs of multi-byte sequences: stay here for them.
                int len;
                do {
                    len = utf8Sequence(reinterpret_cast<const unsigned char*>(p),
                                       reinterpret_cast<const unsigned char*>(end_));
                    if (len < 0) break;
                    p += len;
                } while (p != end_ && static_cast<unsigned char>(*p) >= 0x80);
                if (len > 0) continue;
                out.append(run, static_cast<size_t>(p - run));
                out.append(replacementChar, 3);
                p -= len;
                run = p;
                continue;
            }
            out.append(run, static_cast<size_t>(p - run));
            p_ = p + 1;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (!decodeEscape(out)) return false;
            p = run = p_;
        }
    }

    // Decodes the escape after a backslash.
    bool decodeEscape(std::string& out) {
        if (p_ == end_) return false;
        char e = *p_++;
        switch (e) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        int32_t u = fourHex();
        if (u < 0) return false;
        char32_t rune = static_cast<char32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate counts only when a low one follows at once; otherwise it is replaced
            // and whatever follows is read on its own.
            int32_t low = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const char* at = p_;
                p_ += 2;
                low = fourHex();
                if (low < 0xDC00 || low > 0xDFFF) {
                    p_ = at;
                    low = -1;
                }
            }
            rune = low < 0 ? 0xFFFD : 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            rune = 0xFFFD;
        }
        base::AppendUtf8(out, rune);
        return true;
    }

    const char* p_;
    const char* end_;
    std::string key_;   // the member key being matched, reused across members
    std::string open_;  // closing brackets of the containers open in a skipped value
    const std::string_view honeypotKey_;  // empty: no honeypot
    std::string honeypot_;                // the honeypot member's value
    bool honeypotFilled_ = false;
    const bool proofOfWork_;  // read "proofOfWork" as a field
};

}  // namespace

bool readContactRequest(std::string_view body, request& out) { return reader(body).readTop(out); }

bool readContactRequest(std::string_view body, request& out, std::string_view honeypotKey,
                        bool& honeypotFilled, bool proofOfWork) {
    reader r(body, honeypotKey, proofOfWork);
    const bool ok = r.readTop(out);
    honeypotFilled = r.honeypotFilled();
    return ok;
}

bool IsContactRequestKey(std::string_view key, bool proofOfWork) {
    request probe;
    return selectField(key, probe, proofOfWork) != nullptr;
}

}  // namespace contactd
