// SipHash-2-4 and the draws of siprng. Built with -ffp-contract=off: Float must
// round its product before the sum.
#include "captcha/siprng.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace captcha {
namespace {

uint64_t loadLE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// --- SipHash-2-4 of one word ---

// The hash is written once for a word (T = uint64_t) and for vectors of words
// side by side (the lanes of T), computed lane by lane with the same
// arithmetic. Vectors go by reference only: passing one by value would
// depend on whether the caller's target has registers of its size.
template <typename T>
[[gnu::always_inline]] inline void rotl(T& v, int r) {
    v = v << r | v >> (64 - r);
}

template <typename T>
[[gnu::always_inline]] inline void sipRound(T& v0, T& v1, T& v2, T& v3) {
    v0 += v1;
    rotl(v1, 13);
    v1 ^= v0;
    rotl(v0, 32);
    v2 += v3;
    rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    rotl(v1, 17);
    v1 ^= v2;
    rotl(v2, 32);
}

template <typename T>
[[gnu::always_inline]] inline void sipHashInto(uint64_t k0, uint64_t k1, const T& m, T& h) {
    T v0 = T{} + static_cast<uint64_t>(k0 ^ 0x736f6d6570736575ULL);
    T v1 = T{} + static_cast<uint64_t>(k1 ^ 0x646f72616e646f6dULL);
    T v2 = T{} + static_cast<uint64_t>(k0 ^ 0x6c7967656e657261ULL);
    T v3 = T{} + static_cast<uint64_t>(k1 ^ 0x7465646279746573ULL);

    // The one message block.
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;

    // The final block: no message bytes left, the length 8 in the top byte.
    const uint64_t b = uint64_t{8} << 56;
    v3 ^= b;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= b;

    v2 ^= uint64_t{0xff};
    for (int r = 0; r < 4; ++r) sipRound(v0, v1, v2, v3);
    h = v0 ^ v1 ^ v2 ^ v3;
}

// --- Several counter values at once ---

// Four lanes, or eight where the processor has 512-bit registers.
using Lanes4 = uint64_t __attribute__((vector_size(32)));
using Lanes8 = uint64_t __attribute__((vector_size(64)));

// out[i] = siphash(k0, k1, ctr + i) for i below n, `lanes` at a time while
// that many are left; returns how many it did.
template <typename V, size_t lanes>
[[gnu::always_inline]] inline size_t siphashLanes(uint64_t k0, uint64_t k1, uint64_t ctr,
                                                  uint64_t* out, size_t n) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        V m;
        for (size_t l = 0; l < lanes; ++l) m[l] = ctr + i + l;
        V h;
        sipHashInto(k0, k1, m, h);
        std::memcpy(out + i, &h, sizeof h);
    }
    return i;
}

size_t siphashLanesPlain(uint64_t k0, uint64_t k1, uint64_t ctr, uint64_t* out, size_t n) {
    return siphashLanes<Lanes4, 4>(k0, k1, ctr, out, n);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] size_t siphashLanesAvx2(uint64_t k0, uint64_t k1, uint64_t ctr,
                                                uint64_t* out, size_t n) {
    return siphashLanes<Lanes4, 4>(k0, k1, ctr, out, n);
}

[[gnu::target("avx512f")]] size_t siphashLanesAvx512(uint64_t k0, uint64_t k1, uint64_t ctr,
                                                     uint64_t* out, size_t n) {
    return siphashLanes<Lanes8, 8>(k0, k1, ctr, out, n);
}
#endif

}  // namespace

uint64_t siphash(uint64_t k0, uint64_t k1, uint64_t m) {
    uint64_t h;
    sipHashInto(k0, k1, m, h);
    return h;
}

void siprng::Seed(std::span<const uint8_t, 16> k) {
    k0 = loadLE(k.data());
    k1 = loadLE(k.data() + 8);
    ctr = 1;
}

uint64_t siprng::Uint64() { return siphash(k0, k1, ctr++); }

uint32_t siprng::Uint32() { return static_cast<uint32_t>(Uint64()); }

