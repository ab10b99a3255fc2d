// The proof of work in one place: the price in force, the challenge a captcha gets and
// its record in the store, the price check before a send spends its captcha, and the
// judgement of a proof, whose memory-hard checks run on a few threads of their own,
// bounded in number, in waiting and in memory, never on a thread of the service's pool.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "captcha/store.h"
#include "puzzle/difficulty.h"
#include "puzzle/puzzle.h"
#include "service/metrics.h"
#include "service/store_health.h"
#include "store/store.h"

namespace contactd {

class ProofOfWork {
  public:
    // Checks that run at once at most, each holding the challenge's memory.
    static constexpr std::size_t maxChecksAtOnce = 4;
    // Checks that may wait for a thread; one more is answered busy at once.
    static constexpr std::size_t maxChecksWaiting = 256;
    // A check that waited this long for a thread is answered busy instead.
    static constexpr std::chrono::milliseconds maxWait{1000};
    // The price in force is read from the store at most this often.
    static constexpr std::chrono::seconds priceAge{1};

    struct Settings {
        uint64_t floor = 1;                    // whole proof's expected evaluations at the floor
        uint64_t ceiling = 0;                  // at or below the floor: a fixed price
        bool picture = true;                   // false: the captcha's own entry holds its challenge
        std::chrono::nanoseconds lifetime{0};  // of a captcha; not positive: unbounded
    };

    // How a proof fared: `busy` when it could not be checked in time.
    enum class Outcome { solved, expired, missing, malformed, wrong, unreachable, busy };

    ProofOfWork(Settings settings, store::Store& store, Metrics& metrics, StoreHealth& storeHealth);
    ProofOfWork(const ProofOfWork&) = delete;
    ProofOfWork& operator=(const ProofOfWork&) = delete;
    ~ProofOfWork();

    // The challenge of a captcha issued now, at the price in force.
    boost::asio::awaitable<puzzle::Challenge> Issue();
    // Keeps `challenge` as the record of captcha `id` (with a picture beside its digits,
    // without one as its entry); the store's error when it cannot be reached.
    boost::asio::awaitable<base::Error> Keep(std::string id, puzzle::Challenge challenge);

    // Before a send spends captcha `id`: when the price in force rose above its challenge's,
    // a fresh challenge at that price, kept for it; nothing while its own still stands (or
    // it has none, which the judgement refuses). Unreachable when the store cannot be read.
    struct Repriced {
        std::optional<puzzle::Challenge> fresh;
        bool unreachable = false;
    };
    boost::asio::awaitable<Repriced> Reprice(std::string id);

    // Judges `proof` for captcha `id`, whose `entry` was just taken from the store: its
    // challenge within the lifetime, the cheap checks, then the evaluations. Counted by
    // outcome; a solved proof counts towards the price.
    boost::asio::awaitable<Outcome> Judge(std::string id, captcha::Entry entry, std::string proof);

    // The whole difficulty of a challenge issued now, for the gauge.
    uint64_t Difficulty() const { return price_.load(std::memory_order_relaxed); }

  private:
    // The whole difficulty in force: the cached one, read again once it is priceAge old.
    boost::asio::awaitable<uint64_t> price();
    // The record kept for `id`, nothing when there is none; the store's error.
    boost::asio::awaitable<base::Result<std::optional<puzzle::Challenge>>> record(
        const std::string& id, const captcha::Entry* entry, bool take);
    // The evaluations of a screened proof, on a checking thread.
    boost::asio::awaitable<Outcome> evaluate(puzzle::Challenge challenge, std::string id,
                                             std::vector<uint64_t> nonces);
    // Counts the outcome; a missing proof also towards the warning.
    Outcome counted(Outcome outcome);

    const Settings settings_;
    const puzzle::Difficulty rule_;
    store::Store& store_;
    Metrics& metrics_;
    StoreHealth& storeHealth_;
    boost::asio::thread_pool checkers_;
    std::atomic<std::size_t> pending_{0};  // checks running or waiting for a thread
    std::atomic<uint64_t> price_;
    std::atomic<int64_t> pricedAt_{INT64_MIN};  // steady clock, ns; the minimum: never
    std::atomic<uint64_t> missing_{0};          // proofs missing since the last warning
    std::atomic<int64_t> warnedAt_{INT64_MIN};
};

// The store's name for the challenge record of captcha `id` when the captcha's own entry
// holds its digits: no identifier holds a '-', so no captcha can take it.
std::string ChallengeKey(std::string_view id);

}  // namespace contactd
