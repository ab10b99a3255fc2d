// The operating system's random source (identifiers, digits, the process key)
// and the derivation of an image's generator seed from that key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace captcha {

// The identifier alphabet, in this order, and the identifier length.
inline constexpr std::string_view idChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr int64_t idLen = 20;

// True for a text of the form randomId makes: idLen characters of idChars. A file
// name made from it lies directly inside its directory.
inline bool IsId(std::string_view s) {
    return s.size() == static_cast<size_t>(idLen) &&
           s.find_first_not_of(idChars) == std::string_view::npos;
}

// Purpose byte of the seeds of captcha images.
inline constexpr uint8_t imageSeedPurpose = 1;

using RngKey = std::array<uint8_t, 32>;
using Seed = std::array<uint8_t, 16>;

// The per-process key of deriveSeed: read from the operating system at its
// first use, read-only afterwards. Throws std::runtime_error, "captcha: error
// reading random source: ...", when the source fails.
const RngKey& rngKey();

// Reads the key now: the first step of start-up. False, after the message on
// standard error, when the source fails.
bool LoadKey();

// `length` bytes from the operating system's source. Throws std::runtime_error
// when the source fails or `length` is negative.
std::vector<uint8_t> randomBytes(int64_t length);

// `length` bytes, each uniform in 0 to mod - 1, by rejection. Throws
// std::runtime_error on mod 0 (unless length is 0), a negative length or a
// failing source.
std::vector<uint8_t> randomBytesMod(int64_t length, uint8_t mod);

// Captcha digits: `length` values 0 to 9.
std::vector<uint8_t> RandomDigits(int64_t length);

// A new captcha identifier: idLen characters of idChars.
std::string randomId();

// HMAC-SHA256 under rngKey of purpose, id, a zero byte and the digit values;
// the first 16 bytes of the result.
Seed deriveSeed(uint8_t purpose, std::string_view id, std::span<const uint8_t> digits);

}  // namespace captcha
