// The content check of a contact mail by rspamd, after every other defence passed: the
// composed mail as it would be sent goes to the scanner once, and its verdict delivers it
// unchanged, marks it, or drops it as spam. A scanner that cannot answer never costs a mail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/log.h"
#include "http/server.h"
#include "mail/smtp.h"
#include "rspamd/client.h"
#include "service/metrics.h"

namespace contactd {

class ContentCheck {
  public:
    struct Settings {
        rspamd::Server server;
        std::string helo;                 // the name the mail-out greets the server with
        std::string clientAddressHeader;  // "": the visitor's address is not sent
    };
    enum class Decision { deliver, drop };

    ContentCheck(Settings settings, Metrics& metrics);
    ContentCheck(const ContentCheck&) = delete;
    ContentCheck& operator=(const ContentCheck&) = delete;

    // The visitor's address as the trusted front server passed it in `r`, or "" when no
    // header is trusted or its value is not one IP address.
    std::string ClientAddress(const http::Request& r) const;

    // Checks `envelope` once, within the timeout. Marks it when rspamd flags it; drop when
    // rspamd rejects it. A failed check is counted, logged at most once a second, and
    // delivers the mail unmarked.
    boost::asio::awaitable<Decision> Judge(mail::Envelope& envelope, std::string clientAddress);

  private:
    void reportFailure(const rspamd::Outcome& outcome);

    const Settings settings_;
    Metrics& metrics_;
    base::OncePerSecond failureLog_;
};

// The visitor's address in a forwarded header's `value`: the last of a comma-separated
// list (the one the nearest proxy added), blanks trimmed, if it is an IP address; else "".
std::string ForwardedAddress(std::string_view value);

// The value of the Message-ID header in `message`'s header block, or "".
std::string MessageIdOf(std::string_view message);

}  // namespace contactd
