// The captcha store on a Redis server, shared by every contactd process that
// names the same server: a captcha issued by one can be answered through another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "captcha/store.h"
#include "store/redis_client.h"
#include "store/redis_url.h"
#include "store/store.h"

namespace store {

// Each captcha lives under this prefix and its identifier, as its digits, a
// colon and its issue time in milliseconds since the epoch ("123456:1734750000123").
inline constexpr std::string_view redisKeyPrefix = "contactd:captcha:";

// The wall clock that stamps and ages captchas; tests set times exactly.
using IssueClock = std::function<std::chrono::system_clock::time_point()>;

// A store that keeps every captcha for `lifetime`, rounded up to whole
// milliseconds, after which Redis drops it: no collection runs here. Get with
// clear is one GETDEL (Redis 6.2 or later), so of two processes answering the
// same captcha at once exactly one gets its digits. Connects at first use, so
// the service starts while Redis is down. Calls never block a thread: they
// await the server, and fail with a message naming it (never the password)
// when it cannot be reached in time or refuses the command.
class RedisStore final : public Store {
  public:
    // Throws std::invalid_argument when `lifetime` is not positive: Redis cannot
    // keep a key for no time at all.
    RedisStore(RedisUrl url, std::chrono::nanoseconds lifetime,
               boost::asio::any_io_executor executor,
               IssueClock clock = std::chrono::system_clock::now, RedisOptions options = {});

    // The captcha stored under `id` and its age, or nothing; with `clear` it is
    // removed as it is read. A value in the older form, digits alone, has age
    // captcha::unknownAge; one issued after this clock's now has age 0 and
    // issuedAhead set; a value this store did not write counts as absent.
    boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                            bool clear) override;

    // Stores `digits` (values 0 to 9) under `id`, issued now.
    boost::asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override;

    // INCR and PEXPIRE; MGET. Shared by every process on the server.
    boost::asio::awaitable<base::Error> Count(std::string name,
                                              std::chrono::milliseconds lifetime) override;
    boost::asio::awaitable<base::Result<std::vector<uint64_t>>> Counts(
        std::vector<std::string> names) override;

    // The commands the endpoints use, on a key of its own: SET with an expiry, GETDEL, GET.
    // Fails, with Redis's own words, where the store's user may not run one of them.
    boost::asio::awaitable<base::Error> Probe() override;

    // "redis host:port".
    std::string Name() const { return client_.Name(); }

  private:
    // The failure a command's reply shows: the client's own, Redis's error
    // reply, or a reply other than `expected` takes; nothing for a good one.
    base::Error failureOf(const base::Result<RedisValue>& reply,
                          bool (*expected)(const RedisValue&)) const;

    RedisClient client_;
    const std::string lifetimeMs_;
    const IssueClock clock_;
};

}  // namespace store
