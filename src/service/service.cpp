// The service object's set-up and what both endpoints share.
#include "service/service.h"

#include <chrono>
#include <functional>
#include <string>

namespace contactd {

namespace {

constexpr std::string_view sendPath = "/api/contact/send";
constexpr std::string_view newPath = "/api/captcha/new";
constexpr std::string_view audioPath = "/api/captcha/audio";

// The routes the metrics tell apart; every other path counts as one.
std::vector<std::string> endpointPaths(bool audio) {
    std::vector<std::string> paths{std::string(newPath), std::string(sendPath)};
    if (audio) paths.emplace_back(audioPath);
    return paths;
}

}  // namespace

Service::Service(const Config& config, boost::asio::any_io_executor executor,
                 std::unique_ptr<store::Store> captchas, std::unique_ptr<MailQueue> queue)
    : captchaLength_(config.CaptchaLength),
      captchaWidth_(config.CaptchaWidth),
      captchaHeight_(config.CaptchaHeight),
      lifetime_(config.CaptchaExpiration),
      audio_(config.CaptchaAudio),
      audioLanguage_(config.CaptchaAudioLanguage),
      observed_(!config.MetricsAddress.empty()),
      store_(std::move(captchas)),
      pictures_(config.CaptchaDirectory, std::chrono::nanoseconds(config.CaptchaExpiration),
                config.CaptchaMaxLive, executor),
      mailer_(config),
      traps_(config.HoneypotField, std::chrono::nanoseconds(config.MinFillTime)),
      queue_(std::move(queue)),
      metrics_(endpointPaths(config.CaptchaAudio)) {
    metrics_.WatchPictures([this] { return pictures_.Live(); });
    if (config.CaptchaDirectorySweep) pictures_.StartSweeping();
    if (queue_) {
        queue_->Start(std::bind_front(&ContactMailer::Deliver, &mailer_));
        metrics_.WatchMailQueue([this] {
            Metrics::MailQueueState state;
            state.length = queue_->Size();
            if (std::optional<WallClock::time_point> oldest = queue_->OldestFailure()) {
                state.oldestSeconds = std::max(
                    0.0, std::chrono::duration<double>(WallClock::now() - *oldest).count());
            }
            return state;
        });
    }
}

void Service::BeginStop() {
    health_.Stopping();
    if (queue_) queue_->Stop();
}

bool Service::MailIdle() const { return !queue_ || queue_->Idle(); }

void Service::AbandonMail() {
    if (queue_) queue_->Abandon();
}

std::size_t Service::MailQueued() const { return queue_ ? queue_->Size() : 0; }

void Service::Routes(http::Router& router) {
    router.Handle(std::string(sendPath), std::bind_front(&Service::HandleSend, this));
    router.Handle(std::string(newPath), std::bind_front(&Service::HandleNew, this));
    if (audio_) router.Handle(std::string(audioPath), std::bind_front(&Service::HandleAudio, this));
    // Without a metrics listener nobody reads them, so the router does not time its answers.
    if (observed_) router.Observe(std::bind_front(&Metrics::Request, &metrics_));
}

void Service::CountConnections(http::OpenConnections open) {
    metrics_.WatchConnections([open] { return open->load(std::memory_order_relaxed); });
}

void Service::logStoreUnavailable(std::string_view reason) {
    if (!storeLog_.Allow()) return;
    base::WriteStderr("ERROR: captcha store unavailable: " + std::string(reason) + "\n");
}

void Service::storeFailed(std::string_view reason) {
    logStoreUnavailable(reason);
    metrics_.StoreError();
    health_.StoreFailed(reason);
}

}  // namespace contactd
