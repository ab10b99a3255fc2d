// The captcha store on a Redis server, shared by every contactd process that
// names the same server: a captcha issued by one can be answered through another.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "captcha/store.h"
#include "redis/url.h"

namespace redis {

// Each captcha's digits (as the text "123456") live under this prefix and its identifier.
inline constexpr std::string_view keyPrefix = "contactd:captcha:";

// A store that keeps every captcha for `lifetime`, rounded up to whole
// milliseconds, after which Redis drops it: no collection runs here. Get with
// clear is one GETDEL (Redis 6.2 or later), so of two processes answering the
// same captcha at once exactly one gets its digits. Connects at first use, so
// the service starts while Redis is down. Get and Set throw
// captcha::StoreUnavailable when Redis cannot be reached or refuses the command.
// Throws std::invalid_argument when `lifetime` is not positive: Redis cannot
// keep a key for no time at all.
std::shared_ptr<captcha::Store> NewStore(const Url& url, std::chrono::nanoseconds lifetime);

}  // namespace redis
