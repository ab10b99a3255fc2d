// The configured store: one parse of captcha_store, and one branch per backend.
#include "store/choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "captcha/store.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

namespace store {

base::Result<Choice> ParseChoice(std::string_view text) {
    if (text.empty() || text == "memory") return Choice{};
    base::Result<RedisUrl> url = ParseRedisUrl(text);
    if (!url.ok()) return url.error();
    // The text holds none of the keys, so they start empty; they must be filled in before
    // RedisKeyFaults and Open, which read them from the choice.
    return Choice{.kind = Choice::Kind::redis, .redis = std::move(*url), .keys = {}};
}

namespace {

// Why `path` cannot be read as a file; empty when it can.
std::string unreadable(const std::string& path) {
    // c_str() ends at the first NUL for open(), so without this a path such as "ca.pem", NUL, "x"
    // would be checked as "ca.pem".
    if (path.find('\0') != std::string::npos) return "should be a readable file: a NUL byte";
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return "should be a readable file: " + base::SystemError(errno);
    struct stat st {};
    // Opening a directory read-only succeeds too, so the type is checked as well, on the open
    // descriptor and thus on the very file that was opened.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? std::string() : "should be a readable file: not a regular file";
}

}  // namespace

std::vector<KeyFault> RedisKeyFaults(const Choice& choice) {
    const RedisKeys& keys = choice.keys;
    std::vector<KeyFault> faults;
    const bool redis = choice.kind == Choice::Kind::redis;
    const bool tls = redis && choice.redis.tls;
    const bool sentinel = redis && !choice.redis.master.empty();
    // Adds at most one fault for a key: an empty path means the key is not set, and without TLS
    // the file is not even opened. The keys passed in are literals, so the views kept in the
    // faults stay valid.
    auto file = [&](std::string_view key, const std::string& path) {
        if (path.empty()) return;
        if (!tls) {
            faults.push_back({key, "needs a rediss:// or rediss-sentinel:// captcha_store"});
        } else if (std::string why = unreadable(path); !why.empty()) {
            faults.push_back({key, std::move(why)});
        }
    };
    file("captcha_store_ca_file", keys.caFile);
    file("captcha_store_cert_file", keys.certFile);
    file("captcha_store_key_file", keys.keyFile);
    // True when exactly one of the two is set, and the fault goes to that one: a certificate
    // without a key blames captcha_store_cert_file. Without TLS this is skipped, as the file set
    // already has its fault.
    if (tls && keys.certFile.empty() != keys.keyFile.empty()) {
        if (keys.keyFile.empty()) {
            faults.push_back({"captcha_store_cert_file", "needs captcha_store_key_file too"});
        } else {
            faults.push_back({"captcha_store_key_file", "needs captcha_store_cert_file too"});
        }
    }
    if (!keys.sentinelPassword.empty() && !sentinel) {
        faults.push_back({"captcha_store_sentinel_password",
                          "needs a redis-sentinel:// or rediss-sentinel:// captcha_store"});
    }
    return faults;
}

base::Result<std::unique_ptr<Store>> Open(const Choice& choice, std::chrono::nanoseconds lifetime,
                                          boost::asio::any_io_executor executor) {
    switch (choice.kind) {
        case Choice::Kind::memory:
            return std::unique_ptr<Store>(std::make_unique<MemoryStore>(
                captcha::NewMemoryStore(captcha::CollectNum, lifetime)));
        case Choice::Kind::redis: {
            RedisOptions options{.tls = nullptr, .sentinelPassword = choice.keys.sentinelPassword};
            // Left null, options.tls makes the client's connections plain TCP.
            if (choice.redis.tls) {
                base::Result<std::shared_ptr<boost::asio::ssl::context>> tls =
                    RedisTlsContext(choice.keys.caFile, choice.keys.certFile, choice.keys.keyFile);
                // Can fail even after RedisKeyFaults found nothing: that check only opens the
                // files, while here their contents are first loaded as certificates and key.
                if (!tls.ok()) return base::Error::Of("captcha store: " + tls.error().message());
                options.tls = std::move(*tls);
            }
            return std::unique_ptr<Store>(
                std::make_unique<RedisStore>(choice.redis, lifetime, std::move(executor),
                                             std::chrono::system_clock::now, std::move(options)));
        }
    }
    // Reached only when kind holds a value outside the enum, since both cases above return.
    return base::Error::Of("captcha store: unknown kind");
}

}  // namespace store
