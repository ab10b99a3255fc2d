// Marks a composed mail that rspamd flagged: two headers of its own and, when rspamd
// asks for it, a new subject, written by the MIME composer's rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rspamd {

inline constexpr std::string_view spamHeader = "X-Spam";         // "Yes"
inline constexpr std::string_view scoreHeader = "X-Spam-Score";  // FormatScore's text
// The longest subject taken from rspamd, in bytes of UTF-8.
inline constexpr size_t maxSubjectBytes = 300;

// A subject from rspamd as this service writes it: valid UTF-8 only, each control
// character (line breaks included) a space, blanks trimmed, at most maxSubjectBytes cut at
// a character's end. Nothing when no text is left or the text is not UTF-8.
std::optional<std::string> SafeSubject(std::string_view subject);

// `message` (headers, an empty line, the body, lines ending in CR LF) with the X-Spam and
// X-Spam-Score headers added at the end of its header block, and its Subject header (with
// its folded lines) replaced by `subject`, encoded and folded, when that is given and
// SafeSubject keeps it. The body is untouched.
std::string MarkMessage(std::string_view message, double score,
                        const std::optional<std::string>& subject);

}  // namespace rspamd
