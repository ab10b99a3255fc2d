/* BLAKE2b as RFC 7693 defines it, without a key: the hash inside Argon2. */
#include "hash.h"

// Computes an unkeyed BLAKE2b digest of data that arrives in pieces. Init sets up the chaining
// words, update gathers bytes into a 128-byte buffer and compresses it when more data follows, and
// final pads, compresses the last block and writes the digest. All of them work on the caller's
// state, so calls must run init, any number of updates, then final; another message needs a new
// init.
static const uint64_t iv[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull,
};

// Rows 10 and 11 repeat rows 0 and 1, so the twelve rounds can index the table directly.
static const uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// `n` must be 1 to 63: zero would shift by 64, which is undefined.
static uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

static uint64_t load64(const uint8_t* p) {
    uint64_t x = 0;
    // Going from the top byte down leaves p[0] lowest, so words are little-endian on any host and
    // `p` needs no alignment.
    for (int i = 7; i >= 0; i--) x = (x << 8) | p[i];
    return x;
}

#define MIX(a, b, c, d, x, y)  \
    do {                       \
        a = a + b + (x);       \
        d = rotr64(d ^ a, 32); \
        c = c + d;             \
        b = rotr64(b ^ c, 24); \
        a = a + b + (y);       \
        d = rotr64(d ^ a, 16); \
        c = c + d;             \
        b = rotr64(b ^ c, 63); \
    } while (0)

static void compress(pow_blake2b* s, const uint8_t* block, int last) {
    uint64_t m[16];
    uint64_t v[16];
    for (int i = 0; i < 16; i++) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; i++) {
        v[i] = s->h[i];
        v[i + 8] = iv[i];
    }
    // The counter must already include this block's bytes, so callers run count() first.
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    if (last) v[14] = ~v[14];
    for (int r = 0; r < 12; r++) {
        const uint8_t* z = sigma[r];
        MIX(v[0], v[4], v[8], v[12], m[z[0]], m[z[1]]);
        MIX(v[1], v[5], v[9], v[13], m[z[2]], m[z[3]]);
        MIX(v[2], v[6], v[10], v[14], m[z[4]], m[z[5]]);
        MIX(v[3], v[7], v[11], v[15], m[z[6]], m[z[7]]);
        // The first four mixes work on columns of the 4x4 state, these four on its diagonals.
        MIX(v[0], v[5], v[10], v[15], m[z[8]], m[z[9]]);
        MIX(v[1], v[6], v[11], v[12], m[z[10]], m[z[11]]);
        MIX(v[2], v[7], v[8], v[13], m[z[12]], m[z[13]]);
        MIX(v[3], v[4], v[9], v[14], m[z[14]], m[z[15]]);
    }
    for (int i = 0; i < 8; i++) s->h[i] ^= v[i] ^ v[i + 8];
}

void pow_blake2b_init(pow_blake2b* s, size_t out_len) {
    for (int i = 0; i < 8; i++) s->h[i] = iv[i];
    // The length enters the state: 32 gives 0x01010020, so a shorter digest is not a prefix of a
    // longer one.
    s->h[0] ^= 0x01010000ull ^ out_len;  // fan-out and depth 1, no key
    s->t[0] = s->t[1] = 0;
    s->filled = 0;
    s->out_len = out_len;
}

static void count(pow_blake2b* s, size_t n) {
    s->t[0] += n;
    // An unsigned sum below its addend has wrapped, so carry into the high word.
    if (s->t[0] < n) s->t[1]++;
}

void pow_blake2b_update(pow_blake2b* s, const void* data, size_t len) {
    const uint8_t* in = (const uint8_t*)data;
    while (len > 0) {
        // A full buffer is compressed only once more data follows: the last block is special.
        if (s->filled == 128) {
            count(s, 128);
            compress(s, s->buf, 0);
            s->filled = 0;
        }
        size_t take = 128 - s->filled;
        if (take > len) take = len;
        for (size_t i = 0; i < take; i++) s->buf[s->filled + i] = in[i];
        s->filled += take;
        in += take;
        len -= take;
    }
}

void pow_blake2b_final(pow_blake2b* s, uint8_t* out) {
    // Counts only message bytes, before the zero padding: a 3-byte message ends with 3, not 128.
    count(s, s->filled);
    for (size_t i = s->filled; i < 128; i++) s->buf[i] = 0;
    compress(s, s->buf, 1);
    // Byte 9, for example, is h[1] >> 8. An `out_len` above 64 would read past `h`.
    for (size_t i = 0; i < s->out_len; i++) out[i] = (uint8_t)(s->h[i / 8] >> (8 * (i % 8)));
}
