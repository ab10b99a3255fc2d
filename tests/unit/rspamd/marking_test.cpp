// The marks on a flagged mail: the two headers, the subject replaced within the composer's
// rules, and nothing a reply says able to add a header line or touch the body.
#include "rspamd/marking.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail/message.h"

namespace rspamd {
namespace {

// A mail as the contact form writes it.
std::string composed(const std::string& subject = "Message from example.com") {
    mail::Message msg;
    msg.SetHeader("From", "contact@example.com");
    msg.SetHeader("To", "owner@example.com");
    msg.SetHeader("Subject", subject);
    // The second line of the body looks like a header, so a search for the subject that runs past
    // the blank line would change it.
    msg.SetBody("text/plain", "You have received a message.\nSubject: not a header\n");
    return msg.Write(0);
}

// Keeps the line end of the last header, so expected lines can be appended directly. The text must
// contain a blank line.
std::string headerBlock(const std::string& message) {
    return message.substr(0, message.find("\r\n\r\n") + 2);
}
// Starts at the line end before the blank line, so a lost or doubled blank line shows in the
// comparison too.
std::string body(const std::string& message) { return message.substr(message.find("\r\n\r\n")); }
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Both marks go after the last header already there, and the score is written with two decimals,
// 7.2 as 7.20.
TEST(Mark, AddsTheHeadersAndKeepsTheRest) {
    const std::string original = composed();
    const std::string marked = MarkMessage(original, 7.2, std::nullopt);
    EXPECT_EQ(headerBlock(marked), headerBlock(original) + "X-Spam: Yes\r\nX-Spam-Score: 7.20\r\n");
    EXPECT_EQ(body(marked), body(original));
}

TEST(Mark, ReplacesTheSubjectAlone) {
    const std::string original = composed();
    const std::string marked =
        MarkMessage(original, 12, std::string("***SPAM*** Message from example.com"));
    std::string expected = headerBlock(original);
    const std::string old = "Subject: Message from example.com\r\n";
    // Replaced where it stands, so the test also demands that the subject keeps its place among
    // the headers. If the old line were not found, replace would throw.
    expected.replace(expected.find(old), old.size(),
                     "Subject: ***SPAM*** Message from example.com\r\n");
    EXPECT_EQ(headerBlock(marked), expected + "X-Spam: Yes\r\nX-Spam-Score: 12.00\r\n");
    EXPECT_EQ(body(marked), body(original));  // the body's "Subject:" line stays
}

TEST(Mark, ReplacesAFoldedSubjectWithItsContinuationLines) {
    const std::string longSubject(50, 'a');
    const std::string original = composed(longSubject + " " + longSubject + " " + longSubject);
    // Three words of 50 letters and two spaces make 152 characters. Unless the composer folds them
    // the checks below would prove nothing, so the test stops here.
    ASSERT_GE(count(headerBlock(original), "\r\n "), 1u);  // folded
    const std::string marked = MarkMessage(original, 9, std::string("short"));
    EXPECT_EQ(count(marked, "aaaaa"), 0u);
    // A continuation line left behind would attach itself to whatever header comes before it.
    EXPECT_EQ(count(headerBlock(marked), "\r\n "), 0u);
    EXPECT_EQ(count(marked, "Subject: short\r\n"), 1u);
}

// Each control character becomes one space, so CR LF gives two. Those of several bytes, C2 85 and
// E2 80 A8, still give a single space.
TEST(Mark, ASubjectFromThePeerCannotAddHeaders) {
    struct Case {
        const char* name;
        std::string subject;
        std::string header;  // the Subject line(s) expected
    };
    const Case cases[] = {
        {"CrLf", "spam\r\nBcc: victim@example.org", "Subject: spam  Bcc: victim@example.org\r\n"},
        {"LoneLf", "spam\nBcc: x", "Subject: spam Bcc: x\r\n"},
        {"Nul", std::string("a\0b", 3), "Subject: a b\r\n"},
        {"Tab", "a\tb", "Subject: a b\r\n"},
        {"C1Control",
         "a\xC2\x85"
         "b",
         "Subject: a b\r\n"},
        {"LineSeparator",
         "a\xE2\x80\xA8"
         "b",
         "Subject: a b\r\n"},
        {"NonAscii", "***SPAM*** Caf\xC3\xA9", "Subject: =?UTF-8?q?***SPAM***_Caf=C3=A9?=\r\n"},
        {"Trimmed", "  x  ", "Subject: x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marked = MarkMessage(composed(), 10, c.subject);
        const std::string headers = headerBlock(marked);
        EXPECT_NE(headers.find(c.header), std::string::npos) << headers;
        // Two more line ends than before, one for each X-Spam header: the subject has stayed on
        // one line, whatever breaks it came with.
        EXPECT_EQ(count(headers, "\n"), count(headerBlock(composed()), "\n") + 2);
        EXPECT_EQ(headers.find("\nBcc"), std::string::npos);
    }
}

// Nothing is left of the first two after cleaning and trimming, and the byte FF occurs in no valid
// UTF-8. All three must act as if no subject had been given.
TEST(Mark, KeepsTheSubjectWhenThePeersIsUnusable) {
    const std::string original = composed();
    for (const std::string& subject :
         {std::string(""), std::string(" \r\n "), std::string("bad \xFF utf-8")}) {
        const std::string marked = MarkMessage(original, 10, subject);
        EXPECT_EQ(marked, MarkMessage(original, 10, std::nullopt));
    }
}

TEST(Mark, CutsALongSubjectAtACharacter) {
    std::string subject;
    for (int i = 0; i < 400; ++i) subject += "\xC3\xA9";  // 800 bytes
    const std::optional<std::string> safe = SafeSubject(subject);
    ASSERT_TRUE(safe);
    // Every character here takes two bytes, so the limit is reached exactly only because it is
    // even; with an odd one the cut would fall a byte short.
    EXPECT_EQ(safe->size(), maxSubjectBytes);
    // Written as the composer writes a subject: encoded words, folded at their spaces.
    const std::string marked = MarkMessage(composed(), 20, subject);
    const std::string written = mail::FoldHeader("Subject", mail::EncodeHeader(*safe));
    EXPECT_NE(written.find("\r\n "), std::string::npos);
    // The leading line end makes sure the subject starts a header line, and the count below that
    // no second one was added.
    EXPECT_NE(headerBlock(marked).find("\r\n" + written), std::string::npos);
    EXPECT_EQ(count(headerBlock(marked), "Subject:"), 1u);
}

// The new subject goes after the existing headers and before the two marks; the blank line and
// body follow unchanged.
TEST(Mark, AMessageWithoutSubjectGetsOne) {
    const std::string original = "From: a@example.com\r\n\r\nbody\r\n";
    EXPECT_EQ(
        MarkMessage(original, 8, std::string("new")),
        "From: a@example.com\r\nSubject: new\r\nX-Spam: Yes\r\nX-Spam-Score: 8.00\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace rspamd
