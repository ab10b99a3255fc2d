// The command-line contract: argument lists against the value, output and exit status.
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Pins what FlagSet makes of an argument list: whether the program proceeds, the exact text it
// prints, its exit status, the option's value and the arguments left over. Most cases are rows of
// one table, and each row runs against a new FlagSet that declares just the option c, so no value
// carries over between rows. Separate tests cover the usage text of several options and a declared
// option named h.
const std::string kUsage =
    "Usage of ./contactd:\n"
    "  -c string\n"
    "    \tConfig file (default \"server.conf\")\n";

// Rows fill these fields by position, so a new or moved field means changing every row. Rows that
// do not proceed leave path and rest empty, and the test does not compare them.
struct Case {
    std::vector<std::string> args;
    bool proceed;
    std::string path;    // the value of -c when parsing proceeds
    std::string output;  // what the program prints before exiting
    int status;
    std::vector<std::string> rest;
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, Contract) {
    const Case& c = GetParam();
    FlagSet flags("./contactd");
    // The name, preset and help text given here must agree with kUsage, which the help and error
    // rows expect word for word.
    flags.String("c", "server.conf", "Config file");
    FlagOutcome out = flags.Parse(c.args);
    EXPECT_EQ(out.proceed, c.proceed);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.status, c.status);
    // A stop can come after a value was already read, as in "-c a -h -x"; what -c holds then is
    // not part of the contract.
    if (c.proceed) {
        EXPECT_EQ(flags.Value("c"), c.path);
        EXPECT_EQ(out.rest, c.rest);
    }
}

// The first two messages end in the bare option name, so "--x=1" reports x without dashes or
// value. A syntax error repeats the argument as typed, such as "---c".
const std::string kUndefined = "flag provided but not defined: -";
const std::string kNeeds = "flag needs an argument: -";
const std::string kSyntax = "bad flag syntax: ";

// Arguments are taken from left to right and the first one that stops parsing decides: "-x -h" is
// an error with status 2, not help with status 0. A repeated option keeps its last value, and
// names must match in full and in case, so neither "-config" nor "-C" stands for c.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        Case{{}, true, "server.conf", "", 0, {}},
        Case{{"-c", "other.conf"}, true, "other.conf", "", 0, {}},
        Case{{"-c=other.conf"}, true, "other.conf", "", 0, {}},
        Case{{"--c", "other.conf"}, true, "other.conf", "", 0, {}},
        Case{{"--c=other.conf"}, true, "other.conf", "", 0, {}},
        Case{{"-c", "a.conf", "-c", "b.conf"}, true, "b.conf", "", 0, {}},
        Case{{"-c=a=b"}, true, "a=b", "", 0, {}},  // only the first '=' splits
        Case{{"-c="}, true, "", "", 0, {}},
        // The next argument is the value, whatever it looks like.
        Case{{"-c", "-x"}, true, "-x", "", 0, {}}, Case{{"-c", "--"}, true, "--", "", 0, {}},
        Case{{"-c", "-h"}, true, "-h", "", 0, {}}, Case{{"-c", ""}, true, "", "", 0, {}},
        // Parsing stops at a non-option, a single dash or "--" (which is consumed).
        Case{{"extra", "-c", "other.conf"},
             true,
             "server.conf",
             "",
             0,
             {"extra", "-c", "other.conf"}},
        Case{{"-", "-c", "x"}, true, "server.conf", "", 0, {"-", "-c", "x"}},
        Case{{"", "-c", "x"}, true, "server.conf", "", 0, {"", "-c", "x"}},
        Case{{"--", "-c", "x"}, true, "server.conf", "", 0, {"-c", "x"}},
        Case{{"-c", "a", "--", "-x"}, true, "a", "", 0, {"-x"}},
        Case{{"-c", "a", "b", "-x"}, true, "a", "", 0, {"b", "-x"}},
        // Help, with one or two dashes, also with a value attached.
        Case{{"-h"}, false, "", kUsage, 0, {}}, Case{{"-help"}, false, "", kUsage, 0, {}},
        Case{{"--h"}, false, "", kUsage, 0, {}}, Case{{"--help"}, false, "", kUsage, 0, {}},
        Case{{"-h=1"}, false, "", kUsage, 0, {}},
        Case{{"-c", "a", "-h", "-x"}, false, "", kUsage, 0, {}},
        // Errors: the message, a line break, the usage text, status 2.
        Case{{"-x"}, false, "", kUndefined + "x\n" + kUsage, 2, {}},
        Case{{"--x=1"}, false, "", kUndefined + "x\n" + kUsage, 2, {}},
        Case{{"-C", "a"}, false, "", kUndefined + "C\n" + kUsage, 2, {}},
        Case{{"-config", "a"}, false, "", kUndefined + "config\n" + kUsage, 2, {}},
        Case{{"-x", "-h"}, false, "", kUndefined + "x\n" + kUsage, 2, {}},
        Case{{"-c"}, false, "", kNeeds + "c\n" + kUsage, 2, {}},
        Case{{"--c"}, false, "", kNeeds + "c\n" + kUsage, 2, {}},
        Case{{"-c", "a", "-c"}, false, "", kNeeds + "c\n" + kUsage, 2, {}},
        Case{{"---c", "a"}, false, "", kSyntax + "---c\n" + kUsage, 2, {}},
        Case{{"---"}, false, "", kSyntax + "---\n" + kUsage, 2, {}},
        Case{{"-=c"}, false, "", kSyntax + "-=c\n" + kUsage, 2, {}},
        Case{{"--=c"}, false, "", kSyntax + "--=c\n" + kUsage, 2, {}},
        Case{{"-="}, false, "", kSyntax + "-=\n" + kUsage, 2, {}}));

// The options are declared as z, b, a to show that the listing is sorted. A line break in the help
// text continues with the same indentation, and a quote inside a preset is escaped.
TEST(FlagSet, UsageListsOptionsByNameAndOmitsEmptyPresets) {
    FlagSet flags("prog");
    flags.String("z", "", "Last\nof all");
    flags.String("b", "x\"y", "Middle");
    flags.String("a", "1", "First");
    EXPECT_EQ(flags.Usage(),
              "Usage of prog:\n"
              "  -a string\n    \tFirst (default \"1\")\n"
              "  -b string\n    \tMiddle (default \"x\\\"y\")\n"
              "  -z string\n    \tLast\n    \tof all\n");
    EXPECT_EQ(flags.Value("a"), "1");
    // An undeclared name reads as an empty string, just like an option set to nothing, so callers
    // cannot tell the two apart by the value.
    EXPECT_EQ(flags.Value("undeclared"), "");
}

// Declaring h replaces the built-in help: "-h example" now takes the next argument as its value
// and parsing proceeds.
TEST(FlagSet, DeclaredHelpOptionIsAnOrdinaryOption) {
    FlagSet flags("prog");
    flags.String("h", "", "Host");
    FlagOutcome out = flags.Parse({"-h", "example"});
    EXPECT_TRUE(out.proceed);
    EXPECT_EQ(flags.Value("h"), "example");
}

}  // namespace
}  // namespace base
