// A contact form's endpoint: the request's reading and length rules, the captcha's
// answer and proof of work, the spam traps, and the hand-off to the outbox.
#include "service/contact_form.h"

#include <ctime>
#include <functional>
#include <limits>

#include "captcha/random.h"
#include "service/contact_request.h"
#include "service/reply.h"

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

ContactForm::Counters ContactForm::registerCounters(Metrics& metrics, const std::string& path) {
    const std::string mails = "contactd_form_mails_total";
    const std::string mailsHelp =
        "Contact mails of each form by what the visitor's request got: sent to the mail server, "
        "queued for a later attempt, or refused (not handed over).";
    const std::string spam = "contactd_form_spam_dropped_total";
    const std::string spamHelp =
        "Correctly answered messages of each form dropped as spam, by the trap that caught them.";
    return {
        .sent = metrics.AddCounter(mails, mailsHelp, {{"form", path}, {"result", "sent"}}),
        .queued = metrics.AddCounter(mails, mailsHelp, {{"form", path}, {"result", "queued"}}),
        .refused = metrics.AddCounter(mails, mailsHelp, {{"form", path}, {"result", "refused"}}),
        .honeypot = metrics.AddCounter(spam, spamHelp, {{"form", path}, {"trap", "honeypot"}}),
        .tooFast = metrics.AddCounter(spam, spamHelp, {{"form", path}, {"trap", "too_fast"}}),
    };
}

ContactForm::ContactForm(Settings settings, ContactMailer mailer, Outbox& outbox, Shared shared)
    : settings_(std::move(settings)),
      mailer_(std::move(mailer)),
      counters_(settings_.counted ? std::optional(registerCounters(shared.metrics, settings_.path))
                                  : std::nullopt),
      traps_(settings_.honeypotField, settings_.minFillTime, shared.contentCheck != nullptr),
      outbox_(outbox),
      shared_(shared) {}

void ContactForm::Routes(http::Router& router) {
    router.Handle(settings_.path, std::bind_front(&ContactForm::HandleSend, this));
}

boost::asio::awaitable<ContactForm::Judged> ContactForm::judgeAnswer(
    std::string id, std::optional<std::string> typed, std::string nonce) {
    Metrics& metrics = shared_.metrics;
    store::Judgement judged = co_await store::Verify(shared_.store, id, std::move(typed));
    if (judged.verdict == store::Verdict::unjudged) {
        metrics.CaptchaAnswered(Metrics::Judgement::unjudged);
        co_return Judged{.refusal = 418, .entry = {}};
    }
    if (judged.verdict == store::Verdict::unavailable) {
        // The answer was not judged: not 418, which would tell the visitor it was wrong.
        shared_.storeHealth.Failed(judged.error.message());
        metrics.CaptchaAnswered(Metrics::Judgement::unjudged);
        co_return Judged{.refusal = 500, .entry = {}};
    }
    shared_.storeHealth.Reached();
    // Wrong digits are refused before any hash: the captcha is spent either way, so the
    // order tells a sender nothing, and a bogus proof with a guessed answer costs no check.
    if (judged.verdict == store::Verdict::wrong) {
        metrics.CaptchaAnswered(Metrics::Judgement::wrong);
        co_return Judged{.refusal = 418, .entry = {}};
    }
    if (shared_.proofOfWork) {
        // The captcha is spent already: a missing or wrong proof used it up, as a wrong
        // answer does, and each challenge is checked at most once.
        using Outcome = ProofOfWork::Outcome;
        const Outcome proof =
            co_await shared_.proofOfWork->Judge(id, *judged.entry, std::move(nonce));
        if (proof != Outcome::solved) {
            const bool unchecked = proof == Outcome::unreachable || proof == Outcome::busy;
            metrics.CaptchaAnswered(unchecked ? Metrics::Judgement::unjudged
                                              : Metrics::Judgement::wrong);
            const unsigned status =
                proof == Outcome::unreachable ? 500u : (proof == Outcome::busy ? 503u : 418u);
            co_return Judged{.refusal = status, .entry = {}};
        }
    }
    metrics.CaptchaAnswered(Metrics::Judgement::passed);
    co_return Judged{.refusal = 0, .entry = std::move(judged.entry)};
}

