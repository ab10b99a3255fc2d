// The puzzle's arithmetic and its one evaluation through libargon2.
#include "puzzle/puzzle.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace puzzle {

namespace {

// The record's fields in decimal digits: a difficulty up to 2^53 takes 16, memory in
// KiB up to 99,999,999 takes 8, passes up to 999 take 3.
constexpr size_t difficultyWidth = 16;
constexpr size_t memoryWidth = 8;
constexpr size_t passesWidth = 3;
constexpr size_t solutionsWidth = 2;
constexpr size_t prefilterWidth = 2;
constexpr size_t recordLen =
    difficultyWidth + memoryWidth + passesWidth + solutionsWidth + prefilterWidth;
// libargon2 refuses less memory than 8 KiB a lane.
constexpr uint32_t minMemoryKiB = 8 * lanes;

void appendDecimal(std::vector<uint8_t>& out, uint64_t value, size_t width) {
    const size_t end = out.size() + width;
    out.resize(end);
    for (size_t i = end; i-- > end - width;) {
        out[i] = static_cast<uint8_t>(value % 10);
        value /= 10;
    }
}

uint64_t readDecimal(const std::vector<uint8_t>& digits, size_t from, size_t width) {
    uint64_t value = 0;
    for (size_t i = from; i < from + width; ++i) value = value * 10 + digits[i];
    return value;
}

// One buffer per thread for Argon2id's memory, kept from one evaluation to the next: a fresh
// 4 MiB allocation costs its page faults on every evaluation.
struct KeptBuffer {
    std::unique_ptr<uint8_t, decltype(&std::free)> memory{nullptr, &std::free};
    size_t size = 0;
    bool lent = false;
};
thread_local KeptBuffer kept;

int lendKept(uint8_t** memory, size_t bytes) {
    if (kept.lent) return ARGON2_MEMORY_ALLOCATION_ERROR;
    if (kept.size < bytes) {
        kept.memory.reset(static_cast<uint8_t*>(std::malloc(bytes)));
        kept.size = kept.memory ? bytes : 0;
        if (!kept.memory) return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    kept.lent = true;
    *memory = kept.memory.get();
    return ARGON2_OK;
}

void returnKept(uint8_t* /*memory*/, size_t /*bytes*/) { kept.lent = false; }

}  // namespace

Challenge ChallengeFor(uint64_t total) {
    const uint64_t whole = std::max<uint64_t>(total, 1);
    return {.difficulty = (whole + defaultSolutions - 1) / defaultSolutions,
            .memoryKiB = defaultMemoryKiB,
            .passes = defaultPasses,
            .solutions = defaultSolutions,
            .prefilter = defaultPrefilterBits};
}

Digest Target(uint64_t difficulty) {
    // Long division of 32 bytes of 0xFF, one byte a step; the remainder stays below the
    // divisor, so a step never exceeds 72 bits.
    Digest target{};
    unsigned __int128 remainder = 0;
    for (uint8_t& byte : target) {
        const unsigned __int128 current = remainder << 8 | 0xFF;
        byte = static_cast<uint8_t>(current / difficulty);
        remainder = current % difficulty;
    }
    return target;
}

bool Below(const Digest& digest, const Digest& target) {
    // digest - target from the last byte up: the final borrow is set exactly when
    // digest < target, and no step depends on a byte's value.
    unsigned borrow = 0;
    for (size_t i = digestLen; i-- > 0;) {
        const unsigned difference = unsigned{digest[i]} - unsigned{target[i]} - borrow;
        borrow = (difference >> 8) & 1U;
    }
    return borrow == 1;
}

std::optional<uint64_t> ParseNonce(std::string_view text) {
    if (text.empty() || text.size() > maxNonceLen) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Digest> Evaluate(const Challenge& challenge, std::string_view id,
                               std::string_view nonce) {
    Digest digest{};
    // libargon2 takes its inputs as writable pointers but only reads them.
    argon2_context ctx{};
    ctx.out = digest.data();
    ctx.outlen = static_cast<uint32_t>(digest.size());
    ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(nonce.data()));
    ctx.pwdlen = static_cast<uint32_t>(nonce.size());
    ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(id.data()));
    ctx.saltlen = static_cast<uint32_t>(id.size());
    ctx.t_cost = challenge.passes;
    ctx.m_cost = challenge.memoryKiB;
    ctx.lanes = lanes;
    ctx.threads = lanes;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = lendKept;
    ctx.free_cbk = returnKept;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return std::nullopt;
    return digest;
}

