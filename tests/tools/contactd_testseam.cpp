// contactd for system tests: the same start-up and service object, plus a
// route that tells a captcha's answer so that tests can answer correctly.
// Never installed.
//
//   GET /test/captcha/answer?id=<id>  ->  200 with the digits as text, 404, or
//   503 when a shared store cannot be reached
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "captcha/store.h"
#include "service/app.h"
#include "service/config.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;

std::string digitText(const captcha::Digits& digits) {
    std::string text;
    for (auto d : digits) text.push_back(static_cast<char>('0' + d));
    return text;
}

// Passes every call to the configured store and remembers every captcha's digits.
class RecordingStore : public store::Store {
  public:
    explicit RecordingStore(std::unique_ptr<store::Store> inner) : inner_(std::move(inner)) {}

    asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override {
        {
            std::lock_guard lock(mu_);
            answers_[id] = digitText(digits);
        }
        co_return co_await inner_->Set(std::move(id), std::move(digits));
    }
    asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                     bool clear) override {
        co_return co_await inner_->Get(std::move(id), clear);
    }
    asio::awaitable<base::Error> Probe() override { co_return co_await inner_->Probe(); }
    asio::awaitable<base::Error> Count(std::string name,
                                       std::chrono::milliseconds lifetime) override {
        co_return co_await inner_->Count(std::move(name), lifetime);
    }
    asio::awaitable<base::Result<std::vector<uint64_t>>> Counts(
        std::vector<std::string> names) override {
        co_return co_await inner_->Counts(std::move(names));
    }

    // The digits recorded here; else, for a store shared with other
    // processes, those the store still holds (looked at without clearing).
    asio::awaitable<base::Result<std::optional<std::string>>> Answer(std::string id) {
        {
            std::lock_guard lock(mu_);
            auto it = answers_.find(id);
            if (it != answers_.end()) co_return std::optional<std::string>(it->second);
        }
        base::Result<std::optional<captcha::Entry>> found = co_await inner_->Get(id, false);
        if (!found.ok()) co_return found.error();
        if (!*found) co_return std::optional<std::string>();
        co_return std::optional<std::string>(digitText((*found)->digits));
    }

  private:
    std::unique_ptr<store::Store> inner_;
    std::mutex mu_;
    std::map<std::string, std::string> answers_;
};

asio::awaitable<void> handleAnswer(RecordingStore* recorder, http::Response& w,
                                   const http::Request& r) {
    std::string target(r.target());
    std::string id;
    if (auto pos = target.find("id="); pos != std::string::npos) {
        id = target.substr(pos + 3);
        id = id.substr(0, id.find('&'));
    }
    base::Result<std::optional<std::string>> answer = co_await recorder->Answer(id);
    w.result(!answer.ok() ? 503 : *answer ? 200 : 404);
    w.set(boost::beast::http::field::content_type, "text/plain");
    w.body() = answer.ok() ? answer->value_or("") : "";
    w.prepare_payload();
}

}  // namespace

int main(int argc, char** argv) {
    if (!captcha::Init()) return 1;
    contactd::Settings settings;
    if (std::optional<int> status = contactd::Configure(argc, argv, settings)) return *status;

    asio::io_context ioc;
    std::unique_ptr<store::Store> configured =
        contactd::OpenStore(settings.store, ioc.get_executor());
    if (!configured) return 1;
    auto recorder = std::make_unique<RecordingStore>(std::move(configured));
    RecordingStore* seam = recorder.get();
    contactd::ServeService(
        ioc, std::move(settings), std::move(recorder), [seam](http::Router& router) {
            router.Handle("/test/captcha/answer", std::bind_front(handleAnswer, seam));
        });
}
