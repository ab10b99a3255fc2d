// The proof of work as the endpoints use it: the difficulty of each new challenge, and
// the check of a solution on a few threads of its own, so that memory-hard checks are
// bounded in number and memory and never hold a thread of the service's pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "puzzle/difficulty.h"
#include "puzzle/puzzle.h"

namespace contactd {

class ProofOfWork {
  public:
    // Checks that run at once at most, each holding the challenge's memory.
    static constexpr std::size_t maxChecksAtOnce = 4;

    // Challenges from `floor` up to `ceiling` (see puzzle::Difficulty for the rule).
    ProofOfWork(uint64_t floor, uint64_t ceiling);
    ProofOfWork(const ProofOfWork&) = delete;
    ProofOfWork& operator=(const ProofOfWork&) = delete;
    ~ProofOfWork();

    // The challenge of a captcha issued now; counts towards the rate. From any thread.
    puzzle::Challenge Issue();
    // The difficulty a challenge issued now would get, for the gauge.
    uint64_t Difficulty() const;

    // Whether `nonce` solves `challenge` for captcha `id`. Waits, without holding the
    // caller's thread, while maxChecksAtOnce others are running.
    boost::asio::awaitable<bool> Check(puzzle::Challenge challenge, std::string id,
                                       std::string nonce);

  private:
    puzzle::Difficulty difficulty_;
    boost::asio::thread_pool checkers_;
};

// The store's name for the challenge record of captcha `id` when the captcha's own entry
// holds its digits: no identifier holds a '-', so no captcha can take it.
std::string ChallengeKey(std::string_view id);

}  // namespace contactd
