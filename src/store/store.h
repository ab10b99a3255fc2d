// The captcha store as the endpoints use it: an awaited interface, so that a
// store on a server never holds a thread of the pool while it waits, and a
// captcha's life written once over it (issue, verify, peek).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "captcha/store.h"

namespace store {

class Store {
  public:
    virtual ~Store() = default;
    // Stores `digits` under `id`; an error when the store cannot be reached.
    virtual boost::asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) = 0;
    // The captcha under `id`, or nothing; with `clear` it is removed as it is
    // returned. An error when the store cannot be reached.
    virtual boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                                    bool clear) = 0;
    // Whether the store can be reached, changing nothing: an error when it cannot. The
    // health check asks at most once a second. By default a look-up, without clearing, of a
    // name that no captcha has; a store on a server may ask it something cheaper.
    virtual boost::asio::awaitable<base::Error> Probe();

    // Adds one to the counter `name`, which lives at least `lifetime` from its first count.
    // A store on a server shares its counters with every process that uses it; by default
    // they are this process's own. An error when the store cannot be reached.
    virtual boost::asio::awaitable<base::Error> Count(std::string name,
                                                      std::chrono::milliseconds lifetime);
    // The counters `names`, 0 for one that is not there.
    virtual boost::asio::awaitable<base::Result<std::vector<uint64_t>>> Counts(
        std::vector<std::string> names);

  private:
    // The process's own counters: each with the time its lifetime ends.
    struct LocalCount {
        uint64_t value = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex countsMu_;
    std::map<std::string, LocalCount, std::less<>> counts_;
};

// A captcha just issued: its identifier and digits.
struct Issued {
    std::string id;
    captcha::Digits digits;
};

// Makes a captcha of `length` digits and stores it; the store's error when it
// cannot be reached. Throws std::runtime_error when the random source fails.
boost::asio::awaitable<base::Result<Issued>> Issue(Store& store, int64_t length);

// How an answer fared.
enum class Verdict {
    unjudged,     // refused without a look-up: it cannot match any captcha
    wrong,        // no such captcha (unknown, answered, expired) or other digits
    passed,       // the captcha's digits: it is used up
    unavailable,  // the store could not be reached: the answer was not judged
};

struct Judgement {
    Verdict verdict = Verdict::unjudged;
    // The captcha as the store held it (its age by the store's clock): for a passed
    // answer, and for a wrong one whose captcha was there.
    std::optional<captcha::Entry> entry;
    base::Error error;  // why the store was unavailable
};

// Judges `typed` (digits, spaces and commas) as the answer to captcha `id`;
// without `typed` (a captcha with no picture has no digits to ask for) the
// captcha passes when it is there. Any look-up uses the captcha up, whatever
// the verdict, so that each captcha takes one answer; an answer that cannot
// match is refused without one.
boost::asio::awaitable<Judgement> Verify(Store& store, std::string id,
                                         std::optional<std::string> typed);

// True when a captcha of `entry`'s age, `since` later, has outlived `lifetime`.
// A store that cannot tell the age (captcha::unknownAge) is trusted to have dropped it.
bool Outlived(const captcha::Entry& entry, std::chrono::nanoseconds lifetime,
              std::chrono::nanoseconds since = std::chrono::nanoseconds(0));

// The live captcha under `id`, without using it up: nothing when it is unknown,
// answered, or older than `lifetime` (a store that keeps captchas until it
// collects them must not lend them a voice once their picture is gone).
boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Peek(
    Store& store, std::string id, std::chrono::nanoseconds lifetime);

}  // namespace store
