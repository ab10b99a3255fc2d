// The in-memory captcha store with background collection, the process-wide
// store, and the operations of a captcha's life.
#include "captcha/store.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "captcha/image.h"
#include "captcha/random.h"

namespace captcha {
namespace {

// A byte string kept inside the object up to N - 1 bytes and on the heap
// beyond. Identifiers (20 bytes) and digits (6 by default) then need no
// allocation of their own, which keeps a million stored captchas small.
template <size_t N>
class SmallBytes {
    static_assert(N >= 16 && N <= 128);

  public:
    SmallBytes() { tag() = 0; }
    explicit SmallBytes(std::string_view s) { assign(s); }
    SmallBytes(const SmallBytes& o) { assign(o.view()); }
    SmallBytes(SmallBytes&& o) noexcept { steal(o); }
    SmallBytes& operator=(const SmallBytes& o) {
        if (this != &o) {
            SmallBytes copy(o);
            release();
            steal(copy);
        }
        return *this;
    }
    SmallBytes& operator=(SmallBytes&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~SmallBytes() { release(); }

    std::string_view view() const {
        if (!onHeap()) return {buf_, static_cast<size_t>(tag())};
        char* p;
        uint32_t n;
        std::memcpy(&p, buf_, sizeof p);
        std::memcpy(&n, buf_ + sizeof p, sizeof n);
        return {p, n};
    }
    bool operator==(const SmallBytes& o) const { return view() == o.view(); }

  private:
    static constexpr uint8_t heapTag = 0xff;

    uint8_t& tag() { return reinterpret_cast<uint8_t&>(buf_[N - 1]); }
    uint8_t tag() const { return static_cast<uint8_t>(buf_[N - 1]); }
    bool onHeap() const { return tag() == heapTag; }

    void assign(std::string_view s) {
        if (s.size() < N) {
            if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
            tag() = static_cast<uint8_t>(s.size());
            return;
        }
        if (s.size() > UINT32_MAX) throw std::length_error("captcha: stored value too long");
        char* p = new char[s.size()];
        std::memcpy(p, s.data(), s.size());
        const auto n = static_cast<uint32_t>(s.size());
        std::memcpy(buf_, &p, sizeof p);
        std::memcpy(buf_ + sizeof p, &n, sizeof n);
        tag() = heapTag;
    }
    void steal(SmallBytes& o) {
        std::memcpy(buf_, o.buf_, N);
        o.tag() = 0;
    }
    void release() {
        if (!onHeap()) return;
        char* p;
        std::memcpy(&p, buf_, sizeof p);
        delete[] p;
        tag() = 0;
    }

    alignas(8) char buf_[N];
};

using StoredId = SmallBytes<24>;
using StoredDigits = SmallBytes<16>;

struct IdHash {
    size_t operator()(const StoredId& id) const noexcept {
        return std::hash<std::string_view>()(id.view());
    }
};

struct idByTimeValue {
    int64_t timestamp;  // nanoseconds of the store's monotonic clock
    StoredId id;
};

class memoryStore final : public Store {
  public:
    memoryStore(int64_t threshold, std::chrono::nanoseconds lifetime, Clock clock)
        : collectNum(threshold), expiration(lifetime.count()), clock_(std::move(clock)) {}

    ~memoryStore() override {
        {
            std::lock_guard lk(wakeMu_);
            stopping_ = true;
        }
        wakeCv_.notify_all();
        doneCv_.notify_all();
        if (collector_.joinable()) collector_.join();
    }

    std::optional<Digits> Get(std::string_view id, bool clear) override {
        const StoredId key(id);
        std::optional<Digits> result;
        if (clear) {
            std::unique_lock lk(mu_);
            auto node = digitsById.extract(key);
            if (!node) return std::nullopt;
            lk.unlock();
            result.emplace(toDigits(node.mapped()));
        } else {
            std::shared_lock lk(mu_);
            auto it = digitsById.find(key);
            if (it == digitsById.end()) return std::nullopt;
            result.emplace(toDigits(it->second));
        }
        return result;
    }

    void Set(std::string id, Digits digits) override {
        StoredId key(id);
        StoredDigits value(
            std::string_view(reinterpret_cast<const char*>(digits.data()), digits.size()));
        bool startCollection;
        {
            std::unique_lock lk(mu_);
            digitsById.insert_or_assign(key, std::move(value));
            idByTime.push_back(idByTimeValue{now(), std::move(key)});
            ++numStored;
            startCollection = numStored > collectNum;
        }
        if (startCollection) requestCollection();
    }

    void WaitForCollections() {
        std::unique_lock lk(wakeMu_);
        const uint64_t target = requested_;
        doneCv_.wait(lk, [&] { return done_ >= target || stopping_; });
    }

  private:
    static Digits toDigits(const StoredDigits& d) {
        const std::string_view v = d.view();
        return Digits(v.begin(), v.end());
    }

    int64_t now() const { return clock_().time_since_epoch().count(); }

