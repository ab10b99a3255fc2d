// The address parser: the accepted forms, the address part used, and the messages.
#include "mail/address.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace mail {
namespace {

// The test branches on `error`: an empty one means the input must parse, so a case that is meant
// to fail has to carry its full message.
struct Case {
    const char* name;
    std::string in;
    std::string spec;   // expected address part, when it parses
    std::string error;  // expected message, when it does not
};

// Test names already say which case failed; print just that.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseAddressTest : public testing::TestWithParam<Case> {};

// The parser reports failure through its result, and the message is compared whole, including the
// text it quotes from the input.
TEST_P(ParseAddressTest, ParsesOrExplains) {
    const Case& c = GetParam();
    base::Result<Address> out = ParseAddress(c.in);
    if (c.error.empty()) {
        // ASSERT ends the test here on a failed parse, so the next line does not read `spec` from
        // a result that holds an error.
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->spec, c.spec);
    } else {
        // Should a bad input be accepted, the address that was read from it is printed.
        ASSERT_FALSE(out.ok()) << out->spec;
        EXPECT_EQ(out.error().message(), c.error);
    }
}

// Comments and blanks around the address are dropped, while quotes in the local part stay. After
// one complete address nothing else may follow, and the message quotes the rest with line breaks
// escaped. In EncodedName the part in angle brackets is taken as the address and `?=` is left
// over, so a name encoded that way cannot be parsed. The generator uses `name` as the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAddressTest,
    testing::Values(
        Case{"Bare", "user@example.com", "user@example.com", ""},
        Case{"BareWithBlanks", "  user@example.com\t", "user@example.com", ""},
        Case{"DotsAndSigns", "first.last+tag@mail.example.co.uk",
             "first.last+tag@mail.example.co.uk", ""},
        Case{"TrailingComment", "user@example.com (Site Contact)", "user@example.com", ""},
        Case{"NestedComment", "user@example.com (a (b) c)", "user@example.com", ""},
        Case{"DisplayName", "Site Contact <contact@example.com>", "contact@example.com", ""},
        Case{"QuotedDisplayName", "\"Contact, Site\" <contact@example.com>", "contact@example.com",
             ""},
        Case{"NameWithDot", "John Q. Public <john@example.com>", "john@example.com", ""},
        Case{"AngleOnly", "<contact@example.com>", "contact@example.com", ""},
        Case{"QuotedLocalKept", "\"john doe\"@example.com", "\"john doe\"@example.com", ""},
        Case{"DomainLiteral", "root@[127.0.0.1]", "root@[127.0.0.1]", ""},
        Case{"Utf8Local", "j\xC3\xB6rg@example.com", "j\xC3\xB6rg@example.com", ""},
        Case{"FoldedBlank", "Name\r\n <n@example.com>", "n@example.com", ""},
        Case{"Empty", "", "", "mail: no address"}, Case{"Blanks", "   \t ", "", "mail: no address"},
        Case{"LoginName", "contact", "", "mail: missing '@' or angle-addr"},
        Case{"DottedLoginName", "site.contact", "", "mail: missing '@' or angle-addr"},
        Case{"Phrase", "Site Contact", "", "mail: no angle-addr"},
        Case{"QuotedPhrase", "\"Site\"", "", "mail: no angle-addr"},
        Case{"AngleWithoutAt", "<contact>", "", "mail: missing @ in addr-spec"},
        Case{"NameAngleWithoutAt", "Site <contact>", "", "mail: missing @ in addr-spec"},
        Case{"TwoAddresses", "a@example.com b@example.com", "",
             "mail: expected single address, got \"b@example.com\""},
        Case{"List", "Site <a@example.com>, b@example.com", "",
             "mail: expected single address, got \", b@example.com\""},
        Case{"EncodedName", "=?UTF-8?q?J=C3=B6rg_<j@example.com>?=", "",
             "mail: expected single address, got \"?=\""},
        Case{"CrLfInjection", "a@example.com\r\nRCPT TO:<x@y>", "",
             "mail: expected single address, got \"\\r\\nRCPT TO:<x@y>\""},
        Case{"UnclosedAngle", "Site <a@example.com", "", "mail: unclosed angle-addr"},
        Case{"UnclosedComment", "a@example.com (open", "", "mail: unclosed comment"},
        Case{"UnclosedQuote", "\"Site <a@example.com>", "", "mail: unclosed quoted-string"},
        Case{"NoDomain", "<a@>", "", "mail: no domain in addr-spec"},
        Case{"LineBreakInQuotes", "\"a\nb\"@example.com", "",
             "mail: bad character in quoted-string"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The name is built from its words: the quotes are removed, the comma inside them is kept, and the
// two blanks before Team become one.
TEST(ParseAddressName, KeepsTheDisplayName) {
    base::Result<Address> out = ParseAddress("\"Contact, Site\"  Team <c@example.com>");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->name, "Contact, Site Team");
    EXPECT_EQ(out->spec, "c@example.com");
}

}  // namespace
}  // namespace mail
