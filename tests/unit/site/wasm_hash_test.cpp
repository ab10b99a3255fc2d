// The example page's own BLAKE2b, SHA-256 and Argon2id (the C its WebAssembly is built from),
// built natively and compared with OpenSSL and libargon2 over inputs of every length class.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hash.h"

namespace {

using Digest = std::array<uint8_t, 32>;

// Bytes 0, 1, 2, ... (mod 251), so that no two positions of a block look alike.
std::vector<uint8_t> pattern(size_t len, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; i++) bytes[i] = static_cast<uint8_t>((i + seed) % 251);
    return bytes;
}

// Around every block boundary of the two functions (64 and 128 bytes) and past several.
const size_t kLengths[] = {0,   1,   3,   55,  56,  63,  64,  65,  111, 112,
                           119, 120, 127, 128, 129, 191, 255, 256, 257, 1000};

TEST(WasmHash, Sha256MatchesOpenSsl) {
    for (size_t len : kLengths) {
        const auto data = pattern(len);
        Digest ours{};
        Digest theirs{};
        pow_sha256(data.data(), len, ours.data());
        SHA256(data.data(), len, theirs.data());
        EXPECT_EQ(ours, theirs) << "length " << len;
    }
}

TEST(WasmHash, Blake2bMatchesOpenSslWholeAndInPieces) {
    for (size_t len : kLengths) {
        const auto data = pattern(len, 7);
        std::array<uint8_t, 64> theirs{};
        unsigned int out_len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), len, theirs.data(), &out_len, EVP_blake2b512(), nullptr),
                  1);
        // Fed at once, and in pieces that straddle the 128-byte blocks.
        for (size_t piece : {len + 1, size_t{1}, size_t{100}}) {
            pow_blake2b state;
            pow_blake2b_init(&state, 64);
            for (size_t at = 0; at < len; at += piece) {
                pow_blake2b_update(&state, data.data() + at, std::min(piece, len - at));
            }
            std::array<uint8_t, 64> ours{};
            pow_blake2b_final(&state, ours.data());
            EXPECT_EQ(ours, theirs) << "length " << len << " in pieces of " << piece;
        }
    }
}

struct Argon2Case {
    std::string password;
    std::string salt;
    uint32_t memory_kib;
    uint32_t passes;
};

class WasmArgon2id : public testing::TestWithParam<Argon2Case> {};

TEST_P(WasmArgon2id, MatchesLibargon2) {
    const Argon2Case& c = GetParam();
    std::vector<pow_block> blocks(std::max(c.memory_kib, POW_MIN_MEMORY_KIB));
    Digest ours{};
    Digest theirs{};
    pow_argon2id(reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size(),
                 reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(), c.memory_kib,
                 c.passes, blocks.data(), ours.data());
    ASSERT_EQ(argon2id_hash_raw(c.passes, c.memory_kib, 1, c.password.data(), c.password.size(),
                                c.salt.data(), c.salt.size(), theirs.data(), theirs.size()),
              ARGON2_OK);
    EXPECT_EQ(ours, theirs);
}

const std::string kId = "Ab3dE6gH9jK2mN5pQ8sT";  // a captcha identifier's 20 characters

INSTANTIATE_TEST_SUITE_P(
    Cases, WasmArgon2id,
    testing::Values(
        // The challenges' parameters, over nonces of every length.
        Argon2Case{"0", kId, 4096, 1}, Argon2Case{"17", kId, 4096, 1},
        Argon2Case{"18446744073709551615", kId, 4096, 1},
        // More passes reach the second pass's references and the XOR into old blocks.
        Argon2Case{"12345", kId, 4096, 2}, Argon2Case{"12345", kId, 64, 3},
        // The least memory, sizes that are no multiple of 4 (rounded down) and more than one
        // block of reference addresses per segment (past 512 blocks).
        Argon2Case{"1", kId, 8, 1}, Argon2Case{"1", kId, 13, 1}, Argon2Case{"1", kId, 1027, 1},
        Argon2Case{"1", kId, 2048, 1},
        // Empty, long and other-sized passwords and salts.
        Argon2Case{"", kId, 32, 1}, Argon2Case{std::string(200, 'p'), kId, 32, 1},
        Argon2Case{"42", "saltsalt", 32, 1}, Argon2Case{"42", std::string(64, 's'), 32, 2}));

}  // namespace
