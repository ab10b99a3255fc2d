// The parts of the SMTP dialogue that do not depend on the connection type.
#include "mail/session.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdio>

#include "base/ip.h"

namespace mail {

// Stateless helpers for the SMTP dialogue: they read and format server replies, frame the message
// data, sort connection errors, check a client name and take secrets out of texts. A received line
// goes through ParseReplyLine into a ServerReply; an unexpected reply becomes error text through
// FormatServerReply, and Redact goes over that text before Session::Run returns it.
std::string FormatServerReply(const ServerReply& reply) {
    char code[16];
    // Zero padding keeps three digits, so a parsed 050 is written as it came; 16 bytes hold any
    // int with the space.
    std::snprintf(code, sizeof code, "%03d ", reply.code);
    std::string out = code;
    for (size_t i = 0; i < reply.lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += reply.lines[i];
    }
    return out;
}

// `250-SIZE` gives 250, more set and `SIZE`. code is written only on success, while more and text
// may already be reset when false comes back. text points into line, so the caller must copy it
// before changing its buffer.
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
        text = line.substr(4);
    }
    code = value;
    return true;
}

std::string DotStuff(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 64 + 5);
    // The data begins a line, so a full stop as its very first byte is doubled too.
    bool lineStart = true;
    for (char c : data) {
        if (lineStart && c == '.') out.push_back('.');
        // SMTP forbids bare line feeds in the data.
        if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
        out.push_back(c);
        lineStart = c == '\n';
    }
    // Empty data also gets a CR LF here, since the end marker counts only at the start of a line.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    out += ".\r\n";
    return out;
}

bool IsClosedError(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // Session reconnects when MAIL FROM meets one of these errors, so an error added here is also
    // retried. stream_truncated means a TLS peer closed without its closing message.
    return ec == error::eof || ec == boost::asio::ssl::error::stream_truncated ||
           ec == error::connection_reset || ec == error::broken_pipe ||
           ec == error::connection_aborted || ec == error::not_connected;
}

base::Error InvalidAddressError(std::string_view value, const base::Error& cause) {
    return base::Error::Of("smtp: invalid address " + base::Quote(value) + ": " + cause.message(),
                           permanentFailure);
}

namespace {

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A domain as EHLO takes it: labels of letters, digits and inner hyphens. A last label
// of digits alone makes it an address, which servers read as a malformed name.
bool isHostName(std::string_view name) {
    constexpr size_t maxNameLen = 253, maxLabelLen = 63;
    if (name.empty() || name.size() > maxNameLen) return false;
    bool digitsOnly = true;
    // start equals the size only after a trailing dot (or for an empty rest); the empty label that
    // gives is refused.
    for (size_t start = 0; start <= name.size();) {
        size_t end = std::min(name.find('.', start), name.size());
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > maxLabelLen) return false;
        if (!isLetterOrDigit(label.front()) || !isLetterOrDigit(label.back())) return false;
        // Set anew for each label, so only the last one decides: `1.a` passes, `a.1` does not.
        digitsOnly = true;
        for (char c : label) {
            if (!isLetterOrDigit(c) && c != '-') return false;
            if (c < '0' || c > '9') digitsOnly = false;
        }
        start = end + 1;
    }
    return !digitsOnly;
}

bool isAddressLiteral(std::string_view name) {
    if (name.size() < 2 || name.front() != '[' || name.back() != ']') return false;
    std::string_view inner = name.substr(1, name.size() - 2);
    constexpr std::string_view tag = "ipv6:";
    if (inner.size() > tag.size()) {
        bool tagged = true;
        for (size_t i = 0; i < tag.size(); ++i) {
            char c = inner[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != tag[i]) tagged = false;
        }
        if (tagged) return base::IsIpv6Address(inner.substr(tag.size()));
    }
    return base::IsIpv4Address(inner);
}

}  // namespace

std::string ClientNameFault(std::string_view name) {
    if (isHostName(name) || isAddressLiteral(name)) return {};
    // A bare IPv4 address gets this far because isHostName refuses a last label of digits.
    if (base::IsIpAddress(name)) {
        return "should be an address literal, in brackets: [192.0.2.1] or [IPv6:2001:db8::1]";
    }
    return "should be a host name, such as mail.example.com, or an address literal, such as "
           "[192.0.2.1]";
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        // An empty form would match at every position, and the replacing loop below would never
        // end.
        if (secret.empty()) continue;
        forms.push_back(secret);
        std::string quoted = base::Quote(secret);
        quoted = quoted.substr(1, quoted.size() - 2);
        if (quoted != secret) forms.push_back(std::move(quoted));
    }
    // Longer forms first, so that a secret inside another one leaves no rest behind.
    std::sort(forms.begin(), forms.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& form : forms) {
        // The search resumes after the mark, so a secret such as `red` is not found again inside
        // the mark just written.
        for (size_t at = text.find(form); at != std::string::npos;
             at = text.find(form, at + redactedMark.size())) {
            text.replace(at, form.size(), redactedMark);
        }
    }
    return text;
}

}  // namespace mail
