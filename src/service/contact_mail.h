// The contact mail: composed from an accepted request and handed to the
// configured SMTP server for the configured receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mail/smtp.h"

namespace contactd {

// The web site's host name, which ends the subject of every contact mail.
inline constexpr const char* siteHostName = "example.com";

// Composes and delivers one contact mail with the settings of Conf. Returns
// success once the server accepted the message, else the failure's text.
boost::asio::awaitable<base::Error> sendContactMail(std::string name, std::string email,
                                                    std::string phone, std::string company,
                                                    std::string message);

// The same with other time limits; the service itself always uses the defaults.
boost::asio::awaitable<base::Error> sendContactMail(std::string name, std::string email,
                                                    std::string phone, std::string company,
                                                    std::string message, mail::Limits limits);

// The visitor's e-mail text as a Reply-To value: only a single bare address
// of printable ASCII, at most 254 bytes, without display name or comment.
std::optional<std::string> replyToAddress(std::string_view email);

// The contact mail's body: the greeting line, the labelled fields, the message.
std::string contactMailBody(const std::string& name, const std::string& email,
                            const std::string& phone, const std::string& company,
                            const std::string& message);

}  // namespace contactd
