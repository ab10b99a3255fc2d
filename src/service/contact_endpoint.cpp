// POST /api/contact/send: checks a contact request, its proof of work when one
// is asked for, and its captcha answer, removes the captcha's picture and mails
// the message. Answers 405, 400, 418,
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

// Without a picture there are no digits to ask for, so their rule is left out.
bool lengthsAccepted(const request& req, bool picture) {
    for (const LengthRule& rule : lengthRules) {
        if (!picture && rule.field == &request::CaptchaDigits) continue;
        const size_t length = (req.*rule.field).size();
        if (length < rule.min || length > rule.max) return false;
    }
    return true;
}

}  // namespace

boost::asio::awaitable<Service::Proof> Service::judgeProof(std::string id, captcha::Entry entry,
                                                           std::string nonce) {
    // The store keeps a captcha past its lifetime until a collection passes; a challenge
    // counts only within it, so that solutions cannot be stocked up.
    if (lifetime_.count() > 0 && entry.age > lifetime_) co_return Proof::refused;
    std::optional<puzzle::Challenge> challenge;
    if (!picture_) {
        // Without a picture the captcha's own entry is the challenge.
        challenge = puzzle::DecodeRecord(entry.digits);
    } else {
        base::Result<std::optional<captcha::Entry>> found =
            co_await store_->Get(ChallengeKey(id), true);
        if (!found.ok()) {
            storeFailed(found.error().message());
            co_return Proof::unreachable;
        }
        if (*found) challenge = puzzle::DecodeRecord((*found)->digits);
    }
    if (!challenge) co_return Proof::refused;
    const bool solved = co_await proofOfWork_->Check(*challenge, std::move(id), std::move(nonce));
    co_return solved ? Proof::solved : Proof::refused;
}

boost::asio::awaitable<void> Service::HandleSend(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    request req;
    bool honeypotFilled = false;
    if (!readContactRequest(r.body(), req, traps_.HoneypotKey(), honeypotFilled,
                            proofOfWork_ != nullptr) ||
        !lengthsAccepted(req, picture_)) {
        Reply(w, 400, {});
        co_return;
    }
    // An answer that cannot match is refused without a look-up, so that it uses the
    // captcha up no more than an empty one does; without a picture there are no digits.
    // A named value, not a temporary: GCC 12 destroys a temporary argument of a
    // coroutine twice when the call is awaited in the same expression.
    std::optional<std::string> typed;
    if (picture_) typed = std::move(req.CaptchaDigits);
    store::Judgement judged = co_await store::Verify(*store_, req.CaptchaId, std::move(typed));
    if (judged.verdict == store::Verdict::unjudged) {
        metrics_.CaptchaAnswered(Metrics::Judgement::unjudged);
        Reply(w, 418, {});
        co_return;
    }
    if (judged.verdict == store::Verdict::unavailable) {
        // The answer was not judged: not 418, which would tell the visitor it was wrong.
        storeFailed(judged.error.message());
        metrics_.CaptchaAnswered(Metrics::Judgement::unjudged);
        Reply(w, 500, {});
        co_return;
    }
    health_.StoreReached();
    if (judged.entry && proofOfWork_) {
        // The captcha is spent already: a missing or wrong solution used it up, as a wrong
        // answer does, and each challenge is hashed at most once.
        const Proof proof =
            co_await judgeProof(req.CaptchaId, *judged.entry, std::move(req.ProofOfWork));
        if (proof != Proof::solved) {
            const bool unreachable = proof == Proof::unreachable;
            metrics_.CaptchaAnswered(unreachable ? Metrics::Judgement::unjudged
                                                 : Metrics::Judgement::wrong);
            Reply(w, unreachable ? 500 : 418, {});
            co_return;
        }
    }
    if (judged.verdict == store::Verdict::wrong) {
        metrics_.CaptchaAnswered(Metrics::Judgement::wrong);
        Reply(w, 418, {});
        co_return;
    }
    metrics_.CaptchaAnswered(Metrics::Judgement::passed);
    if (picture_) pictures_.RemoveAnswered(req.CaptchaId);
    // Judged only now, so that the traps tell a bot nothing about its captchas;
    // what they catch gets the answer a real message gets, and no mail.
    const captcha::Entry& entry = *judged.entry;
    if (entry.issuedAhead) metrics_.ClockSkew();
    if (SpamTraps::Catch caught = traps_.Judge(honeypotFilled, entry);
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
    if (queue_) {
        // Sent at once as without a queue; kept and answered 200 when that fails temporarily.
        mail::Envelope envelope = mailer_.Compose(message, std::time(nullptr));
        // The queue counts and times its own attempts, retries included.
        queue::MailQueue::Outcome outcome = co_await queue_->Send(std::move(envelope));
        if (outcome == queue::MailQueue::Outcome::refused) {
            Reply(w, 400, {});
        } else {
            Reply(w, 200, {.Success = true, .Id = {}});
        }
        co_return;
    }
    const auto exchangeStart = std::chrono::steady_clock::now();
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
