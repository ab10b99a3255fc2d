// The parts' endpoints through the service's own routes, for the outcomes that need a
// store that fails or a refused mail: one table per endpoint of status, files left
// and the metric that moved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "unit/service/service_fixture.h"

namespace contactd {
namespace {

namespace bhttp = boost::beast::http;

// Files in the captcha directory.
size_t filesIn(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

class Endpoints : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        config_.CaptchaAudio = true;
        config_.CaptchaMaxLive = 2;
        start();
    }

    // The identifier of a captcha that was issued and is gone from the store.
    std::string spentCaptcha() {
        const std::string id = issue();
        engine_->Get(id, true);
        return id;
    }
};

TEST_F(Endpoints, NewCaptcha) {
    struct Case {
        const char* name;
        bhttp::verb method;
        bool storeFails;
        int issuedBefore;  // captchas issued first, against the cap of 2
        unsigned want;
        size_t wantFiles;
        const char* movedMetric;  // moved by one, or nullptr
    };
    const Case cases[] = {
        {"issued", bhttp::verb::post, false, 0, 200, 1, "contactd_captchas_issued_total"},
        {"not a POST", bhttp::verb::get, false, 0, 405, 0, nullptr},
        {"store failing", bhttp::verb::post, true, 0, 500, 0,
         R"(contactd_captchas_refused_total{reason="store"})"},
        {"store failing, counted", bhttp::verb::post, true, 0, 500, 0,
         "contactd_store_errors_total"},
        {"at the cap", bhttp::verb::post, false, 2, 503, 2,
         R"(contactd_captchas_refused_total{reason="cap"})"},
    };
    for (const Case& c : cases) {
        restart();
        for (int i = 0; i < c.issuedBefore; ++i) issue();
        const double before = c.movedMetric ? metric(c.movedMetric) : 0;
        storeFails_ = c.storeFails;
        EXPECT_EQ(run(newPath, "", nullptr, c.method), c.want) << c.name;
        storeFails_ = false;
        EXPECT_EQ(filesIn(dir_), c.wantFiles) << c.name;
        if (c.movedMetric) {
            EXPECT_EQ(metric(c.movedMetric), before + 1) << c.name;
        }
    }
}

TEST_F(Endpoints, Send) {
    enum class Body { right, wrongDigits, unknownCaptcha, malformed };
    struct Case {
        const char* name;
        Body body;
        bool storeFails;
        unsigned want;
        bool pictureLeft;
        const char* movedMetric;
    };
    const Case cases[] = {
        // Nothing listens on the mail port: a right answer reaches the mail-out, which fails.
        {"right, mail refused", Body::right, false, 400, false,
         R"(contactd_mails_total{result="failed"})"},
        {"right, answer counted", Body::right, false, 400, false,
         R"(contactd_captcha_answers_total{result="passed"})"},
        {"wrong digits", Body::wrongDigits, false, 418, true,
         R"(contactd_captcha_answers_total{result="wrong"})"},
        {"unknown captcha", Body::unknownCaptcha, false, 418, true,
         R"(contactd_captcha_answers_total{result="wrong"})"},
        {"malformed", Body::malformed, false, 400, true, nullptr},
        // Not 418: the answer was not judged.
        {"store failing", Body::right, true, 500, true,
         R"(contactd_captcha_answers_total{result="unjudged"})"},
        {"store failing, counted", Body::right, true, 500, true, "contactd_store_errors_total"},
    };
    for (const Case& c : cases) {
        restart();
        const std::string id = issue();
        std::string body = contact(id);
        if (c.body == Body::wrongDigits) {
            const size_t at = body.find("captchaDigits\":\"") + 16;
            body[at] = body[at] == '9' ? '0' : static_cast<char>(body[at] + 1);
        } else if (c.body == Body::unknownCaptcha) {
            body.replace(body.find(id), id.size(), spentCaptcha());
        } else if (c.body == Body::malformed) {
            body = "{\"name\":";
        }
        const double before = c.movedMetric ? metric(c.movedMetric) : 0;
        storeFails_ = c.storeFails;
        EXPECT_EQ(run(sendPath, body), c.want) << c.name;
        storeFails_ = false;
        EXPECT_EQ(std::filesystem::exists(dir_ / (id + ".png")), c.pictureLeft) << c.name;
        if (c.movedMetric) {
            EXPECT_EQ(metric(c.movedMetric), before + 1) << c.name;
        }
    }
}

TEST_F(Endpoints, Audio) {
    struct Case {
        const char* name;
        bool known;
        bool storeFails;
        unsigned want;
        bool wavLeft;
    };
    const Case cases[] = {
        {"live captcha", true, false, 200, true},
        {"unknown captcha", false, false, 400, false},
        {"store failing", true, true, 500, false},
    };
    for (const Case& c : cases) {
        restart();
        const std::string id = issue();
        const std::string asked = c.known ? id : spentCaptcha();
        const double errorsBefore = metric("contactd_store_errors_total");
        storeFails_ = c.storeFails;
        EXPECT_EQ(run(audioPath, R"({"captchaId":")" + asked + "\"}"), c.want) << c.name;
        storeFails_ = false;
        EXPECT_EQ(std::filesystem::exists(dir_ / (asked + ".wav")), c.wavLeft) << c.name;
        EXPECT_EQ(metric("contactd_store_errors_total"), errorsBefore + (c.storeFails ? 1 : 0))
            << c.name;
        // Asking for the sound does not spend the captcha.
        EXPECT_TRUE(engine_->Get(id, false)) << c.name;
    }
}

TEST_F(Endpoints, HealthFollowsTheStore) {
    storeFails_ = true;
    http::Response response;
    EXPECT_EQ(run("/healthz", "", &response, bhttp::verb::get), 503u);
    EXPECT_NE(response.body().find("connection refused"), std::string::npos) << response.body();
    storeFails_ = false;
    // A request that reaches the store makes the check pass again, without waiting for a probe.
    issue();
    EXPECT_EQ(run("/healthz", "", &response, bhttp::verb::get), 200u);
    EXPECT_EQ(run("/healthz", "", nullptr, bhttp::verb::post), 405u);
}

}  // namespace
}  // namespace contactd
