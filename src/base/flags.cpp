// Command-line options: the parsing rules, the three error messages and the usage text.
#include "base/flags.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"

namespace base {

namespace {

constexpr int helpStatus = 0;
constexpr int usageErrorStatus = 2;

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// Defining a name again replaces the option and resets its value to the new preset.
void FlagSet::String(std::string name, std::string preset, std::string usage) {
    if (Option* existing = find(name)) {
        *existing = Option{std::move(name), preset, preset, std::move(usage)};
        return;
    }
    // Inserting at the lower bound keeps the options sorted by name, the order in which Usage
    // lists them.
    auto at = std::lower_bound(options_.begin(), options_.end(), name,
                               [](const Option& o, const std::string& n) { return o.name < n; });
    options_.insert(at, Option{std::move(name), preset, preset, std::move(usage)});
}

FlagSet::Option* FlagSet::find(std::string_view name) {
    for (Option& o : options_) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// An undefined name yields the shared empty string, so callers cannot tell it from an option whose
// value is empty.
const std::string& FlagSet::Value(std::string_view name) const {
    static const std::string none;
    for (const Option& o : options_) {
        if (o.name == name) return o.value;
    }
    return none;
}

std::string FlagSet::Usage() const {
    std::string out = "Usage of " + program_ + ":\n";
    for (const Option& o : options_) {
        out += "  -" + o.name + " string\n    \t";
        // A usage text of several lines keeps its indentation.
        for (char c : o.usage) {
            out.push_back(c);
            if (c == '\n') out += "    \t";
        }
        // Shows the preset, not the current value, so the text is the same before and after Parse.
        if (!o.preset.empty()) out += " (default " + Quote(o.preset) + ")";
        out.push_back('\n');
    }
    return out;
}

FlagOutcome FlagSet::fail(std::string message) const {
    message.push_back('\n');
    return {false, usageErrorStatus, message + Usage(), {}};
}

// Stops at the first argument that is not an option: "-a x --b=y z" sets a to x and b to y, and
// leaves z. Options set before an error keep their new values; a repeated option takes the last
// one.
FlagOutcome FlagSet::Parse(const std::vector<std::string>& args) {
    size_t next = 0;
    auto rest = [&](size_t from) {
        return FlagOutcome{true, 0, {}, std::vector<std::string>(args.begin() + from, args.end())};
    };
    while (next < args.size()) {
        const std::string& arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') return rest(next);  // "x", "-", ""
        size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) return rest(next + 1);  // "--" is consumed
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++next;

        bool hasValue = false;
        std::string_view value;
        // Only the first '=' splits: "-a=b=c" gives a the value "b=c". "-a=" counts as an empty
        // value and does not take the next argument.
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        Option* option = find(name);
        if (option == nullptr) {
            // Reached only when the program defines no option of that name, so its own "h" or
            // "help" takes precedence.
            if (name == "h" || name == "help") return {false, helpStatus, Usage(), {}};
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (next == args.size()) return fail("flag needs an argument: -" + std::string(name));
            // The next argument is taken whatever it looks like, even "-b" or "--".
            value = args[next++];
        }
        option->value = std::string(value);
    }
    return rest(next);
}

}  // namespace base
