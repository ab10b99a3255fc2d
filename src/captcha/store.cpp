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
#include "captcha/store_testing.h"

namespace captcha {
namespace {

// A byte string kept inside the object up to N - 1 bytes and on the heap
// beyond. Identifiers (20 bytes) and digits (6 by default) then need no
// allocation of their own, which keeps a million stored captchas small.
template <size_t N>
class SmallBytes {
    // The heap form stores a pointer and a 4-byte length, 12 bytes with 64-bit pointers, in front
    // of the tag in the last byte. The upper bound keeps an inline length, at most 127, distinct
    // from heapTag, 255.
    static_assert(N >= 16 && N <= 128);

  public:
    SmallBytes() { tag() = 0; }
    explicit SmallBytes(std::string_view s) { assign(s); }
    SmallBytes(const SmallBytes& o) { assign(o.view()); }
    SmallBytes(SmallBytes&& o) noexcept { steal(o); }
    SmallBytes& operator=(const SmallBytes& o) {
        if (this != &o) {
            // The copy is made before anything is released, so a failed allocation leaves this
            // object unchanged.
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
        // Moves the raw bytes, a heap pointer included, then marks the source empty so that one
        // object alone frees the buffer. Whatever this object held must be released beforehand,
        // because it is overwritten here.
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
    // Hashes the bytes seen through view, as operator== compares them, so equal identifiers always
    // land in the same bucket.
    size_t operator()(const StoredId& id) const noexcept {
        return std::hash<std::string_view>()(id.view());
    }
};

struct idByTimeValue {
    int64_t timestamp;  // nanoseconds of the store's monotonic clock
    StoredId id;
};

// What digitsById keeps of a captcha: its digits and when Set stored them, so
// that a look-up can tell the captcha's age.
struct StoredValue {
    StoredDigits digits;
    int64_t timestamp;
};

class memoryStore final : public Store {
  public:
    memoryStore(int64_t threshold, std::chrono::nanoseconds lifetime, NowFunction clock)
        : collectNum(threshold), expiration(lifetime.count()), clock_(std::move(clock)) {}

    ~memoryStore() override {
        {
            // The flag changes under wakeMu_ so that a thread between testing its condition and
            // going to sleep cannot miss the wake-up. A collection already running is finished
            // first; the join then ensures that the collector no longer uses the members when they
            // are destroyed.
            std::lock_guard lk(wakeMu_);
            stopping_ = true;
        }
        wakeCv_.notify_all();
        doneCv_.notify_all();
        if (collector_.joinable()) collector_.join();
    }

    std::optional<Entry> Get(std::string_view id, bool clear) override {
        const StoredId key(id);
        std::optional<Entry> result;
        if (clear) {
            std::unique_lock lk(mu_);
            // Extracting under the exclusive lock finds and removes in one step, so of several
            // threads clearing the same identifier one gets the entry and the others get nothing.
            // The node then belongs to this call, and its digits are copied and its memory freed
            // after the lock is released. The record in idByTime stays until a collection reaches
            // it.
            auto node = digitsById.extract(key);
            if (!node) return std::nullopt;
            lk.unlock();
            result.emplace(toEntry(node.mapped()));
        } else {
            std::shared_lock lk(mu_);
            auto it = digitsById.find(key);
            if (it == digitsById.end()) return std::nullopt;
            result.emplace(toEntry(it->second));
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
            // The clock is read while mu_ is held, so with a monotonic clock the timestamps in
            // idByTime never decrease from front to back. collect depends on this to stop at the
            // first record that has not expired.
            const int64_t timestamp = now();
            digitsById.insert_or_assign(key, StoredValue{std::move(value), timestamp});
            idByTime.push_back(idByTimeValue{timestamp, std::move(key)});
            ++numStored;
            startCollection = numStored > collectNum;
        }
        // Asked for after mu_ is released, which keeps wakeMu_ and mu_ from being held together.
        // With a threshold of 100, the 101st Set since the last collection is the first to ask.
        if (startCollection) requestCollection();
    }

    void WaitForCollections() {
        std::unique_lock lk(wakeMu_);
        // Fixing the target here keeps later requests from prolonging the wait. A store being
        // destroyed also ends it.
        const uint64_t target = requested_;
        doneCv_.wait(lk, [&] { return done_ >= target || stopping_; });
    }

  private:
    Entry toEntry(const StoredValue& v) const {
        const std::string_view d = v.digits.view();
        const int64_t age = now() - v.timestamp;
        return Entry{Digits(d.begin(), d.end()), std::chrono::nanoseconds(age > 0 ? age : 0)};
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
                // The new thread first needs wakeMu_, which is held here, so it cannot test its
                // condition until the request below has been counted.
                collector_ = std::thread([this] { collectLoop(); });
            } catch (const std::system_error&) {
                return;  // numStored stays above the threshold: the next Set asks again
            }
        }
        // Counted only once a collector exists; otherwise WaitForCollections could wait for a
        // collection that no thread will run.
        ++requested_;
        wakeCv_.notify_one();
    }