    // Wakes the store's one collector thread, started at the first request;
    // requests that arrive before it runs are served by one collection, whose
    // reference time is read after all of them.
    void requestCollection() {
        std::lock_guard lk(wakeMu_);
        if (stopping_) return;
        if (!collector_.joinable()) {
            try {
                collector_ = std::thread([this] { collectLoop(); });
            } catch (const std::system_error&) {
                return;  // numStored stays above the threshold: the next Set asks again
            }
        }
        ++requested_;
        wakeCv_.notify_one();
    }

    void collectLoop() {
        std::unique_lock lk(wakeMu_);
        for (;;) {
            wakeCv_.wait(lk, [&] { return stopping_ || requested_ > done_; });
            if (stopping_) return;
            const uint64_t target = requested_;
            lk.unlock();
            collect();
            lk.lock();
            done_ = target;
            doneCv_.notify_all();
        }
    }

    void collect() {
        const int64_t ref = now();  // read before the lock is asked for
        std::unique_lock lk(mu_);
        numStored = 0;
        // Expired when timestamp + expiration is strictly before the reference
        // time; the sum is taken wide so that no lifetime can overflow it.
        while (!idByTime.empty() &&
               static_cast<__int128>(idByTime.front().timestamp) + expiration < ref) {
            digitsById.erase(idByTime.front().id);
            idByTime.pop_front();
        }
    }

    std::shared_mutex mu_;
    std::unordered_map<StoredId, StoredDigits, IdHash> digitsById;
    std::deque<idByTimeValue> idByTime;  // in Set order, oldest first
    int64_t numStored = 0;
    const int64_t collectNum;
    const int64_t expiration;  // nanoseconds
    const Clock clock_;

    std::mutex wakeMu_;  // guards the collector's fields below, never held with mu_
    std::condition_variable wakeCv_;
    std::condition_variable doneCv_;
    std::thread collector_;
    uint64_t requested_ = 0;  // collections asked for so far
    uint64_t done_ = 0;       // requests served by finished collections
    bool stopping_ = false;
};

// The process-wide store. Never destroyed: request threads may still use it
// while the process ends. Written during start-up, read by any thread.
std::atomic<std::shared_ptr<Store>>& globalStore() {
    static auto* store =
        new std::atomic<std::shared_ptr<Store>>(NewMemoryStore(CollectNum, Expiration));
    return *store;
}

// The engine's own store is installed as the process loads.
[[maybe_unused]] const bool storeInstalled = (globalStore(), true);

constexpr std::string_view notFoundText = "captcha: id not found";

}  // namespace

const base::Error ErrNotFound = base::Error::Of(std::string(notFoundText));

std::shared_ptr<Store> NewMemoryStore(int64_t collectNum, std::chrono::nanoseconds expiration) {
    return NewMemoryStore(collectNum, expiration, [] { return std::chrono::steady_clock::now(); });
}

std::shared_ptr<Store> NewMemoryStore(int64_t collectNum, std::chrono::nanoseconds expiration,
                                      Clock clock) {
    return std::make_shared<memoryStore>(collectNum, expiration, std::move(clock));
}

void SetCustomStore(std::shared_ptr<Store> s) { globalStore().store(std::move(s)); }

std::string NewLen(int64_t length) {
    std::string id = randomId();
    Digits digits = RandomDigits(length);
    globalStore().load()->Set(id, std::move(digits));
    return id;
}

Dimension UndrawableDimension(int64_t length, int64_t width, int64_t height) {
    switch (checkSize(length, width, height)) {
        case SizeFault::none:
            return Dimension::none;
        case SizeFault::width:
            return Dimension::width;
        case SizeFault::height:
            return Dimension::height;
    }
    return Dimension::width;
}

base::Error WriteImage(const Sink& w, std::string_view id, int64_t width, int64_t height) {
    std::optional<Digits> digits = globalStore().load()->Get(id, false);
    // Made afresh rather than copied from ErrNotFound, which another file's
    // static initialiser might otherwise see unconstructed.
    if (!digits || digits->empty()) return base::Error::Of(std::string(notFoundText));
    const auto n = static_cast<int64_t>(digits->size());
    const Dimension bad = UndrawableDimension(n, width, height);
    if (bad != Dimension::none) {
        return base::Error::Of("captcha: cannot draw " + std::to_string(n) + " digits at " +
                               std::to_string(width) + "x" + std::to_string(height) +
                               " pixels: the " + (bad == Dimension::width ? "width" : "height") +
                               " does not fit");
    }
    return NewImage(id, *digits, width, height).WriteTo(w).err;
}

bool Verify(std::string_view id, const Digits& digits) {
    if (digits.empty()) return false;
    std::optional<Digits> reald = globalStore().load()->Get(id, true);
    if (!reald || reald->empty()) return false;
    return *reald == digits;
}

bool VerifyString(std::string_view id, std::string_view digits) {
    if (digits.empty()) return false;
    Digits ns;
    ns.reserve(digits.size());
    for (char c : digits) {
        if (c >= '0' && c <= '9') {
            ns.push_back(static_cast<uint8_t>(c - '0'));
        } else if (c != ' ' && c != ',') {
            return false;
        }
    }
    return Verify(id, ns);
}

void WaitForCollections(Store& s) {
    if (auto* m = dynamic_cast<memoryStore*>(&s)) m->WaitForCollections();
}

}  // namespace captcha
