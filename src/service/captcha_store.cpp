// The two stores behind the awaited interface: the engine's memory store, and
// the shared store on a Redis server.
#include "service/captcha_store.h"

#include <chrono>
#include <stdexcept>

#include "redis/captcha_store.h"
#include "redis/url.h"

namespace contactd {

namespace asio = boost::asio;

namespace {

// Identifiers are letters and digits only, so no captcha is ever stored under this name.
constexpr std::string_view probeId = "health-probe";

}  // namespace

asio::awaitable<base::Error> CaptchaStore::Probe() {
    base::Result<std::optional<captcha::Entry>> found = co_await Get(std::string(probeId), false);
    co_return found.error();  // empty when the look-up went through
}

namespace {

// An engine store in memory: its calls return at once and never fail.
class EngineStore final : public CaptchaStore {
  public:
    explicit EngineStore(std::shared_ptr<captcha::Store> store) : store_(std::move(store)) {}

    asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override {
        store_->Set(std::move(id), std::move(digits));
        co_return base::Error();
    }

    asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                     bool clear) override {
        co_return store_->Get(id, clear);
    }

  private:
    std::shared_ptr<captcha::Store> store_;
};

// The shared store on a Redis server: every call awaits the server without
// holding a thread.
class RedisStore final : public CaptchaStore {
  public:
    RedisStore(const redis::Url& url, std::chrono::nanoseconds lifetime,
               asio::any_io_executor executor)
        : store_(url, lifetime, std::move(executor)) {}

    asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override {
        co_return co_await store_.Set(std::move(id), std::move(digits));
    }

    asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                     bool clear) override {
        co_return co_await store_.Get(std::move(id), clear);
    }

  private:
    redis::CaptchaStore store_;
};

}  // namespace

std::unique_ptr<CaptchaStore> EngineCaptchaStore(std::shared_ptr<captcha::Store> store) {
    return std::make_unique<EngineStore>(std::move(store));
}

std::unique_ptr<CaptchaStore> ConfiguredCaptchaStore(const Config& config,
                                                     asio::any_io_executor executor) {
    const auto lifetime = std::chrono::nanoseconds(config.CaptchaExpiration);
    if (config.CaptchaStore.empty() || config.CaptchaStore == "memory") {
        std::shared_ptr<captcha::Store> store =
            captcha::NewMemoryStore(captcha::CollectNum, lifetime);
        captcha::SetCustomStore(store);
        return EngineCaptchaStore(std::move(store));
    }
    redis::Url url;
    if (base::Error err = redis::ParseUrl(config.CaptchaStore, url)) {
        throw std::logic_error("captcha_store passed the check: " + err.message());
    }
    return std::make_unique<RedisStore>(url, lifetime, std::move(executor));
}

}  // namespace contactd
