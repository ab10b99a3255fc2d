// The contact mail: composed from an accepted request and handed to the
// configured SMTP server for a form's receivers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mail/smtp.h"

namespace contactd {

// What a contact mail carries of the visitor's request, as received.
struct ContactMessage {
    std::string name;
    std::string email;
    std::string phone;
    std::string company;
    std::string message;
};

// The mail's fixed parts for one form, and the account it goes out through.
class ContactMailer {
  public:
    struct Settings {
        std::vector<std::string> receivers;    // the To header names them all, in this order
        std::string siteName = "example.com";  // ends the subject
        std::string sender;                    // the From header's value
        bool replyToVisitor = false;           // Reply-To: the visitor's address, when bare
        std::string messageIdDomain;           // the right side of a Message-ID; "": none
    };

    // `account` and `limits` serve Deliver alone; the service hands composed mails to its
    // outbox instead.
    explicit ContactMailer(Settings settings, mail::Account account = {}, mail::Limits limits = {});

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
    std::string to_;  // the receivers, joined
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

// Why `receiver` cannot be a receiver of a form, or nothing: one bare address of printable
// ASCII, which RCPT TO carries as it is.
std::string ReceiverFault(std::string_view receiver);

}  // namespace contactd
