// The service object's set-up and what both endpoints share.
#include "service/service.h"

#include <chrono>
#include <functional>
#include <string>

namespace contactd {

Service::Service(const Config& config, boost::asio::any_io_executor executor,
                 std::unique_ptr<CaptchaStore> store)
    : captchaLength_(config.CaptchaLength),
      captchaWidth_(config.CaptchaWidth),
      captchaHeight_(config.CaptchaHeight),
      lifetime_(config.CaptchaExpiration),
      audio_(config.CaptchaAudio),
      audioLanguage_(config.CaptchaAudioLanguage),
      store_(std::move(store)),
      pictures_(config.CaptchaDirectory, std::chrono::nanoseconds(config.CaptchaExpiration),
                config.CaptchaMaxLive, executor),
      mailer_(config),
      traps_(config.HoneypotField, std::chrono::nanoseconds(config.MinFillTime)) {}

void Service::Routes(http::Router& router) {
    router.Handle("/api/contact/send", std::bind_front(&Service::HandleSend, this));
    router.Handle("/api/captcha/new", std::bind_front(&Service::HandleNew, this));
    if (audio_) router.Handle("/api/captcha/audio", std::bind_front(&Service::HandleAudio, this));
}

void Service::logStoreUnavailable(std::string_view reason) {
    if (!storeLog_.Allow()) return;
    base::WriteStderr("ERROR: captcha store unavailable: " + std::string(reason) + "\n");
}

}  // namespace contactd
