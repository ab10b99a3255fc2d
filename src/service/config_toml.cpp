// The configuration file's TOML reading: the reader's syntax errors and the wrong kinds of
// value put into the one-line messages the service prints.
#include "service/config_toml.h"

#include <charconv>
#include <sstream>

#include "base/quote.h"

namespace contactd {
namespace {

std::string_view kindName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "int64";
        case toml::node_type::floating_point:
            return "float64";
        case toml::node_type::boolean:
            return "bool";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "datetime";
        case toml::node_type::array:
            return "array";
        case toml::node_type::table:
            return "table";
        case toml::node_type::none:
            break;
    }
    return "none";
}

bool isBareKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
        if (!bare) return false;
    }
    return true;
}

// The value as a message shows it: a string without quotes at the top, quoted
// inside a container; numbers in decimal; containers in one line.
std::string render(const toml::node& node, bool nested) {
    if (auto s = node.as_string()) return nested ? base::Quote(s->get()) : base::OneLine(s->get());
    if (auto i = node.as_integer()) return std::to_string(i->get());
    if (auto f = node.as_floating_point()) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f->get());
        return ec == std::errc() ? std::string(buf, end) : std::string("?");
    }
    if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
    if (auto a = node.as_array()) {
        std::string out = "[";
        for (size_t i = 0; i < a->size(); ++i) {
            if (i > 0) out += ", ";
            out += render(*a->get(i), true);
        }
        return out + "]";
    }
    if (auto t = node.as_table()) {
        std::string out = "{";
        bool first = true;
        for (auto&& [key, value] : *t) {
            if (!first) out += ", ";
            first = false;
            out += isBareKey(key.str()) ? std::string(key.str()) : base::Quote(key.str());
            out += " = " + render(value, true);
        }
        return out + "}";
    }
    // Dates and times in their TOML form.
    std::ostringstream out;
    if (auto d = node.as_date()) out << d->get();
    if (auto t = node.as_time()) out << t->get();
    if (auto dt = node.as_date_time()) out << dt->get();
    return out.str();
}

std::string position(const toml::source_position& at) {
    std::string out = "(";
    out += std::to_string(at.line);
    out += ", ";
    out += std::to_string(at.column);
    out += "): ";
    return out;
}

// The byte offset of character `column` (from 1) in `line`.
size_t byteOffset(std::string_view line, size_t column) {
    size_t offset = 0;
    for (size_t c = 1; c < column && offset < line.size(); ++c) {
        char32_t rune;
        int len = base::DecodeUtf8(line.substr(offset), rune);
        offset += len > 0 ? static_cast<size_t>(len) : 1;
    }
    return offset;
}

// Reads a key as written (bare parts, quoted parts, dots between) from the start
// of `s`. Returns it with the blanks around dots dropped; empty if none is there.
std::string lexKey(std::string_view s, size_t& i) {
    std::string key;
    bool wantPart = true;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (wantPart && (c == '"' || c == '\'')) {
            size_t start = i++;
            while (i < s.size() && s[i] != c) i += (c == '"' && s[i] == '\\') ? 2 : 1;
            if (i >= s.size()) return "";
            key.append(s.substr(start, ++i - start));
            wantPart = false;
        } else if (wantPart && isBareKey(std::string_view(&c, 1))) {
            size_t start = i;
            while (i < s.size() && isBareKey(s.substr(i, 1))) ++i;
            key.append(s.substr(start, i - start));
            wantPart = false;
        } else if (!wantPart && c == '.') {
            key.push_back('.');
            wantPart = true;
            ++i;
        } else {
            break;
        }
    }
    return wantPart ? "" : key;
}

// The key that a redefinition error at `at` is about, as the file writes it. The
// reader's own description garbles quoted keys, so the key is read from the text.
std::string redefinedKey(std::string_view text, const toml::source_position& at, bool header) {
    std::string_view line = text;
    for (size_t n = 1; n < at.line; ++n) {
        size_t brk = line.find('\n');
        if (brk == std::string_view::npos) return "";
        line.remove_prefix(brk + 1);
    }
    line = line.substr(0, line.find('\n'));
    size_t offset = byteOffset(line, at.column);
    if (header) {
        // The position is that of the header's opening bracket.
        size_t i = offset;
        while (i < line.size() && line[i] == '[') ++i;
        return lexKey(line, i);
    }
    // The position is that of the value: the key is the last one before it that an
    // equals sign follows (an inline table holds several on one line).
    std::string_view before = line.substr(0, offset);
    std::string last;
    size_t i = 0;
    while (i < before.size()) {
        std::string key = lexKey(before, i);
        if (!key.empty()) {
            while (i < before.size() && (before[i] == ' ' || before[i] == '\t')) ++i;
            if (i < before.size() && before[i] == '=') last = key;
            continue;
        }
        if (i >= before.size()) break;
        // Skip anything else, strings whole so that their contents are not read as keys.
        char c = before[i];
        if (c == '"' || c == '\'') {
            ++i;
            while (i < before.size() && before[i] != c)
                i += (c == '"' && before[i] == '\\') ? 2 : 1;
        }
        ++i;
    }
    return last;
}

std::string syntaxError(std::string_view text, const toml::parse_error& err) {
    std::string_view description = err.description();
    const toml::source_position& at = err.source().begin;
    constexpr std::string_view redefinition = "cannot redefine existing ";
    if (size_t found = description.find(redefinition); found != std::string_view::npos) {
        // "... cannot redefine existing integer 'a' [as table]": the reader's
        // text names a bare key correctly but not a quoted one.
        std::string key;
        size_t open = description.find('\'', found);
        size_t close = description.rfind('\'');
        if (open != std::string_view::npos && close > open) {
            key = description.substr(open + 1, close - open - 1);
        }
        if (key.find_first_of("\"' ") != std::string::npos || key.empty()) {
            bool header = description.find("table header") != std::string_view::npos;
            std::string lexed = redefinedKey(text, at, header);
            if (!lexed.empty()) key = lexed;
        }
        return position(at) + "The following key was defined twice: " + base::OneLine(key);
    }
    // The reader quotes what it saw raw, line breaks included.
    return position(at) + base::OneLine(std::string(description));
}

// Skips a byte-order mark; the longer UTF-32 LE mark first, as it starts like UTF-16 LE.
std::string_view skipByteOrderMark(std::string_view text) {
    for (std::string_view mark :
         {std::string_view("\xEF\xBB\xBF", 3), std::string_view("\x00\x00\xFE\xFF", 4),
          std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFE\xFF", 2),
          std::string_view("\xFF\xFE", 2)}) {
        if (text.substr(0, mark.size()) == mark) return text.substr(mark.size());
    }
    return text;
}

}  // namespace

base::Result<toml::table> ParseToml(std::string_view text) {
    text = skipByteOrderMark(text);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& err) {
        return base::Error::Of(syntaxError(text, err));
    }
}

std::string WrongValue(const toml::key& key, const toml::node& node, std::string_view wanted) {
    return position(key.source().begin) + "Can't convert " + render(node, false) + "(" +
           std::string(kindName(node)) + ") to " + std::string(wanted);
}

}  // namespace contactd
