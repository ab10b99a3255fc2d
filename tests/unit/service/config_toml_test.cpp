// The TOML reading of the configuration file: texts against the exact message each earns.
#include "service/config_toml.h"

#include <gtest/gtest.h>

#include <string>

namespace contactd {
namespace {

struct Case {
    const char* name;
    std::string text;
    // The message: of the syntax error when `key` is empty, else of the value of `key` taken
    // for a `wanted`.
    std::string message;
    const char* key = "";
    const char* wanted = "int64";
    bool prefixOnly = false;  // the reader's own description follows the prefix
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConfigToml : public testing::TestWithParam<Case> {};

TEST_P(ConfigToml, Message) {
    const Case& c = GetParam();
    base::Result<toml::table> parsed = ParseToml(c.text);
    std::string message;
    if (std::string_view(c.key).empty()) {
        ASSERT_FALSE(parsed.ok());
        message = parsed.error().message();
    } else {
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        auto entry = parsed->find(c.key);
        ASSERT_NE(entry, parsed->end());
        message = WrongValue(entry->first, entry->second, c.wanted);
    }
    if (c.prefixOnly) {
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        EXPECT_GT(message.size(), c.message.size()) << "the reader's description is kept";
    } else {
        EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << "one line: " << message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigToml,
    testing::Values(
        // Values as messages show them: a string raw at the top, quoted inside a container.
        Case{"string", "a = 'x \"y\"'\n", "(1, 1): Can't convert x \"y\"(string) to int64", "a"},
        Case{"string_unprintable", "a = \"\"\"p\nq\\u001b\"\"\"\n",
             "(1, 1): Can't convert p\\nq\\x1b(string) to int64", "a"},
        Case{"integer", "a = 0x10\n", "(1, 1): Can't convert 16(int64) to string", "a", "string"},
        Case{"float", "a = 2.5e3\n", "(1, 1): Can't convert 2500(float64) to int64", "a"},
        Case{"boolean", "  a = false\n", "(1, 3): Can't convert false(bool) to duration", "a",
             "duration"},
        Case{"array", "a = [1, 'b', [true]]\n",
             "(1, 1): Can't convert [1, \"b\", [true]](array) to int64", "a"},
        Case{"inline_table", "a = {x = 1, \"y z\" = \"w\"}\n",
             "(1, 1): Can't convert {x = 1, \"y z\" = \"w\"}(table) to int64", "a"},
        Case{"table_header", "\n[a]\nx = 1\n", "(2, 2): Can't convert {x = 1}(table) to int64",
             "a"},
        Case{"date", "a = 1979-05-27\n", "(1, 1): Can't convert 1979-05-27(date) to string", "a",
             "string"},
        Case{"time", "a = 07:32:00\n", "(1, 1): Can't convert 07:32:00(time) to string", "a",
             "string"},
        Case{"datetime", "a = 1979-05-27T07:32:00Z\n",
             "(1, 1): Can't convert 1979-05-27T07:32:00Z(datetime) to string", "a", "string"},
        Case{"bom_not_counted",
             "\xEF\xBB\xBF"
             "a = 1.5\n",
             "(1, 1): Can't convert 1.5(float64) to int64", "a"},
        // Syntax errors: the position and the reader's description, on one line.
        Case{"missing_value", "a = \n", "(1, 5): ", "", "", true},
        Case{"description_one_line", "a =i\nb = 1\n", "(1, 5): ", "", "", true},
        Case{"columns_count_characters", "a = \"\u00e9\u00e9\" x\n", "(1, 10): ", "", "", true},
        Case{"utf16_bom_skipped",
             std::string("\xFF\xFE"
                         "a = \x01",
                         7),
             "(1, 5): ", "", "", true},
        // A key defined twice, named as the file writes it.
        Case{"twice_bare", "a = 1\na = 2\n", "(2, 5): The following key was defined twice: a"},
        Case{"twice_quoted", "\"a b\" = 1\n\"a b\" = 2\n",
             "(2, 9): The following key was defined twice: \"a b\""},
        Case{"twice_literal", "'a.b' = 1\n'a.b' = 2\n",
             "(2, 9): The following key was defined twice: 'a.b'"},
        Case{"twice_dotted", "x.'y'.z = 1\nx . 'y' . z = 2\n",
             "(2, 15): The following key was defined twice: x.'y'.z"},
        Case{"twice_inline", "t = {\"a=\" = \"=\", \"a=\" = 2}\n",
             "(1, 25): The following key was defined twice: \"a=\""},
        Case{"twice_inline_string_holds_key", "t = {a = \"b = \", \"c d\" = 1, \"c d\" = 2}\n",
             "(1, 37): The following key was defined twice: \"c d\""},
        Case{"twice_header_quoted", "[t]\n[\"t\"]\n",
             "(2, 1): The following key was defined twice: \"t\""},
        Case{"twice_header_bare", "[t]\n[t]\n", "(2, 1): The following key was defined twice: t"},
        Case{"twice_after_bom", "\xEF\xBB\xBF\"a b\" = 1\n\"a b\" = 2\n",
             "(2, 9): The following key was defined twice: \"a b\""}));

TEST(ConfigToml, ParsesWhatIsSound) {
    base::Result<toml::table> parsed = ParseToml(
        "\xEF\xBB\xBF"
        "a = 1\n[t]\nb = 'c'\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->at("a").value<int64_t>(), 1);
    EXPECT_EQ(parsed->at_path("t.b").value<std::string>(), "c");
}

}  // namespace
}  // namespace contactd
