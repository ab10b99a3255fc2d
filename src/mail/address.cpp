// RFC 5322 mailbox parser. Line breaks are accepted only as folding white space,
// so a parsed address never carries CR or LF into an SMTP command.
#include "mail/address.h"

#include <optional>
#include <vector>

#include "base/quote.h"

namespace mail {

namespace {

// Turns address text into Address values by recursive descent over a view of the input.
// ParseAddress runs a Parser, which first tries a bare addr-spec and, if that fails, rewinds and
// reads a display name with an angle address. The Parser's reading methods share one cursor, pos_,
// and hand failures up as base::Error. ParseAddressList first cuts the text at the separating
// commas with splitList and then gives each piece to ParseAddress, so errors come from the Parser
// alone.
bool isAtext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c >= 0x80) return true;  // UTF-8 (RFC 6532)
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '/':
        case '=':
        case '?':
        case '^':
        case '_':
        case '`':
        case '{':
        case '|':
        case '}':
        case '~':
            return true;
        default:
            return false;
    }
}

bool isWsp(char c) { return c == ' ' || c == '\t'; }

// Visible characters, white space excepted; `c >= 0x80` lets UTF-8 through.
bool isVisible(unsigned char c) { return (c > ' ' && c < 0x7F) || c >= 0x80; }

