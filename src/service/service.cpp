// The service object's set-up and what both endpoints share.
#include "service/service.h"

#include <chrono>
#include <functional>
#include <string>

namespace contactd {

Service::Service(const Config& config, boost::asio::any_io_executor executor,
                 std::unique_ptr<CaptchaStore> store, std::unique_ptr<MailQueue> queue)
    : captchaLength_(config.CaptchaLength),
      captchaWidth_(config.CaptchaWidth),
      captchaHeight_(config.CaptchaHeight),
      store_(std::move(store)),
      pictures_(config.CaptchaDirectory, std::chrono::nanoseconds(config.CaptchaExpiration),
                config.CaptchaMaxLive, executor),
      mailer_(config),
      queue_(std::move(queue)) {
    if (config.CaptchaDirectorySweep) pictures_.StartSweeping();
    if (queue_) queue_->Start(std::bind_front(&ContactMailer::Deliver, &mailer_));
}

void Service::BeginStop() {
    if (queue_) queue_->Stop();
}

bool Service::MailIdle() const { return !queue_ || queue_->Idle(); }

void Service::AbandonMail() {
    if (queue_) queue_->Abandon();
}

std::size_t Service::MailQueued() const { return queue_ ? queue_->Size() : 0; }

void Service::Routes(http::Router& router) {
    router.Handle("/api/contact/send", std::bind_front(&Service::HandleSend, this));
    router.Handle("/api/captcha/new", std::bind_front(&Service::HandleNew, this));
}

void Service::logStoreUnavailable(std::string_view reason) {
    if (!storeLog_.Allow()) return;
    base::WriteStderr("ERROR: captcha store unavailable: " + std::string(reason) + "\n");
}

}  // namespace contactd
