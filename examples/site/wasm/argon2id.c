/* Argon2id as RFC 9106 defines it, for one lane: the proof of work's function. Built with
 * -msimd128 for WebAssembly, its block function runs two 64-bit words per instruction. */
#include "hash.h"

#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

/* The block function stays a function of its own: a WebAssembly engine replaces a function's
 * baseline code with optimised code from its next call on, which for the block function
 * comes within the first evaluation, and not only at the next evaluation, as it would for
 * a function it was inlined into. */
#define NOINLINE __attribute__((noinline))

enum { sync_points = 4, addresses_per_block = 128, argon2_version = 0x13, argon2id_type = 2 };

static void store32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(x >> (8 * i));
}

static uint64_t load64(const uint8_t* p) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; i--) x = (x << 8) | p[i];
    return x;
}

static void blake2b_u32(pow_blake2b* s, uint32_t x) {
    uint8_t le[4];
    store32(le, x);
    pow_blake2b_update(s, le, 4);
}

/* H' of 1024 bytes, the variable-length hash that makes the first blocks: the first halves of
 * a chain of 64-byte BLAKE2b digests, and the whole last one. */
static void first_block(const uint8_t seed[72], pow_block* out) {
    uint8_t bytes[1024];
    uint8_t v[64];
    pow_blake2b s;
    pow_blake2b_init(&s, 64);
    blake2b_u32(&s, 1024);
    pow_blake2b_update(&s, seed, 72);
    pow_blake2b_final(&s, v);
    size_t at = 0;
    for (; at < 1024 - 64; at += 32) {
        for (size_t i = 0; i < 32; i++) bytes[at + i] = v[i];
        pow_blake2b_init(&s, 64);
        pow_blake2b_update(&s, v, 64);
        pow_blake2b_final(&s, v);
    }
    for (size_t i = 0; i < 64; i++) bytes[at + i] = v[i];
    for (int i = 0; i < 128; i++) out->v[i] = load64(bytes + 8 * i);
}

#ifdef __wasm_simd128__

/* a + b + 2 * lo(a) * lo(b) on both words. */
static v128_t bla_mka(v128_t a, v128_t b) {
    v128_t lo = wasm_u64x2_extmul_low_u32x4(wasm_i32x4_shuffle(a, a, 0, 2, 0, 2),
                                            wasm_i32x4_shuffle(b, b, 0, 2, 0, 2));
    return wasm_i64x2_add(wasm_i64x2_add(a, b), wasm_i64x2_add(lo, lo));
}
#define ROTR32(x) wasm_i32x4_shuffle(x, x, 1, 0, 3, 2)
#define ROTR24(x) wasm_i8x16_shuffle(x, x, 3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10)
#define ROTR16(x) wasm_i8x16_shuffle(x, x, 2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9)
#define ROTR63(x) wasm_v128_xor(wasm_i64x2_add(x, x), wasm_u64x2_shr(x, 63))

#define GB2(a, b, c, d)                  \
    do {                                 \
        a = bla_mka(a, b);               \
        d = ROTR32(wasm_v128_xor(d, a)); \
        c = bla_mka(c, d);               \
        b = ROTR24(wasm_v128_xor(b, c)); \
        a = bla_mka(a, b);               \
        d = ROTR16(wasm_v128_xor(d, a)); \
        c = bla_mka(c, d);               \
        b = ROTR63(wasm_v128_xor(b, c)); \
    } while (0)

/* The permutation P over 16 words held in pairs: (v0 v1) (v2 v3) ... (v14 v15), at w[0], w[d],
 * ..., w[7d]. The diagonal step pairs (v5 v6) (v7 v4), (v10 v11) (v8 v9), (v15 v12) (v13 v14). */
