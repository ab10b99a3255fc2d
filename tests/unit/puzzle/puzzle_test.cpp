// The puzzle's target, compare, nonce reading, evaluation and stored record.
#include "puzzle/puzzle.h"

#include <gtest/gtest.h>

#include <string>

namespace puzzle {
namespace {

// Tests the puzzle from its arithmetic up to whole proofs, mostly by tables of cases compared with
// values worked out elsewhere. Target and Below are checked as 256-bit arithmetic on digests
// written in hex, then Solves joins them with nonce reading and the Argon2 digest. Records go
// through encoding and back, and damaged ones must be refused. The last tests follow a whole
// proof: a price is split into solutions, the SHA-256 prefilter screens the nonces, and the costly
// check runs on what is left. The tests from Evaluate on share one identifier, so the expected
// digests and nonces hold for it alone.
Digest fromHex(std::string_view hex) {
    Digest out{};
    for (size_t i = 0; i < out.size(); ++i) {
        // Takes two hex digits a byte, most significant byte first. On a string that is too short
        // stoul or substr throws, so a truncated literal fails the test instead of leaving zero
        // bytes; extra digits go unnoticed.
        out[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

struct TargetCase {
    uint64_t difficulty;
    std::string_view hex;
};

// The expected value is the quotient of 2^256 - 1 by the difficulty, rounded down. For 2 that is
// 2^255 - 1, hence the leading 7f; for 2^53 it is 2^203 - 1, thirteen zero digits and then a 7.
TEST(Target, IsTheLargestNumberTimesTheDifficultyFits) {
    const TargetCase cases[] = {
        {1, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {2, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {3, "5555555555555555555555555555555555555555555555555555555555555555"},
        {1000, "004189374bc6a7ef9db22d0e5604189374bc6a7ef9db22d0e5604189374bc6a7"},
        {maxDifficulty, "00000000000007ffffffffffffffffffffffffffffffffffffffffffffffffff"},
        // The remainder of every step is as wide as the divisor itself.
        {UINT64_MAX, "0000000000000001000000000000000100000000000000010000000000000001"},
    };
    for (const TargetCase& c : cases) {
        EXPECT_EQ(Target(c.difficulty), fromHex(c.hex)) << c.difficulty;
    }
}

struct BelowCase {
    std::string_view digest;
    std::string_view target;
    bool below;
};

// The comparison is strict and reads byte 0 as the most significant. The pairs around 7f.. and
// 80.. differ in every bit, so comparing from the wrong end or with signed bytes would show.
TEST(Below, ComparesAsBigEndianNumbers) {
    const BelowCase cases[] = {
        // Equal is not below: D = 1 refuses only the all-ones digest.
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000", false},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000001", true},
        // The first byte decides over everything after it, both ways.
        {"00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"0100000000000000000000000000000000000000000000000000000000000000",
         "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        // A borrow that runs through the whole number.
        {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "8000000000000000000000000000000000000000000000000000000000000000", true},
        {"8000000000000000000000000000000000000000000000000000000000000000",
         "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const BelowCase& c : cases) {
        EXPECT_EQ(Below(fromHex(c.digest), fromHex(c.target)), c.below)
            << c.digest << " < " << c.target;
    }
}

struct NonceCase {
    std::string_view text;
    // Empty where the text must be refused.
    std::optional<uint64_t> value;
};

// Each number has exactly one accepted spelling. Evaluate takes the nonce as text, so if "0" and
// "00" were both accepted, one number would have two digests.
TEST(ParseNonce, TakesDecimalDigitsOnly) {
    // The case with an embedded NUL gives its length explicitly; built from a plain literal the
    // view would end before the NUL and read as a valid "1".
    const NonceCase cases[] = {
        {"0", 0},
        {"7", 7},
        {"1234567890", 1234567890},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},   // one past 2^64 - 1
        {"99999999999999999999", std::nullopt},   // 20 digits, too large
        {"100000000000000000000", std::nullopt},  // 21 digits
        {"", std::nullopt},
        {"00", std::nullopt},
        {"01", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {std::string_view("1\0", 2), std::nullopt},
    };
    for (const NonceCase& c : cases) {
        EXPECT_EQ(ParseNonce(c.text), c.value) << '"' << c.text << '"';
    }
}

// The salt of every digest and the prefix of every SHA-256 input below. Changing a letter
// invalidates the Argon2 digests, the leading-bit counts and the nonces picked for the proofs.
constexpr std::string_view id = "AbCdEfGhIjKlMnOpQrSt";

TEST(Evaluate, IsArgon2idOfTheNonceSaltedWithTheIdentifier) {
    // Digests cross-checked with an independent binding of the reference code.
    EXPECT_EQ(Evaluate({.difficulty = 1, .memoryKiB = 4096, .passes = 1}, id, "0"),
              fromHex("46f7a94bfaf2e52a1c20bef68e872526dcec4d45a6d7766047d3517b27949537"));
    // Memory, passes and nonce all differ from the case above, so a parameter that is ignored or
    // swapped with another cannot go unseen.
    EXPECT_EQ(Evaluate({.difficulty = 1, .memoryKiB = 64, .passes = 2}, id, "12345"),
              fromHex("a0bbd9bf3f0e98feca73972688ae7d3e0aed2771492005b77f1812da1e39f8e2"));
}

// Each line breaks one lower bound of Argon2 and keeps the rest valid: a salt of 5 bytes where 8
// are needed, 4 KiB where a lane needs 8, and zero passes.
TEST(Evaluate, RefusesParametersTheLibraryRefuses) {
    EXPECT_FALSE(Evaluate({.difficulty = 1, .memoryKiB = 4096, .passes = 1}, "short", "0"));
    EXPECT_FALSE(Evaluate({.difficulty = 1, .memoryKiB = 4, .passes = 1}, id, "0"));
    EXPECT_FALSE(Evaluate({.difficulty = 1, .memoryKiB = 64, .passes = 0}, id, "0"));
}

struct SolvesCase {
    uint64_t difficulty;
    std::string_view nonce;
    bool solves;
};

// The first bytes of the targets for 2, 3 and 4 are 0x7f, 0x55 and 0x3f, and 0x46 lies between the
// last two. Difficulty 1 lets practically any digest through, so its refusals come from the
// nonce's spelling; difficulty 0 is refused outright.
TEST(Solves, ComparesTheDigestWithTheTarget) {
    // The digest of nonce "0" begins 0x46: below the targets of 2 and 3, not of 4.
    const SolvesCase cases[] = {
        {1, "0", true},   {2, "0", true},    {3, "0", true},  {4, "0", false},
        {1, "1", true},   {1, "99", true},   {1, "", false},  {1, "00", false},
        {1, "-0", false}, {1, "abc", false}, {0, "0", false}, {1, "18446744073709551616", false},
    };
    for (const SolvesCase& c : cases) {
        // The same memory and passes as the first Evaluate case, whose digest the table relies on.
        // Other costs would give other digests and make the rows for 2, 3 and 4 meaningless.
        const Challenge challenge{.difficulty = c.difficulty, .memoryKiB = 4096, .passes = 1};
        EXPECT_EQ(Solves(challenge, id, c.nonce), c.solves) << c.difficulty << " " << c.nonce;
    }
}

TEST(Solves, AnotherIdentifierGivesAnotherDigest) {
    const Challenge challenge{.difficulty = 1, .memoryKiB = 64, .passes = 1};
    // The identifiers differ in their last letter only, so the whole salt must count.
    EXPECT_NE(Evaluate(challenge, id, "0"), Evaluate(challenge, "AbCdEfGhIjKlMnOpQrSu", "0"));
    EXPECT_NE(Evaluate(challenge, id, "0"), Evaluate(challenge, id, "1"));
}

// The cases sit on the edges of the fields: 8 KiB is the least memory, while 99999999 and 999 fill
// all the digits kept for memory and passes. A narrower field would lose digits here.
TEST(Record, RoundTrips) {
    const Challenge cases[] = {
        {.difficulty = 1, .memoryKiB = 8, .passes = 1},
        {.difficulty = 1000, .memoryKiB = defaultMemoryKiB, .passes = defaultPasses},
        {.difficulty = maxDifficulty, .memoryKiB = 99999999, .passes = 999},
        ChallengeFor(128),
        {.difficulty = 3,
         .memoryKiB = 64,
         .passes = 1,
         .solutions = maxSolutions,
         .prefilter = maxPrefilterBits},
    };
    for (const Challenge& c : cases) {
        std::vector<uint8_t> digits = EncodeRecord(c);
        // The elements are the numbers 0 to 9, not the characters '0' to '9'.
        for (uint8_t d : digits) EXPECT_LE(d, 9);
        EXPECT_EQ(DecodeRecord(digits), c) << c.difficulty;
    }
}

TEST(Record, RefusesWhatEncodeNeverWrites) {
    const std::vector<uint8_t> good = EncodeRecord(
        {.difficulty = 5, .memoryKiB = 64, .passes = 1, .solutions = 4, .prefilter = 7});
    // Changes one digit of a valid record, so each refusal has a single cause. The offsets follow
    // the layout: 16 digits of difficulty, 8 of memory, 3 of passes, 2 of solutions, then the
    // prefilter, highest digit first. Memory 64 is stored as 00000064, so clearing digit 16 + 6
    // leaves 4.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> digits = good;
        digits[at] = value;
        return digits;
    };
    std::vector<uint8_t> zeros(good.size(), 0);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> tooHard = EncodeRecord({.difficulty = 1, .memoryKiB = 64, .passes = 1});
    // 9007199254740993 = 2^53 + 1 in the 16 difficulty digits.
    const std::string past = "9007199254740993";
    // The difficulty is written over a valid record digit by digit, one above the maximum of 2^53,
    // so that only the range check on decoding can refuse it.
    for (size_t i = 0; i < past.size(); ++i) tooHard[i] = static_cast<uint8_t>(past[i] - '0');
    const std::vector<std::vector<uint8_t>> cases = {
        {},
        {1, 2, 3, 4, 5, 6},  // a captcha's digits
        longer,
        std::vector<uint8_t>(good.begin(), good.end() - 1),
        with(3, 10),
        zeros,                    // difficulty 0
        with(16 + 8 + 2, 0),      // no passes
        with(16 + 6, 0),          // memory 4 KiB
        with(16 + 8 + 3 + 1, 0),  // no solutions
        with(16 + 8 + 3, 9),      // 91 solutions
        with(16 + 8 + 3 + 2, 9),  // a prefilter of 9x bits
        tooHard,
    };
    for (const std::vector<uint8_t>& c : cases) EXPECT_FALSE(DecodeRecord(c)) << c.size();
}

// With four solutions, 128 gives 128 / 4 = 32 each, and 129 gives 32.25, rounded up to 33. Prices
// of 1 and 0 both end at 1, since Solves refuses a difficulty of 0.
TEST(ChallengeFor, SplitsTheWholeWorkIntoTheSolutions) {
    EXPECT_EQ(ChallengeFor(128), (Challenge{.difficulty = 32,
                                            .memoryKiB = defaultMemoryKiB,
                                            .passes = defaultPasses,
                                            .solutions = defaultSolutions,
                                            .prefilter = defaultPrefilterBits}));
    // Rounded up, never below one evaluation a solution.
    EXPECT_EQ(ChallengeFor(129).difficulty, 33u);
    EXPECT_EQ(ChallengeFor(1).difficulty, 1u);
    EXPECT_EQ(ChallengeFor(0).difficulty, 1u);
    // 2^53 divides evenly by four, so the rounding must add nothing at the top of the range.
    EXPECT_EQ(ChallengeFor(maxDifficulty).difficulty, maxDifficulty / defaultSolutions);
}

struct PrefilterCase {
    std::string_view nonce;
    uint32_t bits;
    bool passes;
};

// The bits are a minimum: "30" with its 7 zero bits passes 7 and fails 8, and 0 bits lets anything
// through. 256 is the whole digest and 257 more than it has, so the count must stop at its end.
TEST(PassesPrefilter, CountsTheLeadingZeroBitsOfTheSha256) {
    // Leading zero bits of SHA-256(id + nonce), from Python's hashlib: "2" has 2, "30" 7,
    // "410" 8, "0" none.
    const PrefilterCase cases[] = {
        {"0", 0, true},   {"0", 1, false},    {"2", 2, true},     {"2", 3, false},
        {"30", 7, true},  {"30", 8, false},   {"410", 8, true},   {"410", 9, false},
        {"410", 7, true}, {"30", 256, false}, {"30", 257, false},
    };
    for (const PrefilterCase& c : cases) {
        EXPECT_EQ(PassesPrefilter(id, c.nonce, c.bits), c.passes) << c.nonce << " " << c.bits;
    }
}

struct ProofCase {
    std::string_view proof;
    Screening screened;
    bool solved;
};

// Screen does the cheap part, form and prefilter, and SolvesAll the Argon2 part. Nonces must
// strictly increase, which also rules out handing in one solution twice, as in "30,30".
TEST(Screen, ThenSolvesAll) {
    // Two solutions of difficulty 2 behind a 7-bit prefilter. Of the nonces that pass it,
    // 30 and 353 solve, 410 does not; 31 fails the prefilter.
    const Challenge challenge{
        .difficulty = 2, .memoryKiB = 64, .passes = 1, .solutions = 2, .prefilter = 7};
    const ProofCase cases[] = {
        {"30,353", Screening::candidate, true},
        {"30,410", Screening::candidate, false},
        {"", Screening::missing, false},
        {"30,31", Screening::wrong, false},
        {"31,353", Screening::wrong, false},
        {"353,30", Screening::malformed, false},  // not increasing
        {"30,30", Screening::malformed, false},
        {"30", Screening::malformed, false},
        {"30,353,888", Screening::malformed, false},
        {"30,353,", Screening::malformed, false},
        {",30,353", Screening::malformed, false},
        {"30,,353", Screening::malformed, false},
        {"30, 353", Screening::malformed, false},
        {"30,0353", Screening::malformed, false},
        {"30,18446744073709551616", Screening::malformed, false},
        {"30;353", Screening::malformed, false},
    };
    for (const ProofCase& c : cases) {
        const Screened screened = Screen(challenge, id, c.proof);
        EXPECT_EQ(screened.verdict, c.screened) << c.proof;
        // The nonces are used for a candidate only; in the other rows the solved column is not
        // read.
        if (screened.verdict == Screening::candidate) {
            EXPECT_EQ(SolvesAll(challenge, id, screened.nonces), c.solved) << c.proof;
        }
    }
    // The nonces must be as many as the challenge asks.
    EXPECT_FALSE(SolvesAll(challenge, id, {30}));
}

}  // namespace
}  // namespace puzzle
