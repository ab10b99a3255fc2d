// SMTP client: hands one message to a server over TCP, with implicit TLS on
// port 465, STARTTLS when offered, and AUTH PLAIN, LOGIN or CRAM-MD5.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mail {

// Time to set up the TCP connection (resolution included).
inline constexpr std::chrono::seconds connectTimeout{10};
// Time for one command and its reply (or for the greeting, a TLS handshake, the data).
inline constexpr std::chrono::seconds replyTimeout{30};
// Time for the whole exchange, reconnections included.
inline constexpr std::chrono::minutes exchangeTimeout{2};
// Time for QUIT and its reply; nobody waits for it.
inline constexpr std::chrono::seconds quitTimeout{5};
// New connections made when the server closes the connection at MAIL FROM.
inline constexpr int maxReconnects = 3;
// The port on which TLS starts before any SMTP traffic.
inline constexpr uint16_t implicitTlsPort = 465;
// The client name sent with EHLO and HELO unless the account names another.
inline constexpr const char* defaultClientName = "localhost";

struct Limits {
    std::chrono::steady_clock::duration connect = connectTimeout;
    std::chrono::steady_clock::duration reply = replyTimeout;
    std::chrono::steady_clock::duration exchange = exchangeTimeout;
    std::chrono::steady_clock::duration quit = quitTimeout;
    int reconnects = maxReconnects;
};

struct Account {
    std::string host;  // name, IPv4 address or bracketed IPv6 address; also the TLS name
    uint16_t port = 0;
    std::string username;  // login name
    std::string password;  // never logged
    // Sent with EHLO and HELO: a host name or an address literal such as "[192.0.2.1]".
    std::string clientName = defaultClientName;
};

struct Envelope {
    std::string from;  // the From header's value; its address is the envelope sender
    std::string to;    // the To header's value; its addresses are the recipients
    std::string data;  // the message as written, lines ending in CR LF
};

// The kinds of a failed Send (base::Error::kind). A temporary failure (no
// connection, a time limit, a TLS or network failure, a 4xx reply) may pass
// when the message is tried again later; a permanent one (a 5xx reply, an
// address that does not parse, a login the client refuses) will not.
inline constexpr int temporaryFailure = 0;
inline constexpr int permanentFailure = 1;
// The server's certificate did not verify (its chain or its name): tried again like a
// temporary failure, since a certificate can be mended, but a fault of the configuration
// (or of the network) rather than an outage, which the caller may tell apart.
inline constexpr int certificateFailure = 2;

inline bool IsPermanent(const base::Error& err) { return err && err.kind() == permanentFailure; }
inline bool IsCertificateRefused(const base::Error& err) {
    return err && err.kind() == certificateFailure;
}

// Why `name` cannot follow EHLO, or "": it must be a host name (letters, digits and
// hyphens in dot-separated labels, the last not all digits) or an address literal,
// "[192.0.2.1]" or "[IPv6:2001:db8::1]".
std::string ClientNameFault(std::string_view name);

// Delivers one message. Runs on the calling coroutine's executor (through a
// strand of it) and returns success once the server accepted the data, else
// the failure's text and kind.
boost::asio::awaitable<base::Error> Send(Account account, Envelope envelope, Limits limits = {});

// A recipient the server refused for good while the others took the message.
struct Refusal {
    std::string recipient;
    std::string reason;  // the server's reply, as a failure's text
};

// Send, telling in `refused` the recipients refused for good when the message still went
// to the others. Every recipient refused, or one refused for a while, is the failure.
boost::asio::awaitable<base::Error> Send(Account account, Envelope envelope, Limits limits,
                                         std::vector<Refusal>* refused);

}  // namespace mail
