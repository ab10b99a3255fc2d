// The engine's memory store behind the awaited interface.
#include "store/memory_store.h"

namespace store {

boost::asio::awaitable<base::Error> MemoryStore::Set(std::string id, captcha::Digits digits) {
    engine_->Set(std::move(id), std::move(digits));
    co_return base::Error();
}

boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> MemoryStore::Get(std::string id,
                                                                                     bool clear) {
    co_return engine_->Get(id, clear);
}

}  // namespace store
