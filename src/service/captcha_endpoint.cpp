// POST /api/captcha/new: issues a captcha, writes its picture into the captcha
// directory and has the picture removed when its lifetime has passed.
#include <optional>
#include <string>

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
    base::Result<store::Issued> issued = co_await store::Issue(*store_, captchaLength_);
    if (!issued.ok()) {
        storeFailed(issued.error().message());
        metrics_.CaptchaRefused(Metrics::Refusal::store);
        Reply(w, 500, {});
        co_return;
    }
    health_.StoreReached();
    const std::string& id = issued->id;
    const captcha::Digits& digits = issued->digits;
    const bool written = pictures_.Write(id, pictureExtension, [&](const Pictures::Sink& sink) {
        return captcha::DrawImage(sink, id, digits, captchaWidth_, captchaHeight_);
    });
    if (!written) {
        metrics_.CaptchaRefused(Metrics::Refusal::file);
        Reply(w, 500, {});
        co_return;
    }
    pictures_.ScheduleRemoval(id, std::move(*slot));
    metrics_.CaptchaIssued();
    Reply(w, 200, {.Success = true, .Id = id});
}

}  // namespace contactd
