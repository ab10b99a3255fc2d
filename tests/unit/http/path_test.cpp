// Tests of the router's path handling: percent-decoding, cleaning and escaping.
#include "http/path.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

// Checks the path helpers against tables and single examples of input and expected text.
// UnescapePath decodes percent escapes and can fail, CleanPath resolves dot segments and repeated
// slashes in decoded text, and EscapePath makes decoded text fit for a URL again. Cleaning is also
// applied twice, since a cleaned path must come out unchanged the second time.
TEST(CleanPath, Cases) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/api/captcha/new", "/api/captcha/new"},
        {"/api/captcha/new/", "/api/captcha/new/"},
        {"//api/captcha/new", "/api/captcha/new"},
        {"/api//captcha///new", "/api/captcha/new"},
        {"/api//", "/api/"},
        {"/./api/./captcha/.", "/api/captcha"},
        {"/api/x/../captcha/new", "/api/captcha/new"},
        {"/../../api", "/api"},
        {"/api/..", "/"},
        {"/api/../", "/"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/.", "/"},
        {"/...", "/..."},
        {"/..a/.b/", "/..a/.b/"},
        {"api/new", "/api/new"},
        {"/a/%2e/b", "/a/%2e/b"},  // cleaning works on decoded text; this is a plain name
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
        EXPECT_EQ(CleanPath(CleanPath(c.in)), CleanPath(c.in)) << c.in;
    }
}

// Decoding makes a single pass, so "%2541" becomes "%41" and not "A", and a plus sign stays a plus
// sign. One malformed escape fails the whole path, wherever it stands.
TEST(UnescapePath, Cases) {
    struct Case {
        const char* in;
        bool ok;
        // A std::string, because the "%00" case expects a zero byte inside the text; a C string
        // would end there.
        std::string want;
    } cases[] = {
        {"/plain", true, "/plain"},
        {"/api%2Fcaptcha%2fnew", true, "/api/captcha/new"},
        {"/a+b", true, "/a+b"},
        {"/%41%62", true, "/Ab"},
        {"/%00x", true, std::string("/\0x", 3)},
        {"/%ff", true, "/\xff"},
        {"/%2541", true, "/%41"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%zz", false, ""},
        {"/%g1", false, ""},
        {"/ok%", false, ""},
    };
    for (const Case& c : cases) {
        base::Result<std::string> out = UnescapePath(c.in);
        EXPECT_EQ(out.ok(), c.ok) << c.in;
        // The value is read only when there is one; a wrong ok() has already been reported above.
        if (c.ok && out.ok()) {
            EXPECT_EQ(*out, c.want) << c.in;
        }
    }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
    EXPECT_EQ(EscapePath("/api/captcha/new"), "/api/captcha/new");
    EXPECT_EQ(EscapePath("/a-b_c.d~e!$&'()*+,;=:@"), "/a-b_c.d~e!$&'()*+,;=:@");
    EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
    // CR and LF come out as %0D%0A, so a path placed in a header cannot begin a new header line.
    EXPECT_EQ(EscapePath("/x\r\nSet-Cookie: y"), "/x%0D%0ASet-Cookie:%20y");
    EXPECT_EQ(EscapePath("/\xc3\xa9\"<>\\^`{|}"), "/%C3%A9%22%3C%3E%5C%5E%60%7B%7C%7D");
    // Escaping and decoding are inverse.
    base::Result<std::string> back = UnescapePath(EscapePath("/a b/%/\xff"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, "/a b/%/\xff");
}

}  // namespace
}  // namespace http
