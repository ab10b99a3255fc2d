// Tests of the contact request reader: grammar, key matching, member order and UTF-8 repair.
#include "service/contact_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace contactd {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

#define FFFD "\xEF\xBF\xBD"

// The expected fields; the defaults let a case name only the fields it fills.
struct filled {
    std::string Name{}, Email{}, Phone{}, Company{}, Message{}, CaptchaId{}, CaptchaDigits{};
};

template <typename record>
std::vector<std::string> fields(const record& r) {
    return {r.Name, r.Email, r.Phone, r.Company, r.Message, r.CaptchaId, r.CaptchaDigits};
}

struct readCase {
    const char* name;
    std::string_view body;
    bool ok;
    filled want;  // checked only when ok
};

// Bodies that are read, with the fields they fill.
const readCase accepted[] = {
    {"AllFields",
     R"({"name":"Ann","email":"a@b","phone":"1","company":"Co","message":"Hi","captchaId":"id",)"
     R"("captchaDigits":"123"})",
     true,
     {"Ann", "a@b", "1", "Co", "Hi", "id", "123"}},
    {"EmptyObject", "{}", true, {}},
    {"SpacesEverywhere",
     " \t\r\n{ \t\r\n\"name\" \n: \r\"a\" \t, \"email\":\"b\" \n} ",
     true,
     {.Name = "a", .Email = "b"}},
    {"TopLevelNull", "null", true, {}},
    {"TopLevelNullThenGarbage", " null{\"name\":\"a\"}", true, {}},
    {"SecondObjectIgnored", R"({"name":"a"}{"name":"b"})", true, {.Name = "a"}},
    {"TrailingTextIgnored", "{\"name\":\"a\"} stray, \"text\" ]}", true, {.Name = "a"}},
    {"TrailingNulIgnored", "{\"name\":\"a\"}\0\xFF"sv, true, {.Name = "a"}},
    {"KeysInOtherCase",
     R"({"NAME":"n","Email":"e","PHONE":"p","cOMPANY":"c","MeSsAgE":"m","captchaid":"i",)"
     R"("CAPTCHADIGITS":"d"})",
     true,
     {"n", "e", "p", "c", "m", "i", "d"}},
    {"CaptchaIDFolds", R"({"CaptchaID":"i"})", true, {.CaptchaId = "i"}},
    {"EscapedKeyMatches",
     R"({"\u004eame":"n","e\u006dail":"e"})",
     true,
     {.Name = "n", .Email = "e"}},
    {"LongSEscapedInKey",
     R"({"me\u017f\u017FAGE":"m","captchaDigit\u017f":"d"})",
     true,
     {.Message = "m", .CaptchaDigits = "d"}},
    {"LongSRawInKey",
     "{\"ME\xC5\xBF\xC5\xBF"
     "age\":\"m\"}",
     true,
     {.Message = "m"}},
    // Turkish dotted and dotless i only fold under full or Turkic rules, not simple folding.
    {"DottedCapitalINoMatch", R"({"captcha\u0130d":"x","n\u0131me":"y"})", true, {}},
    {"KelvinSignNoFieldHasK", R"({"\u212Aname":"x"})", true, {}},
    {"NearMissKeysIgnored",
     R"({"nam":"1","names":"2","name ":"3"," name":"4","n\u0000ame":"5","name\u0000":"6"})",
     true,
     {}},
    {"InvalidByteInKeyNoMatch", "{\"name\x80\":\"x\"}", true, {}},
    {"FoldedThenExactLastWins", R"({"Name":"a","name":"b"})", true, {.Name = "b"}},
    {"ExactThenFoldedLastWins", R"({"name":"a","NAME":"b"})", true, {.Name = "b"}},
    {"DuplicateLastStringWins", R"({"name":"a","name":"b","name":"c"})", true, {.Name = "c"}},
    {"LaterNullKeepsValue", R"({"name":"a","name":null,"NAME":null})", true, {.Name = "a"}},
    {"NullLeavesFieldEmpty", R"({"phone":null,"company":null})", true, {}},
    {"EmptyStrings", R"({"phone":"","name":""})", true, {}},
    {"UnknownMembersOfEveryKind",
     R"({"a":{"b":{"c":[1,{"d":null}],"e":{}},"f":[]},"g":[[],[[]],{}],"h":"s","i":true,)"
     R"("j":false,"k":null,"l":-1.5e3,"name":"n","m":{"name":1}})",
     true,
     {.Name = "n"}},
    {"NumberForms",
     R"({"x":[0,-0,7,-7,1234567890,0.5,-0.25,10.01,1e5,1E5,1e+5,1e-5,1E-05,-1.5E+10,0e0,)"
     R"(0.0e-0,123456789012345678901234567890],"y":0 ,"z":1.5e3})",
     true,
     {}},
    {"AllSimpleEscapes", R"({"message":"\"\\\/\b\f\n\r\t"})", true, {.Message = "\"\\/\b\f\n\r\t"}},
    {"UnicodeEscapes",
     R"({"message":"\u0041\u00e9\u00E9\u20AC\u007f"})",
     true,
     {.Message = "A\xC3\xA9\xC3\xA9\xE2\x82\xAC\x7F"}},
    {"EscapedNul", R"({"message":"a\u0000b"})", true, {.Message = "a\0b"s}},
    {"SurrogatePair",
     R"({"message":"\uD83D\uDE00\ud800\udc00\uDBFF\uDFFF"})",
     true,
     {.Message = "\xF0\x9F\x98\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"}},
    {"LoneHighAtEnd", R"({"message":"\uD800"})", true, {.Message = FFFD}},
    {"LoneHighThenText", R"({"message":"\uD83Dx"})", true, {.Message = FFFD "x"}},
    {"LoneHighThenEscape",
     R"({"message":"\uD800\n\uD800\u0041"})",
     true,
     {.Message = FFFD "\n" FFFD "A"}},
    {"HighHighLow",
     R"({"message":"\uD800\uD800\uDC00"})",
     true,
     {.Message = FFFD "\xF0\x90\x80\x80"}},
    {"LoneLow", R"({"message":"\uDC00"})", true, {.Message = FFFD}},
    {"LowThenHigh", R"({"message":"\uDC00\uD800"})", true, {.Message = FFFD FFFD}},
    {"ValidUtf8Kept",
     "{\"message\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"}",
     true,
     {.Message = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"}},
    {"LoneContinuationByte",
     "{\"message\":\"a\x80"
     "b\xBF\"}",
     true,
     {.Message = "a" FFFD "b" FFFD}},
    {"CutTwoByteSequence", "{\"message\":\"\xC3\"}", true, {.Message = FFFD}},
    {"CutThreeByteSequence",
     "{\"message\":\"\xE2\x82"
     "A\"}",
     true,
     {.Message = FFFD "A"}},
    {"CutFourByteSequence", "{\"message\":\"\xF0\x9F\x98\"}", true, {.Message = FFFD}},
    {"CutSequenceBeforeEscape", "{\"message\":\"\xE2\\n\"}", true, {.Message = FFFD "\n"}},
    {"OverlongTwoBytes",
     "{\"message\":\"\xC0\xAF\xC1\xBF\"}",
     true,
     {.Message = FFFD FFFD FFFD FFFD}},
    {"OverlongThreeBytes", "{\"message\":\"\xE0\x80\xAF\"}", true, {.Message = FFFD FFFD FFFD}},
    {"OverlongFourBytes",
     "{\"message\":\"\xF0\x8F\xBF\xBF\"}",
     true,
     {.Message = FFFD FFFD FFFD FFFD}},
    {"EncodedSurrogate",
     "{\"message\":\"\xED\xA0\x80\xED\xBF\xBF\"}",
     true,
     {.Message = FFFD FFFD FFFD FFFD FFFD FFFD}},
    {"LastBeforeSurrogatesKept",
     "{\"message\":\"\xED\x9F\xBF\"}",
     true,
     {.Message = "\xED\x9F\xBF"}},
    {"BeyondU10FFFF",
     "{\"message\":\"\xF4\x90\x80\x80\xF5\xFF\"}",
     true,
     {.Message = FFFD FFFD FFFD FFFD FFFD FFFD}},
    {"InvalidUtf8InIgnoredMember", "{\"x\":\"\xFF\xC0\",\"\xFE\":1}", true, {}},
};