static inline __attribute__((always_inline)) void permute(v128_t* w, int d) {
    v128_t a0 = w[0], a1 = w[d], b0 = w[2 * d], b1 = w[3 * d];
    v128_t c0 = w[4 * d], c1 = w[5 * d], d0 = w[6 * d], d1 = w[7 * d];
    GB2(a0, b0, c0, d0);
    GB2(a1, b1, c1, d1);
    v128_t t0 = wasm_i64x2_shuffle(b0, b1, 1, 2);
    v128_t t1 = wasm_i64x2_shuffle(b1, b0, 1, 2);
    v128_t u0 = wasm_i64x2_shuffle(d1, d0, 1, 2);
    v128_t u1 = wasm_i64x2_shuffle(d0, d1, 1, 2);
    GB2(a0, t0, c1, u0);
    GB2(a1, t1, c0, u1);
    w[0] = a0;
    w[d] = a1;
    w[2 * d] = wasm_i64x2_shuffle(t1, t0, 1, 2);
    w[3 * d] = wasm_i64x2_shuffle(t0, t1, 1, 2);
    w[4 * d] = c0;
    w[5 * d] = c1;
    w[6 * d] = wasm_i64x2_shuffle(u0, u1, 1, 2);
    w[7 * d] = wasm_i64x2_shuffle(u1, u0, 1, 2);
}

/* next = G(prev, ref), XORed into next's old value after the first pass. */
static NOINLINE void fill_block(const pow_block* prev, const pow_block* ref, pow_block* next, int with_xor) {
    v128_t r[64];
    v128_t q[64];
    for (int i = 0; i < 64; i++) {
        r[i] = wasm_v128_xor(wasm_v128_load(&prev->v[2 * i]), wasm_v128_load(&ref->v[2 * i]));
        q[i] = r[i];
    }
    for (int i = 0; i < 8; i++) permute(q + 8 * i, 1);
    for (int i = 0; i < 8; i++) permute(q + i, 8);
    for (int i = 0; i < 64; i++) {
        v128_t out = wasm_v128_xor(q[i], r[i]);
        if (with_xor) out = wasm_v128_xor(out, wasm_v128_load(&next->v[2 * i]));
        wasm_v128_store(&next->v[2 * i], out);
    }
}

#else

static uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }
static uint64_t bla_mka(uint64_t a, uint64_t b) {
    return a + b + 2 * (uint64_t)(uint32_t)a * (uint32_t)b;
}

#define GB(a, b, c, d)         \
    do {                       \
        a = bla_mka(a, b);     \
        d = rotr64(d ^ a, 32); \
        c = bla_mka(c, d);     \
        b = rotr64(b ^ c, 24); \
        a = bla_mka(a, b);     \
        d = rotr64(d ^ a, 16); \
        c = bla_mka(c, d);     \
        b = rotr64(b ^ c, 63); \
    } while (0)

/* The permutation P over the 16 words at `q` picked by `at`. */
static void permute(uint64_t* q, const int at[16]) {
    uint64_t v[16];
    for (int i = 0; i < 16; i++) v[i] = q[at[i]];
    GB(v[0], v[4], v[8], v[12]);
    GB(v[1], v[5], v[9], v[13]);
    GB(v[2], v[6], v[10], v[14]);
    GB(v[3], v[7], v[11], v[15]);
    GB(v[0], v[5], v[10], v[15]);
    GB(v[1], v[6], v[11], v[12]);
    GB(v[2], v[7], v[8], v[13]);
    GB(v[3], v[4], v[9], v[14]);
    for (int i = 0; i < 16; i++) q[at[i]] = v[i];
}

