// The proof-of-work puzzle bound to a captcha: Argon2id over the captcha's identifier and a
// nonce, solved when the digest lies below a target that the difficulty sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace puzzle {

// The function's name as a challenge gives it, so that pages can tell a later change.
inline constexpr std::string_view algorithm = "argon2id";
// Argon2id's fixed parameters: one lane, version 0x13, a 32-byte digest.
inline constexpr uint32_t lanes = 1;
inline constexpr size_t digestLen = 32;
// The memory and passes of the challenges this build issues: 4 MiB costs a native solver
// the most per second a browser spends, as measured in bench/RESULTS.md.
inline constexpr uint32_t defaultMemoryKiB = 4096;
inline constexpr uint32_t defaultPasses = 1;
// The largest difficulty: every integer up to it is exact in a page's JavaScript numbers.
inline constexpr uint64_t maxDifficulty = uint64_t{1} << 53;
// A nonce is at most this many decimal digits.
inline constexpr size_t maxNonceLen = 20;

// One issued challenge. `difficulty` is the expected number of evaluations a solver needs.
struct Challenge {
    uint64_t difficulty = 1;
    uint32_t memoryKiB = defaultMemoryKiB;
    uint32_t passes = defaultPasses;

    bool operator==(const Challenge&) const = default;
};

using Digest = std::array<uint8_t, digestLen>;

// floor((2^256 - 1) / difficulty) as a big-endian number; `difficulty` at least 1.
Digest Target(uint64_t difficulty);

// Whether `digest` read as a big-endian number is below `target`. Takes the same time
// whatever the two hold.
bool Below(const Digest& digest, const Digest& target);

// The nonce a solution names: decimal digits without sign or leading zeros, at most
// maxNonceLen of them and at most 2^64 - 1. Nothing for any other text.
std::optional<uint64_t> ParseNonce(std::string_view text);

// Argon2id of `nonce` (the password) with `id` (the salt) under the challenge's
// parameters; nothing when libargon2 refuses them (a salt under 8 bytes, memory it
// cannot allocate).
std::optional<Digest> Evaluate(const Challenge& challenge, std::string_view id,
                               std::string_view nonce);

// Whether `nonce` is a well-formed nonce whose evaluation for captcha `id` lies below
// the challenge's target. Evaluates at most once, and not at all for a malformed nonce.
bool Solves(const Challenge& challenge, std::string_view id, std::string_view nonce);

// A challenge as decimal digit values (0 to 9), the form in which a captcha store keeps
// digits: the difficulty, the memory and the passes, each in a fixed width.
std::vector<uint8_t> EncodeRecord(const Challenge& challenge);
// The challenge of a record that EncodeRecord wrote; nothing for anything else.
std::optional<Challenge> DecodeRecord(const std::vector<uint8_t>& digits);

}  // namespace puzzle
