// The proof-of-work puzzle bound to a captcha: several nonces, each passing a cheap SHA-256
// prefilter over the captcha's identifier and the nonce, and each with an Argon2id digest
// below the target that the per-solution difficulty sets.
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
// The solutions a proof holds. Four independent solutions of a quarter of the work each:
// a guess passes only when all four do (at d = 32 a second in a million), and the search's
// spread is half that of one solution of the whole work (bench/RESULTS.md).
inline constexpr uint32_t defaultSolutions = 4;
inline constexpr uint32_t maxSolutions = 16;
// The leading zero bits a nonce's SHA-256 needs before it is worth an Argon2id evaluation:
// every nonce of a proof is screened before the first evaluation, so a proof sent without
// that search costs the server four hashes (under a microsecond) and an evaluation only
// once in 2^28, while the page's search pays 128 hashes (a few percent) per evaluation.
inline constexpr uint32_t defaultPrefilterBits = 7;
inline constexpr uint32_t maxPrefilterBits = 32;

// One issued challenge. `difficulty` is the expected number of evaluations one solution
// needs, so a whole proof needs `solutions` x `difficulty` of them.
struct Challenge {
    uint64_t difficulty = 1;
    uint32_t memoryKiB = defaultMemoryKiB;
    uint32_t passes = defaultPasses;
    uint32_t solutions = 1;
    uint32_t prefilter = 0;  // bits

    bool operator==(const Challenge&) const = default;
};

// The challenge of this build for a whole proof's expected work `total` (at least 1):
// defaultSolutions solutions of ceil(total / solutions) each, the default prefilter.
Challenge ChallengeFor(uint64_t total);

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
// the challenge's per-solution target. Evaluates at most once, and not at all for a
// malformed nonce; the prefilter is not looked at.
bool Solves(const Challenge& challenge, std::string_view id, std::string_view nonce);

// Whether SHA-256 of `id` followed by `nonce` begins with `bits` zero bits (byte 0's top
// bit first).
bool PassesPrefilter(std::string_view id, std::string_view nonce, uint32_t bits);

// How a proof's cheap checks fared: its nonces, or why it was refused.
enum class Screening { candidate, missing, malformed, wrong };
struct Screened {
    Screening verdict = Screening::missing;
    std::vector<uint64_t> nonces;  // for a candidate, strictly increasing
};

// The checks of a proof that cost no Argon2id evaluation: empty text is missing; anything
// but exactly `solutions` nonces (ParseNonce's form) joined by "," in strictly increasing
// order is malformed; a nonce that fails the prefilter makes it wrong.
Screened Screen(const Challenge& challenge, std::string_view id, std::string_view proof);

// Whether every nonce of a screened proof solves the challenge, evaluated in order and
// stopping at the first that does not.
bool SolvesAll(const Challenge& challenge, std::string_view id,
               const std::vector<uint64_t>& nonces);

// A challenge as decimal digit values (0 to 9), the form in which a captcha store keeps
// digits: the difficulty, the memory, the passes, the solutions and the prefilter, each in
// a fixed width.
std::vector<uint8_t> EncodeRecord(const Challenge& challenge);
// The challenge of a record that EncodeRecord wrote; nothing for anything else.
std::optional<Challenge> DecodeRecord(const std::vector<uint8_t>& digits);

}  // namespace puzzle
