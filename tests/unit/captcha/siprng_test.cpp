// SipHash-2-4 against published vectors and a byte-wise reference, and the
// seeded generator's draws, counter use, bounds and routing.
#include "captcha/siprng.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace captcha {
namespace {

// Straightforward SipHash-2-4 of any message, written from the algorithm's
// description: the independent reference for the one-word version.
uint64_t referenceSipHash(const std::array<uint8_t, 16>& key, const std::vector<uint8_t>& msg) {
    // Assembles eight bytes lowest first by shifting, so the result does not depend on the host's
    // byte order. The widening to 64 bits must come before the shift: a promoted int could not be
    // shifted by 56. The caller must supply eight readable bytes.
    auto le = [](const uint8_t* p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
        return v;
    };
    const uint64_t k0 = le(key.data());
    const uint64_t k1 = le(key.data() + 8);
    uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    // Changes v in place. The commas fix the order, and each step uses the values just written, so
    // the steps cannot be rearranged freely.
    auto round = [&v] {
        v[0] += v[1], v[1] = std::rotl(v[1], 13), v[1] ^= v[0], v[0] = std::rotl(v[0], 32);
        v[2] += v[3], v[3] = std::rotl(v[3], 16), v[3] ^= v[2];
        v[0] += v[3], v[3] = std::rotl(v[3], 21), v[3] ^= v[0];
        v[2] += v[1], v[1] = std::rotl(v[1], 17), v[1] ^= v[2], v[2] = std::rotl(v[2], 32);
    };
    std::vector<uint8_t> padded = msg;
    // Adds one to the count of whole words, so the last byte is free for the length even when the
    // message fills its words: 0 bytes become 8, 8 become 16, 15 become 16.
    padded.resize((msg.size() / 8 + 1) * 8, 0);
    // The cast keeps the length modulo 256.
    padded.back() = static_cast<uint8_t>(msg.size());
    for (size_t i = 0; i < padded.size(); i += 8) {
        const uint64_t m = le(&padded[i]);
        // The word goes into v[3] before the two rounds and into v[0] after them; both are needed
        // to match the algorithm.
        v[3] ^= m;
        round();
        round();
        v[0] ^= m;
    }
    // Marks the end of the message before the four closing rounds.
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The inverse of the reference's little-endian load: the low byte of k0 lands at index 0 and the
// low byte of k1 at index 8, so both versions work from the same key.
std::array<uint8_t, 16> keyBytes(uint64_t k0, uint64_t k1) {
    std::array<uint8_t, 16> k;
    for (int i = 0; i < 8; ++i) {
        k[i] = static_cast<uint8_t>(k0 >> (8 * i));
        k[8 + i] = static_cast<uint8_t>(k1 >> (8 * i));
    }
    return k;
}

std::vector<uint8_t> countingBytes(int n) {
    std::vector<uint8_t> b(n);
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// The published vectors, key 00 01 ... 0f, message 00 01 ... of the given length.
TEST(SipHash, PublishedVectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // The one-word version takes its message as an integer. This one has the little-endian bytes
    // 00 to 07, the same message as countingBytes(8) below, hence the same hash.
    EXPECT_EQ(siphash(k0, k1, 0x0706050403020100ULL), 0x93f5f5799a932462ULL);

    const auto key = keyBytes(k0, k1);
    // The three lengths cover the padding: a length word alone, a full word followed by a length
    // word, and a last word holding seven message bytes beside the length.
    EXPECT_EQ(referenceSipHash(key, countingBytes(0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(referenceSipHash(key, countingBytes(8)), 0x93f5f5799a932462ULL);
    EXPECT_EQ(referenceSipHash(key, countingBytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, AgreesWithTheReferenceOnEightByteMessages) {
    // A fixed seed makes a failing index reproducible.
    std::mt19937_64 gen(20240601);
    for (int i = 0; i < 2000; ++i) {
        const uint64_t k0 = gen(), k1 = gen(), m = gen();
        std::vector<uint8_t> msg(8);
        for (int b = 0; b < 8; ++b) msg[b] = static_cast<uint8_t>(m >> (8 * b));
        ASSERT_EQ(siphash(k0, k1, m), referenceSipHash(keyBytes(k0, k1), msg)) << i;
    }
}

// A fresh generator with the same key each time, its counter at 1. The two key halves differ and
// neither reads the same backwards, so a swapped half or byte order shows up.
siprng seeded() {
    const std::array<uint8_t, 16> k = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    siprng r;
    r.Seed(k);
    return r;
}

TEST(Siprng, SeedReadsLittleEndianHalvesAndStartsAtOne) {
    siprng r = seeded();
    EXPECT_EQ(r.k0, 0xfedcba9876543210ULL);
    EXPECT_EQ(r.k1, 0xefcdab8967452301ULL);
    EXPECT_EQ(r.ctr, 1u);
    EXPECT_EQ(r.Uint64(), siphash(r.k0, r.k1, 1));
    EXPECT_EQ(r.Uint64(), siphash(r.k0, r.k1, 2));
    EXPECT_EQ(r.ctr, 3u);

    siprng zero;  // a generator starts zeroed
    // The OR is zero just when all three fields are.
    EXPECT_EQ(zero.k0 | zero.k1 | zero.ctr, 0u);
}

TEST(Siprng, CounterWrapsAround) {
    siprng r = seeded();
    r.ctr = ~uint64_t{0};
    EXPECT_EQ(r.Uint64(), siphash(r.k0, r.k1, ~uint64_t{0}));
    EXPECT_EQ(r.ctr, 0u);
}

// Every single-hash draw is a function of the hash at the current counter.
TEST(Siprng, DrawsDerivedFromOneHash) {
    for (uint64_t start = 1; start < 200; ++start) {
        siprng r = seeded();
        r.ctr = start;
        const uint64_t h = siphash(r.k0, r.k1, start);
        // Separate copies, so that each kind of draw starts from the same counter value and sees
        // the same hash.
        siprng a = r, b = r, c = r, d = r, e = r;
        EXPECT_EQ(a.Uint32(), static_cast<uint32_t>(h));
        EXPECT_EQ(b.Int63(), static_cast<int64_t>(h & 0x7fffffffffffffffULL));
        EXPECT_EQ(c.Int31(), static_cast<int32_t>(h & 0x7fffffff));  // the low half
        EXPECT_EQ(d.Float64(), static_cast<double>(h & 0x7fffffffffffffffULL) * 0x1p-63);
        const double f = static_cast<double>(h & 0x7fffffffffffffffULL) * 0x1p-63;
        // Storing through a volatile keeps the compiler from fusing the multiplication and the
        // addition, which would round once instead of twice and could differ in the last bit. 1.4
        // is the width 0.7 - (-0.7).
        volatile double product = 1.4 * f;  // rounded before the sum
        EXPECT_EQ(e.Float(-0.7, 0.7), product + -0.7);
        for (siprng* s : {&a, &b, &c, &d, &e}) EXPECT_EQ(s->ctr, start + 1);

        siprng x = r, y = r;
        EXPECT_EQ(x.Int31() & 0x7fffffff, y.Int63() & 0x7fffffff);
    }
}

// Int31n / Int63n: v is redrawn while v > 2^k - 1 - (2^k mod n); the result is
// v mod n; each redraw takes one more counter value.
template <typename Draw, typename Raw>
void checkBounded(const std::vector<int64_t>& bounds, int bits, Draw draw, Raw raw) {
    for (int64_t n : bounds) {
        const uint64_t two = uint64_t{1} << bits;
        // The accepted values 0 to max number a multiple of n, so the remainders are evenly
        // spread. For 31 bits and n = 10, 2^31 mod 10 is 8, max is 2147483639 and 2147483640
        // values are accepted.
        const uint64_t max = two - 1 - two % static_cast<uint64_t>(n);
        for (uint64_t start = 1; start < 300; ++start) {
            siprng r = seeded();
            r.ctr = start;
            uint64_t ctr = start;
            uint64_t v = raw(siphash(r.k0, r.k1, ctr++));
            while (v > max) v = raw(siphash(r.k0, r.k1, ctr++));
            ASSERT_EQ(draw(r, n), static_cast<int64_t>(v % static_cast<uint64_t>(n)))
                << "n=" << n << " start=" << start;
            // Comparing the counters also catches a wrong number of redraws that happens to give
            // the right value.
            ASSERT_EQ(r.ctr, ctr) << "n=" << n << " start=" << start;
        }
    }
}

TEST(Siprng, Int31nRejection) {
    // 2^30 + 1 rejects about half the draws; 1 and powers of two never do.
    checkBounded(
        {1, 2, 10, 129, 1 << 30, (1 << 30) + 1, 2147483647}, 31,
        [](siprng& r, int64_t n) { return r.Int31n(static_cast<int32_t>(n)); },
        [](uint64_t h) { return h & 0x7fffffff; });
}

TEST(Siprng, Int63nRejection) {
    // 2^62 + 1 rejects about half the draws. INT64_MAX rejects the single value 2^63 - 1, since
    // 2^63 mod INT64_MAX is 1.
    checkBounded(
        {1, 10, int64_t{1} << 40, (int64_t{1} << 62) + 1, INT64_MAX}, 63,
        [](siprng& r, int64_t n) { return r.Int63n(n); },
        [](uint64_t h) { return h & 0x7fffffffffffffffULL; });
}

// Draws computed ahead in blocks give the values and the counter of one
// Int31n call after another: counts around the block sizes, bounds that
// reject nearly never, about half the time, and always at the first try
// near the top of the counter, where it wraps.
TEST(Siprng, Int31nManyIsSuccessiveInt31n) {
    for (const int32_t n : {1, 3, 129, (1 << 30) + 1, 2147483647}) {
        for (const size_t count : {0, 1, 3, 4, 5, 63, 64, 65, 129, 1000}) {
            // The last start leaves 71 counter values before the wrap to 0, so the counts 129 and
            // 1000 cross it.
            for (const uint64_t start : {uint64_t{1}, uint64_t{77}, ~uint64_t{0} - 70}) {
                siprng a = seeded(), b = seeded();
                a.ctr = b.ctr = start;
                std::vector<int32_t> got(count);
                a.Int31nMany(n, got);
                for (size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(got[i], b.Int31n(n)) << "n=" << n << " i=" << i;
                }
                // Hashes computed ahead but not used must not advance the counter; a count of 0
                // leaves it at start.
                ASSERT_EQ(a.ctr, b.ctr) << "n=" << n << " count=" << count;
            }
        }
    }
    siprng r = seeded();
    std::vector<int32_t> out(3);
    EXPECT_THROW(r.Int31nMany(0, out), std::runtime_error);
}

TEST(Siprng, IntnRoutesAtTwoToTheThirtyOneMinusOne) {
    for (uint64_t start = 1; start < 100; ++start) {
        siprng r = seeded();
        r.ctr = start;
        siprng a = r, b = r, c = r, d = r;
        EXPECT_EQ(a.Intn(2147483647), b.Int31n(2147483647));
        // 2147483648 is the first bound that does not fit an int32_t, so it must take the 63-bit
        // draw.
        EXPECT_EQ(c.Intn(2147483648), d.Int63n(2147483648));
        EXPECT_EQ(a.ctr, b.ctr);
        EXPECT_EQ(c.ctr, d.ctr);
    }
}

TEST(Siprng, IntIsInclusiveAndUsesItsDraw) {
    siprng r = seeded();
    EXPECT_EQ(r.Int(4, 4), 4);
    // A range with one possible result still takes a draw, so the counter moves from 1 to 2.
    EXPECT_EQ(r.ctr, 2u);
    EXPECT_EQ(r.Intn(1), 0);
    EXPECT_EQ(r.ctr, 3u);
    for (int i = 0; i < 2000; ++i) {
        const int64_t v = r.Int(-2, 2);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 2);
    }
    siprng a = seeded(), b = seeded();
    // Both ends are included, so the bound is 66 - 16 + 1 = 51.
    EXPECT_EQ(a.Int(16, 66), 16 + b.Intn(51));
}

TEST(Siprng, NonPositiveBoundsFail) {
    struct Case {
        const char* name;
        std::function<void(siprng&)> call;
        const char* message;
    };
    // Int passes on the width max - min + 1, which is 0 for (3, 2). For the two extreme pairs it
    // does not fit 64 bits: wrapped, it would be 0 for (min, max) but 2 for (max, min), so a
    // wrapped width alone would let the reversed pair through.
    const Case cases[] = {
        {"Intn(0)", [](siprng& r) { r.Intn(0); }, "invalid argument to Intn"},
        {"Intn(-5)", [](siprng& r) { r.Intn(-5); }, "invalid argument to Intn"},
        {"Int(3, 2)", [](siprng& r) { r.Int(3, 2); }, "invalid argument to Intn"},
        {"Int(min, max)", [](siprng& r) { r.Int(INT64_MIN, INT64_MAX); },
         "invalid argument to Intn"},
        {"Int(max, min)", [](siprng& r) { r.Int(INT64_MAX, INT64_MIN); },
         "invalid argument to Intn"},
        {"Int63n(0)", [](siprng& r) { r.Int63n(0); }, "invalid argument to Int63n"},
        {"Int63n(-1)", [](siprng& r) { r.Int63n(-1); }, "invalid argument to Int63n"},
        {"Int31n(0)", [](siprng& r) { r.Int31n(0); }, "invalid argument to Int31n"},
        {"Int31n(-7)", [](siprng& r) { r.Int31n(-7); }, "invalid argument to Int31n"},
    };
    for (const Case& c : cases) {
        siprng r = seeded();
        try {
            c.call(r);
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // The bound is checked before drawing, so a refused call leaves the sequence where it was.
        EXPECT_EQ(r.ctr, 1u) << c.name;
    }
}

TEST(Siprng, Float64ReachesOneAtTheTop) {
    // The conversion rounds to nearest: the top 512 values of Int63 give 1.0.
    EXPECT_EQ(static_cast<double>(int64_t{0x7ffffffffffffe00}) * 0x1p-63, 1.0);
    // Doubles just below 2^63 lie 1024 apart. 2^63 - 512 is halfway and ties to the even neighbour
    // 2^63; one less rounds down to 2^63 - 1024.
    EXPECT_LT(static_cast<double>(int64_t{0x7ffffffffffffdff}) * 0x1p-63, 1.0);
    siprng r = seeded();
    for (int i = 0; i < 5000; ++i) {
        const double f = r.Float(80, 180);
        ASSERT_GE(f, 80.0);
        // The upper bound is inclusive because the underlying Float64 can be exactly 1.0.
        ASSERT_LE(f, 180.0);
    }
}

}  // namespace
}  // namespace captcha
