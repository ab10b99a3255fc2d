// The captcha store in the process's memory: the engine's store behind the
// awaited interface. Its calls take microseconds and never fail.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "captcha/store.h"
#include "store/store.h"

namespace store {

class MemoryStore final : public Store {
  public:
    explicit MemoryStore(std::shared_ptr<captcha::Store> engine) : engine_(std::move(engine)) {}

    boost::asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override;
    boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                            bool clear) override;

  private:
    std::shared_ptr<captcha::Store> engine_;
};

}  // namespace store
