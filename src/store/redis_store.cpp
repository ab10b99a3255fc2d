// Captchas as Redis keys with an expiry: SET ... PX to store, GET to draw,
// GETDEL to answer; counters as INCR and MGET; the probe runs all three of the first.
#include "store/redis_store.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace store {

namespace {

// Subtracting one before dividing rounds up without moving exact milliseconds: 1 ns gives 1,
// 1000000 ns gives 1, 1000001 ns gives 2. The result is therefore at least 1, as PX needs, and no
// addition can overflow near the top of the range.
int64_t roundUpToMs(std::chrono::nanoseconds d) {
    if (d.count() <= 0) throw std::invalid_argument("redis: a captcha lifetime must be positive");
    return (d.count() - 1) / 1000000 + 1;
}

std::string keyOf(std::string_view id) {
    std::string key(redisKeyPrefix);
    key.append(id);
    return key;
}

int64_t epochMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "digits" or "digits:issued"; nothing when the value is neither.
std::optional<captcha::Entry> parseValue(std::string_view value, int64_t nowMs) {
    captcha::Entry entry;
    size_t colon = value.find(':');
    // Without a colon, find gives npos and substr takes the whole value, so this one loop checks
    // both forms.
    for (char c : value.substr(0, colon)) {
        if (c < '0' || c > '9') return std::nullopt;
        entry.digits.push_back(static_cast<uint8_t>(c - '0'));
    }
    if (colon == std::string_view::npos) {
        entry.age = captcha::unknownAge;  // written before issue times were kept
        return entry;
    }
    std::string_view issued = value.substr(colon + 1);
    // The largest count of milliseconds that still fits an int64_t as nanoseconds, 9223372036854.
    // Testing after each digit also keeps the next multiplication by ten from overflowing.
    constexpr int64_t maxMs = std::numeric_limits<int64_t>::max() / 1000000;
    if (issued.empty()) return std::nullopt;
    int64_t ms = 0;
    for (char c : issued) {
        if (c < '0' || c > '9') return std::nullopt;
        ms = ms * 10 + (c - '0');
        if (ms > maxMs) return std::nullopt;
    }
    // An issue time ahead of this clock (another host's clock, or this one
    // stepped back) counts as now, and is marked so that no one reads it as a quick answer.
    entry.age = std::chrono::milliseconds(std::max<int64_t>(0, nowMs - ms));
    // With nowMs 1000, an issue time of 1500 gives age 0 and the mark; one of exactly 1000 gives
    // age 0 without it.
    entry.issuedAhead = ms > nowMs;
    return entry;
}

bool isOk(const RedisValue& v) { return v.kind == RedisValue::Kind::status && v.text == "OK"; }
bool isNilOrString(const RedisValue& v) {
    return v.kind == RedisValue::Kind::nil || v.kind == RedisValue::Kind::string;
}
bool isInteger(const RedisValue& v) { return v.kind == RedisValue::Kind::integer; }
bool isArray(const RedisValue& v) { return v.kind == RedisValue::Kind::array; }

// No identifier holds a '-', so no captcha can take this name.
constexpr std::string_view probeName = "health-probe";

}  // namespace

// The order matters: the reply can be read only once ok() holds, and an error reply must keep
// Redis's own text rather than become "unexpected reply".
base::Error RedisStore::failureOf(const base::Result<RedisValue>& reply,
                                  bool (*expected)(const RedisValue&)) const {
    if (!reply.ok()) return reply.error();
    if (reply->kind == RedisValue::Kind::error) return base::Error::Of(Name() + ": " + reply->text);
    if (!expected(*reply)) return base::Error::Of(Name() + ": unexpected reply");
    return {};
}

RedisStore::RedisStore(RedisUrl url, std::chrono::nanoseconds lifetime,
                       boost::asio::any_io_executor executor, IssueClock clock,
                       RedisOptions options)
    : client_(std::move(url), std::move(executor), std::move(options)),
      lifetimeMs_(std::to_string(roundUpToMs(lifetime))),
      clock_(std::move(clock)) {}

