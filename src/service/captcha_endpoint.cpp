// Issuing captchas and expiring their pictures.
#include "service/captcha_endpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "captcha/image.h"
#include "captcha/random.h"
#include "captcha/store.h"
#include "redis/captcha_store.h"
#include "redis/url.h"
#include "service/config.h"
#include "service/reply.h"

namespace contactd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Threshold of the store's collection: it runs after more than this many new captchas.
constexpr int64_t collectNum = 100;

// Pictures issued and not yet removed after their lifetime, with the slots
// that requests in progress have reserved.
std::atomic<int64_t> liveImages{0};

base::OncePerSecond refusalLog;

void logRefusal(int64_t live) {
    if (!refusalLog.Allow()) return;
    base::WriteStderr("ERROR: too many live captchas (" + std::to_string(live) +
                      "), refusing new ones\n");
}

// Takes one of the live-picture slots; false when the cap is reached.
bool reserveImageSlot() {
    int64_t live = liveImages.fetch_add(1);
    if (Conf.CaptchaMaxLive > 0 && live >= Conf.CaptchaMaxLive) {
        liveImages.fetch_sub(1);
        logRefusal(live);
        return false;
    }
    return true;
}

void releaseImageSlot() { liveImages.fetch_sub(1); }

void removeExpiredImage(const std::string& path) {
    releaseImageSlot();
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    base::WriteStderr("ERROR: cannot remove captcha image after expiration " + base::Quote(path) +
                      ": " + std::strerror(errno) + "\n");
}

// All pictures share one lifetime, so their deadlines come in the order they
// were issued: one queue and one timer serve them all.
class ExpiryQueue {
  public:
    void Add(const asio::any_io_executor& executor, std::string path, Clock::time_point due) {
        std::lock_guard lock(mu_);
        queue_.push_back({due, std::move(path)});
        if (!timer_) timer_.emplace(executor);
        if (!armed_) arm();
    }

  private:
    struct Entry {
        Clock::time_point due;
        std::string path;
    };

    // Called with mu_ held and a non-empty queue.
    void arm() {
        armed_ = true;
        timer_->expires_at(queue_.front().due);
        timer_->async_wait([this](const boost::system::error_code&) { onTimer(); });
    }

    void onTimer() {
        std::vector<std::string> due;
        {
            std::lock_guard lock(mu_);
            armed_ = false;
            auto now = Clock::now();
            while (!queue_.empty() && queue_.front().due <= now) {
                due.push_back(std::move(queue_.front().path));
                queue_.pop_front();
            }
            if (!queue_.empty()) arm();
        }
        // Files are removed outside the lock so that issuing never waits on the disk.
        for (const auto& path : due) removeExpiredImage(path);
    }

    std::mutex mu_;
    std::deque<Entry> queue_;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
};

ExpiryQueue& expiryQueue() {
    // Never destroyed: timers may still be pending when the process ends.
    static auto* queue = new ExpiryQueue;
    return *queue;
}

void scheduleRemoval(const asio::any_io_executor& executor, const std::string& id) {
    std::string path = imagePath(id);
    if (Conf.CaptchaExpiration <= 0) {
        removeExpiredImage(path);
        return;
    }
    expiryQueue().Add(executor, std::move(path),
                      Clock::now() + std::chrono::nanoseconds(Conf.CaptchaExpiration));
}

base::OncePerSecond storeLog;

// Set by Setup, never destroyed: calls may be in flight while the process ends.
redis::CaptchaStore* shared = nullptr;

// Creates the picture file of `id` and hands it to `draw` as a sink.
bool writeImageWith(const std::string& id,
                    const std::function<base::Error(const captcha::Sink&)>& draw) {
    std::string path = imagePath(id);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        base::WriteStderr("ERROR: cannot write file " + base::Quote(path) + ": " +
                          std::strerror(errno) + "\n");
        return false;
    }
    auto sink = [fd](std::string_view bytes) -> base::Error {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return base::Error::Of(std::strerror(errno));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    };
    base::Error err;
    try {
        err = draw(sink);
    } catch (...) {
        // Nothing was drawn (the store failed, for one): leave no empty file behind.
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    if (::close(fd) != 0 && !err) err = base::Error::Of(std::strerror(errno));
    if (err) {
        base::WriteStderr("ERROR: cannot write captcha into file " + base::Quote(path) + ": " +
                          err.message() + "\n");
        return false;
    }
    return true;
}

}  // namespace

void logStoreUnavailable(std::string_view reason) {
    if (!storeLog.Allow()) return;
    base::WriteStderr("ERROR: captcha store unavailable: " + std::string(reason) + "\n");
}

void Setup(const asio::any_io_executor& executor) {
    const auto lifetime = std::chrono::nanoseconds(Conf.CaptchaExpiration);
    if (Conf.CaptchaStore.empty() || Conf.CaptchaStore == "memory") {
        captcha::SetCustomStore(captcha::NewMemoryStore(collectNum, lifetime));
        return;
    }
    // The configuration check accepted the URL and a positive lifetime.
    redis::Url url;
    if (base::Error err = redis::ParseUrl(Conf.CaptchaStore, url)) {
        throw std::logic_error("captcha_store passed the check: " + err.message());
    }
    shared = new redis::CaptchaStore(std::move(url), lifetime, executor);
}

redis::CaptchaStore* sharedStore() { return shared; }

std::string imagePath(const std::string& id) {
    return (std::filesystem::path(Conf.CaptchaDirectory) / (id + ".png"))
        .lexically_normal()
        .string();
}

bool writeImage(const std::string& id) {
    return writeImageWith(id, [&id](const captcha::Sink& sink) {
        return captcha::WriteImage(sink, id, Conf.CaptchaWidth, Conf.CaptchaHeight);
    });
}

bool writeImage(const std::string& id, const captcha::Digits& digits) {
    // The configuration check made sure that the size is drawable.
    return writeImageWith(id, [&id, &digits](const captcha::Sink& sink) {
        return captcha::NewImage(id, digits, Conf.CaptchaWidth, Conf.CaptchaHeight)
            .WriteTo(sink)
            .err;
    });
}

asio::awaitable<void> HandleNew(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    if (!reserveImageSlot()) {
        Reply(w, 503, {});
        co_return;
    }
    std::string id;
    bool written = false;
    bool storeFailed = false;
    try {
        if (shared != nullptr) {
            id = captcha::randomId();
            captcha::Digits digits = captcha::RandomDigits(Conf.CaptchaLength);
            if (base::Error err = co_await shared->Set(id, digits)) {
                logStoreUnavailable(err.message());
                storeFailed = true;
            } else {
                written = writeImage(id, digits);
            }
        } else {
            id = captcha::NewLen(Conf.CaptchaLength);
            written = writeImage(id);
        }
    } catch (const captcha::StoreUnavailable& e) {
        logStoreUnavailable(e.what());
        storeFailed = true;
    } catch (...) {
        releaseImageSlot();
        throw;
    }
    if (storeFailed || !written) {
        releaseImageSlot();
        Reply(w, 500, {});
        co_return;
    }
    scheduleRemoval(co_await asio::this_coro::executor, id);
    Reply(w, 200, {.Success = true, .Id = id});
}

}  // namespace contactd