static const int row_at[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static const int column_at[16] = {0, 1, 16, 17, 32, 33, 48, 49, 64, 65, 80, 81, 96, 97, 112, 113};

/* next = G(prev, ref), XORed into next's old value after the first pass. */
static NOINLINE void fill_block(const pow_block* prev, const pow_block* ref, pow_block* next, int with_xor) {
    uint64_t r[128];
    uint64_t q[128];
    for (int i = 0; i < 128; i++) q[i] = r[i] = prev->v[i] ^ ref->v[i];
    for (int i = 0; i < 8; i++) permute(q + 16 * i, row_at);
    for (int i = 0; i < 8; i++) permute(q + 2 * i, column_at);
    for (int i = 0; i < 128; i++) {
        next->v[i] = q[i] ^ r[i] ^ (with_xor ? next->v[i] : 0);
    }
}

#endif

/* The next block of reference addresses of a data-independent segment. */
static void next_addresses(pow_block* input, pow_block* addresses, const pow_block* zero) {
    input->v[6]++;
    fill_block(zero, input, addresses, 0);
    fill_block(zero, addresses, addresses, 0);
}

/* The block that block `i` of segment `slice` in pass `pass` refers to, from its 64 pseudo-
 * random bits. */
static uint32_t reference(uint64_t random, uint32_t pass, uint32_t slice, uint32_t i,
                          uint32_t segment, uint32_t blocks) {
    uint32_t area;
    if (pass == 0)
        area = slice * segment + i - 1;
    else
        area = blocks - segment + i - 1;
    uint64_t x = random & 0xffffffffu;
    x = (x * x) >> 32;
    uint32_t relative = area - 1 - (uint32_t)((area * x) >> 32);
    uint32_t start = (pass != 0 && slice != sync_points - 1) ? (slice + 1) * segment : 0;
    return (start + relative) % blocks;
}

static void fill_segment(pow_block* b, uint32_t pass, uint32_t slice, uint32_t passes,
                         uint32_t blocks) {
    const uint32_t segment = blocks / sync_points;
    const int independent = pass == 0 && slice < sync_points / 2;
    pow_block zero = {{0}};
    pow_block input = {{0}};
    pow_block addresses;
    if (independent) {
        input.v[0] = pass;
        input.v[2] = slice;
        input.v[3] = blocks;
        input.v[4] = passes;
        input.v[5] = argon2id_type;
    }
    uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;  // blocks 0 and 1 come from H0
    if (independent && first != 0) next_addresses(&input, &addresses, &zero);
    for (uint32_t i = first; i < segment; i++) {
        if (independent && i % addresses_per_block == 0) {
            next_addresses(&input, &addresses, &zero);
        }
        uint32_t at = slice * segment + i;
        uint32_t prev = at == 0 ? blocks - 1 : at - 1;
        uint64_t random = independent ? addresses.v[i % addresses_per_block] : b[prev].v[0];
        uint32_t ref = reference(random, pass, slice, i, segment, blocks);
        fill_block(&b[prev], &b[ref], &b[at], pass != 0);
    }
}

void pow_argon2id(const uint8_t* password, size_t password_len, const uint8_t* salt,
                  size_t salt_len, uint32_t memory_kib, uint32_t passes, pow_block* b,
                  uint8_t out[32]) {
    uint32_t blocks = memory_kib / sync_points * sync_points;
    if (blocks < POW_MIN_MEMORY_KIB) blocks = POW_MIN_MEMORY_KIB;
    // H0, the digest of every parameter and input, seeds the first two blocks.
    uint8_t seed[72];
    pow_blake2b s;
    pow_blake2b_init(&s, 64);
    const uint32_t head[6] = {1, 32, memory_kib, passes, argon2_version, argon2id_type};
    for (int i = 0; i < 6; i++) blake2b_u32(&s, head[i]);
    blake2b_u32(&s, (uint32_t)password_len);
    pow_blake2b_update(&s, password, password_len);
    blake2b_u32(&s, (uint32_t)salt_len);
    pow_blake2b_update(&s, salt, salt_len);
    blake2b_u32(&s, 0);  // no secret
    blake2b_u32(&s, 0);  // no associated data
    pow_blake2b_final(&s, seed);
    for (uint32_t i = 0; i < 2; i++) {
        store32(seed + 64, i);
        store32(seed + 68, 0);  // the lane
        first_block(seed, &b[i]);
    }
    for (uint32_t pass = 0; pass < passes; pass++) {
        for (uint32_t slice = 0; slice < sync_points; slice++) {
            fill_segment(b, pass, slice, passes, blocks);
        }
    }
    // The tag: H' of 32 bytes over the last block.
    uint8_t last[1024];
    for (int i = 0; i < 1024; i++) last[i] = (uint8_t)(b[blocks - 1].v[i / 8] >> (8 * (i % 8)));
    pow_blake2b_init(&s, 32);
    blake2b_u32(&s, 32);
    pow_blake2b_update(&s, last, sizeof last);
    pow_blake2b_final(&s, out);
}
