// POST /api/contact/send: checks a contact request and its captcha answer,
// removes the captcha's picture and mails the message. Answers 405, 400, 418,
// 500 while the captcha store is unreachable, or the mail-out's 400 / 200
// (with a mail queue, 200 also when the mail was kept for a later attempt).
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "base/quote.h"
#include "service/contact_request.h"
#include "service/reply.h"
#include "service/service.h"

namespace contactd {

namespace {

// Accepted lengths in bytes of the decoded UTF-8 text, both ends included.
struct LengthRule {
    std::string request::*field;
    size_t min;
    size_t max;
};
constexpr size_t unbounded = std::numeric_limits<size_t>::max();
constexpr LengthRule lengthRules[] = {
    {&request::Name, 1, 200},
    {&request::Email, 1, 200},
    {&request::Phone, 0, 200},
    {&request::Company, 0, 200},
    {&request::Message, 1, 10000},
    {&request::CaptchaId, 1, unbounded},
    {&request::CaptchaDigits, 1, unbounded},
};

bool lengthsAccepted(const request& req) {
    for (const LengthRule& rule : lengthRules) {
        const size_t length = (req.*rule.field).size();
        if (length < rule.min || length > rule.max) return false;
    }
    return true;
}

}  // namespace

boost::asio::awaitable<void> Service::HandleSend(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    request req;
    bool honeypotFilled = false;
    if (!readContactRequest(r.body(), req, traps_.HoneypotKey(), honeypotFilled) ||
        !lengthsAccepted(req)) {
        Reply(w, 400, {});
        co_return;
    }
    store::Judgement judged = co_await store::Verify(*store_, req.CaptchaId, req.CaptchaDigits);
    switch (judged.verdict) {
        case store::Verdict::unjudged:
            metrics_.CaptchaAnswered(Metrics::Judgement::unjudged);
            Reply(w, 418, {});
            co_return;
        case store::Verdict::unavailable:
            // The answer was not judged: not 418, which would tell the visitor it was wrong.
            storeFailed(judged.error.message());
            metrics_.CaptchaAnswered(Metrics::Judgement::unjudged);
            Reply(w, 500, {});
            co_return;
        case store::Verdict::wrong:
            health_.StoreReached();
            metrics_.CaptchaAnswered(Metrics::Judgement::wrong);
            Reply(w, 418, {});
            co_return;
        case store::Verdict::passed:
            health_.StoreReached();
            break;
    }
    metrics_.CaptchaAnswered(Metrics::Judgement::passed);
    pictures_.RemoveAnswered(req.CaptchaId);
    // Judged only now, so that the traps tell a bot nothing about its captchas;
    // what they catch gets the answer a real message gets, and no mail.
    if (SpamTraps::Catch caught = traps_.Judge(honeypotFilled, judged.age);
        caught != SpamTraps::Catch::none) {
        traps_.Drop(caught);
        metrics_.SpamDropped(caught == SpamTraps::Catch::honeypot ? Metrics::Spam::honeypot
                                                                  : Metrics::Spam::tooFast);
        Reply(w, 200, {.Success = true, .Id = {}});
        co_return;
    }
    // A named value, not a temporary: GCC 12 destroys a temporary argument of
    // a coroutine twice when the call is awaited in the same expression.
    ContactMessage message{.name = std::move(req.Name),
                           .email = std::move(req.Email),
                           .phone = std::move(req.Phone),
                           .company = std::move(req.Company),
                           .message = std::move(req.Message)};
    const auto exchangeStart = std::chrono::steady_clock::now();
    if (queue_) {
        // Sent at once as without a queue; kept and answered 200 when that fails temporarily.
        mail::Envelope envelope = mailer_.Compose(message, std::time(nullptr));
        MailQueue::Outcome outcome = co_await queue_->Send(std::move(envelope));
        metrics_.SmtpExchange(std::chrono::steady_clock::now() - exchangeStart);
        switch (outcome) {
            case MailQueue::Outcome::delivered:
                metrics_.Mail(Metrics::MailResult::sent);
                break;
            case MailQueue::Outcome::queued:
                metrics_.Mail(Metrics::MailResult::queued);
                break;
            case MailQueue::Outcome::refused:
                metrics_.Mail(Metrics::MailResult::failed);
                break;
        }
        if (outcome == MailQueue::Outcome::refused) {
            Reply(w, 400, {});
        } else {
            Reply(w, 200, {.Success = true, .Id = {}});
        }
        co_return;
    }
    base::Error err = co_await mailer_.sendContactMail(std::move(message));
    metrics_.SmtpExchange(std::chrono::steady_clock::now() - exchangeStart);
    metrics_.Mail(err ? Metrics::MailResult::failed : Metrics::MailResult::sent);
    if (err) {
        // Server replies can span lines; the diagnostic stays one line.
        base::WriteStderr("cannot send email: " + base::OneLine(err.message()) + "\n");
        Reply(w, 400, {});
        co_return;
    }
    Reply(w, 200, {.Success = true, .Id = {}});
}

}  // namespace contactd