// Bodies that are refused.
const readCase refused[] = {
    {"Empty", "", false, {}},
    {"WhiteSpaceOnly", " \t\r\n ", false, {}},
    {"OtherWhiteSpace", "\v{}", false, {}},
    {"NoBreakSpace", "\xC2\xA0{}", false, {}},
    {"CutAfterBrace", "{", false, {}},
    {"CutInKey", R"({"na)", false, {}},
    {"CutAfterKey", R"({"name")", false, {}},
    {"CutAfterColon", R"({"name":)", false, {}},
    {"CutInString", R"({"name":"a)", false, {}},
    {"CutAfterString", R"({"name":"a")", false, {}},
    {"CutAfterComma", R"({"name":"a",)", false, {}},
    {"CutInEscape", R"({"name":"\)", false, {}},
    {"CutInUnicodeEscape", R"({"name":"\u00)", false, {}},
    {"CutInIgnoredArray", R"({"x":[1,2)", false, {}},
    {"CutInIgnoredObject", R"({"x":{"a":1)", false, {}},
    {"CutInLiteral", R"({"x":tru)", false, {}},
    {"CutNull", "nul", false, {}},
    {"TopLevelArray", "[]", false, {}},
    {"TopLevelString", R"("name")", false, {}},
    {"TopLevelNumber", "1", false, {}},
    {"TopLevelTrue", "true", false, {}},
    {"TopLevelFalse", "false", false, {}},
    {"TopLevelNullCapitals", "NULL", false, {}},
    {"NumberForKnownKey", R"({"phone":123,"name":"a"})", false, {}},
    {"TrueForKnownKey", R"({"name":true})", false, {}},
    {"FalseForKnownKey", R"({"email":false})", false, {}},
    {"ObjectForKnownKey", R"({"message":{"a":"b"}})", false, {}},
    {"ArrayForKnownKey", R"({"captchaId":["a"]})", false, {}},
    {"WrongTypeForFoldedKey", R"({"name":"a","CAPTCHADIGITS":1})", false, {}},
    {"WrongTypeThenCut", R"({"phone":1,"name":"a")", false, {}},
    {"TrailingCommaInObject", R"({"name":"a",})", false, {}},
    {"TrailingCommaInArray", R"({"x":[1,]})", false, {}},
    {"TrailingCommaInNested", R"({"x":{"a":1,}})", false, {}},
    {"LoneComma", "{,}", false, {}},
    {"DoubleComma", R"({"a":1,,"b":2})", false, {}},
    {"MissingComma", R"({"a":1 "b":2})", false, {}},
    {"MissingCommaInArray", R"({"x":[1 2]})", false, {}},
    {"MissingColon", R"({"name" "a"})", false, {}},
    {"MissingValue", R"({"name":})", false, {}},
    {"UnquotedKey", R"({name:"a"})", false, {}},
    {"NumberKey", R"({"x":{1:2}})", false, {}},
    {"KeyWithoutValueInNested", R"({"x":{"a"}})", false, {}},
    {"SingleQuotes", R"({'name':'a'})", false, {}},
    {"Comment", R"({/* c */"name":"a"})", false, {}},
    {"LineComment", "{\"name\":\"a\"// c\n}", false, {}},
    {"MismatchedBracket", R"({"x":[})", false, {}},
    {"MismatchedBrace", R"({"x":{]})", false, {}},
    {"LeadingZero", R"({"x":01})", false, {}},
    {"NegativeLeadingZero", R"({"x":-01})", false, {}},
    {"MinusAlone", R"({"x":-})", false, {}},
    {"PlusSign", R"({"x":+1})", false, {}},
    {"DotWithoutFraction", R"({"x":1.})", false, {}},
    {"DotWithoutInteger", R"({"x":.5})", false, {}},
    {"DotBeforeExponent", R"({"x":1.e5})", false, {}},
    {"ExponentWithoutDigits", R"({"x":1e})", false, {}},
    {"ExponentSignWithoutDigits", R"({"x":1e+})", false, {}},
    {"HexNumber", R"({"x":0x1})", false, {}},
    {"DoubleMinus", R"({"x":--1})", false, {}},
    {"NaN", R"({"x":NaN})", false, {}},
    {"Infinity", R"({"x":-Infinity})", false, {}},
    {"CapitalTrue", R"({"x":True})", false, {}},
    {"LiteralWithTail", R"({"x":nullx})", false, {}},
    {"RawNewlineInString", "{\"name\":\"a\nb\"}", false, {}},
    {"RawTabInString", "{\"name\":\"a\tb\"}", false, {}},
    {"RawNulInString", "{\"name\":\"a\0b\"}"sv, false, {}},
    {"RawControlInIgnoredString", "{\"x\":\"\x1F\"}", false, {}},
    {"RawControlInLongString", "{\"name\":\"abcdefghijklmnop\x1Fqrstuvwxyz\"}", false, {}},
    {"RawControlInLongIgnoredString", "{\"x\":\"abcdefghijklmnop\x7F\x1Fqrstuvwxyz\"}", false, {}},
    {"RawControlInKey", "{\"na\x01me\":\"a\"}", false, {}},
    {"UnknownEscape", R"({"name":"\x41"})", false, {}},
    {"BellEscape", R"({"name":"\a"})", false, {}},
    {"QuoteEscape", R"({"name":"\'"})", false, {}},
    {"CapitalUEscape", R"({"name":"\U0041"})", false, {}},
    {"ShortUnicodeEscape", R"({"name":"\u12"})", false, {}},
    {"NonHexUnicodeEscape", R"({"name":"\u12G4"})", false, {}},
    {"BadEscapeAfterHighSurrogate", R"({"name":"\uD800\u12"})", false, {}},
    {"BadEscapeInIgnoredString", R"({"x":"\q"})", false, {}},
    {"BadUnicodeEscapeInIgnoredKey", R"({"x":{"\u0G00":1}})", false, {}},
};

class ReadContactRequest : public testing::TestWithParam<readCase> {};

TEST_P(ReadContactRequest, FillsFieldsOrFails) {
    const readCase& c = GetParam();
    request got;
    ASSERT_EQ(readContactRequest(c.body, got), c.ok);
    if (c.ok) {
        EXPECT_EQ(fields(got), fields(c.want));
    }
}

std::string caseName(const testing::TestParamInfo<readCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Accepted, ReadContactRequest, testing::ValuesIn(accepted), caseName);
INSTANTIATE_TEST_SUITE_P(Refused, ReadContactRequest, testing::ValuesIn(refused), caseName);

// The honeypot member "website": matched as the form's keys are, filled by
// anything but an empty string or null, and otherwise read like any member.
TEST(ReadContactRequestHoneypot, FilledByAnyValueButEmptyOrNull) {
    struct Case {
        const char* body;
        bool ok;
        bool filled;
    };
    const Case cases[] = {
        {R"({"name":"a"})", true, false},
        {R"({"name":"a","website":""})", true, false},
        {R"({"name":"a","website":null})", true, false},
        {R"({"name":"a","website":"http://spam.example"})", true, true},
        {R"({"WebSite":"x","name":"a"})", true, true},
        {R"({"webſite":"x"})", true, true},  // long s folds onto s, as for the form's keys
        {R"({"website":0})", true, true},
        {R"({"website":false})", true, true},
        {R"({"website":{}})", true, true},
        {R"({"website":[""]})", true, true},
        {R"({"website":" "})", true, true},
        {R"({"website":"x","website":""})", true, true},  // filled once is filled
        {R"({"websites":"x"})", true, false},
        {R"({"website":"x","phone":1})", false, true},  // refused for the form's own reasons
        {R"({"website":"x)", false, false},
    };
    for (const Case& c : cases) {
        request got;
        bool filled = false;
        EXPECT_EQ(readContactRequest(c.body, got, "website", filled), c.ok) << c.body;
        EXPECT_EQ(filled, c.filled) << c.body;
    }
    // Without a honeypot the member is one more ignored member.
    request got;
    bool filled = false;
    EXPECT_TRUE(readContactRequest(R"({"website":"x"})", got, "", filled));
    EXPECT_FALSE(filled);
}

TEST(ContactRequestKeys, TheFormsOwnKeysInAnyCase) {
    for (const char* key :
         {"name", "EMAIL", "Phone", "company", "MESSAGE", "captchaid", "CaptchaDigits",
          "me\xC5\xBF"
          "\xC5\xBF"
          "age"}) {
        EXPECT_TRUE(IsContactRequestKey(key)) << key;
    }
    for (const char* key : {"website", "names", "captcha", ""})
        EXPECT_FALSE(IsContactRequestKey(key));
}

// "proofOfWork" is a member of the form only with the proof of work on: then it is read as
// the others are (any case, last string wins, null leaves it, another type refuses the body);
// without, it is ignored whatever it holds.
TEST(ReadContactRequestProofOfWork, ReadOnlyWhenAskedFor) {
    struct Case {
        std::string body;
        bool ok;
        std::string nonce;  // with the proof of work on
        bool okWithout;
    };
    const Case cases[] = {
        {R"({"proofOfWork":"123"})", true, "123", true},
        {R"({"PROOFOFWORK":"7"})", true, "7", true},
        {"{\"proofOfWor\xE2\x84\xAA\":\"8\"}", true, "8", true},  // KELVIN SIGN
        {R"({"proofOfWork":"1","proofOfWork":"2"})", true, "2", true},
        {R"({"proofOfWork":"1","proofOfWork":null})", true, "1", true},
        {R"({"proofOfWork":12})", false, "", true},
        {R"({"proofOfWork":["1"]})", false, "", true},
        {R"({"proofOfWork":"\u0031"})", true, "1", true},
        {R"({"proofOfWorks":"1"})", true, "", true},
    };
    for (const Case& c : cases) {
        request on;
        bool filled = false;
        EXPECT_EQ(readContactRequest(c.body, on, "", filled, true), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(on.ProofOfWork, c.nonce) << c.body;
        }
        request off;
        EXPECT_EQ(readContactRequest(c.body, off, "", filled), c.okWithout) << c.body;
        EXPECT_EQ(off.ProofOfWork, "") << c.body;
    }
    EXPECT_TRUE(IsContactRequestKey("proofofwork", true));
    EXPECT_FALSE(IsContactRequestKey("proofofwork"));
}

// Nesting far beyond any stack depth, in an ignored member: read iteratively, never recursively.
TEST(ReadContactRequestNesting, DeepIgnoredArraysAreRead) {
    constexpr size_t depth = 1'000'000;
    std::string body =
        R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"name":"a"})";
    request got;
    ASSERT_TRUE(readContactRequest(body, got));
    EXPECT_EQ(got.Name, "a");
}

