// The contact mail: its three headers and body, and its delivery.
#include "service/contact_mail.h"

#include <cstdint>

#include "base/hex.h"
#include "base/random.h"
#include "mail/address.h"
#include "mail/message.h"

namespace contactd {

std::string contactMailBody(const ContactMessage& m) {
    // The fields go in exactly as received; the message has no label of its own.
    std::string body = "You have received a message from frontend.\nname: ";
    body += m.name;
    body += "\nemail: ";
    body += m.email;
    body += "\nphone: ";
    body += m.phone;
    body += "\ncompany: ";
    body += m.company;
    body += "\n";
    body += m.message;
    return body;
}

std::optional<std::string> replyToAddress(std::string_view email) {
    // The longest address a forward path can carry.
    constexpr size_t maxAddressLen = 254;
    if (email.empty() || email.size() > maxAddressLen) return std::nullopt;
    for (unsigned char c : email) {
        if (c <= ' ' || c > '~') return std::nullopt;  // controls, CR, LF, blanks, non-ASCII
    }
    base::Result<mail::Address> parsed = mail::ParseAddress(email);
    if (!parsed.ok()) return std::nullopt;
    // A display name, a comment or angle brackets make the parsed address differ from the text.
    if (!parsed->name.empty() || parsed->spec != email) return std::nullopt;
    return std::string(email);
}

namespace {

bool isPrintableAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c < ' ' || c > '~') return false;
    }
    return true;
}

}  // namespace

// The address parser's refusals of a sender, told in an operator's words: the first entry whose
// parser text starts the parser's message; anything else gets the general shape.
struct SenderRefusal {
    std::string_view parser;
    std::string_view reason;
};
constexpr SenderRefusal senderRefusals[] = {
    {"mail: expected single address", "should be one address, with nothing after it"},
    {"mail: unclosed angle-addr", "should end the address in angle brackets with '>'"},
    {"mail: unclosed quoted-string", "should close every double quote it opens"},
    {"mail: unclosed comment", "should close every parenthesis it opens"},
};
constexpr std::string_view senderShape =
    "should be an address, such as contact@example.com, or a display name with the address in "
    "angle brackets, such as Contact form <contact@example.com>";

std::string SenderFault(std::string_view sender) {
    if (sender.empty()) return {};
    for (unsigned char c : sender) {
        if (c < ' ' || c == 0x7f) return "should be one line without control characters";
    }
    base::Result<mail::Address> parsed = mail::ParseAddress(sender);
    if (!parsed.ok()) {
        const std::string& message = parsed.error().message();
        for (const SenderRefusal& refusal : senderRefusals) {
            if (message.starts_with(refusal.parser)) return std::string(refusal.reason);
        }
        return std::string(senderShape);
    }
    // Only a display name can be carried in encoded words; the address goes into
    // MAIL FROM as it is.
    if (!isPrintableAscii(parsed->spec)) {
        return "the address should be ASCII (a domain name in its xn-- form)";
    }
    return {};
}

std::string SenderHeaderValue(std::string_view sender) {
    if (isPrintableAscii(sender)) return std::string(sender);
    base::Result<mail::Address> parsed = mail::ParseAddress(sender);
    if (!parsed.ok()) return std::string(sender);  // refused at load
    // Non-ASCII lies in the display name (or a comment, which is dropped).
    if (parsed->name.empty()) return parsed->spec;
    return mail::EncodePhrase(parsed->name) + " <" + parsed->spec + ">";
}

std::string ReceiverFault(std::string_view receiver) {
    if (receiver.empty()) return "should not be empty";
    if (!isPrintableAscii(receiver)) return "should be one address of printable ASCII";
    base::Result<mail::Address> parsed = mail::ParseAddress(receiver);
    if (!parsed.ok()) return "should be an address (" + parsed.error().message() + ")";
    if (!parsed->name.empty() || parsed->spec != receiver) {
        return "should be a bare address, without a display name or comment";
    }
    return {};
}

namespace {

std::string joined(const std::vector<std::string>& receivers) {
    std::string out;
    for (const std::string& receiver : receivers) {
        if (!out.empty()) out += ", ";
        out += receiver;
    }
    return out;
}

}  // namespace

ContactMailer::ContactMailer(Settings settings, mail::Account account, mail::Limits limits)
    : account_(std::move(account)),
      limits_(limits),
      from_(std::move(settings.sender)),
      to_(joined(settings.receivers)),
      subject_("Message from " + settings.siteName),
      replyToVisitor_(settings.replyToVisitor),
      messageIdDomain_(std::move(settings.messageIdDomain)) {}

std::string NewMessageId(std::string_view domain) {
    // 128 bits: no two mails of any sender meet by chance.
    constexpr size_t idBytes = 16;
    std::string id = "<";
    for (uint8_t byte : base::RandomBytes(idBytes, "smtp: message id: random source: ")) {
        base::AppendHex(id, byte, /*lower=*/true);
    }
    id += "@";
    id += domain;
    id += ">";
    return id;
}

mail::Envelope ContactMailer::Compose(const ContactMessage& message, std::time_t now) const {
    mail::Message msg;
    msg.SetHeader("From", from_);
    msg.SetHeader("To", to_);
    msg.SetHeader("Subject", subject_);
    // The visitor's address never becomes the sender; at most the address replies go to.
    if (replyToVisitor_) {
        if (auto replyTo = replyToAddress(message.email)) msg.SetHeader("Reply-To", *replyTo);
    }
    if (!messageIdDomain_.empty()) msg.SetHeader("Message-ID", NewMessageId(messageIdDomain_));
    msg.SetBody("text/plain", contactMailBody(message));

    mail::Envelope envelope;
    envelope.from = msg.GetHeader("From");
    envelope.to = msg.GetHeader("To");
    envelope.data = msg.Write(now);
    return envelope;
}

boost::asio::awaitable<base::Error> ContactMailer::Deliver(mail::Envelope envelope) const {
    co_return co_await mail::Send(account_, std::move(envelope), limits_);
}

boost::asio::awaitable<base::Error> ContactMailer::sendContactMail(ContactMessage message) const {
    co_return co_await Deliver(Compose(message, std::time(nullptr)));
}

}  // namespace contactd
