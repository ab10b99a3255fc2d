// The parts of the SMTP dialogue that do not depend on the connection type.
#include "mail/session.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdio>

namespace mail {

// Stateless helpers that Session calls around its network steps. Reply lines are split as they
// arrive and joined again for error texts, the message is escaped just before it is written, and
// I/O errors are sorted into closed connections and others. Redact comes last, in Run, over the
// finished error text, so it also covers server text quoted by the other helpers.
std::string FormatServerReply(const ServerReply& reply) {
    char code[16];
    std::snprintf(code, sizeof code, "%03d ", reply.code);
    std::string out = code;
    for (size_t i = 0; i < reply.lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += reply.lines[i];
    }
    return out;
}

bool ParseReplyLine(std::string_view line, int& code, bool& more, std::string_view& text) {
    if (line.size() < 3) return false;
    int value = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        value = value * 10 + (line[i] - '0');
    }
    more = false;
    text = {};
    if (line.size() > 3) {
        if (line[3] == '-') {
            more = true;
        } else if (line[3] != ' ') {
            return false;
        }
        // For "250 " the offset equals the length, which substr allows, and the text is empty.
        text = line.substr(4);
    }
    // Set only on success: after "250x" the caller's code is unchanged, though more and text are
    // already reset.
    code = value;
    return true;
}

// For example, ".a\nb" becomes "..a\r\nb\r\n.\r\n", and empty data becomes "\r\n.\r\n".
std::string DotStuff(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 5);
    bool lineStart = true;
    for (char c : data) {
        if (lineStart && c == '.') out.push_back('.');
        // SMTP forbids bare line feeds in the data.
        if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
        out.push_back(c);
        lineStart = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    out += ".\r\n";
    return out;
}

bool IsClosedError(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // Session redials after such an error at MAIL FROM; a timeout is not among them.
    return ec == error::eof || ec == boost::asio::ssl::error::stream_truncated ||
           ec == error::connection_reset || ec == error::broken_pipe ||
           ec == error::connection_aborted || ec == error::not_connected;
}

base::Error InvalidAddressError(std::string_view value, const base::Error& cause) {
    return base::Error::Of("smtp: invalid address " + base::Quote(value) + ": " + cause.message(),
                           permanentFailure);
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        forms.push_back(secret);
        std::string quoted = base::Quote(secret);
        // Without its outer quotation marks, the escaped form also matches in the middle of a
        // longer quoted text.
        quoted = quoted.substr(1, quoted.size() - 2);
        if (quoted != secret) forms.push_back(std::move(quoted));
    }
    // Longer forms first, so that a secret inside another one leaves no rest behind.
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms) {
        // Searching on from behind the mark keeps a secret such as "red" from matching inside
        // "[redacted]" forever.
        for (size_t at = text.find(form); at != std::string::npos;
             at = text.find(form, at + redactedMark.size())) {
            text.replace(at, form.size(), redactedMark);
        }
    }
    return text;
}

}  // namespace mail
