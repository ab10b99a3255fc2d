// The %q form of diagnostics: a text in double quotes with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes `text`: '"' and '\' are escaped, control characters become \a \b \f
// \n \r \t \v or \xNN (\u00NN / \uNNNN for non-ASCII controls), bytes that are
// not valid UTF-8 become \xNN, and printable characters are kept as they are.
std::string Quote(std::string_view text);

// A text from outside as one line of a diagnostic: unchanged when it holds no
// control character and no invalid UTF-8; otherwise escaped throughout as
// Quote escapes it, without the surrounding quotes. Every text a peer wrote
// (a Redis or SMTP reply, a TLS or system error, an exception's message) goes
// through here before it is logged or served, so that no peer can add a line.
std::string OneLine(std::string_view text);

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (1 to 4)
// and sets `rune`; an invalid or cut sequence returns 0.
int DecodeUtf8(std::string_view s, char32_t& rune);

// Appends the UTF-8 form of `rune` (which must be a Unicode scalar value).
void AppendUtf8(std::string& out, char32_t rune);

}  // namespace base
