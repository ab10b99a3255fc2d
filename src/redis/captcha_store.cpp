// Captchas as Redis keys with an expiry: SET ... PX to store, GET to draw,
// GETDEL to answer.
#include "redis/captcha_store.h"

#include <array>
#include <stdexcept>

#include "redis/client.h"

namespace redis {

namespace {

// Turns each captcha operation into a single Redis command built from views, and turns each
// failure into an exception. Get and Set go through run, which leaves them only the reply kinds
// that are not errors. No state changes after construction apart from the client's connection
// pool.
class redisStore final : public captcha::Store {
  public:
    redisStore(const Url& url, std::chrono::nanoseconds lifetime)
        : client_(url), lifetimeMs_(std::to_string(roundUpToMs(lifetime))) {}

    std::optional<captcha::Entry> Get(std::string_view id, bool clear) override {
        const std::string key = keyOf(id);
        // The array holds views, so key must be a named string that lives until run returns.
        const std::array<std::string_view, 2> args{clear ? "GETDEL" : "GET", key};
        Reply reply = run(args);
        if (reply.kind == Reply::Kind::nil) return std::nullopt;
        if (reply.kind != Reply::Kind::string) unexpected();
        captcha::Digits digits;
        digits.reserve(reply.text.size());
        // With clear, GETDEL has already removed the key by now, even when the value is rejected
        // here.
        for (char c : reply.text) {
            // Not written by this store: as good as absent.
            if (c < '0' || c > '9') return std::nullopt;
            digits.push_back(static_cast<uint8_t>(c - '0'));
        }
        return captcha::Entry{std::move(digits), captcha::unknownAge};
    }

    void Set(std::string id, captcha::Digits digits) override {
        std::string value;
        value.reserve(digits.size());
        for (uint8_t d : digits) {
            // Checked before anything is sent: 10 would be stored as ':', which Get treats as
            // absent.
            if (d > 9) throw std::invalid_argument("captcha: a digit above 9");
            value.push_back(static_cast<char>('0' + d));
        }
        const std::string key = keyOf(id);
        const std::array<std::string_view, 5> args{"SET", key, value, "PX", lifetimeMs_};
        Reply reply = run(args);
        if (reply.kind != Reply::Kind::status || reply.text != "OK") unexpected();
    }

  private:
    static int64_t roundUpToMs(std::chrono::nanoseconds d) {
        if (d.count() <= 0) {
            throw std::invalid_argument("redis: a captcha lifetime must be positive");
        }
        // Rounds up without adding to d first, which could overflow: 1 ns gives 1, 1000000 ns
        // gives 1 and 1000001 ns gives 2.
        return (d.count() - 1) / 1000000 + 1;
    }

    static std::string keyOf(std::string_view id) {
        std::string key(keyPrefix);
        key.append(id);
        return key;
    }

    Reply run(std::span<const std::string_view> args) {
        Reply reply;
        // A failed connection and an error reply both become StoreUnavailable, so callers never
        // see Kind::error.
        if (base::Error err = client_.Run(args, reply)) {
            throw captcha::StoreUnavailable(err.message());
        }
        if (reply.kind == Reply::Kind::error) {
            throw captcha::StoreUnavailable(client_.Name() + ": " + reply.text);
        }
        return reply;
    }

    [[noreturn]] void unexpected() const {
        throw captcha::StoreUnavailable(client_.Name() + ": unexpected reply");
    }

    Client client_;
    const std::string lifetimeMs_;
};

}  // namespace

std::shared_ptr<captcha::Store> NewStore(const Url& url, std::chrono::nanoseconds lifetime) {
    return std::make_shared<redisStore>(url, lifetime);
}

}  // namespace redis
