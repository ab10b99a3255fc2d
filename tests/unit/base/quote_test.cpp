// The %q form of diagnostics and the UTF-8 decoder under it.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct Case {
    std::string text;
    std::string quoted;
};

TEST(Quote, EscapesWhatCannotBeShown) {
    const Case cases[] = {
        {"", R"("")"},
        {"server.conf", R"("server.conf")"},
        {"/etc/a b/c.conf", R"("/etc/a b/c.conf")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("a\0b", 3), R"("a\x00b")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        // Printable non-ASCII text is kept as it is.
        {"caf\u00e9 \u00b5s \u03bcs \u20ac \U0001F600",
         "\"caf\u00e9 \u00b5s \u03bcs \u20ac \U0001F600\""},
        // Invisible and non-ASCII control characters are escaped by code point.
        {"\u0085", R"("\u0085")"},
        {"\u200b", R"("\u200b")"},
        {"\u2028", R"("\u2028")"},
        {"\ufeffx", R"("\ufeffx")"},
        {"\ue000", R"("\ue000")"},
        {"\U0010fffe", R"("\U0010fffe")"},
        // Bytes that are not valid UTF-8 are escaped one by one.
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},                        // cut sequence at the end
        {"\xc3(", R"("\xc3(")"},                        // lead byte without continuation
        {"\xc0\x80", R"("\xc0\x80")"},                  // over-long NUL
        {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // over-long '/'
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
        {"\x80\xbf", R"("\x80\xbf")"},                  // stray continuation bytes
    };
    for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

TEST(OneLine, EscapesOnlyTextThatWouldBreakTheLine) {
    const Case cases[] = {
        {"550 mailbox \"x\" unavailable", "550 mailbox \"x\" unavailable"},
        {"caf\u00e9 C:\\dir", "caf\u00e9 C:\\dir"},
        // Once escaping is needed, quotes and backslashes are escaped too, so the
        // text reads back unambiguously.
        {"421 busy\n421 try later", R"(421 busy\n421 try later)"},
        {"a \"b\"\r", R"(a \"b\"\r)"},
        {"\xff", R"(\xff)"},
    };
    for (const Case& c : cases) EXPECT_EQ(OneLine(c.text), c.quoted) << c.quoted;
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
    for (char32_t rune : {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\u20ac', U'\uffff',
                          U'\U00010000', U'\U0010ffff'}) {
        std::string bytes;
        AppendUtf8(bytes, rune);
        char32_t back = 0xFFFFFFFF;
        EXPECT_EQ(DecodeUtf8(bytes, back), static_cast<int>(bytes.size()));
        EXPECT_EQ(back, rune);
    }
    char32_t r;
    EXPECT_EQ(DecodeUtf8("", r), 0);
    EXPECT_EQ(DecodeUtf8("\xe2\x82", r), 0);
    EXPECT_EQ(DecodeUtf8("\xf8\x88\x80\x80\x80", r), 0);
}

}  // namespace
}  // namespace base