TEST(ReadContactRequestNesting, DeepIgnoredObjectsAreRead) {
    constexpr size_t depth = 300'000;
    std::string body = R"({"name":"a","x":)";
    for (size_t i = 0; i < depth; ++i) body += R"({"k":)";
    body += "[]" + std::string(depth, '}') + "}";
    request got;
    ASSERT_TRUE(readContactRequest(body, got));
    EXPECT_EQ(got.Name, "a");
}

TEST(ReadContactRequestNesting, CutOffDeepNestingFails) {
    std::string open(1'000'000, '[');
    request got;
    EXPECT_FALSE(readContactRequest(R"({"x":)" + open, got));
    EXPECT_FALSE(readContactRequest(R"({"x":)" + open + "]", got));
    EXPECT_FALSE(readContactRequest(R"({"name":)" + open + std::string(1'000'000, ']') + "}", got));
    EXPECT_FALSE(readContactRequest(open, got));  // a top-level array
}

// Strings are scanned in blocks of 16 and 8 bytes, then byte by byte: a special byte must be
// found at every position, in decoded and in skipped strings alike.
TEST(ReadContactRequestScan, SpecialByteAtEveryPosition) {
    struct special {
        std::string raw;   // put into the body
        std::string text;  // what it decodes to
    };
    const special kept[] = {{"\\\"", "\""},     {"\\\\", "\\"},           {"\\n", "\n"},
                            {"\x7F", "\x7F"},   {"\xC3\xA9", "\xC3\xA9"}, {"\x80", FFFD},
                            {"\xE2\x82", FFFD}, {"\\uD800", FFFD}};
    const std::string refusedControls[] = {"\x01", "\x1F", "\n", std::string(1, '\0')};
    for (size_t at = 0; at <= 40; ++at) {
        std::string before(at, 'a'), after(40 - at, 'b');
        for (const auto& k : kept) {
            request got;
            std::string body = R"({"message":")" + before + k.raw + after + R"(","x":")" + before +
                               k.raw + after + R"("})";
            ASSERT_TRUE(readContactRequest(body, got)) << at << " " << k.raw;
            EXPECT_EQ(got.Message, before + k.text + after) << at;
        }
        for (const auto& r : refusedControls) {
            request got;
            EXPECT_FALSE(readContactRequest(R"({"message":")" + before + r + after + R"("})", got))
                << at;
            EXPECT_FALSE(readContactRequest(R"({"x":")" + before + r + after + R"("})", got)) << at;
        }
    }
}

// Lengths are checked later in bytes, so every replacement must count three of them.
TEST(ReadContactRequestLength, LongFieldsAreDecodedWhole) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += (i % 7 == 0) ? "\\u00e9" : (i % 11 == 0) ? "\x80" : "ab";
    request got;
    ASSERT_TRUE(readContactRequest(R"({"message":")" + text + R"("})", got));
    std::string want;
    for (int i = 0; i < 5000; ++i) want += (i % 7 == 0) ? "\xC3\xA9" : (i % 11 == 0) ? FFFD : "ab";
    EXPECT_EQ(got.Message, want);
}

}  // namespace
}  // namespace contactd
