// The captcha endpoints. New: issues a captcha, writes its picture into the captcha
// directory and has the picture removed when its lifetime has passed; with the proof of
// work, its challenge is kept with the captcha and given in the answer. Audio: the
// captcha's digits spoken, written as <captcha_directory>/<id>.wav beside its picture, for
// visitors who cannot see the picture; asking does not spend the captcha, and the file
// goes with the picture. Audio answers 405, 400 (a bad body, an unknown, answered or
// expired captcha), 500 (the store, the sound or the file failed) or 200 with the id.
#include "service/captcha_api.h"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "base/log.h"
#include "base/quote.h"
#include "captcha/audio.h"
#include "captcha/random.h"
#include "service/contact_request.h"
#include "service/reply.h"

namespace contactd {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CaptchaApi::CaptchaApi(Settings settings, Shared shared)
    : settings_(std::move(settings)), shared_(shared) {}

void CaptchaApi::Routes(http::Router& router) {
    router.Handle(std::string(newPath), std::bind_front(&CaptchaApi::HandleNew, this));
    if (settings_.audio) {
        router.Handle(std::string(audioPath), std::bind_front(&CaptchaApi::HandleAudio, this));
    }
}

boost::asio::awaitable<void> CaptchaApi::HandleNew(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    std::optional<Pictures::Slot> slot = shared_.pictures.Reserve();
    if (!slot) {
        shared_.metrics.CaptchaRefused(Metrics::Refusal::cap);
        Reply(w, 503, {});
        co_return;
    }
    // A failing random source throws: the request is abandoned without an answer.
    std::optional<puzzle::Challenge> challenge;
    if (shared_.proofOfWork) challenge = co_await shared_.proofOfWork->Issue();
    base::Result<store::Issued> issued = co_await issueCaptcha(challenge);
    if (!issued.ok()) {
        shared_.storeHealth.Failed(issued.error().message());
        shared_.metrics.CaptchaRefused(Metrics::Refusal::store);
        Reply(w, 500, {});
        co_return;
    }
    shared_.storeHealth.Reached();
    const std::string& id = issued->id;
    const captcha::Digits& digits = issued->digits;
    const bool written =
        !settings_.picture ||
        shared_.pictures.Write(id, pictureExtension, [&](const Pictures::Sink& sink) {
            return captcha::DrawImage(sink, id, digits, settings_.width, settings_.height);
        });
    if (!written) {
        shared_.metrics.CaptchaRefused(Metrics::Refusal::file);
        Reply(w, 500, {});
        co_return;
    }
    // Without a picture the slot still counts the captcha against the cap for its lifetime.
    shared_.pictures.ScheduleRemoval(id, std::move(*slot));
    shared_.metrics.CaptchaIssued();
    Reply(w, 200, {.Success = true, .Id = id}, challenge, settings_.picture);
}

boost::asio::awaitable<base::Result<store::Issued>> CaptchaApi::issueCaptcha(
    std::optional<puzzle::Challenge> pow) {
    store::Store& store = shared_.store;
    if (!pow) co_return co_await store::Issue(store, settings_.length);
    // Drawn in the same order as without the proof: the identifier, then the digits.
    store::Issued issued{
        .id = captcha::randomId(),
        .digits = settings_.picture ? captcha::RandomDigits(settings_.length) : captcha::Digits()};
    // Without a picture the captcha's own entry is its challenge; with one, the challenge
    // is kept beside the digits, under a name that no identifier can take.
    ProofOfWork& proofOfWork = *shared_.proofOfWork;
    if (!settings_.picture) {
        if (base::Error err = co_await proofOfWork.Keep(issued.id, *pow)) co_return err;
        co_return issued;
    }
    // Both at once, so that a store on a server costs one round trip, as without the proof.
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto [challengeErr, digitsErr] =
        co_await (proofOfWork.Keep(issued.id, *pow) && store.Set(issued.id, issued.digits));
    if (challengeErr) co_return challengeErr;
    if (digitsErr) co_return digitsErr;
    co_return issued;
}

boost::asio::awaitable<void> CaptchaApi::HandleAudio(http::Response& w, const http::Request& r) {
    if (r.method_string() != "POST") {
        Reply(w, 405, {});
        co_return;
    }
    request req;
    if (!readContactRequest(r.body(), req) || !captcha::IsId(req.CaptchaId)) {
        Reply(w, 400, {});
        co_return;
    }
    const auto asked = std::chrono::steady_clock::now();
    base::Result<std::optional<captcha::Entry>> found =
        co_await store::Peek(shared_.store, req.CaptchaId, settings_.lifetime);
    if (!found.ok()) {
        shared_.storeHealth.Failed(found.error().message());
        Reply(w, 500, {});
        co_return;
    }
    shared_.storeHealth.Reached();
    const std::optional<captcha::Entry>& entry = *found;
    if (!entry) {
        Reply(w, 400, {});
        co_return;
    }
    const std::string& id = req.CaptchaId;
    Pictures& files = shared_.pictures;
    // The same captcha always sounds the same: a file already written is the answer.
    if (!isRegularFile(files.PathOf(id, audioExtension))) {
        base::Result<std::string> wav = captcha::RenderAudio(id, entry->digits, settings_.language);
        if (!wav.ok()) {
            base::WriteStderr("ERROR: cannot make the audio of captcha " + base::Quote(id) + ": " +
                              wav.error().message() + "\n");
            Reply(w, 500, {});
            co_return;
        }
        const bool written =
            files.Write(id, audioExtension, [&](const Pictures::Sink& sink) { return sink(*wav); });
        if (!written) {
            Reply(w, 500, {});
            co_return;
        }
    }
    // The picture's removal may have run while the audio was being made: then
    // the captcha's lifetime is over, and the file must not outlive it.
    if (store::Outlived(*entry, settings_.lifetime, std::chrono::steady_clock::now() - asked)) {
        files.RemoveAnswered(id);
        Reply(w, 400, {});
        co_return;
    }
    Reply(w, 200, {.Success = true, .Id = id});
}

}  // namespace contactd
