// MIME composer: the exact bytes of headers, encoded words and quoted-printable bodies.
#include "mail/message.h"

#include <cstdio>
#include <cstdlib>

#include "base/date.h"
#include "base/hex.h"
#include "base/quote.h"

namespace mail {

namespace {

// Room on a quoted-printable line before the soft break's "=".
constexpr size_t qpRoom = lineMax - 1;
// Room for a header value on a continuation line (after its leading space).
constexpr size_t continuationRoom = lineMax - 1;
// Where an overlong value without a space in its room may break at the latest.
constexpr size_t lateBreakFrom = lineMax - 1;

// "=" and the two upper-case hexadecimal digits of `c`.
void appendEncoded(std::string& out, unsigned char c) {
    out.push_back('=');
    base::AppendHex(out, c);
}

bool needsEncoding(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < ' ' || c > '~') && c != '\t') return true;
    }
    return false;
}

// The q form of one byte inside an encoded word.
void appendQ(std::string& out, unsigned char c) {
    if (c == ' ') {
        out.push_back('_');
    } else if (c > ' ' && c <= '~' && c != '=' && c != '?' && c != '_') {
        out.push_back(static_cast<char>(c));
    } else {
        appendEncoded(out, c);
    }
}

// The q form of one byte inside an encoded word that stands in a phrase, where
// only letters, digits and "!*+-/" may stay, so that the word reads as one atom.
void appendPhraseQ(std::string& out, unsigned char c) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
    if (c == ' ') {
        out.push_back('_');
    } else if (kept) {
        out.push_back(static_cast<char>(c));
    } else {
        appendEncoded(out, c);
    }
}

// `value` as encoded words of at most encodedWordTextMax characters of text,
// each byte written by `append`.
std::string encodeWords(std::string_view value, void (*append)(std::string&, unsigned char)) {
    std::string out;
    std::string text;  // encoded text of the word being filled
    std::string piece;
    auto closeWord = [&out, &text] {
        out += "=?UTF-8?q?";
        out += text;
        out += "?=";
        text.clear();
    };
    size_t i = 0;
    while (i < value.size()) {
        char32_t rune;
        // A byte that starts no valid sequence counts as a character of its own.
        size_t len = static_cast<size_t>(base::DecodeUtf8(value.substr(i), rune));
        if (len == 0) len = 1;
        piece.clear();
        for (size_t k = 0; k < len; ++k) append(piece, static_cast<unsigned char>(value[i + k]));
        if (!text.empty() && text.size() + piece.size() > encodedWordTextMax) {
            closeWord();
            out.push_back(' ');
        }
        text += piece;
        i += len;
    }
    closeWord();
    return out;
}

}  // namespace

std::string EncodeHeader(std::string_view value) {
    if (!needsEncoding(value)) return std::string(value);
    return encodeWords(value, appendQ);
}

std::string EncodePhrase(std::string_view phrase) { return encodeWords(phrase, appendPhraseQ); }

std::string FoldHeader(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    // Signed: a very long name leaves no room at all.
    long room = static_cast<long>(lineMax) - static_cast<long>(name.size()) - 2;
    std::string_view rest = value;
    while (static_cast<long>(rest.size()) > room) {
        size_t limit = room > 0 ? static_cast<size_t>(room) : 0;
        size_t lf = rest.substr(0, limit).find('\n');
        if (lf != std::string_view::npos) {
            out.append(rest.substr(0, lf + 1));
            rest.remove_prefix(lf + 1);
        } else if (size_t sp = rest.substr(0, limit).rfind(' '); sp != std::string_view::npos) {
            out.append(rest.substr(0, sp));
            out += "\r\n ";
            rest.remove_prefix(sp + 1);
        } else {
            // Nothing to break at within the room: take the first chance after it.
            size_t at = rest.find_first_of(" \n", lateBreakFrom);
            if (at == std::string_view::npos) break;
            if (rest[at] == ' ') {
                out.append(rest.substr(0, at));
                out += "\r\n ";
            } else {
                out.append(rest.substr(0, at + 1));
            }
            rest.remove_prefix(at + 1);
        }
        room = static_cast<long>(continuationRoom);
    }
    out.append(rest);
    out += "\r\n";
    return out;
}

std::string EncodeQuotedPrintable(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    size_t lineLen = 0;
    auto put = [&out, &lineLen](const char* unit, size_t len) {
        if (lineLen + len > qpRoom) {
            out += "=\r\n";
            lineLen = 0;
        }
        out.append(unit, len);
        lineLen += len;
    };
    char triple[3];
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += "\r\n";
            lineLen = 0;
            continue;
        }
        bool literal = c >= '!' && c <= '~' && c != '=';
        if (c == ' ' || c == '\t') {
            // Trailing white space would be stripped in transit, so it is encoded.
            bool last = i + 1 == body.size() || body[i + 1] == '\r' || body[i + 1] == '\n';
            literal = !last;
        }
        if (literal) {
            char ch = static_cast<char>(c);
            put(&ch, 1);
        } else {
            triple[0] = '=';
            triple[1] = base::upperHexDigits[c >> 4];
            triple[2] = base::upperHexDigits[c & 0x0F];
            put(triple, 3);
        }
    }
    return out;
}

std::string FormatDate(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return base::HeaderDate(local, zone);
}

void Message::SetHeader(std::string name, std::string_view value) {
    std::string encoded = EncodeHeader(value);
    for (auto& [key, stored] : headers_) {
        if (key == name) {
            stored = std::move(encoded);
            return;
        }
    }
    headers_.emplace_back(std::move(name), std::move(encoded));
}

std::string Message::GetHeader(std::string_view name) const {
    for (const auto& [key, stored] : headers_) {
        if (key == name) return stored;
    }
    return {};
}

void Message::SetBody(std::string mediaType, std::string text) {
    mediaType_ = std::move(mediaType);
    body_ = std::move(text);
}

std::string Message::Write(std::time_t when) const {
    std::string out = FoldHeader("Mime-Version", "1.0");
    out += FoldHeader("Date", FormatDate(when));
    for (const auto& [name, value] : headers_) out += FoldHeader(name, value);
    out += FoldHeader("Content-Type", mediaType_ + "; charset=UTF-8");
    out += FoldHeader("Content-Transfer-Encoding", "quoted-printable");
    out += "\r\n";
    out += EncodeQuotedPrintable(body_);
    return out;
}

}  // namespace mail
