// A captcha's life over any store: issued once, answered once, peeked at
// while it lives.
#include "store/store.h"

#include "captcha/random.h"

namespace store {

namespace asio = boost::asio;

namespace {

// Identifiers are letters and digits only, so no captcha is ever stored under this name.
constexpr std::string_view probeId = "health-probe";

}  // namespace

asio::awaitable<base::Error> Store::Probe() {
    base::Result<std::optional<captcha::Entry>> found = co_await Get(std::string(probeId), false);
    co_return found.error();  // empty when the look-up went through
}

asio::awaitable<base::Error> Store::Count(std::string name, std::chrono::milliseconds lifetime) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(countsMu_);
    // Counters are few and short-lived: the ended ones go whenever one is added.
    std::erase_if(counts_, [&](const auto& kv) { return kv.second.until <= now; });
    auto [at, added] = counts_.try_emplace(std::move(name));
    if (added) at->second.until = now + lifetime;
    ++at->second.value;
    co_return base::Error();
}

asio::awaitable<base::Result<std::vector<uint64_t>>> Store::Counts(std::vector<std::string> names) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> values;
    values.reserve(names.size());
    std::lock_guard lock(countsMu_);
    for (const std::string& name : names) {
        auto at = counts_.find(name);
        values.push_back(at != counts_.end() && at->second.until > now ? at->second.value : 0);
    }
    co_return values;
}

asio::awaitable<base::Result<Issued>> Issue(Store& store, int64_t length) {
    Issued issued{.id = captcha::randomId(), .digits = captcha::RandomDigits(length)};
    if (base::Error err = co_await store.Set(issued.id, issued.digits)) co_return err;
    co_return issued;
}

asio::awaitable<Judgement> Verify(Store& store, std::string id, std::optional<std::string> typed) {
    std::optional<captcha::Digits> answer;
    if (typed) {
        answer = captcha::AnswerDigits(*typed);
        if (!answer) co_return Judgement{};
    }
    base::Result<std::optional<captcha::Entry>> found = co_await store.Get(std::move(id), true);
    if (!found.ok()) {
        co_return Judgement{.verdict = Verdict::unavailable, .entry = {}, .error = found.error()};
    }
    std::optional<captcha::Entry>& entry = *found;
    const bool wrong = !entry || entry->digits.empty() || (answer && entry->digits != *answer);
    co_return Judgement{.verdict = wrong ? Verdict::wrong : Verdict::passed,
                        .entry = std::move(entry),
                        .error = {}};
}

bool Outlived(const captcha::Entry& entry, std::chrono::nanoseconds lifetime,
              std::chrono::nanoseconds since) {
    return entry.age != captcha::unknownAge && entry.age + since > lifetime;
}

asio::awaitable<base::Result<std::optional<captcha::Entry>>> Peek(
    Store& store, std::string id, std::chrono::nanoseconds lifetime) {
    base::Result<std::optional<captcha::Entry>> found = co_await store.Get(std::move(id), false);
    if (!found.ok()) co_return found;
    std::optional<captcha::Entry>& entry = *found;
    if (entry && (entry->digits.empty() || Outlived(*entry, lifetime))) entry.reset();
    co_return found;
}

}  // namespace store
