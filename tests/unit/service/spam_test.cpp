// The honeypot and the time trap: which messages they catch (a table), and
// through the contact endpoint with a store clock the test sets, that a
// caught message gets the answer of a real one without a mail, while one at
// the least fill time goes on to the mail-out.
#include "service/spam.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "unit/service/service_fixture.h"

namespace contactd {
namespace {

using namespace std::chrono_literals;
using Catch = SpamTraps::Catch;

TEST(SpamTraps, Judge) {
    struct Case {
        const char* honeypot;
        std::chrono::nanoseconds minFill;
        bool filled;
        std::chrono::nanoseconds age;
        Catch want;
    };
    const Case cases[] = {
        {"", 0ns, true, 0ns, Catch::none},  // both off: a filled member means nothing
        {"website", 0ns, false, 0ns, Catch::none},
        {"website", 0ns, true, 1h, Catch::honeypot},
        {"", 3s, false, 3s - 1ns, Catch::tooFast},
        {"", 3s, false, 3s, Catch::none},  // at the least time: a person
        {"", 3s, false, 3s + 1ns, Catch::none},
        {"", 3s, false, captcha::unknownAge, Catch::none},  // a value without issue time
        {"website", 3s, true, 1s, Catch::honeypot},
    };
    for (const Case& c : cases) {
        SpamTraps traps(c.honeypot, c.minFill);
        EXPECT_EQ(traps.Judge(c.filled, c.age), c.want)
            << c.honeypot << " " << c.minFill.count() << " " << c.filled << " " << c.age.count();
    }
}

// A captcha as the store found it: one issued ahead of this clock has age 0, which must not
// read as an answer given at once.
TEST(SpamTraps, JudgeEntry) {
    struct Case {
        std::chrono::nanoseconds age;
        bool issuedAhead;
        Catch want;
    };
    const Case cases[] = {
        {0ns, false, Catch::tooFast},
        {0ns, true, Catch::none},
        {3s, false, Catch::none},
        {3s - 1ns, false, Catch::tooFast},
    };
    SpamTraps traps("website", 3s);
    for (const Case& c : cases) {
        const captcha::Entry entry{.digits = {1, 2}, .age = c.age, .issuedAhead = c.issuedAhead};
        EXPECT_EQ(traps.Judge(false, entry), c.want) << c.age.count() << " " << c.issuedAhead;
        EXPECT_EQ(traps.Judge(true, entry), Catch::honeypot);
    }
}

class ServiceTraps : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        config_.HoneypotField = "website";
        config_.MinFillTime = std::chrono::nanoseconds(3s).count();
        start();
    }
};

TEST_F(ServiceTraps, ATooFastAnswerIsAnsweredLikeASuccessWithoutMail) {
    const std::string id = issue();
    const std::string body = contact(id);
    now_ += std::chrono::nanoseconds(3s - 1ns).count();
    http::Response response;
    EXPECT_EQ(run(sendPath, body, &response), 200u);
    EXPECT_EQ(response.body(), R"({"success":true})");
    EXPECT_FALSE(engine_->Get(id, false));  // spent as any answer spends it
    EXPECT_FALSE(std::filesystem::exists(dir_ / (id + ".png")));
}

TEST_F(ServiceTraps, AnAnswerAtTheLeastTimeGoesToTheMail) {
    const std::string id = issue();
    const std::string body = contact(id);
    now_ += std::chrono::nanoseconds(3s).count();
    EXPECT_EQ(run(sendPath, body), 400u);  // the mail-out was tried, and failed
}

TEST_F(ServiceTraps, AFilledHoneypotIsAnsweredLikeASuccessWithoutMail) {
    now_ += std::chrono::nanoseconds(1h).count();
    const std::string id = issue();
    now_ += std::chrono::nanoseconds(10s).count();
    EXPECT_EQ(run(sendPath, contact(id, R"(,"website":"x")")), 200u);
    const std::string other = issue();
    now_ += std::chrono::nanoseconds(10s).count();
    EXPECT_EQ(run(sendPath, contact(other, R"(,"website":"")")), 400u);
}

// The traps never judge a wrong answer: it gets 418, so they cannot be used to
// probe captchas.
TEST_F(ServiceTraps, AWrongAnswerIsRefusedBeforeTheTraps) {
    const std::string id = issue();
    std::string body = contact(id, R"(,"website":"x")");
    const size_t at = body.find("captchaDigits\":\"") + 16;
    body[at] = body[at] == '9' ? '0' : static_cast<char>(body[at] + 1);
    EXPECT_EQ(run(sendPath, body), 418u);
}

}  // namespace
}  // namespace contactd
