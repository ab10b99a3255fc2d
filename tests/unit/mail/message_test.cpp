// The composer's exact bytes: quoted-printable, encoded words, folding, Date, layout.
#include "mail/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

#include "mail/address.h"

namespace mail {
namespace {

// Builds the runs of letters that put the character under test at an exact column.
std::string repeat(char c, size_t n) { return std::string(n, c); }

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// Test names already say which case failed; print just that.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuotedPrintable : public testing::TestWithParam<Case> {};

// The result is compared byte by byte, so the place of each soft break counts as well as the
// encoding.
TEST_P(QuotedPrintable, Encodes) {
    EXPECT_EQ(EncodeQuotedPrintable(GetParam().in), GetParam().out);
}

// A line holds 75 characters plus the '=' of a soft break. An encoded byte is never split: after
// 72 letters `=3D` ends at column 75 and fits, after 73 it would end at 76 and moves down whole. A
// blank or tab is encoded just before a line end or the end of the text. CR, LF and CRLF each
// count as one line end, so "\r\r\n" makes two. The Control literal is written in two pieces
// because "\x01b" would be read as a single escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintable,
    testing::Values(
        Case{"Empty", "", ""}, Case{"PlainText", "Hello, world! ~", "Hello, world! ~"},
        Case{"Equals", "a=b", "a=3Db"}, Case{"EAcute", "Jos\xC3\xA9", "Jos=C3=A9"},
        Case{"Control",
             "a\x01"
             "b\x7F",
             "a=01b=7F"},
        Case{"TrailingSpaceAtEnd", "end ", "end=20"}, Case{"TrailingTabAtEnd", "end\t", "end=09"},
        Case{"SpaceBeforeLineEnd", "a \nb", "a=20\r\nb"},
        Case{"TabBeforeCrLf", "a\t\r\nb", "a=09\r\nb"},
        Case{"SpaceBeforeLoneCr", "a \rb", "a=20\r\nb"},
        Case{"InnerSpaceAndTab", "a b\tc", "a b\tc"},
        Case{"LineBreakKinds", "a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd"},
        Case{"CrCrLf", "a\r\r\nb", "a\r\n\r\nb"}, Case{"LfLf", "a\n\nb", "a\r\n\r\nb"},
        Case{"BodyFormatBreaks", "x\ny\n", "x\r\ny\r\n"},
        Case{"Line75Fits", repeat('a', 75), repeat('a', 75)},
        Case{"Line76Breaks", repeat('a', 76), repeat('a', 75) + "=\r\na"},
        Case{"Line75ThenHardBreak", repeat('a', 75) + "\nb", repeat('a', 75) + "\r\nb"},
        Case{"Letters200", repeat('a', 200),
             repeat('a', 75) + "=\r\n" + repeat('a', 75) + "=\r\n" + repeat('a', 50)},
        Case{"TripleFitsAt72", repeat('a', 72) + "=", repeat('a', 72) + "=3D"},
        Case{"TripleMovesAt73", repeat('a', 73) + "=", repeat('a', 73) + "=\r\n=3D"},
        Case{"MultiByteAtLineEnd", repeat('a', 74) + "\xC3\xA9", repeat('a', 74) + "=\r\n=C3=A9"},
        Case{"SpaceAtBreakStaysLiteral", repeat('a', 75) + " x", repeat('a', 75) + "=\r\n x"},
        Case{"EncodedSpaceAtBreak", repeat('a', 74) + " ", repeat('a', 74) + "=\r\n=20"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Every encoded line fits in 76 characters, whatever the input.
TEST(QuotedPrintableLines, NeverLongerThan76) {
    std::string body;
    // 37 and 256 share no factor, so each run of 256 steps yields every byte value once. The 2000
    // bytes therefore include blanks, tabs and both line end characters at changing columns.
    for (int i = 0; i < 2000; ++i) body.push_back(static_cast<char>((i * 37) % 256));
    std::string out = EncodeQuotedPrintable(body);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find("\r\n", start);
        // The last line may lack a line end. Its end is then the size of the text, and the step of
        // 2 below takes `start` past it, which ends the loop.
        if (end == std::string::npos) end = out.size();
        // The two bytes of the line end are not counted, but the '=' of a soft break is.
        EXPECT_LE(end - start, 76u);
        start = end + 2;
    }
}

class EncodedWords : public testing::TestWithParam<Case> {};

// The encoder decides for the value as a whole: one byte that needs encoding turns all of it into
// encoded words, including parts that would otherwise pass unchanged.
TEST_P(EncodedWords, Encodes) { EXPECT_EQ(EncodeHeader(GetParam().in), GetParam().out); }

// Printable ASCII and tabs alone pass through, even with '=', '?' or '_'. Once a value is encoded,
// these and the tab are escaped and blanks become underscores. A word carries 63 characters, which
// with the 12 of its frame makes 75. In SplitAt63 the first letter takes 6, 57 more fill the word
// and 13 go to the next. A character of several bytes stays in one word: 55 letters and a
// 9-character sequence would make 64, so the sequence moves whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedWords,
    testing::Values(Case{"AsciiKept", "Message from example.com", "Message from example.com"},
                    Case{"TabKept", "a\tb", "a\tb"}, Case{"EmptyKept", "", ""},
                    Case{"AsciiSpecialsKept", "a=b?c_d <x@y>", "a=b?c_d <x@y>"},
                    Case{"SpacesAsUnderscores", "J\xC3\xB6rg M\xC3\xBCller <j@x.de>",
                         "=?UTF-8?q?J=C3=B6rg_M=C3=BCller_<j@x.de>?="},
                    Case{"SpecialsEncoded", "a=b?c_d \xC3\xA9", "=?UTF-8?q?a=3Db=3Fc=5Fd_=C3=A9?="},
                    Case{"LineBreakEncoded", "a\r\nBcc: x", "=?UTF-8?q?a=0D=0ABcc:_x?="},
                    Case{"TabEncodedWhenEncoding", "\t\xC3\xA9", "=?UTF-8?q?=09=C3=A9?="},
                    Case{"InvalidByte", "a\xFF", "=?UTF-8?q?a=FF?="},
                    Case{"SplitAt63", "\xC3\xA9" + repeat('a', 70),
                         "=?UTF-8?q?=C3=A9" + repeat('a', 57) + "?= =?UTF-8?q?" + repeat('a', 13) +
                             "?="},
                    Case{"ExactlyFull", "\xC3\xA9" + repeat('a', 57),
                         "=?UTF-8?q?=C3=A9" + repeat('a', 57) + "?="},
                    Case{"TwoByteKeptWhole", repeat('a', 60) + "\xC3\xA9" + "\xFF",
                         "=?UTF-8?q?" + repeat('a', 60) + "?= =?UTF-8?q?=C3=A9=FF?="},
                    Case{"ThreeByteKeptWhole", repeat('a', 55) + "\xE2\x82\xAC",
                         "=?UTF-8?q?" + repeat('a', 55) + "?= =?UTF-8?q?=E2=82=AC?="},
                    Case{"FourByteKeptWhole", repeat('b', 52) + "\xF0\x9F\x98\x80",
                         "=?UTF-8?q?" + repeat('b', 52) + "?= =?UTF-8?q?=F0=9F=98=80?="}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A display name encoded for a phrase always reads back, before an angle address,
// as one address whose part in brackets is the one written.
class PhraseWords : public testing::TestWithParam<Case> {};

// The phrase is joined to a real angle address and parsed, so a special left unencoded would show
// up as a parse error or as a different address.
TEST_P(PhraseWords, EncodesAndParsesBack) {
    const std::string encoded = EncodePhrase(GetParam().in);
    EXPECT_EQ(encoded, GetParam().out);
    base::Result<Address> parsed = ParseAddress(encoded + " <form@example.com>");
    ASSERT_TRUE(parsed.ok()) << encoded;
    EXPECT_EQ(parsed->spec, "form@example.com");
    // The parser does not decode encoded words, so the name comes back in its encoded form,
    // including the blank between two words.
    EXPECT_EQ(parsed->name, encoded);
}

// A phrase needs more escapes than a header value: comma, dot, quote, angle brackets and '@' are
// encoded here, while EncodeHeader leaves '<', '@' and '>' as they are. The limit of 63 characters
// for each word is the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhraseWords,
    testing::Values(
        Case{"Umlauts", "Kontaktformular M\xC3\xBCller", "=?UTF-8?q?Kontaktformular_M=C3=BCller?="},
        // Specials that would end a phrase or start an address are encoded.
        Case{"Specials", "Caf\xC3\xA9, Inc. \"<x@y>\"",
             "=?UTF-8?q?Caf=C3=A9=2C_Inc=2E_=22=3Cx=40y=3E=22?="},
        Case{"KeptSet", "a!*+-/\xC3\xA9", "=?UTF-8?q?a!*+-/=C3=A9?="},
        Case{"LongSplitsIntoWords", "\xC3\xA9" + repeat('a', 70),
             "=?UTF-8?q?=C3=A9" + repeat('a', 57) + "?= =?UTF-8?q?" + repeat('a', 13) + "?="}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// `out` is the complete header field, with its name, the colon and the final line end.
struct FoldCase {
    const char* name;
    std::string header;
    std::string value;
    std::string out;
};

// Test names already say which case failed; print just that.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class Folding : public testing::TestWithParam<FoldCase> {};

// The fold goes at the last blank that fits, and that blank becomes the one that starts the next
// line. With runs of 30, 30 and 20 characters, the first two take 61 of the 67 available and the
// third would make 82, so it moves down. Without a blank in that room, a later one can serve, as
// after 100 letters, but one at offset 70 is passed over and the line stays whole. A value without
// blanks is not cut.
TEST_P(Folding, Folds) {
    EXPECT_EQ(FoldHeader(GetParam().header, GetParam().value), GetParam().out);
}

// "Subject: " leaves 67 characters on the first line, continuation lines 75.
INSTANTIATE_TEST_SUITE_P(
    Cases, Folding,
    testing::Values(
        FoldCase{"Short", "Subject", "hi", "Subject: hi\r\n"},
        FoldCase{"FitsRoom", "Subject", repeat('a', 67), "Subject: " + repeat('a', 67) + "\r\n"},
        FoldCase{"AtLastSpaceInRoom", "Subject",
                 repeat('a', 30) + " " + repeat('b', 30) + " " + repeat('c', 20),
                 "Subject: " + repeat('a', 30) + " " + repeat('b', 30) + "\r\n " + repeat('c', 20) +
                     "\r\n"},
        FoldCase{
            "ContinuationFits75", "To",
            repeat('a', 70) + " " + repeat('b', 70) + " " + repeat('c', 4),
            "To: " + repeat('a', 70) + "\r\n " + repeat('b', 70) + " " + repeat('c', 4) + "\r\n"},
        FoldCase{"ContinuationFoldsAt76", "To",
                 repeat('a', 70) + " " + repeat('b', 70) + " " + repeat('c', 5),
                 "To: " + repeat('a', 70) + "\r\n " + repeat('b', 70) + "\r\n " + repeat('c', 5) +
                     "\r\n"},
        FoldCase{"LateSpace", "Subject", repeat('a', 100) + " " + repeat('b', 10),
                 "Subject: " + repeat('a', 100) + "\r\n " + repeat('b', 10) + "\r\n"},
        FoldCase{"SpaceBefore76thIsNoChance", "Subject", repeat('a', 70) + " " + repeat('b', 10),
                 "Subject: " + repeat('a', 70) + " " + repeat('b', 10) + "\r\n"},
        FoldCase{"Unbreakable", "Subject", repeat('a', 120),
                 "Subject: " + repeat('a', 120) + "\r\n"},
        FoldCase{"LineFeedInRoom", "Subject", "abc\n" + repeat('x', 80),
                 "Subject: abc\n" + repeat('x', 80) + "\r\n"},
        FoldCase{"LateLineFeed", "Subject", repeat('a', 90) + "\n" + repeat('b', 5),
                 "Subject: " + repeat('a', 90) + "\n" + repeat('b', 5) + "\r\n"}),
    [](const testing::TestParamInfo<FoldCase>& p) { return std::string(p.param.name); });

// Encoded words and folding together: unfolding gives the encoded value back.
TEST(FoldingEncoded, LongNonAsciiSubjectUnfoldsToItsWords) {
    // Each round adds a word that encodes to 16 characters, 192 in all, which at 63 to a word
    // needs at least four encoded words and so leaves blanks to fold at.
    std::string value;
    for (int i = 0; i < 12; ++i)
        value +=
            "Gr\xC3\xBC\xC3\x9F"
            "e ";
    std::string encoded = EncodeHeader(value);
    std::string line = FoldHeader("Subject", encoded);
    // Without this check, a result shorter than its line end would make the subtraction below wrap
    // round.
    ASSERT_GE(line.size(), 2u);
    // The final line end belongs to the header field and not to a fold, so it is taken off first.
    std::string unfolded = line.substr(0, line.size() - 2);
    size_t at;
    while ((at = unfolded.find("\r\n ")) != std::string::npos) unfolded.replace(at, 3, " ");
    // Each fold took the place of one blank, so putting a single blank back must restore the text
    // exactly.
    EXPECT_EQ(unfolded, "Subject: " + encoded);
    // Without this check the test would also pass if the line had not been folded at all.
    EXPECT_NE(line.find("\r\n "), std::string::npos);
}

// `tz` is a zone in the POSIX form and also the label of the case.
struct DateCase {
    const char* tz;
    std::time_t when;
    const char* out;
};

// Test names already say which case failed; print just that.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.tz; }

// The time zone is state of the whole process, so the fixture saves the variable before each case
// and puts it back afterwards; otherwise later tests would run in the last case's zone.
class Date : public testing::TestWithParam<DateCase> {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        // The text is copied because the pointer from getenv may become invalid when the test sets
        // the variable. `hadTz_` tells an unset variable from one set to an empty text.
        if (hadTz_) oldTz_ = old;
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own zone data, which follows the restored variable only after
        // this call.
        tzset();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_P(Date, FormatsLocalTimeWithNumericZone) {
    setenv("TZ", GetParam().tz, 1);
    // This must come after setenv and before the formatting, so that the local time conversion
    // uses the case's zone.
    tzset();
    EXPECT_EQ(FormatDate(GetParam().when), GetParam().out);
}

// POSIX zones count westward, so the signs are reversed: "CET-1" is one hour ahead of UTC and
// prints +0100, "NST+3:30" is behind and prints -0330. In the last case 23:59:59 UTC becomes
// 20:29:59 on the same day.
INSTANTIATE_TEST_SUITE_P(
    Zones, Date,
    testing::Values(DateCase{"UTC", 1741334700, "Fri, 07 Mar 2025 08:05:00 +0000"},
                    DateCase{"UTC", 946782245, "Sun, 02 Jan 2000 03:04:05 +0000"},
                    DateCase{"CET-1", 1741334700, "Fri, 07 Mar 2025 09:05:00 +0100"},
                    DateCase{"NST+3:30", 1733097599, "Sun, 01 Dec 2024 20:29:59 -0330"}));

TEST(MessageWrite, LinesInOrderWithEncodedHeadersAndBody) {
    // The Date line is in local time, so the zone is fixed to make the expected text the same on
    // every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    Message msg;
    msg.SetHeader("From", "site@example.com");
    msg.SetHeader("To", "Jos\xC3\xA9 <jose@example.com>");
    msg.SetHeader("Subject", "Message from example.com");
    // The body holds a non-ASCII letter, bare line feeds, a line with just a dot and a blank at
    // the end. The dot comes out single, because DotStuff doubles it when the session sends the
    // message.
    msg.SetBody("text/plain", "name: Jos\xC3\xA9\n.\na=b ");
    // The value is encoded when it is set, and the getter returns that form; a header that was not
    // set reads as empty.
    EXPECT_EQ(msg.GetHeader("To"), "=?UTF-8?q?Jos=C3=A9_<jose@example.com>?=");
    EXPECT_EQ(msg.GetHeader("Cc"), "");
    // The version and the date come first, then the headers in the order they were set, then the
    // two that describe the body and an empty line. The body gets no line end of its own.
    EXPECT_EQ(msg.Write(1741334700),
              "Mime-Version: 1.0\r\n"
              "Date: Fri, 07 Mar 2025 08:05:00 +0000\r\n"
              "From: site@example.com\r\n"
              "To: =?UTF-8?q?Jos=C3=A9_<jose@example.com>?=\r\n"
              "Subject: Message from example.com\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "\r\n"
              "name: Jos=C3=A9\r\n.\r\na=3Db=20");
}

// A second value under the same name must not produce a second Subject line, so the test looks for
// the new one and for the absence of the old.
TEST(MessageWrite, SettingAHeaderAgainReplacesIt) {
    Message msg;
    msg.SetHeader("Subject", "one");
    msg.SetHeader("Subject", "two");
    std::string out = msg.Write(0);
    EXPECT_THAT(out, testing::HasSubstr("Subject: two\r\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("Subject: one")));
}

}  // namespace
}  // namespace mail
