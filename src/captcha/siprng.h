// SipHash-2-4 of one 64-bit word, and siprng, the seeded generator that makes
// every random choice of a captcha image.
#pragma once

#include <cstdint>
#include <span>

namespace captcha {

// SipHash-2-4 of the 8 little-endian bytes of `m` under the 16-byte key made of
// the little-endian bytes of k0 and then k1.
uint64_t siphash(uint64_t k0, uint64_t k1, uint64_t m);

// A deterministic generator: draw n hashes counter value ctr, then ctr grows by
// one. Plain value; starts zeroed and is seeded once. Bounded draws throw
// std::runtime_error on a non-positive bound.
struct siprng {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    uint64_t ctr = 0;

    // k0, k1 from the little-endian halves of `k`; ctr = 1.
    void Seed(std::span<const uint8_t, 16> k);

    uint64_t Uint64();
    uint32_t Uint32();
    int64_t Int63();
    int32_t Int31();
    int64_t Int63n(int64_t n);
    int32_t Int31n(int32_t n);
    // Int31n for n up to 2^31 - 1, Int63n above.
    int64_t Intn(int64_t n);
    // from to `to`, both included.
    int64_t Int(int64_t from, int64_t to);
    // out.size() successive Int31n(n) draws: the same values and the same
    // counter values as that many calls, with the hashes computed ahead
    // several at a time.
    void Int31nMany(int32_t n, std::span<int32_t> out);
    // Int63() * 2^-63: 0 to 1, both included.
    double Float64();
    // (to - from) * Float64() + from.
    double Float(double from, double to);
};

}  // namespace captcha
