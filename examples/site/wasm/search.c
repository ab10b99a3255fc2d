/* The page's WebAssembly: the proof-of-work search over one challenge at a time, in one
 * instance whose memory is grown once for the function's blocks and kept. The worker writes
 * the identifier and the target into the shared buffer, then searches in short calls. */
#include "hash.h"

#define EXPORT(name) __attribute__((export_name(name)))

/* Built without a C library: the compiler may still call these. */
void* memset(void* dst, int c, size_t n) {
    uint8_t* d = (uint8_t*)dst;
    while (n--) *d++ = (uint8_t)c;
    return dst;
}
void* memcpy(void* dst, const void* src, size_t n) {
    uint8_t* d = (uint8_t*)dst;
    const uint8_t* s = (const uint8_t*)src;
    while (n--) *d++ = *s++;
    return dst;
}

enum {
    salt_at = 0,
    max_salt = 64,
    target_at = 64,
    digest_at = 96,
    input_at = 128,
    max_input = 128
};
static uint8_t buffer[input_at + max_input];

static struct {
    uint32_t salt_len;
    uint32_t memory_kib;
    uint32_t passes;
    uint32_t prefilter_bits;
    uint64_t next;        /* the nonce the next call starts at */
    uint64_t found;       /* the last solution found */
    uint32_t evaluations; /* Argon2id evaluations since the challenge was set */
} job;

static pow_block* blocks;
static size_t capacity; /* blocks held */
extern unsigned char __heap_base;

/* The shared buffer: the identifier at 0, the target (32 bytes, big-endian) at 64, a digest
 * at 96, the input of pow_digest at 128. */
EXPORT("buffer") uint8_t* pow_buffer(void) { return buffer; }

/* Memory for `count` blocks from the heap's start, grown once for the largest asked. */
static int reserve(size_t count) {
    if (count <= capacity) return 1;
    // In 64 bits: the 32-bit address space cannot hold every size asked for.
    uint64_t start = ((uintptr_t)&__heap_base + 63) & ~(uintptr_t)63;
    uint64_t end = start + (uint64_t)count * sizeof(pow_block);
    uint64_t have = (uint64_t)__builtin_wasm_memory_size(0) * 65536;
    if (end > ((uint64_t)1 << 32)) return 0;
    if (end > have &&
        __builtin_wasm_memory_grow(0, (size_t)((end - have + 65535) / 65536)) == (size_t)-1) {
        return 0;
    }
    blocks = (pow_block*)(uintptr_t)start;
    capacity = count;
    return 1;
}

/* Sets the challenge; 0 when its parameters are out of range or the memory cannot grow. */
EXPORT("prepare")
int pow_prepare(uint32_t salt_len, uint32_t memory_kib, uint32_t passes, uint32_t prefilter_bits) {
    if (salt_len > max_salt || memory_kib < POW_MIN_MEMORY_KIB || passes < 1 ||
        prefilter_bits > 256 || !reserve(memory_kib)) {
        return 0;
    }
    job.salt_len = salt_len;
    job.memory_kib = memory_kib;
    job.passes = passes;
    job.prefilter_bits = prefilter_bits;
    job.evaluations = 0;
    return 1;
}

/* The decimal text of `n` at `out`; its length. */
static size_t decimal(uint64_t n, uint8_t* out) {
    uint8_t digits[20];
    size_t len = 0;
    do {
        digits[len++] = (uint8_t)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < len; i++) out[i] = digits[len - 1 - i];
    return len;
}

/* The first `bits` bits of SHA-256(identifier || nonce) are zero. */
static int passes_prefilter(const uint8_t* message, size_t len, uint32_t bits) {
    if (bits == 0) return 1;
    uint8_t h[32];
    pow_sha256(message, len, h);
    uint32_t i = 0;
    for (; bits >= 8; bits -= 8) {
        if (h[i++] != 0) return 0;
    }
    return bits == 0 || (h[i] >> (8 - bits)) == 0;
}

/* The digest, read big-endian, lies below the target. */
static int below_target(const uint8_t* digest) {
    const uint8_t* target = buffer + target_at;
    for (int i = 0; i < 32; i++) {
        if (digest[i] != target[i]) return digest[i] < target[i];
    }
    return 0;
}

/* Tries at most `nonces` nonces from `first` in steps of `step`; 1 when one of them solves
 * the challenge (then found() is it). next() is where to go on either way. */
EXPORT("search") int pow_search(uint64_t first, uint64_t step, uint32_t nonces) {
    uint8_t message[max_salt + 20];
    for (uint32_t i = 0; i < job.salt_len; i++) message[i] = buffer[salt_at + i];
    uint64_t nonce = first;
    for (uint32_t n = 0; n < nonces; n++, nonce += step) {
        size_t len = decimal(nonce, message + job.salt_len);
        if (!passes_prefilter(message, job.salt_len + len, job.prefilter_bits)) continue;
        uint8_t* digest = buffer + digest_at;
        pow_argon2id(message + job.salt_len, len, buffer + salt_at, job.salt_len, job.memory_kib,
                     job.passes, blocks, digest);
        job.evaluations++;
        if (below_target(digest)) {
            job.found = nonce;
            job.next = nonce + step;
            return 1;
        }
    }
    job.next = nonce;
    return 0;
}
EXPORT("next") uint64_t pow_next(void) { return job.next; }
EXPORT("found") uint64_t pow_found(void) { return job.found; }
EXPORT("evaluations") uint32_t pow_evaluations(void) { return job.evaluations; }

/* For the checks against other implementations: kind 0 puts Argon2id of the `len` bytes at
 * input (the password) under the prepared challenge's identifier and parameters at digest,
 * kind 1 their SHA-256. */
EXPORT("digest") int pow_digest(uint32_t kind, uint32_t len) {
    if (len > max_input) return 0;
    if (kind == 0) {
        if (capacity == 0) return 0;
        pow_argon2id(buffer + input_at, len, buffer + salt_at, job.salt_len, job.memory_kib,
                     job.passes, blocks, buffer + digest_at);
    } else {
        pow_sha256(buffer + input_at, len, buffer + digest_at);
    }
    return 1;
}
