// The configured store: one parse of captcha_store, and one branch per backend.
#include "store/choice.h"

#include "captcha/store.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace store {

base::Result<Choice> ParseChoice(std::string_view text) {
    if (text.empty() || text == "memory") return Choice{};
    base::Result<RedisUrl> url = ParseRedisUrl(text);
    if (!url.ok()) return url.error();
    return Choice{.kind = Choice::Kind::redis, .redis = std::move(*url)};
}

base::Result<std::unique_ptr<Store>> Open(const Choice& choice, std::chrono::nanoseconds lifetime,
                                          boost::asio::any_io_executor executor) {
    switch (choice.kind) {
        case Choice::Kind::memory:
            return std::unique_ptr<Store>(std::make_unique<MemoryStore>(
                captcha::NewMemoryStore(captcha::CollectNum, lifetime)));
        case Choice::Kind::redis:
            return std::unique_ptr<Store>(
                std::make_unique<RedisStore>(choice.redis, lifetime, std::move(executor)));
    }
    return base::Error::Of("captcha store: unknown kind");
}

}  // namespace store