bool Solves(const Challenge& challenge, std::string_view id, std::string_view nonce) {
    if (challenge.difficulty < 1 || !ParseNonce(nonce)) return false;
    std::optional<Digest> digest = Evaluate(challenge, id, nonce);
    return digest && Below(*digest, Target(challenge.difficulty));
}

bool PassesPrefilter(std::string_view id, std::string_view nonce, uint32_t bits) {
    if (bits == 0) return true;
    constexpr size_t hashLen = 32;
    if (bits > 8 * hashLen || id.size() + nonce.size() > 64) return false;
    // Fetched once: looking the digest up by name on every call would cost more than the hash.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The identifier and the nonce are short: one buffer, one call.
    uint8_t data[64];
    std::copy(id.begin(), id.end(), data);
    std::copy(nonce.begin(), nonce.end(), data + id.size());
    uint8_t hash[EVP_MAX_MD_SIZE];
    if (sha256 == nullptr ||
        EVP_Digest(data, id.size() + nonce.size(), hash, nullptr, sha256, nullptr) != 1) {
        return false;
    }
    size_t i = 0;
    for (; bits >= 8; bits -= 8) {
        if (hash[i++] != 0) return false;
    }
    return bits == 0 || (hash[i] >> (8 - bits)) == 0;
}

Screened Screen(const Challenge& challenge, std::string_view id, std::string_view proof) {
    if (proof.empty()) return {};
    Screened out{.verdict = Screening::malformed, .nonces = {}};
    // Stops at the first text that cannot be part of a proof, so a long one costs no more.
    std::vector<std::string_view> texts;
    while (texts.size() < challenge.solutions) {
        const size_t comma = proof.find(',');
        const std::string_view text = proof.substr(0, comma);
        const std::optional<uint64_t> nonce = ParseNonce(text);
        if (!nonce || (!out.nonces.empty() && *nonce <= out.nonces.back())) return out;
        out.nonces.push_back(*nonce);
        texts.push_back(text);
        if (comma == std::string_view::npos) {
            proof = {};
            break;
        }
        proof.remove_prefix(comma + 1);
        if (proof.empty()) return out;  // a trailing comma
    }
    if (!proof.empty() || texts.size() != challenge.solutions) return out;
    for (std::string_view text : texts) {
        if (!PassesPrefilter(id, text, challenge.prefilter)) {
            out.verdict = Screening::wrong;
            return out;
        }
    }
    out.verdict = Screening::candidate;
    return out;
}

bool SolvesAll(const Challenge& challenge, std::string_view id,
               const std::vector<uint64_t>& nonces) {
    if (nonces.size() != challenge.solutions) return false;
    for (uint64_t nonce : nonces) {
        if (!Solves(challenge, id, std::to_string(nonce))) return false;
    }
    return true;
}

std::vector<uint8_t> EncodeRecord(const Challenge& challenge) {
    std::vector<uint8_t> digits;
    digits.reserve(recordLen);
    appendDecimal(digits, challenge.difficulty, difficultyWidth);
    appendDecimal(digits, challenge.memoryKiB, memoryWidth);
    appendDecimal(digits, challenge.passes, passesWidth);
    appendDecimal(digits, challenge.solutions, solutionsWidth);
    appendDecimal(digits, challenge.prefilter, prefilterWidth);
    return digits;
}

std::optional<Challenge> DecodeRecord(const std::vector<uint8_t>& digits) {
    if (digits.size() != recordLen) return std::nullopt;
    for (uint8_t d : digits) {
        if (d > 9) return std::nullopt;
    }
    Challenge challenge;
    challenge.difficulty = readDecimal(digits, 0, difficultyWidth);
    challenge.memoryKiB = static_cast<uint32_t>(readDecimal(digits, difficultyWidth, memoryWidth));
    size_t at = difficultyWidth + memoryWidth;
    challenge.passes = static_cast<uint32_t>(readDecimal(digits, at, passesWidth));
    at += passesWidth;
    challenge.solutions = static_cast<uint32_t>(readDecimal(digits, at, solutionsWidth));
    at += solutionsWidth;
    challenge.prefilter = static_cast<uint32_t>(readDecimal(digits, at, prefilterWidth));
    if (challenge.difficulty < 1 || challenge.difficulty > maxDifficulty ||
        challenge.memoryKiB < minMemoryKiB || challenge.passes < 1 || challenge.solutions < 1 ||
        challenge.solutions > maxSolutions || challenge.prefilter > maxPrefilterBits) {
        return std::nullopt;
    }
    return challenge;
}

}  // namespace puzzle
