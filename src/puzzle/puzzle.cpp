// The puzzle's arithmetic and its one evaluation through libargon2.
#include "puzzle/puzzle.h"

#include <argon2.h>

namespace puzzle {

namespace {

// The record's fields in decimal digits: a difficulty up to 2^53 takes 16, memory in
// KiB up to 99,999,999 takes 8, passes up to 999 take 3.
constexpr size_t difficultyWidth = 16;
constexpr size_t memoryWidth = 8;
constexpr size_t passesWidth = 3;
constexpr size_t recordLen = difficultyWidth + memoryWidth + passesWidth;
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

}  // namespace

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
    const int rc = argon2_hash(challenge.passes, challenge.memoryKiB, lanes, nonce.data(),
                               nonce.size(), id.data(), id.size(), digest.data(), digest.size(),
                               nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return std::nullopt;
    return digest;
}

bool Solves(const Challenge& challenge, std::string_view id, std::string_view nonce) {
    if (challenge.difficulty < 1 || !ParseNonce(nonce)) return false;
    std::optional<Digest> digest = Evaluate(challenge, id, nonce);
    return digest && Below(*digest, Target(challenge.difficulty));
}

std::vector<uint8_t> EncodeRecord(const Challenge& challenge) {
    std::vector<uint8_t> digits;
    digits.reserve(recordLen);
    appendDecimal(digits, challenge.difficulty, difficultyWidth);
    appendDecimal(digits, challenge.memoryKiB, memoryWidth);
    appendDecimal(digits, challenge.passes, passesWidth);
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
    challenge.passes =
        static_cast<uint32_t>(readDecimal(digits, difficultyWidth + memoryWidth, passesWidth));
    if (challenge.difficulty < 1 || challenge.difficulty > maxDifficulty ||
        challenge.memoryKiB < minMemoryKiB || challenge.passes < 1) {
        return std::nullopt;
    }
    return challenge;
}

}  // namespace puzzle