int64_t siprng::Int63() { return static_cast<int64_t>(Uint64() & ~(uint64_t{1} << 63)); }

int32_t siprng::Int31() {
    return static_cast<int32_t>(static_cast<uint32_t>(Uint64()) & ~(uint32_t{1} << 31));
}

// The bounded draws reject v above max = 2^k - 1 - (2^k mod n). As 2^k mod n
// is below n, every v up to 2^k - 1 - n passes; only a draw above that needs
// max, and so the division that finds it (nearly never, for small bounds).

int64_t siprng::Int63n(int64_t n) {
    if (n <= 0) throw std::runtime_error("invalid argument to Int63n");
    int64_t v = Int63();
    if (v > std::numeric_limits<int64_t>::max() - n) {
        const uint64_t r = (uint64_t{1} << 63) % static_cast<uint64_t>(n);
        const int64_t max = static_cast<int64_t>((uint64_t{1} << 63) - 1 - r);
        while (v > max) v = Int63();
    }
    return v % n;
}

int32_t siprng::Int31n(int32_t n) {
    if (n <= 0) throw std::runtime_error("invalid argument to Int31n");
    int32_t v = Int31();
    if (v > std::numeric_limits<int32_t>::max() - n) {
        const uint32_t r = (uint32_t{1} << 31) % static_cast<uint32_t>(n);
        const int32_t max = static_cast<int32_t>((uint32_t{1} << 31) - 1 - r);
        while (v > max) v = Int31();
    }
    return v % n;
}

int64_t siprng::Intn(int64_t n) {
    if (n <= 0) throw std::runtime_error("invalid argument to Intn");
    if (n <= std::numeric_limits<int32_t>::max()) return Int31n(static_cast<int32_t>(n));
    return Int63n(n);
}

int64_t siprng::Int(int64_t from, int64_t to) {
    // to - from + 1 in wrapping arithmetic; a range wider than Intn can take is
    // as much a broken contract as an empty one.
    const uint64_t n = static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1;
    if (to < from || n == 0 || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error("invalid argument to Intn");
    }
    return static_cast<int64_t>(static_cast<uint64_t>(from) +
                                static_cast<uint64_t>(Intn(static_cast<int64_t>(n))));
}

namespace {

void siphashMany(uint64_t k0, uint64_t k1, uint64_t ctr, uint64_t* out, size_t n) {
    using Lanes = size_t (*)(uint64_t, uint64_t, uint64_t, uint64_t*, size_t);
#if defined(__x86_64__)
    static const Lanes lanes = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return &siphashLanesAvx512;
        if (__builtin_cpu_supports("avx2")) return &siphashLanesAvx2;
        return &siphashLanesPlain;
    }();
#else
    const Lanes lanes = &siphashLanesPlain;
#endif
    for (size_t done = lanes(k0, k1, ctr, out, n); done < n; ++done) {
        out[done] = siphash(k0, k1, ctr + done);
    }
}

}  // namespace

void siprng::Int31nMany(int32_t n, std::span<int32_t> out) {
    if (n <= 0) throw std::runtime_error("invalid argument to Int31n");
    // Hashes of the next counter values, a block at a time; a draw that may
    // be rejected is finished by Int31n's own loop, and the block's hashes
    // after it are dropped (the counter has moved past them).
    constexpr size_t block = 64;
    uint64_t h[block];
    for (size_t i = 0; i < out.size();) {
        const size_t ahead = std::min(block, out.size() - i);
        siphashMany(k0, k1, ctr, h, ahead);
        size_t used = 0;
        while (used < ahead) {
            const auto v =
                static_cast<int32_t>(static_cast<uint32_t>(h[used++]) & ~(uint32_t{1} << 31));
            if (v > std::numeric_limits<int32_t>::max() - n) {
                ctr += used - 1;
                out[i++] = Int31n(n);
                break;
            }
            out[i++] = v % n;
            if (used == ahead) ctr += used;
        }
    }
}

double siprng::Float64() { return static_cast<double>(Int63()) * 0x1p-63; }

double siprng::Float(double from, double to) { return (to - from) * Float64() + from; }

}  // namespace captcha
