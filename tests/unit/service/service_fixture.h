// A service built for unit tests: a temporary captcha directory, a mail server that is
// never there (a mail-out fails at once with 400), an in-memory store on a clock the test
// sets and that fails on cue, and requests run through the service's own routers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "captcha/store_testing.h"
#include "service/service.h"
#include "service/settings.h"
#include "store/memory_store.h"

namespace contactd {

// The memory store, or an unreachable one while `failing` is set.
class FlakyStore final : public store::Store {
  public:
    FlakyStore(std::shared_ptr<captcha::Store> engine, const std::atomic<bool>& failing)
        : memory_(std::move(engine)), failing_(failing) {}

    boost::asio::awaitable<base::Error> Set(std::string id, captcha::Digits digits) override {
        if (failing_) co_return base::Error::Of("connection refused");
        co_return co_await memory_.Set(std::move(id), std::move(digits));
    }
    boost::asio::awaitable<base::Result<std::optional<captcha::Entry>>> Get(std::string id,
                                                                            bool clear) override {
        if (failing_) co_return base::Error::Of("connection refused");
        co_return co_await memory_.Get(std::move(id), clear);
    }

  private:
    store::MemoryStore memory_;
    const std::atomic<bool>& failing_;
};

class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/contactd-service-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        config_.SMTPHost = "127.0.0.1";
        config_.SMTPPort = 1;  // nothing listens: a mail-out fails at once with 400
        config_.SMTPUsername = "form@example.com";
        config_.SMTPPassword = "secret";
        config_.SMTPReceiver = "office@example.com";
        config_.CaptchaDirectory = dir_;
    }
    void TearDown() override {
        service_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Starts over with a new service from config_: an empty directory and store, no
    // pending timer, the store answering. For tables whose cases must not share state.
    void restart() {
        service_.reset();
        ioc_.reset();
        router_ = http::Router();
        opsRouter_ = http::Router();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        storeFails_ = false;
        start();
    }

    // Builds the service from config_, as set by the test.
    void start() {
        if (!ioc_) ioc_.emplace();
        engine_ =
            captcha::NewMemoryStoreWithClock(captcha::CollectNum, std::chrono::hours(1), [this] {
                return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
            });
        service_ = std::make_unique<Service>(SettingsOf(config_).service, ioc_->get_executor(),
                                             std::make_unique<FlakyStore>(engine_, storeFails_));
        service_->Routes(router_);
        service_->MetricsRoutes(opsRouter_);
    }

    // Runs one request for `path` on the service's router (the metrics listener's for
    // /metrics and /healthz) and returns its status.
    unsigned run(std::string_view path, std::string body, http::Response* out = nullptr,
                 boost::beast::http::verb method = boost::beast::http::verb::post) {
        http::Request request(method, path, 11);
        request.body() = std::move(body);
        request.prepare_payload();
        http::Response response;
        bool done = false;
        const bool ops = path == "/metrics" || path == "/healthz";
        boost::asio::co_spawn(*ioc_, (ops ? opsRouter_ : router_).Serve(response, request),
                              [&done](std::exception_ptr) { done = true; });
        // The pictures' removal timer stays pending: run until this request is done.
        ioc_->restart();
        while (!done) ioc_->run_one();
        if (out) *out = response;
        return response.result_int();
    }

    // The value of the metric line `series` (name and labels as exposed), 0 when absent.
    double metric(std::string_view series) {
        http::Response response;
        run("/metrics", "", &response, boost::beast::http::verb::get);
        const std::string text = "\n" + response.body();
        const std::string key = "\n" + std::string(series) + " ";
        const size_t at = text.find(key);
        if (at == std::string::npos) return 0;
        return std::strtod(text.c_str() + at + key.size(), nullptr);
    }

    std::string issue() {
        http::Response response;
        EXPECT_EQ(run(newPath, "", &response), 200u);
        return response.body().substr(22, 20);  // {"success":true,"id":"<20>"}
    }

    std::string contact(const std::string& id, const std::string& extra = "") {
        const std::optional<captcha::Entry> entry = engine_->Get(id, false);
        std::string digits;
        if (entry) {
            for (uint8_t d : entry->digits) digits.push_back(static_cast<char>('0' + d));
        }
        return R"({"name":"Ada","email":"ada@example.org","message":"Hello","captchaId":")" + id +
               R"(","captchaDigits":")" + digits + "\"" + extra + "}";
    }

    static constexpr std::string_view newPath = "/api/captcha/new";
    static constexpr std::string_view sendPath = "/api/contact/send";
    static constexpr std::string_view audioPath = "/api/captcha/audio";

    std::filesystem::path dir_;
    Config config_;
    std::atomic<int64_t> now_{1000000000};
    std::atomic<bool> storeFails_{false};
    std::shared_ptr<captcha::Store> engine_;
    std::optional<boost::asio::io_context> ioc_;
    std::unique_ptr<Service> service_;
    http::Router router_;
    http::Router opsRouter_;
};

}  // namespace contactd