// Good for one parseSingle call, since pos_ is not reset afterwards. The methods that return an
// optional leave pos_ where it was when nothing matches; those that return an error may leave it
// anywhere, so a caller that wants another try must restore it.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    base::Result<Address> parseSingle() {
        if (auto err = skipCfws()) return err;
        if (atEnd()) return base::Error::Of("mail: no address");
        Address found;
        size_t start = pos_;
        std::string spec;
        if (consumeAddrSpec(spec).ok()) {
            found.spec = std::move(spec);
        } else {
            // The error of the first try is dropped, since `Jane <a@b>` fails there too, at the
            // missing @. Without the rewind the words already read would be lost from the display
            // name.
            pos_ = start;
            if (auto err = consumeNameAddr(found)) return err;
        }
        if (auto err = skipCfws()) return err;
        // `a@b c@d` gets here with `c@d` left over: once an addr-spec has been read, the name form
        // is not tried any more.
        if (!atEnd()) {
            return base::Error::Of("mail: expected single address, got " +
                                   base::Quote(s_.substr(pos_)));
        }
        return found;
    }

  private:
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }

    // White space, folding (CR LF before white space) and comments.
    base::Error skipCfws() {
        while (!atEnd()) {
            char c = s_[pos_];
            if (isWsp(c)) {
                ++pos_;
            } else if (c == '\r' && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\n' &&
                       isWsp(s_[pos_ + 2])) {
                // CR, LF and the first blank go together. A line break with no blank after it
                // falls to the last branch and is left for the caller to refuse.
                pos_ += 3;
            } else if (c == '(') {
                if (auto err = skipComment()) return err;
            } else {
                break;
            }
        }
        return {};
    }

    // Starts on the opening parenthesis, so depth is 1 after the first step and reaches 0 only at
    // its partner: for `(a(b)c)` it runs 1, 2, 1, 0. CR and LF fail the isVisible test, so a
    // comment cannot be folded inside.
    base::Error skipComment() {
        int depth = 0;
        while (!atEnd()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) return {};
            } else if (c == '\\') {
                if (atEnd() || !(isVisible(s_[pos_]) || isWsp(s_[pos_]))) break;
                ++pos_;
            } else if (!isVisible(c) && !isWsp(static_cast<char>(c))) {
                return base::Error::Of("mail: bad character in comment");
            }
        }
        return base::Error::Of("mail: unclosed comment");
    }

    // A run of atext, dots allowed between runs. Returns the text or nothing.
    std::optional<std::string_view> consumeDotAtom() {
        size_t start = pos_;
        while (true) {
            // Each pass must read at least one atext byte, which refuses a leading, doubled or
            // trailing dot: `a..b` fails on the empty run between the dots.
            size_t runStart = pos_;
            while (!atEnd() && isAtext(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            if (pos_ == runStart) {
                pos_ = start;
                return std::nullopt;
            }
            if (peek() != '.') break;
            ++pos_;
        }
        return s_.substr(start, pos_ - start);
    }

    // A word of a display name: atext and dots in any order (obs-phrase allows
    // "John Q. Public").
    std::optional<std::string_view> consumePhraseAtom() {
        size_t start = pos_;
        while (!atEnd() && (isAtext(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return s_.substr(start, pos_ - start);
    }

    // A quoted string; `raw` gets it as written, `value` without quotes and escapes.
    base::Error consumeQuotedString(std::string& raw, std::string& value) {
        size_t start = pos_;
        ++pos_;  // the opening quote
        while (!atEnd()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') {
                // Keeps both quotes and the backslashes, the form in which a local part is sent;
                // value serves display names.
                raw = std::string(s_.substr(start, pos_ - start));
                return {};
            }
            if (c == '\\') {
                if (atEnd()) break;
                c = static_cast<unsigned char>(s_[pos_++]);
            }
            // Tested after the escape is resolved, so a backslash does not let CR, LF or another
            // control character through.
            if (!isVisible(c) && !isWsp(static_cast<char>(c))) {
                return base::Error::Of("mail: bad character in quoted-string");
            }
            value.push_back(static_cast<char>(c));
        }
        return base::Error::Of("mail: unclosed quoted-string");
    }

    // Sets spec only on success. Nothing is skipped around the @, so `a @b` is no addr-spec.
    base::Error consumeAddrSpec(std::string& spec) {
        if (auto err = skipCfws()) return err;
        std::string local;
        if (peek() == '"') {
            std::string value;
            if (auto err = consumeQuotedString(local, value)) return err;
        } else if (auto atom = consumeDotAtom()) {
            local = std::string(*atom);
        } else {
            return base::Error::Of("mail: no addr-spec");
        }
        if (peek() != '@') return base::Error::Of("mail: missing @ in addr-spec");
        ++pos_;
        std::string domain;
        if (peek() == '[') {
            size_t start = pos_++;
            // Only what address literals of SMTP hold (IPv4, "IPv6:..."), so the
            // literal cannot confuse the path of a MAIL or RCPT command.
            while (!atEnd() && s_[pos_] != ']') {
                char c = s_[pos_];
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
                if (!ok) return base::Error::Of("mail: bad character in domain-literal");
                ++pos_;
            }
            if (atEnd()) return base::Error::Of("mail: unclosed domain-literal");
            ++pos_;
            domain = std::string(s_.substr(start, pos_ - start));
        } else if (auto atom = consumeDotAtom()) {
            domain = std::string(*atom);
        } else {
            return base::Error::Of("mail: no domain in addr-spec");
        }
        spec = local + "@" + domain;
        return {};
    }

    // display-name "<" addr-spec ">", the display name being optional.
    base::Error consumeNameAddr(Address& found) {
        std::vector<std::string> words;
        bool onlyAtom = true;  // a single unquoted word may have meant an address
        while (true) {
            if (auto err = skipCfws()) return err;
            if (peek() == '"') {
                std::string raw, value;
                if (auto err = consumeQuotedString(raw, value)) return err;
                words.push_back(std::move(value));
                onlyAtom = false;
            } else if (auto atom = consumePhraseAtom()) {
                words.emplace_back(*atom);
            } else {
                break;
            }
        }
        if (peek() != '<') {
            if (words.empty()) return base::Error::Of("mail: missing word in phrase");
            if (words.size() == 1 && onlyAtom) {
                return base::Error::Of("mail: missing '@' or angle-addr");
            }
            return base::Error::Of("mail: no angle-addr");
        }
        ++pos_;
        std::string spec;
        if (auto err = consumeAddrSpec(spec)) return err;
        if (peek() != '>') return base::Error::Of("mail: unclosed angle-addr");
        ++pos_;
        // Filled only once the angle address is complete, so a failure leaves found as it came.
        // `Jane (x) "Q. Doe" <a@b>` gives the name `Jane Q. Doe`.
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0) found.name.push_back(' ');
            found.name += words[i];
        }
        found.spec = std::move(spec);
        return {};
    }

    // Borrowed: the text must outlive the Parser. Results are copied into strings before they
    // leave parseSingle.
    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) { return Parser(text).parseSingle(); }

namespace {

// The pieces of `text` between the commas that separate addresses.
std::vector<std::string_view> splitList(std::string_view text) {
    // Ends up with at least one piece, and pieces may be empty: `a@b,` gives `a@b` and an empty
    // one, on which ParseAddress then fails.
    std::vector<std::string_view> pieces;
    bool quoted = false;
    int comments = 0;
    bool angle = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted || comments > 0) {
            if (c == '\\') {
                // May step past the end when the backslash is the last byte; the loop test then
                // stops.
                ++i;  // the escaped character, whatever it is
            } else if (quoted && c == '"') {
                quoted = false;
            } else if (!quoted && c == '(') {
                ++comments;
            } else if (!quoted && c == ')') {
                --comments;
            }
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(') comments = 1;
        if (c == '<') angle = true;
        if (c == '>') angle = false;
        // In `"Doe, J" <a@b>, c@d` the first comma is quoted, so only the second one splits.
        if (c == ',' && !angle) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // An unclosed quote, comment or angle bracket leaves the rest here in one piece, and the
    // Parser reports it.
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

base::Result<std::vector<Address>> ParseAddressList(std::string_view text) {
    std::vector<Address> out;
    // All or nothing: the first piece that fails ends the parse, and the addresses before it are
    // not returned.
    for (std::string_view piece : splitList(text)) {
        base::Result<Address> address = ParseAddress(piece);
        if (!address.ok()) return address.error();
        out.push_back(std::move(*address));
    }
    return out;
}

}  // namespace mail
