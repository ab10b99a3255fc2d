// The random sources: batch sizes and rejection of randomBytesMod, identifiers,
// digits, failures of the source, and the layout of deriveSeed's message.
#include "captcha/random.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The source as the engine sees it: this definition of getrandom takes the
// place of the C library's in the test program. When scripted it records every
// request and answers from the script; otherwise it asks the kernel.
struct Reply {
    int err = 0;         // errno to fail with, or 0
    ssize_t count = -1;  // bytes to hand out; -1: all that were asked for
};
struct Script {
    std::deque<uint8_t> bytes;
    std::deque<Reply> replies;  // per call; empty: hand out everything
    std::vector<size_t> requests;
};
Script script;
// Constant-initialised: the engine reads its key before `script` is constructed.
constinit bool scripted = false;

class ScriptedSource : public ::testing::Test {
  protected:
    void SetUp() override {
        script = Script{};
        scripted = true;
    }
    void TearDown() override { scripted = false; }
};

}  // namespace

extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    // Set for a copy of this program whose source must fail.
    if (std::getenv("CAPTCHA_TEST_BROKEN_SOURCE") != nullptr) {
        errno = EIO;
        return -1;
    }
    if (!scripted) return syscall(SYS_getrandom, buf, len, flags);
    script.requests.push_back(len);
    Reply r;
    if (!script.replies.empty()) {
        r = script.replies.front();
        script.replies.pop_front();
    }
    if (r.err != 0) {
        errno = r.err;
        return -1;
    }
    size_t n = r.count < 0 ? len : std::min(len, static_cast<size_t>(r.count));
    n = std::min(n, script.bytes.size());
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < n; ++i) {
        out[i] = script.bytes.front();
        script.bytes.pop_front();
    }
    return static_cast<ssize_t>(n);
}

