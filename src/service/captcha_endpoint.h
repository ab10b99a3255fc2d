// POST /api/captcha/new: issues a captcha, writes its picture into the captcha
// directory and removes the picture again when its lifetime has passed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/server.h"

namespace contactd {

// Installs the configured captcha store. Called once, after the configuration
// was accepted and before the routes are registered.
void Setup();

// The handler of "/api/captcha/new".
boost::asio::awaitable<void> HandleNew(http::Response& w, const http::Request& r);

// The picture file of captcha `id`: the captcha directory joined with "<id>.png".
std::string imagePath(const std::string& id);

// Writes the picture of captcha `id` into its file; false (with a diagnostic
// line) when the file could not be created or fully written.
bool writeImage(const std::string& id);

// "ERROR: captcha store unavailable: <reason>", at most once a second for
// both endpoints together, so a store outage under load cannot fill the log.
void logStoreUnavailable(std::string_view reason);

}  // namespace contactd
