// MIME composer for single-part plain-text mails: header encoding and folding,
// quoted-printable bodies and the Date header, with exact output bytes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mail {

// Longest encoded text inside one encoded word (75 characters with its frame).
inline constexpr size_t encodedWordTextMax = 63;
// Longest line the composer writes for headers and quoted-printable bodies.
inline constexpr size_t lineMax = 76;

// Encodes a header value: kept as is when every character is printable ASCII
// or a tab, else replaced as a whole by "=?UTF-8?q?...?=" words joined by one
// space, never splitting the bytes of one UTF-8 character between two words.
std::string EncodeHeader(std::string_view value);

// Encodes a display name as encoded words that may stand in a phrase before an
// angle address: letters, digits and "!*+-/" stay, a space becomes "_", every
// other byte "=XX" (so no comma, dot or quote breaks the address apart).
std::string EncodePhrase(std::string_view phrase);

// Writes the header line "name: value" with CR LF, folded to 76 columns.
std::string FoldHeader(std::string_view name, std::string_view value);

// Quoted-printable (RFC 2045) of `body`: CR LF, lone CR and lone LF each become
// CR LF; lines hold at most 76 characters with soft breaks; no break is added
// at the end.
std::string EncodeQuotedPrintable(std::string_view body);

// The RFC 5322 date of `when` in the local time zone with a numeric offset,
// for example "Fri, 07 Mar 2025 09:05:00 +0100".
std::string FormatDate(std::time_t when);

// One single-part message. Header values are stored encoded, in the order set.
class Message {
  public:
    // Sets (or replaces) a header field; `value` is encoded by EncodeHeader.
    void SetHeader(std::string name, std::string_view value);
    // The stored (encoded) value of a header, or an empty text.
    std::string GetHeader(std::string_view name) const;
    // The body: `mediaType` such as "text/plain", charset UTF-8, sent quoted-printable.
    void SetBody(std::string mediaType, std::string text);

    // The whole message as sent after DATA: headers, an empty line, the body.
    std::string Write(std::time_t when) const;

  private:
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string mediaType_ = "text/plain";
    std::string body_;
};

}  // namespace mail
