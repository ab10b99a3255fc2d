// A small asynchronous client of rspamd's scanner: one message POSTed to /checkv2 over
// plain HTTP, on the caller's executor, within one deadline, and its reply read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "rspamd/verdict.h"

namespace rspamd {

// The scanner's default time for a check; a mail waits no longer for it.
inline constexpr std::chrono::seconds defaultTimeout{3};
// The longest header block of a reply.
inline constexpr uint32_t maxReplyHeaderBytes = 16 << 10;

// Reads "http://ADDRESS:PORT" (a trailing "/" allowed; an IPv6 address in brackets).
// The error is the reason to print: not plain http, not of that form, or an address that
// is neither loopback nor private, since the whole message goes to it in clear.
base::Result<base::HostPort> ParseUrl(std::string_view url);

// 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, ::1 and fc00::/7.
bool IsLoopbackOrPrivate(std::string_view address);

struct Server {
    base::HostPort address;
    std::string password;  // sent as the Password header; "": none. Never logged.
    std::chrono::steady_clock::duration timeout = defaultTimeout;
};

// What rspamd is told about a message besides its bytes. Empty texts are not sent, and
// neither is a value holding a control character.
struct Query {
    std::string from;               // the envelope sender
    std::vector<std::string> rcpt;  // the envelope recipients
    std::string helo;               // the name the mail client greets with
    std::string queueId;            // the message's identifier
    std::string ip;                 // the visitor's address; "": unknown
};

enum class Failure {
    none,
    unreachable,  // no connection, or it broke
    timeout,      // no whole reply within the server's timeout
    invalid,      // a status other than 200, or a reply ParseReply refuses
};

struct Outcome {
    Failure failure = Failure::none;
    Verdict verdict;    // with Failure::none
    std::string error;  // why not; may hold peer text, to escape before logging
};

// Checks `message` (as it would be sent) once. Runs on a strand of the calling coroutine's
// executor, never blocks a thread, and returns within `server.timeout`.
boost::asio::awaitable<Outcome> Check(Server server, Query query, std::string message);

}  // namespace rspamd
