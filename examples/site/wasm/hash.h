/* The proof of work's hash functions, written for the page's WebAssembly and built natively
 * for the tests: BLAKE2b, Argon2id with one lane (version 0x13) and SHA-256. */
#ifndef CONTACTD_POW_HASH_H
#define CONTACTD_POW_HASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* BLAKE2b without a key, `out_len` bytes (1 to 64) of digest, fed in pieces. */
typedef struct {
    uint64_t h[8];
    uint64_t t[2];
    uint8_t buf[128];
    size_t filled;
    size_t out_len;
} pow_blake2b;
void pow_blake2b_init(pow_blake2b* s, size_t out_len);
void pow_blake2b_update(pow_blake2b* s, const void* data, size_t len);
void pow_blake2b_final(pow_blake2b* s, uint8_t* out);

/* SHA-256 of one message. */
void pow_sha256(const uint8_t* data, size_t len, uint8_t out[32]);

/* One Argon2 memory block: 128 words of 64 bits. */
typedef struct {
    uint64_t v[128];
} pow_block;

/* The smallest memory Argon2id takes, in KiB (blocks) with one lane. */
#define POW_MIN_MEMORY_KIB 8u

/* Argon2id, one lane, version 0x13, a 32-byte tag, no secret or associated data, over
 * `memory_kib` KiB (rounded down to a multiple of 4, at least 8) in `blocks`, which holds at
 * least that many. */
void pow_argon2id(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, uint32_t memory_kib, uint32_t passes, pow_block* blocks,
                  uint8_t out[32]);

#ifdef __cplusplus
}
#endif

#endif
