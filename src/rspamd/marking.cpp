// The spam marks: headers added and the subject replaced in a written message.
#include "rspamd/marking.h"

#include <cctype>

#include "base/quote.h"
#include "mail/message.h"
#include "rspamd/verdict.h"

namespace rspamd {

namespace {

// Rewrites the header block of a finished message in one pass and copies the body as it is.
// MarkMessage finds where the headers end, has SafeSubject clean the offered subject, then walks
// the block line by line, with lineEnd giving each step and startsWithName spotting the subject.
// The walk stops at the end of the block, so a body line that looks like a header is not changed.
bool startsWithName(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Where the line that starts at `from` ends, its CR LF included.
size_t lineEnd(std::string_view text, size_t from, size_t limit) {
    const size_t crlf = text.find("\r\n", from);
    return crlf == std::string_view::npos || crlf + 2 > limit ? limit : crlf + 2;
}

}  // namespace

// The length limit applies before trimming, so leading blanks use up room. It counts bytes
// written, not read: U+2028 is three bytes in and one space out.
std::optional<std::string> SafeSubject(std::string_view subject) {
    std::string out;
    size_t i = 0;
    while (i < subject.size()) {
        char32_t rune = 0;
        const int length = base::DecodeUtf8(subject.substr(i), rune);
        if (length == 0) return std::nullopt;
        const bool control =
            rune < 0x20 || (rune >= 0x7f && rune < 0xa0) || rune == 0x2028 || rune == 0x2029;
        // Tested before appending, so a character is kept whole or not at all: with 299 bytes in
        // `out`, a two-byte one ends the loop.
        if (out.size() + (control ? 1 : static_cast<size_t>(length)) > maxSubjectBytes) break;
        if (control) {
            out += ' ';
        } else {
            out.append(subject.substr(i, static_cast<size_t>(length)));
        }
        i += static_cast<size_t>(length);
    }
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    const size_t last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string MarkMessage(std::string_view message, double score,
                        const std::optional<std::string>& subject) {
    // The header block ends with the CR LF before the empty line.
    const size_t blank = message.find("\r\n\r\n");
    // For "A: b\r\n\r\nhi", `blank` is 4 and this is 6, so the rest starts with the empty line's
    // own CR LF and the marks fit in before it.
    const size_t headerEnd = blank == std::string_view::npos ? 0 : blank + 2;
    const std::string marks =
        mail::FoldHeader(spamHeader, "Yes") + mail::FoldHeader(scoreHeader, FormatScore(score));
    std::optional<std::string> newSubject;
    if (subject) newSubject = SafeSubject(*subject);

    std::string out;
    out.reserve(message.size() + marks.size() + 128);
    bool replaced = false;
    size_t at = 0;
    while (at < headerEnd) {
        size_t end = lineEnd(message, at, headerEnd);
        // Only the first Subject is replaced; a later one is copied like other lines.
        if (newSubject && !replaced && startsWithName(message.substr(at), "Subject")) {
            // Its folded lines go with it.
            while (end < headerEnd && (message[end] == ' ' || message[end] == '\t')) {
                end = lineEnd(message, end, headerEnd);
            }
            out += mail::FoldHeader("Subject", mail::EncodeHeader(*newSubject));
            replaced = true;
        } else {
            out.append(message.substr(at, end - at));
        }
        at = end;
    }
    if (newSubject && !replaced)
        out += mail::FoldHeader("Subject", mail::EncodeHeader(*newSubject));
    out += marks;
    out.append(message.substr(headerEnd));
    return out;
}

}  // namespace rspamd
