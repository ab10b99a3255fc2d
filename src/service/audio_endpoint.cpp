// POST /api/captcha/audio: the captcha's digits spoken, written as
// <captcha_directory>/<id>.wav beside its picture, for visitors who cannot see
// the picture. Asking does not spend the captcha; the file goes with the
// picture. Answers 405, 400 (a bad body, an unknown, answered or expired
// captcha), 500 (the store, the sound or the file failed) or 200 with the id.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/quote.h"
#include "captcha/audio.h"
#include "captcha/random.h"
#include "service/contact_request.h"
#include "service/reply.h"
#include "service/service.h"

namespace contactd {

namespace {

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

boost::asio::awaitable<void> Service::HandleAudio(http::Response& w, const http::Request& r) {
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
        co_await store::Peek(*store_, req.CaptchaId, lifetime_);
    if (!found.ok()) {
        storeFailed(found.error().message());
        Reply(w, 500, {});
        co_return;
    }
    health_.StoreReached();
    const std::optional<captcha::Entry>& entry = *found;
    if (!entry) {
        Reply(w, 400, {});
        co_return;
    }
    const std::string& id = req.CaptchaId;
    // The same captcha always sounds the same: a file already written is the answer.
    if (!isRegularFile(pictures_.PathOf(id, audioExtension))) {
        base::Result<std::string> wav = captcha::RenderAudio(id, entry->digits, audioLanguage_);
        if (!wav.ok()) {
            base::WriteStderr("ERROR: cannot make the audio of captcha " + base::Quote(id) + ": " +
                              wav.error().message() + "\n");
            Reply(w, 500, {});
            co_return;
        }
        const bool written = pictures_.Write(
            id, audioExtension, [&](const Pictures::Sink& sink) { return sink(*wav); });
        if (!written) {
            Reply(w, 500, {});
            co_return;
        }
    }
    // The picture's removal may have run while the audio was being made: then
    // the captcha's lifetime is over, and the file must not outlive it.
    if (store::Outlived(*entry, lifetime_, std::chrono::steady_clock::now() - asked)) {
        pictures_.RemoveAnswered(id);
        Reply(w, 400, {});
        co_return;
    }
    Reply(w, 200, {.Success = true, .Id = id});
}

}  // namespace contactd