    void collectLoop() {
        std::unique_lock lk(wakeMu_);
        for (;;) {
            wakeCv_.wait(lk, [&] { return stopping_ || requested_ > done_; });
            if (stopping_) return;
            // The target is noted before the lock is dropped, since requests may arrive while
            // collect runs. If requested_ is 3 here and becomes 4 meanwhile, done_ ends at 3 and
            // the loop collects once more without sleeping.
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
        // Counts the Set calls since the last collection, not the entries held, so it restarts at
        // 0 even when nothing is removed.
        numStored = 0;
        // Expired when timestamp + expiration is strictly before the reference
        // time; the sum is taken wide so that no lifetime can overflow it.
        while (!idByTime.empty() &&
               static_cast<__int128>(idByTime.front().timestamp) + expiration < ref) {
            // With a lifetime of 10 minutes, a record stamped at 0 s stays when ref is exactly 600
            // s and goes one nanosecond later. If its captcha was already taken by a clearing Get
            // and not stored again, the erase finds nothing and just the record goes.
            digitsById.erase(idByTime.front().id);
            idByTime.pop_front();
        }
    }

    std::shared_mutex mu_;
    std::unordered_map<StoredId, StoredValue, IdHash> digitsById;
    std::deque<idByTimeValue> idByTime;  // in Set order, oldest first
    int64_t numStored = 0;
    const int64_t collectNum;
    const int64_t expiration;  // nanoseconds
    const NowFunction clock_;

    std::mutex wakeMu_;  // guards the collector's fields below, never held with mu_
    std::condition_variable wakeCv_;
    std::condition_variable doneCv_;
    std::thread collector_;
    uint64_t requested_ = 0;  // collections asked for so far
    uint64_t done_ = 0;       // requests served by finished collections
    bool stopping_ = false;
};

// The process-wide store: installed by Init, replaced by SetCustomStore during
// start-up, read by any thread. Never destroyed: threads may still use it
// while the process ends.
std::atomic<std::shared_ptr<Store>>& globalStore() {
    static auto* store = new std::atomic<std::shared_ptr<Store>>();
    return *store;
}

std::shared_ptr<Store> global() {
    // The copy shares ownership, so a store replaced by SetCustomStore lives on until callers
    // still using it have finished.
    std::shared_ptr<Store> s = globalStore().load();
    if (!s) throw std::logic_error("captcha: the engine was used before Init");
    return s;
}

constexpr std::string_view notFoundText = "captcha: id not found";

}  // namespace

std::shared_ptr<Store> NewMemoryStore(int64_t collectNum, std::chrono::nanoseconds expiration) {
    return NewMemoryStoreWithClock(collectNum, expiration,
                                   [] { return std::chrono::steady_clock::now(); });
}

std::shared_ptr<Store> NewMemoryStoreWithClock(int64_t collectNum,
                                               std::chrono::nanoseconds expiration,
                                               NowFunction now) {
    return std::make_shared<memoryStore>(collectNum, expiration, std::move(now));
}

void WaitForCollections(Store& s) {
    if (auto* m = dynamic_cast<memoryStore*>(&s)) m->WaitForCollections();
}

bool Init() {
    // The key comes first, so when it cannot be read no store is installed.
    if (!LoadKey()) return false;
    SetCustomStore(NewMemoryStore(CollectNum, Expiration));
    return true;
}

void SetCustomStore(std::shared_ptr<Store> s) { globalStore().store(std::move(s)); }

std::string NewLen(Store& store, int64_t length) {
    std::string id = randomId();
    // A negative length throws here, before anything is stored. Length 0 stores an empty captcha,
    // which DrawImage reports as not found and Verify never accepts.
    Digits digits = RandomDigits(length);
    store.Set(id, std::move(digits));
    return id;
}

// The temporary pointer from global lasts until the whole expression ends, which keeps the store
// alive throughout the call.
std::string NewLen(int64_t length) { return NewLen(*global(), length); }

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

base::Error DrawImage(const Sink& w, std::string_view id, const Digits& digits, int64_t width,
                      int64_t height) {
    // Handled first because the size check expects at least one digit.
    if (digits.empty()) return base::Error::Of(std::string(notFoundText));
    const auto n = static_cast<int64_t>(digits.size());
    const Dimension bad = UndrawableDimension(n, width, height);
    if (bad != Dimension::none) {
        return base::Error::Of("captcha: cannot draw " + std::to_string(n) + " digits at " +
                               std::to_string(width) + "x" + std::to_string(height) +
                               " pixels: the " + (bad == Dimension::width ? "width" : "height") +
                               " does not fit");
    }
    return NewImage(id, digits, width, height).WriteTo(w).err;
}

base::Error WriteImage(Store& store, const Sink& w, std::string_view id, int64_t width,
                       int64_t height) {
    // Looks up without clearing, so a picture can be drawn repeatedly and the captcha can still be
    // answered.
    std::optional<Entry> entry = store.Get(id, false);
    if (!entry) return base::Error::Of(std::string(notFoundText));
    return DrawImage(w, id, entry->digits, width, height);
}

base::Error WriteImage(const Sink& w, std::string_view id, int64_t width, int64_t height) {
    return WriteImage(*global(), w, id, width, height);
}

std::optional<Digits> AnswerDigits(std::string_view typed) {
    Digits ns;
    ns.reserve(typed.size());
    for (char c : typed) {
        // "12, 34" gives 1, 2, 3, 4, while "12a" is refused at the letter. Digits become numbers,
        // '7' becoming 7, to match the stored form.
        if (c >= '0' && c <= '9') {
            ns.push_back(static_cast<uint8_t>(c - '0'));
        } else if (c != ' ' && c != ',') {
            return std::nullopt;
        }
    }
    if (ns.empty()) return std::nullopt;
    return ns;
}

bool Verify(Store& store, std::string_view id, const Digits& digits) {
    if (digits.empty()) return false;
    // The entry is removed before the comparison, so a wrong answer uses the captcha up as a right
    // one does. An empty answer has already returned and leaves it in place.
    std::optional<Entry> reald = store.Get(id, true);
    if (!reald || reald->digits.empty()) return false;
    return reald->digits == digits;
}

bool Verify(std::string_view id, const Digits& digits) { return Verify(*global(), id, digits); }

bool VerifyString(std::string_view id, std::string_view digits) {
    std::optional<Digits> ns = AnswerDigits(digits);
    // Text that AnswerDigits refuses stops here, before the store is touched.
    return ns && Verify(id, *ns);
}

}  // namespace captcha
