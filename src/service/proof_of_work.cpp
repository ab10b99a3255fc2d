// The proof of work's price, records, judgement and checking threads.
#include "service/proof_of_work.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace contactd {

namespace asio = boost::asio;

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True for one caller once `every` has passed since the last time it was true.
bool claim(std::atomic<int64_t>& at, std::chrono::nanoseconds every) {
    const int64_t now = steadyNs();
    int64_t last = at.load(std::memory_order_relaxed);
    while (last == INT64_MIN || now - last >= every.count()) {
        if (at.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    }
    return false;
}

Metrics::PowResult metricOf(ProofOfWork::Outcome outcome) {
    using O = ProofOfWork::Outcome;
    using M = Metrics::PowResult;
    switch (outcome) {
        case O::solved:
            return M::solved;
        case O::expired:
            return M::expired;
        case O::missing:
            return M::missing;
        case O::malformed:
            return M::malformed;
        case O::wrong:
            return M::wrong;
        case O::unreachable:
            return M::unreachable;
        case O::busy:
            break;
    }
    return M::busy;
}

// Runs on a checking thread; the awaiting request resumes on its own executor. A check
// that waited too long for its thread is not started.
asio::awaitable<ProofOfWork::Outcome> check(puzzle::Challenge challenge, std::string id,
                                            std::vector<uint64_t> nonces,
                                            std::chrono::steady_clock::time_point queued) {
    using Outcome = ProofOfWork::Outcome;
    if (std::chrono::steady_clock::now() - queued > ProofOfWork::maxWait) co_return Outcome::busy;
    co_return puzzle::SolvesAll(challenge, id, nonces) ? Outcome::solved : Outcome::wrong;
}

// One place in the count of checks running or waiting, given back however the check ends.
class Pending {
  public:
    explicit Pending(std::atomic<std::size_t>& count) : count_(count) {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() { count_.fetch_sub(1, std::memory_order_relaxed); }

  private:
    std::atomic<std::size_t>& count_;
};

}  // namespace

ProofOfWork::ProofOfWork(Settings settings, store::Store& store, Metrics& metrics,
                         StoreHealth& storeHealth)
    : settings_(settings),
      rule_(settings.floor, settings.ceiling),
      store_(store),
      metrics_(metrics),
      storeHealth_(storeHealth),
      checkers_(maxChecksAtOnce),
      price_(rule_.Floor()) {}

// Waits for the checks already handed to the pool before the members are destroyed.
ProofOfWork::~ProofOfWork() { checkers_.join(); }

asio::awaitable<uint64_t> ProofOfWork::price() {
    if (rule_.Fixed() || !claim(pricedAt_, priceAge)) co_return Difficulty();
    // One reader at a time refreshes; the others take the price of up to a second ago.
    base::Result<std::vector<uint64_t>> counts =
        co_await store_.Counts(puzzle::Difficulty::WindowAt(std::chrono::system_clock::now()));
    if (!counts.ok()) {
        storeHealth_.Failed(counts.error().message());
        co_return Difficulty();
    }
    uint64_t solved = 0;
    for (uint64_t n : *counts) solved += n;
    price_.store(rule_.Of(solved), std::memory_order_relaxed);
    co_return Difficulty();
}

asio::awaitable<puzzle::Challenge> ProofOfWork::Issue() {
    co_return puzzle::ChallengeFor(co_await price());
}

asio::awaitable<base::Error> ProofOfWork::Keep(std::string id, puzzle::Challenge challenge) {
    std::string name = settings_.picture ? ChallengeKey(id) : std::move(id);
    co_return co_await store_.Set(std::move(name), puzzle::EncodeRecord(challenge));
}

asio::awaitable<base::Result<std::optional<puzzle::Challenge>>> ProofOfWork::record(
    const std::string& id, const captcha::Entry* entry, bool take) {
    // A fresh challenge given to a captcha without a picture is kept beside it, so that
    // its entry, and with it its issue time, stays as it was.
    base::Result<std::optional<captcha::Entry>> found = co_await store_.Get(ChallengeKey(id), take);
    if (!found.ok()) co_return found.error();
    std::optional<puzzle::Challenge> challenge;
    if (*found) {
        challenge = puzzle::DecodeRecord((*found)->digits);
    } else if (!settings_.picture) {
        if (entry != nullptr) {
            challenge = puzzle::DecodeRecord(entry->digits);
        } else {
            found = co_await store_.Get(id, false);
            if (!found.ok()) co_return found.error();
            if (*found) challenge = puzzle::DecodeRecord((*found)->digits);
        }
    }
    co_return challenge;
}

asio::awaitable<ProofOfWork::Repriced> ProofOfWork::Reprice(std::string id) {
    if (rule_.Fixed()) co_return Repriced{};
    const uint64_t whole = co_await price();
    const puzzle::Challenge fresh = puzzle::ChallengeFor(whole);
    if (whole == rule_.Floor()) co_return Repriced{};  // no challenge is below the floor
    base::Result<std::optional<puzzle::Challenge>> kept = co_await record(id, nullptr, false);
    if (!kept.ok()) {
        storeHealth_.Failed(kept.error().message());
        co_return Repriced{.fresh = {}, .unreachable = true};
    }
    if (!*kept || (*kept)->difficulty >= fresh.difficulty) co_return Repriced{};
    if (base::Error err = co_await store_.Set(ChallengeKey(id), puzzle::EncodeRecord(fresh))) {
        storeHealth_.Failed(err.message());
        co_return Repriced{.fresh = {}, .unreachable = true};
    }
    metrics_.ProofOfWorkJudged(Metrics::PowResult::repriced);
    co_return Repriced{.fresh = fresh, .unreachable = false};
}

ProofOfWork::Outcome ProofOfWork::counted(Outcome outcome) {
    metrics_.ProofOfWorkJudged(metricOf(outcome));
    if (outcome == Outcome::missing) missing_.fetch_add(1, std::memory_order_relaxed);
    // A page whose worker never loads sends no proof at all: say so, at most once a minute.
    if (missing_.load(std::memory_order_relaxed) > 0 && claim(warnedAt_, std::chrono::minutes(1))) {
        const uint64_t n = missing_.exchange(0, std::memory_order_relaxed);
        base::WriteStderr("WARNING: proof of work: " + std::to_string(n) +
                          " answers without a proof of work: is the page's library in place?\n");
    }
    return outcome;
}

asio::awaitable<ProofOfWork::Outcome> ProofOfWork::Judge(std::string id, captcha::Entry entry,
                                                         std::string proof) {
    // The store keeps a captcha past its lifetime until a collection passes; a challenge
    // counts only within it, so that solutions cannot be stocked up.
    const std::chrono::nanoseconds lifetime = settings_.lifetime;
    if (lifetime.count() > 0 && entry.age > lifetime) co_return counted(Outcome::expired);
    base::Result<std::optional<puzzle::Challenge>> kept = co_await record(id, &entry, true);
    if (!kept.ok()) {
        storeHealth_.Failed(kept.error().message());
        co_return counted(Outcome::unreachable);
    }
    if (!*kept) co_return counted(Outcome::expired);
    const puzzle::Challenge challenge = **kept;
    puzzle::Screened screened = puzzle::Screen(challenge, id, proof);
    switch (screened.verdict) {
        case puzzle::Screening::missing:
            co_return counted(Outcome::missing);
        case puzzle::Screening::malformed:
            co_return counted(Outcome::malformed);
        case puzzle::Screening::wrong:
            co_return counted(Outcome::wrong);
        case puzzle::Screening::candidate:
            break;
    }
    const Outcome outcome = co_await evaluate(challenge, std::move(id), std::move(screened.nonces));
    if (outcome == Outcome::solved && !rule_.Fixed()) {
        const auto now = std::chrono::system_clock::now();
        if (base::Error err =
                co_await store_.Count(puzzle::Difficulty::BucketAt(now),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          puzzle::Difficulty::bucketLifetime))) {
            storeHealth_.Failed(err.message());  // the message still goes: it paid its price
        }
    }
    co_return counted(outcome);
}

asio::awaitable<ProofOfWork::Outcome> ProofOfWork::evaluate(puzzle::Challenge challenge,
                                                            std::string id,
                                                            std::vector<uint64_t> nonces) {
    // Bounded waiting: a flood of candidates beyond what the threads can take is turned
    // away at once rather than queued behind one another without end.
    if (pending_.load(std::memory_order_relaxed) >= maxChecksAtOnce + maxChecksWaiting) {
        co_return Outcome::busy;
    }
    const Pending place(pending_);
    co_return co_await asio::co_spawn(
        checkers_.get_executor(),
        check(challenge, std::move(id), std::move(nonces), std::chrono::steady_clock::now()),
        asio::use_awaitable);
}

// For the identifier "abc" the key is "abc-pow".
std::string ChallengeKey(std::string_view id) {
    std::string key(id);
    key += "-pow";
    return key;
}

}  // namespace contactd
