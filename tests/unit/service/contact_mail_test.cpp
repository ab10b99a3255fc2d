// The contact mail's optional Reply-To (which visitor texts may become one) and its
// sender: smtp_username, or smtp_sender apart from the login; the optional Message-ID and
// the client name.
#include "service/contact_mail.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mail/address.h"
#include "service/settings.h"

namespace contactd {
namespace {

TEST(ReplyToAddress, OnlyASingleBareAddress) {
    const std::string local64(64, 'a');
    const std::string domain = std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(57, 'd') + ".org";  // 189 bytes
    const std::string longest = local64 + "@" + domain;        // 254 bytes
    ASSERT_EQ(longest.size(), 254u);

    const std::string accepted[] = {"ada@example.org", "first.last+tag@sub.example.co.uk", longest};
    for (const auto& text : accepted) EXPECT_EQ(replyToAddress(text), text) << text;

    const std::string refused[] = {
        "",
        "ada@example.org\r\nBcc: victim@example.net",
        "ada@example.org\n",
        "ada@exa\tmple.org",
        "Ada <ada@example.org>",
        "<ada@example.org>",
        "ada@example.org (Ada)",
        "ada@example.org, eve@example.net",
        "ada@example.org eve@example.net",
        "ad\xc3\xa9@example.org",
        "ada",
        "@example.org",
        longest + "x",
        std::string("ada@example.org\0x", 17),
    };
    for (const auto& text : refused) EXPECT_EQ(replyToAddress(text), std::nullopt) << text;
}

Config accountConfig(std::string username, std::string sender) {
    Config c;
    c.SMTPHost = "smtp.example.net";
    c.SMTPPort = 587;
    c.SMTPUsername = std::move(username);
    c.SMTPPassword = "secret";
    c.SMTPReceiver = "office@example.com";
    c.CaptchaDirectory = "/tmp";
    c.SMTPSender = std::move(sender);
    return c;
}

// The From line of a written mail and the address MAIL FROM would carry.
struct Sent {
    std::string fromLine;
    std::string envelopeSender;
};

Sent composed(const Config& config) {
    const mail::Envelope envelope = ContactMailer(MailSettingsOf(config))
                                        .Compose({"Ada", "ada@example.org", "", "", "Hello"}, 0);
    Sent sent;
    const size_t at = envelope.data.find("\r\nFrom: ");
    if (at != std::string::npos) {
        const size_t start = at + 2;
        sent.fromLine = envelope.data.substr(start, envelope.data.find("\r\n", start) - start);
    }
    if (base::Result<mail::Address> parsed = mail::ParseAddress(envelope.from); parsed.ok()) {
        sent.envelopeSender = parsed->spec;
    }
    return sent;
}

TEST(Sender, FromHeaderAndEnvelopeSender) {
    struct Case {
        const char* username;
        const char* sender;
        const char* fromLine;
        const char* envelopeSender;  // "": none can be read, no mail can go out
    } cases[] = {
        // Without smtp_sender the login is the sender, as it always was.
        {"form@example.com", "", "From: form@example.com", "form@example.com"},
        {"Contact form <form@example.com>", "", "From: Contact form <form@example.com>",
         "form@example.com"},
        {"apikey", "", "From: apikey", ""},
        // With it the login is only the login.
        {"apikey", "contact@example.com", "From: contact@example.com", "contact@example.com"},
        {"AKIAIOSFODNN7EXAMPLE", "Contact form <contact@example.com>",
         "From: Contact form <contact@example.com>", "contact@example.com"},
        {"u", "\"Example, Inc.\" <contact@example.com>",
         "From: \"Example, Inc.\" <contact@example.com>", "contact@example.com"},
        {"u", "contact@example.com (the form)", "From: contact@example.com (the form)",
         "contact@example.com"},
        // A display name that is not ASCII goes as encoded words before the address.
        {"u", "Kontaktformular M\xC3\xBCller <kontakt@example.de>",
         "From: =?UTF-8?q?Kontaktformular_M=C3=BCller?= <kontakt@example.de>",
         "kontakt@example.de"},
        {"u", "\"Caf\xC3\xA9, Inc.\" <cafe@example.fr>",
         "From: =?UTF-8?q?Caf=C3=A9=2C_Inc=2E?= <cafe@example.fr>", "cafe@example.fr"},
        {"u", "cafe@example.fr (Caf\xC3\xA9)", "From: cafe@example.fr", "cafe@example.fr"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SenderFault(c.sender), "") << c.sender;
        const Sent sent = composed(accountConfig(c.username, c.sender));
        EXPECT_EQ(sent.fromLine, c.fromLine) << c.username << " / " << c.sender;
        EXPECT_EQ(sent.envelopeSender, c.envelopeSender) << c.username << " / " << c.sender;
    }
}

TEST(Sender, WithoutTheKeyTheMailIsByteForByteAsBefore) {
    Config plain = accountConfig("Contact form <form@example.com>", "");
    Config same = plain;
    same.SMTPSender = plain.SMTPUsername;
    const ContactMessage m{"J\xC3\xB6rg", "j@example.org", "1", "ACME", "Hi\n.\n"};
    const mail::Envelope a = ContactMailer(MailSettingsOf(plain)).Compose(m, 86400);
    const mail::Envelope b = ContactMailer(MailSettingsOf(same)).Compose(m, 86400);
    EXPECT_EQ(a.from, "Contact form <form@example.com>");
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.to, b.to);
    EXPECT_EQ(a.data, b.data);
}

TEST(Sender, RefusedAtLoad) {
    const std::string shape =
        "should be an address, such as contact@example.com, or a display name with the address "
        "in angle brackets, such as Contact form <contact@example.com>";
    struct Case {
        std::string sender;
        std::string reason;
    } cases[] = {
        {"apikey", shape},
        {"   ", shape},
        {"Contact form", shape},
        {"Contact <form>", shape},
        {"Contact <@example.com>", shape},
        {"a@[1.2.3.4", shape},
        {"a@example.com, b@example.com", "should be one address, with nothing after it"},
        {"Contact form <a@example.com", "should end the address in angle brackets with '>'"},
        {"\"Contact form <a@example.com>", "should close every double quote it opens"},
        {"a@example.com (Contact form", "should close every parenthesis it opens"},
        {"a@example.com\r\nBcc: x@example.net", "should be one line without control characters"},
        {"Form <a@example.com>\n", "should be one line without control characters"},
        {"a@example.com\t", "should be one line without control characters"},
        {"kontakt@b\xC3\xBCro.de", "the address should be ASCII (a domain name in its xn-- form)"},
        {"B\xC3\xBCro <j\xC3\xB6rg@example.de>",
         "the address should be ASCII (a domain name in its xn-- form)"},
    };
    for (const auto& c : cases) EXPECT_EQ(SenderFault(c.sender), c.reason) << c.sender;
}

TEST(Sender, WarningOnlyWhenNoMailCanBeSent) {
    struct Case {
        const char* username;
        const char* sender;
        bool warned;
    } cases[] = {
        {"form@example.com", "", false},
        {"Contact form <form@example.com>", "", false},
        {"apikey", "", true},
        {"postmaster", "", true},
        {"", "", true},
        // A display name that is not ASCII makes the whole From value encoded words.
        {"B\xC3\xBCro <form@example.de>", "", true},
        {"apikey", "contact@example.com", false},
    };
    for (const auto& c : cases) {
        const std::string line = SenderWarning(accountConfig(c.username, c.sender), "/etc/c.conf");
        if (!c.warned) {
            EXPECT_EQ(line, "") << c.username;
            continue;
        }
        EXPECT_EQ(line,
                  "WARNING: 'smtp_username' in config file \"/etc/c.conf\" is not an address: set "
                  "'smtp_sender' to the address mails are sent from, or no mail can be sent\n")
            << c.username;
    }
}

TEST(MessageId, AtTheSendersDomainOnlyWhenAsked) {
    struct Case {
        const char* username;
        const char* sender;
        const char* domain;  // "": no Message-ID
    } cases[] = {
        {"form@example.com", "", "example.com"},
        {"Contact form <form@mail.example.com>", "", "mail.example.com"},
        {"apikey", "Contact form <contact@example.org>", "example.org"},
        {"form@example.com", "\"a@b\"@example.net", "example.net"},
        {"B\xC3\xBCro <form@example.de>", "", ""},  // no address: no mail goes out at all
        {"apikey", "", ""},
    };
    const std::regex line("Message-ID: <([0-9a-f]{32})@([^>]*)>\r\n");
    const ContactMessage m{"Ada", "ada@example.org", "", "", "Hello"};
    for (const auto& c : cases) {
        Config config = accountConfig(c.username, c.sender);
        const std::string without = ContactMailer(MailSettingsOf(config)).Compose(m, 86400).data;
        config.MailMessageId = true;
        const ContactMailer mailer(MailSettingsOf(config));
        const std::string first = mailer.Compose(m, 86400).data;
        const std::string second = mailer.Compose(m, 86400).data;
        std::smatch found;
        if (std::string(c.domain).empty()) {
            EXPECT_EQ(first, without) << c.username;
            continue;
        }
        ASSERT_TRUE(std::regex_search(first, found, line)) << first;
        EXPECT_EQ(found[2].str(), c.domain);
        // The one line more, among the headers after Subject, and nothing else changed.
        const size_t at = static_cast<size_t>(found.position(0));
        EXPECT_LT(first.find("\r\nSubject: "), at);
        EXPECT_LT(at, first.find("\r\n\r\n"));
        EXPECT_EQ(std::string(first).erase(at, static_cast<size_t>(found.length(0))), without);
        // Each mail its own.
        std::smatch next;
        ASSERT_TRUE(std::regex_search(second, next, line));
        EXPECT_NE(found[1].str(), next[1].str());
    }
}

TEST(ClientName, LocalhostUnlessConfigured) {
    Config config = accountConfig("form@example.com", "");
    EXPECT_EQ(ContactMailer(MailSettingsOf(config), AccountOf(config)).Account().clientName,
              "localhost");
    config.SMTPHeloName = "web1.example.com";
    EXPECT_EQ(ContactMailer(MailSettingsOf(config), AccountOf(config)).Account().clientName,
              "web1.example.com");
    config.SMTPHeloName = "[192.0.2.1]";
    EXPECT_EQ(ContactMailer(MailSettingsOf(config), AccountOf(config)).Account().clientName,
              "[192.0.2.1]");
}

}  // namespace
}  // namespace contactd
