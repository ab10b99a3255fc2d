// POST /api/contact/send: checks a contact request and its captcha answer,
// removes the captcha's picture and mails the message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/server.h"

namespace contactd {

// The handler of "/api/contact/send".
boost::asio::awaitable<void> HandleSend(http::Response& w, const http::Request& r);

}  // namespace contactd