bool ContactForm::trapped(bool honeypotFilled, const captcha::Entry& entry) {
    if (entry.issuedAhead) shared_.metrics.ClockSkew();
    const SpamTraps::Catch caught = traps_.Judge(honeypotFilled, entry);
    if (caught == SpamTraps::Catch::none) return false;
    traps_.Drop(caught);
    const bool honeypot = caught == SpamTraps::Catch::honeypot;
    shared_.metrics.SpamDropped(honeypot ? Metrics::Spam::honeypot : Metrics::Spam::tooFast);
    if (counters_) (honeypot ? counters_->honeypot : counters_->tooFast).Increment();
    return true;
}

boost::asio::awaitable<void> ContactForm::HandleSend(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    request req;
    bool honeypotFilled = false;
    if (!readContactRequest(r.body(), req, traps_.HoneypotKey(), honeypotFilled,
                            shared_.proofOfWork != nullptr) ||
        !lengthsAccepted(req, settings_.picture)) {
        Reply(w, 400, {});
        co_return;
    }
    // An answer that cannot match is refused without a look-up, so that it uses the
    // captcha up no more than an empty one does; without a picture there are no digits.
    // Named values, not temporaries: GCC 12 destroys a temporary argument of a
    // coroutine twice when the call is awaited in the same expression.
    std::optional<std::string> typed;
    if (settings_.picture) typed = std::move(req.CaptchaDigits);
    if (shared_.proofOfWork && captcha::IsId(req.CaptchaId)) {
        // Priced when it is sent: a challenge from before the price rose goes back with a
        // fresh one for the same captcha, which stays unspent, digits and all.
        ProofOfWork::Repriced repriced = co_await shared_.proofOfWork->Reprice(req.CaptchaId);
        if (repriced.unreachable) {
            Reply(w, 500, {});
            co_return;
        }
        if (repriced.fresh) {
            Reply(w, 409, {.Success = false, .Id = {}}, repriced.fresh, settings_.picture);
            co_return;
        }
    }
    Judged judged =
        co_await judgeAnswer(req.CaptchaId, std::move(typed), std::move(req.ProofOfWork));
    if (judged.refusal != 0) {
        Reply(w, judged.refusal, {});
        co_return;
    }
    if (settings_.picture) shared_.pictures.RemoveAnswered(req.CaptchaId);
    // Judged only now, so that the traps tell a bot nothing about its captchas;
    // what they catch gets the answer a real message gets, and no mail.
    if (trapped(honeypotFilled, *judged.entry)) {
        Reply(w, 200, {.Success = true, .Id = {}});
        co_return;
    }
    const ContactMessage message{.name = std::move(req.Name),
                                 .email = std::move(req.Email),
                                 .phone = std::move(req.Phone),
                                 .company = std::move(req.Company),
                                 .message = std::move(req.Message)};
    mail::Envelope envelope = mailer_.Compose(message, std::time(nullptr));
    if (shared_.contentCheck != nullptr &&
        co_await shared_.contentCheck->Judge(envelope, shared_.contentCheck->ClientAddress(r)) ==
            ContentCheck::Decision::drop) {
        // As for the traps: the answer a real message gets, and no mail.
        traps_.Drop(SpamTraps::Catch::rspamd);
        shared_.metrics.SpamDropped(Metrics::Spam::rspamd);
        Reply(w, 200, {.Success = true, .Id = {}});
        co_return;
    }
    const Outbox::Result sent = co_await outbox_.Send(std::move(envelope));
    if (counters_) {
        const Counters& c = *counters_;
        (sent == Outbox::Result::sent     ? c.sent
         : sent == Outbox::Result::queued ? c.queued
                                          : c.refused)
            .Increment();
    }
    if (sent == Outbox::Result::refused) {
        Reply(w, 400, {});
    } else {
        Reply(w, 200, {.Success = true, .Id = {}});
    }
}

}  // namespace contactd
