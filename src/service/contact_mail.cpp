// The contact mail: its three headers and body, sent with the settings of Conf.
#include "service/contact_mail.h"

#include <ctime>

#include "mail/address.h"
#include "mail/message.h"
#include "service/config.h"

namespace contactd {

std::string contactMailBody(const std::string& name, const std::string& email,
                            const std::string& phone, const std::string& company,
                            const std::string& message) {
    // The fields go in exactly as received; the message has no label of its own.
    std::string body = "You have received a message from frontend.\nname: ";
    body += name;
    body += "\nemail: ";
    body += email;
    body += "\nphone: ";
    body += phone;
    body += "\ncompany: ";
    body += company;
    body += "\n";
    body += message;
    return body;
}

std::optional<std::string> replyToAddress(std::string_view email) {
    // The longest address a forward path can carry.
    constexpr size_t maxAddressLen = 254;
    if (email.empty() || email.size() > maxAddressLen) return std::nullopt;
    for (unsigned char c : email) {
        if (c <= ' ' || c > '~') return std::nullopt;  // controls, CR, LF, blanks, non-ASCII
    }
    mail::Address parsed;
    if (mail::ParseAddress(email, parsed)) return std::nullopt;
    // A display name, a comment or angle brackets make the parsed address differ from the text.
    if (!parsed.name.empty() || parsed.spec != email) return std::nullopt;
    return std::string(email);
}

boost::asio::awaitable<base::Error> sendContactMail(std::string name, std::string email,
                                                    std::string phone, std::string company,
                                                    std::string message) {
    co_return co_await sendContactMail(std::move(name), std::move(email), std::move(phone),
                                       std::move(company), std::move(message), mail::Limits{});
}

boost::asio::awaitable<base::Error> sendContactMail(std::string name, std::string email,
                                                    std::string phone, std::string company,
                                                    std::string message, mail::Limits limits) {
    mail::Message msg;
    msg.SetHeader("From", Conf.SMTPUsername);
    msg.SetHeader("To", Conf.SMTPReceiver);
    msg.SetHeader("Subject", std::string("Message from ") + siteHostName);
    // The visitor's address never becomes the sender; at most the address replies go to.
    if (Conf.ReplyToVisitor) {
        if (auto replyTo = replyToAddress(email)) msg.SetHeader("Reply-To", *replyTo);
    }
    msg.SetBody("text/plain", contactMailBody(name, email, phone, company, message));

    mail::Account account;
    account.host = Conf.SMTPHost;
    // The configuration guarantees 1 to 65535.
    account.port = static_cast<uint16_t>(Conf.SMTPPort);
    account.username = Conf.SMTPUsername;
    account.password = Conf.SMTPPassword;

    mail::Envelope envelope;
    envelope.from = msg.GetHeader("From");
    envelope.to = msg.GetHeader("To");
    envelope.data = msg.Write(std::time(nullptr));
    co_return co_await mail::Send(std::move(account), std::move(envelope), limits);
}

}  // namespace contactd
