// POST /api/captcha/new: issues a captcha, writes its picture into the captcha
// directory and has the picture removed when its lifetime has passed; with the
// proof of work, its challenge is kept with the captcha and given in the answer.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <string>

#include "captcha/random.h"
#include "service/reply.h"
#include "service/service.h"

namespace contactd {

boost::asio::awaitable<void> Service::HandleNew(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    std::optional<Pictures::Slot> slot = pictures_.Reserve();
    if (!slot) {
        metrics_.CaptchaRefused(Metrics::Refusal::cap);
        Reply(w, 503, {});
        co_return;
    }
    // A failing random source throws: the request is abandoned without an answer.
    std::optional<puzzle::Challenge> challenge;
    if (proofOfWork_) challenge = proofOfWork_->Issue();
    base::Result<store::Issued> issued = co_await issueCaptcha(challenge);
    if (!issued.ok()) {
        storeFailed(issued.error().message());
        metrics_.CaptchaRefused(Metrics::Refusal::store);
        Reply(w, 500, {});
        co_return;
    }
    health_.StoreReached();
    const std::string& id = issued->id;
    const captcha::Digits& digits = issued->digits;
    const bool written =
        !picture_ || pictures_.Write(id, pictureExtension, [&](const Pictures::Sink& sink) {
            return captcha::DrawImage(sink, id, digits, captchaWidth_, captchaHeight_);
        });
    if (!written) {
        metrics_.CaptchaRefused(Metrics::Refusal::file);
        Reply(w, 500, {});
        co_return;
    }
    // Without a picture the slot still counts the captcha against the cap for its lifetime.
    pictures_.ScheduleRemoval(id, std::move(*slot));
    metrics_.CaptchaIssued();
    Reply(w, 200, {.Success = true, .Id = id}, challenge, picture_);
}

boost::asio::awaitable<base::Result<store::Issued>> Service::issueCaptcha(
    std::optional<puzzle::Challenge> pow) {
    if (!pow) co_return co_await store::Issue(*store_, captchaLength_);
    // Drawn in the same order as without the proof: the identifier, then the digits.
    store::Issued issued{
        .id = captcha::randomId(),
        .digits = picture_ ? captcha::RandomDigits(captchaLength_) : captcha::Digits()};
    // Without a picture the captcha's own entry is its challenge; with one, the challenge
    // is kept beside the digits, under a name that no identifier can take.
    if (!picture_) {
        if (base::Error err = co_await store_->Set(issued.id, puzzle::EncodeRecord(*pow))) {
            co_return err;
        }
        co_return issued;
    }
    // Both at once, so that a store on a server costs one round trip, as without the proof.
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto [challengeErr, digitsErr] =
        co_await (store_->Set(ChallengeKey(issued.id), puzzle::EncodeRecord(*pow)) &&
                  store_->Set(issued.id, issued.digits));
    if (challengeErr) co_return challengeErr;
    if (digitsErr) co_return digitsErr;
    co_return issued;
}

}  // namespace contactd
