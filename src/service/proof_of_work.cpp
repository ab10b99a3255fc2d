// The proof of work's difficulty and its checking threads.
#include "service/proof_of_work.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace contactd {

namespace asio = boost::asio;

namespace {

// Runs on a checking thread; the awaiting request resumes on its own executor.
asio::awaitable<bool> solve(puzzle::Challenge challenge, std::string id, std::string nonce) {
    co_return puzzle::Solves(challenge, id, nonce);
}

}  // namespace

ProofOfWork::ProofOfWork(uint64_t floor, uint64_t ceiling)
    : difficulty_(floor, ceiling), checkers_(maxChecksAtOnce) {}

// Waits for the checks already handed to the pool before the members are destroyed.
ProofOfWork::~ProofOfWork() { checkers_.join(); }

puzzle::Challenge ProofOfWork::Issue() {
    // Only the difficulty moves with the rate; memory and passes are fixed. Unlike Issue,
    // Difficulty below reads the current value through a const call.
    return {.difficulty = difficulty_.Issue(std::chrono::steady_clock::now()),
            .memoryKiB = puzzle::defaultMemoryKiB,
            .passes = puzzle::defaultPasses};
}

uint64_t ProofOfWork::Difficulty() const {
    return difficulty_.Current(std::chrono::steady_clock::now());
}

// The strings are taken by value because the coroutine may be suspended long after the caller's
// own arguments are gone. The result, or an exception from the check, arrives at the co_await.
asio::awaitable<bool> ProofOfWork::Check(puzzle::Challenge challenge, std::string id,
                                         std::string nonce) {
    co_return co_await asio::co_spawn(checkers_.get_executor(),
                                      solve(challenge, std::move(id), std::move(nonce)),
                                      asio::use_awaitable);
}

// For the identifier "abc" the key is "abc-pow".
std::string ChallengeKey(std::string_view id) {
    std::string key(id);
    key += "-pow";
    return key;
}

}  // namespace contactd
