// Which captcha store the configuration names, parsed once by the
// configuration check, and the store it opens.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/redis_url.h"
#include "store/store.h"

namespace store {

// The keys that go with a Redis store: its TLS files (rediss:// forms only)
// and the sentinels' password (sentinel forms only).
struct RedisKeys {
    std::string caFile;            // captcha_store_ca_file; empty: the system's trusted roots
    std::string certFile;          // captcha_store_cert_file and captcha_store_key_file:
    std::string keyFile;           // the client certificate, both or neither
    std::string sentinelPassword;  // captcha_store_sentinel_password; empty: none
};

struct Choice {
    enum class Kind { memory, redis };
    Kind kind = Kind::memory;
    RedisUrl redis;  // of Kind::redis
    RedisKeys keys;
};

// The store `text` (the value of captcha_store) names: "" or "memory" for the
// memory store, else a Redis URL. The error is a reason for the
// configuration's "bad value" line and never quotes the text.
base::Result<Choice> ParseChoice(std::string_view text);

// Why `choice.keys` cannot go with the rest of `choice`, as the key at fault and the reason for
// its "bad value" line; nothing when they can. Files named must be readable
// regular files, checked now so that the service never starts without them.
struct KeyFault {
    std::string_view key;
    std::string reason;
};
std::vector<KeyFault> RedisKeyFaults(const Choice& choice);

// The store of `choice`, keeping captchas for `lifetime` (positive for Redis);
// its I/O runs on `executor`. The error's message is the start-up's one line.
base::Result<std::unique_ptr<Store>> Open(const Choice& choice, std::chrono::nanoseconds lifetime,
                                          boost::asio::any_io_executor executor);

}  // namespace store
