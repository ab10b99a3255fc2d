// The captcha store as the endpoints use it: every call is awaited, so that a
// store on a server never holds a thread of the pool while it waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "captcha/store.h"
#include "service/config.h"

namespace contactd {

class CaptchaStore {
  public:
    virtual ~CaptchaStore() = default;
    // Stores `digits` under `id`; an error when the store cannot be reached.
    virtual boost::asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) = 0;
    // The captcha under `id`, or nothing; with `clear` it is removed as it is
    // returned. An error when the store cannot be reached.
    virtual boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                                    bool clear) = 0;
    // Whether the store can be reached, changing nothing: an error when it cannot. The
    // health check asks at most once a second. By default a look-up, without clearing, of a
    // name that no captcha has; a store on a server may ask it something cheaper.
    virtual boost::asio::awaitable<base::Error> Probe();
};

// The engine's store (an in-memory one) behind the awaited interface: its
// calls take microseconds and never fail.
std::unique_ptr<CaptchaStore> EngineCaptchaStore(std::shared_ptr<captcha::Store> store);

// The store that `config.CaptchaStore` names: in memory (also installed as
// the engine's globalStore), or on a Redis server. `config` passed the checks.
std::unique_ptr<CaptchaStore> ConfiguredCaptchaStore(const Config& config,
                                                     boost::asio::any_io_executor executor);

}  // namespace contactd
