// The contact mail: composed from an accepted request and handed to the
// configured SMTP server for the configured receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/error.h"

namespace contactd {

// The web site's host name, which ends the subject of every contact mail.
inline constexpr const char* siteHostName = "example.com";

// Composes and delivers one contact mail with the settings of Conf. Returns
// success once the server accepted the message, else the failure's text.
boost::asio::awaitable<base::Error> sendContactMail(std::string name, std::string email,
                                                    std::string phone, std::string company,
                                                    std::string message);

}  // namespace contactd