namespace captcha {
namespace {

void feed(std::initializer_list<uint8_t> bytes) { script.bytes.insert(script.bytes.end(), bytes); }

std::string errorOf(auto&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(ScriptedSource, LengthZeroReadsNothingAndIgnoresMod) {
    EXPECT_TRUE(randomBytesMod(0, 0).empty());
    EXPECT_TRUE(RandomDigits(0).empty());
    EXPECT_TRUE(script.requests.empty());
}

TEST_F(ScriptedSource, ContractViolations) {
    EXPECT_EQ(errorOf([] { randomBytesMod(3, 0); }),
              "captcha: bad mod argument for randomBytesMod");
    EXPECT_NE(errorOf([] { randomBytes(-1); }), "(no error)");
    EXPECT_NE(errorOf([] { randomBytesMod(-1, 10); }), "(no error)");
    EXPECT_NE(errorOf([] { RandomDigits(-6); }), "(no error)");
    EXPECT_TRUE(script.requests.empty());
}

// One batch of length + length / 4 bytes; bytes above maxrb are skipped; the
// rest of a batch is dropped once the result is full.
TEST_F(ScriptedSource, DigitsTakeOneBatchOfSevenAndRejectAbove249) {
    feed({249, 250, 255, 0, 10, 123, 248});
    feed({9, 19, 200, 201, 202, 203, 204});
    EXPECT_EQ(RandomDigits(6), (std::vector<uint8_t>{9, 0, 0, 3, 8, 9}));
    EXPECT_EQ(script.requests, (std::vector<size_t>{7, 7}));
}

TEST_F(ScriptedSource, AllRejectedBatchDrawsAnotherOfTheSameSize) {
    feed({250, 251, 252, 253, 254, 255, 250});
    feed({1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(RandomDigits(6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(script.requests, (std::vector<size_t>{7, 7}));
}

TEST_F(ScriptedSource, ShortReadIsRepeatedForTheRestOnly) {
    feed({1, 2, 3, 4, 5, 6, 7});
    script.replies = {{.count = 3}, {.count = 1}};
    EXPECT_EQ(RandomDigits(6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(script.requests, (std::vector<size_t>{7, 4, 3}));
}

TEST_F(ScriptedSource, InterruptedCallIsRepeated) {
    feed({1, 2, 3, 4, 5, 6, 7});
    script.replies = {{.err = EINTR}};
    EXPECT_EQ(RandomDigits(6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(script.requests, (std::vector<size_t>{7, 7}));
}

TEST_F(ScriptedSource, FailingSourceAbandonsWithItsMessage) {
    script.replies = {{.err = EIO}};
    EXPECT_EQ(errorOf([] { randomId(); }),
              "captcha: error reading random source: Input/output error");
    EXPECT_EQ(script.requests, (std::vector<size_t>{25}));

    script.replies = {{.count = 0}};  // the source ends early
    EXPECT_EQ(errorOf([] { randomBytes(4); }).rfind("captcha: error reading random source: ", 0),
              0u);
}

TEST_F(ScriptedSource, IdentifierMapsValuesToTheAlphabetAndRejectsAbove247) {
    for (uint8_t v = 0; v < 19; ++v) script.bytes.push_back(v);
    feed({248, 255, 247, 61, 62, 123});
    EXPECT_EQ(randomId(), "ABCDEFGHIJKLMNOPQRS9");  // 247 % 62 = 61
    EXPECT_EQ(script.requests, (std::vector<size_t>{25}));
}

TEST(RandomSource, DigitsAndIdentifiersFromTheKernel) {
    std::set<uint8_t> seen;
    for (int i = 0; i < 200; ++i) {
        for (uint8_t d : RandomDigits(6)) {
            ASSERT_LE(d, 9);
            seen.insert(d);
        }
        std::string id = randomId();
        ASSERT_EQ(id.size(), 20u);
        ASSERT_EQ(id.find_first_not_of(idChars), std::string::npos) << id;
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_NE(randomId(), randomId());
}

// Reading the key is start-up's first step: a failing source gives the
// message and false. Run in a copy of this program whose source is broken, so
// that the key of this one stays untouched.
TEST(RngKey, FailingSourceStopsStartUp) {
    if (std::getenv("CAPTCHA_TEST_BROKEN_SOURCE") != nullptr) std::exit(LoadKey() ? 0 : 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    FILE* p = popen(("CAPTCHA_TEST_BROKEN_SOURCE=1 '" + self +
                     "' --gtest_filter=RngKey.FailingSourceStopsStartUp 2>&1 >/dev/null")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(out, "captcha: error reading random source: Input/output error\n");
}

TEST(RngKey, IsFilledAndStable) {
    const RngKey& k = rngKey();
    EXPECT_NE(k, RngKey{});
    EXPECT_EQ(&k, &rngKey());
}

// HMAC-SHA256 computed here through a different OpenSSL interface over the
// message written out by hand: purpose, identifier, 0, digit values.
Seed expectedSeed(std::string message) {
    const RngKey& key = rngKey();
    unsigned char out[32];
    size_t len = 0;
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                        reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                        sizeof out, &len),
              nullptr);
    Seed s;
    std::copy(out, out + 16, s.begin());
    return s;
}

TEST(DeriveSeed, HmacOfPurposeIdZeroAndDigitValues) {
    const std::vector<uint8_t> digits = {1, 2, 3, 0, 9};
    EXPECT_EQ(deriveSeed(1, "AbC9", digits), expectedSeed(std::string("\x01"
                                                                      "AbC9\0",
                                                                      6) +
                                                          std::string("\x01\x02\x03\x00\x09", 5)));
    EXPECT_EQ(deriveSeed(7, "", {}), expectedSeed(std::string("\x07\0", 2)));
}

TEST(DeriveSeed, ChangesWithEveryInput) {
    struct Case {
        uint8_t purpose;
        std::string id;
        std::vector<uint8_t> digits;
    };
    const Case cases[] = {
        {1, "ABCDEFGHIJKLMNOPQRST", {1, 2, 3, 4, 5, 6}},
        {2, "ABCDEFGHIJKLMNOPQRST", {1, 2, 3, 4, 5, 6}},
        {1, "ABCDEFGHIJKLMNOPQRSU", {1, 2, 3, 4, 5, 6}},
        {1, "ABCDEFGHIJKLMNOPQRST", {1, 2, 3, 4, 5, 7}},
        {1, "ABCDEFGHIJKLMNOPQRST", {1, 2, 3, 4, 5}},
        {1, "A1", {2}},  // a character moved between identifier and digits
        {1, "A", {1, 2}},
    };
    std::set<Seed> seeds;
    for (const Case& c : cases) seeds.insert(deriveSeed(c.purpose, c.id, c.digits));
    EXPECT_EQ(seeds.size(), std::size(cases));
    EXPECT_EQ(deriveSeed(1, "A1", std::vector<uint8_t>{2}),
              deriveSeed(1, "A1", std::vector<uint8_t>{2}));
}

}  // namespace
}  // namespace captcha
