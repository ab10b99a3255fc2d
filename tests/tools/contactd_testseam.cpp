// contactd for system tests: the same service, plus a route that tells a
// captcha's answer so that tests can answer correctly. Never installed.
//
//   GET /test/captcha/answer?id=<id>  ->  200 with the digits as text, 404, or
//   503 when a shared store cannot be reached
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "captcha/store.h"
#include "redis/captcha_store.h"
#include "service/app.h"
#include "service/captcha_endpoint.h"
#include "service/config.h"

namespace {

// Passes every call to the real store and remembers every captcha's digits.
class RecordingStore : public captcha::Store {
  public:
    explicit RecordingStore(std::shared_ptr<captcha::Store> inner) : inner_(std::move(inner)) {}

    std::optional<captcha::Digits> Get(std::string_view id, bool clear) override {
        return inner_->Get(id, clear);
    }
    void Set(std::string id, captcha::Digits digits) override {
        {
            std::lock_guard lock(mu_);
            std::string text;
            for (auto d : digits) text.push_back(static_cast<char>('0' + d));
            answers_[id] = text;
        }
        inner_->Set(std::move(id), std::move(digits));
    }
    // The digits recorded here.
    std::optional<std::string> Answer(const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = answers_.find(id);
        if (it == answers_.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::shared_ptr<captcha::Store> inner_;
    std::mutex mu_;
    std::map<std::string, std::string> answers_;
};

RecordingStore* recorder = nullptr;

// For a store shared with other processes: the digits it still holds, looked
// at without clearing.
boost::asio::awaitable<std::optional<std::string>> sharedAnswer(redis::CaptchaStore& store,
                                                                std::string id, bool* unavailable) {
    auto entry = co_await store.Get(std::move(id), false);
    if (!entry.ok()) *unavailable = true;
    if (!entry.ok() || !*entry) co_return std::nullopt;
    std::string text;
    for (auto d : (*entry)->digits) text.push_back(static_cast<char>('0' + d));
    co_return text;
}

boost::asio::awaitable<void> handleAnswer(http::Response& w, const http::Request& r) {
    std::string target(r.target());
    std::string id;
    if (auto pos = target.find("id="); pos != std::string::npos) {
        id = target.substr(pos + 3);
        id = id.substr(0, id.find('&'));
    }
    std::optional<std::string> answer;
    bool unavailable = false;
    if (redis::CaptchaStore* store = contactd::sharedStore()) {
        answer = co_await sharedAnswer(*store, id, &unavailable);
    } else {
        answer = recorder->Answer(id);
    }
    w.result(answer ? 200 : unavailable ? 503 : 404);
    w.set(boost::beast::http::field::content_type, "text/plain");
    w.body() = answer.value_or("");
    w.prepare_payload();
    co_return;
}

void installSeam(http::Router& router) {
    // The memory store Setup installs, made again here to be wrapped.
    if (contactd::sharedStore() == nullptr) {
        const auto lifetime = std::chrono::nanoseconds(contactd::Conf.CaptchaExpiration);
        auto store = std::make_shared<RecordingStore>(captcha::NewMemoryStore(100, lifetime));
        recorder = store.get();
        captcha::SetCustomStore(store);
    }
    router.Handle("/test/captcha/answer", handleAnswer);
}

}  // namespace

int main(int argc, char** argv) { return contactd::Run(argc, argv, {.afterSetup = installSeam}); }
