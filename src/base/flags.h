// Command-line options: declaration, parsing and the usage text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// What parsing left to do. With `proceed` the options are set and the program
// goes on; otherwise it prints `output` on standard error (in one write) and
// exits with `status`: 0 after a help request, 2 after a wrong command line.
struct FlagOutcome {
    bool proceed = true;
    int status = 0;
    std::string output;
    // The arguments from where parsing stopped (after a "--" that stopped it).
    std::vector<std::string> rest;
};

// A set of string-valued options, each written -name or --name, with its value
// either after an equals sign (-name=value) or as the next argument, whatever
// that looks like. Parsing stops at the first argument that is not an option
// ("x", "-") and after "--". -h and -help ask for the usage text unless
// options of those names are declared.
class FlagSet {
  public:
    // `program` is the name the usage text shows, as the program was invoked.
    explicit FlagSet(std::string program);

    // Declares the option -name with its preset value and its usage line.
    // Declaring a name again replaces the earlier declaration.
    void String(std::string name, std::string preset, std::string usage);

    // Parses `args`, the arguments after the program name. Values of options
    // given several times: the last wins. Pure apart from setting the values,
    // so the caller decides what to print and when to exit.
    FlagOutcome Parse(const std::vector<std::string>& args);

    // The current value of option `name` (its preset until Parse sets it);
    // empty for an option that was never declared.
    const std::string& Value(std::string_view name) const;

    // "Usage of <program>:\n" and a two-line entry per option, ordered by name:
    // "  -c string\n    \tConfig file (default \"server.conf\")\n". An empty
    // preset is not shown.
    std::string Usage() const;

  private:
    struct Option {
        std::string name;
        std::string value;
        std::string preset;
        std::string usage;
    };

    Option* find(std::string_view name);
    FlagOutcome fail(std::string message) const;

    std::string program_;
    std::vector<Option> options_;  // kept sorted by name
};

}  // namespace base
