// Which captcha store the configuration names, parsed once by the
// configuration check, and the store it opens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "store/redis_url.h"
#include "store/store.h"

namespace store {

struct Choice {
    enum class Kind { memory, redis };
    Kind kind = Kind::memory;
    RedisUrl redis;  // of Kind::redis
};

// The store `text` (the value of captcha_store) names: "" or "memory" for the
// memory store, else a Redis URL. The error is a reason for the
// configuration's "bad value" line and never quotes the text.
base::Result<Choice> ParseChoice(std::string_view text);

// The store of `choice`, keeping captchas for `lifetime` (positive for Redis);
// its I/O runs on `executor`. The error's message is the start-up's one line.
base::Result<std::unique_ptr<Store>> Open(const Choice& choice, std::chrono::nanoseconds lifetime,
                                          boost::asio::any_io_executor executor);

}  // namespace store