// The id is taken by value because the coroutine starts only when awaited, when a caller's
// temporary could be gone.
boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> RedisStore::Get(std::string id,
                                                                                    bool clear) {
    std::vector<std::string> command{clear ? "GETDEL" : "GET", keyOf(id)};
    base::Result<RedisValue> reply = co_await client_.Run(std::move(command));
    auto nilOrString = [](const RedisValue& v) {
        return v.kind == RedisValue::Kind::nil || v.kind == RedisValue::Kind::string;
    };
    if (base::Error err = failureOf(reply, nilOrString)) co_return err;
    std::optional<captcha::Entry> entry;  // nil: no such captcha
    // The clock is read after the reply, so the age includes the wait for it. With `clear`, a
    // value that does not parse has already been deleted.
    if (reply->kind == RedisValue::Kind::string) entry = parseValue(reply->text, epochMs(clock_()));
    co_return entry;
}

boost::asio::awaitable<base::Error> RedisStore::Set(std::string id, captcha::Digits digits) {
    std::string value;
    // Room for the colon and 14 digits of milliseconds; a longer number only costs a reallocation.
    value.reserve(digits.size() + 15);
    for (uint8_t d : digits) {
        // Thrown to the awaiting caller, not returned as an Error, and before anything is sent.
        if (d > 9) throw std::invalid_argument("captcha: a digit above 9");
        value.push_back(static_cast<char>('0' + d));
    }
    value.push_back(':');
    value.append(std::to_string(epochMs(clock_())));
    // Value and expiry go in one command, so no key is ever left without an expiry; an existing
    // key gets both anew.
    std::vector<std::string> command{"SET", keyOf(id), std::move(value), "PX", lifetimeMs_};
    base::Result<RedisValue> reply = co_await client_.Run(std::move(command));
    auto ok = [](const RedisValue& v) {
        return v.kind == RedisValue::Kind::status && v.text == "OK";
    };
    co_return failureOf(reply, ok);
}

boost::asio::awaitable<base::Error> RedisStore::Count(std::string name,
                                                      std::chrono::milliseconds lifetime) {
    const std::string key = keyOf(name);
    // Named values, not temporaries: GCC 12 mishandles a braced argument of an awaited call.
    std::vector<std::string> incr{"INCR", key};
    base::Result<RedisValue> reply = co_await client_.Run(std::move(incr));
    if (base::Error err = failureOf(reply, isInteger)) co_return err;
    // Every count sets the expiry again, so that a counter whose first expiry was lost
    // cannot stay for ever; a counter is counted only in its own short span anyway.
    std::vector<std::string> expire{"PEXPIRE", key, std::to_string(lifetime.count())};
    reply = co_await client_.Run(std::move(expire));
    co_return failureOf(reply, isInteger);
}

boost::asio::awaitable<base::Result<std::vector<uint64_t>>> RedisStore::Counts(
    std::vector<std::string> names) {
    std::vector<std::string> command{"MGET"};
    for (const std::string& name : names) command.push_back(keyOf(name));
    base::Result<RedisValue> reply = co_await client_.Run(std::move(command));
    if (base::Error err = failureOf(reply, isArray)) co_return err;
    if (reply->elements.size() != names.size())
        co_return base::Error::Of(Name() + ": unexpected reply");
    std::vector<uint64_t> values;
    for (const RedisValue& element : reply->elements) {
        uint64_t value = 0;
        if (element.kind == RedisValue::Kind::string) {
            for (char c : element.text) {
                if (c < '0' || c > '9' || value > UINT64_MAX / 10) {
                    co_return base::Error::Of(Name() + ": unexpected reply");
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
        }
        values.push_back(value);
    }
    co_return values;
}

boost::asio::awaitable<base::Error> RedisStore::Probe() {
    const std::string key = keyOf(probeName);
    std::vector<std::string> set{"SET", key, "0", "PX", "10000"};
    base::Result<RedisValue> reply = co_await client_.Run(std::move(set));
    if (base::Error err = failureOf(reply, isOk)) co_return err;
    std::vector<std::string> take{"GETDEL", key};
    reply = co_await client_.Run(std::move(take));
    if (base::Error err = failureOf(reply, isNilOrString)) co_return err;
    std::vector<std::string> get{"GET", key};
    reply = co_await client_.Run(std::move(get));
    co_return failureOf(reply, isNilOrString);
}

}  // namespace store
