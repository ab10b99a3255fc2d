// POST /api/captcha/new: issues a captcha, writes its picture into the captcha
// directory and removes the picture again when its lifetime has passed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "captcha/store.h"
#include "http/server.h"
#include "redis/captcha_store.h"

namespace contactd {

// Installs the configured captcha store, a shared one working on `executor`
// (the pool's). Called once, after the configuration was accepted and before
// the routes are registered.
void Setup(const boost::asio::any_io_executor& executor);

// The shared captcha store on Redis that Setup made, or nullptr with the
// memory store (which is the engine's globalStore).
redis::CaptchaStore* sharedStore();

// The handler of "/api/captcha/new".
boost::asio::awaitable<void> HandleNew(http::Response& w, const http::Request& r);

// The picture file of captcha `id`: the captcha directory joined with "<id>.png".
std::string imagePath(const std::string& id);

// Writes the picture of captcha `id` into its file; false (with a diagnostic
// line) when the file could not be created or fully written. The first form
// looks the digits up in globalStore.
bool writeImage(const std::string& id);
bool writeImage(const std::string& id, const captcha::Digits& digits);

// "ERROR: captcha store unavailable: <reason>", at most once a second for
// both endpoints together, so a store outage under load cannot fill the log.
void logStoreUnavailable(std::string_view reason);

}  // namespace contactd
