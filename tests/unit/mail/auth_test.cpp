// Login helpers: the mechanism choice, base64 and the CRAM-MD5 answer.
#include "mail/auth.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace mail {
namespace {

// `params` is the text the mechanism is chosen from, and it also labels the case when it is
// printed.
struct MechanismCase {
    const char* params;
    Mechanism expected;
};

// Test names already say which case failed; print just that.
void PrintTo(const MechanismCase& c, std::ostream* os) { *os << c.params; }

class ChooseMechanismTest : public testing::TestWithParam<MechanismCase> {};

TEST_P(ChooseMechanismTest, BySubstrings) {
    EXPECT_EQ(ChooseMechanism(GetParam().params), GetParam().expected) << GetParam().params;
}

// CRAM-MD5 wins wherever it stands, LOGIN counts when PLAIN is absent, and PLAIN is the answer
// when nothing matches, even for an empty list. The search is for upper-case substrings: "login"
// falls through to PLAIN, while "XLOGINX" selects LOGIN. There is no name generator because these
// texts hold blanks and hyphens, which test names may not.
INSTANTIATE_TEST_SUITE_P(Table, ChooseMechanismTest,
                         testing::Values(MechanismCase{"PLAIN LOGIN", Mechanism::plain},
                                         MechanismCase{"LOGIN PLAIN", Mechanism::plain},
                                         MechanismCase{"LOGIN", Mechanism::login},
                                         MechanismCase{"LOGIN CRAM-MD5", Mechanism::cramMd5},
                                         MechanismCase{"PLAIN LOGIN CRAM-MD5", Mechanism::cramMd5},
                                         MechanismCase{"XOAUTH2", Mechanism::plain},
                                         MechanismCase{"", Mechanism::plain},
                                         MechanismCase{"login", Mechanism::plain},
                                         MechanismCase{"XLOGINX", Mechanism::login}));

TEST(MechanismName, AsInTheAuthCommand) {
    EXPECT_STREQ(MechanismName(Mechanism::plain), "PLAIN");
    EXPECT_STREQ(MechanismName(Mechanism::login), "LOGIN");
    EXPECT_STREQ(MechanismName(Mechanism::cramMd5), "CRAM-MD5");
}

TEST(IsLocalHost, OnlyTheLoopbackNames) {
    for (const char* host : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
        EXPECT_TRUE(IsLocalHost(host)) << host;
    }
    for (const char* host : {"LOCALHOST", "127.0.0.2", "localhost.", "mail.example.com", ""}) {
        EXPECT_FALSE(IsLocalHost(host)) << host;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    // The length 13 is given because the text starts with a NUL and holds another; without it the
    // string would be empty.
    const std::string plain("\0user\0secret\xFF", 13);
    // Lengths 0 to 13 pass through each padding form several times: none, one '=' and two.
    for (size_t n = 0; n <= plain.size(); ++n) {
        std::string in = plain.substr(0, n);
        base::Result<std::string> back = Base64Decode(Base64Encode(in));
        ASSERT_TRUE(back.ok()) << n;
        EXPECT_EQ(*back, in);
    }
    EXPECT_EQ(Base64Encode("Username:"), "VXNlcm5hbWU6");
    EXPECT_EQ(Base64Encode(std::string("\0u\0p", 4)), "AHUAcA==");
}

// The position counts from 0. Missing padding is reported at the end of the input, 11 for eleven
// characters, misplaced padding at its first '=', and line breaks are illegal rather than skipped.
TEST(Base64, RejectsWithThePosition) {
    struct {
        const char* in;
        const char* error;
    } cases[] = {
        {"VXNlcm5hbWU", "base64: illegal data at input byte 11"},
        {"VXN*cm5h", "base64: illegal data at input byte 3"},
        {"AA=A", "base64: illegal data at input byte 2"},
        {"AA==AAAA", "base64: illegal data at input byte 2"},
        {"A===", "base64: illegal data at input byte 1"},
        {"VXNl\r\n", "base64: illegal data at input byte 4"},
    };
    for (const auto& c : cases) {
        base::Result<std::string> out = Base64Decode(c.in);
        EXPECT_EQ(out.error().message(), c.error) << c.in;
        EXPECT_FALSE(out.ok()) << c.in;
    }
}

// The example of RFC 2195.
TEST(CramMd5, MatchesTheRfcExample) {
    // The challenge is passed decoded and with its angle brackets, since the digest covers them
    // too.
    EXPECT_EQ(
        CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
        "tim b913a602c7eda7a495b4e6e7334d3890");
}

}  // namespace
}  // namespace mail
