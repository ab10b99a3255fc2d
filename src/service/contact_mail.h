// The contact mail: composed from an accepted request and handed to the
// configured SMTP server for the configured receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mail/smtp.h"
#include "service/config.h"

namespace contactd {

// What a contact mail carries of the visitor's request, as received.
struct ContactMessage {
    std::string name;
    std::string email;
    std::string phone;
    std::string company;
    std::string message;
};

// The mail account and the mail's fixed parts, taken from the configuration
// once at start-up.
class ContactMailer {
  public:
    // `limits` bound the SMTP exchange; the service uses the defaults.
    explicit ContactMailer(const Config& config, mail::Limits limits = {});

    // The mail as the server will get it, dated `now`: its envelope and bytes.
    mail::Envelope Compose(const ContactMessage& message, std::time_t now) const;

    // Hands a composed mail to the server. Success once the server accepted
    // it, else the failure's text.
    boost::asio::awaitable<base::Error> Deliver(mail::Envelope envelope) const;

    // Composes and delivers one contact mail.
    boost::asio::awaitable<base::Error> sendContactMail(ContactMessage message) const;

    // The server and login mails go out through, and the bounds of the exchange.
    const mail::Account& Account() const { return account_; }
    const mail::Limits& ExchangeLimits() const { return limits_; }

  private:
    mail::Account account_;
    mail::Limits limits_;
    std::string from_;
    std::string to_;
    std::string subject_;
    bool replyToVisitor_;
    // The right side of each mail's Message-ID; "": the mail carries none.
    std::string messageIdDomain_;
};

// A new Message-ID value, "<32 random hexadecimal digits@domain>".
std::string NewMessageId(std::string_view domain);

// The visitor's e-mail text as a Reply-To value: only a single bare address
// of printable ASCII, at most 254 bytes, without display name or comment.
std::optional<std::string> replyToAddress(std::string_view email);

// The contact mail's body: the greeting line, the labelled fields, the message.
std::string contactMailBody(const ContactMessage& m);

// Why `sender` cannot be the `smtp_sender` of a configuration, or nothing: it must
// be one line holding one address (bare, or after a display name in angle
// brackets) whose address part is ASCII. Empty means the key is absent: no fault.
std::string SenderFault(std::string_view sender);

// The From header's value for a checked `smtp_sender`: the text as written when
// it is printable ASCII; else its display name as encoded words and the address
// in angle brackets, so that the envelope sender still reads from it.
std::string SenderHeaderValue(std::string_view sender);

// The line to print at start when no mail can ever be sent because the sender
// is `smtp_username` and that is not an address (`path` names the file); else "".
std::string SenderWarning(const Config& config, std::string_view path);

}  // namespace contactd
