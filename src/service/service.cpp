// The service object's set-up and what both endpoints share.
#include "service/service.h"

#include <chrono>
#include <functional>
#include <string>

#include "base/quote.h"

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

Metrics::MailResult mailResult(queue::MailQueue::Report report) {
    switch (report) {
        case queue::MailQueue::Report::sent:
            return Metrics::MailResult::sent;
        case queue::MailQueue::Report::queued:
            return Metrics::MailResult::queued;
        case queue::MailQueue::Report::failed:
            return Metrics::MailResult::failed;
        case queue::MailQueue::Report::expired:
            return Metrics::MailResult::expired;
    }
    return Metrics::MailResult::failed;
}

}  // namespace

Service::Service(const Config& config, boost::asio::any_io_executor executor,
                 std::unique_ptr<store::Store> captchas, std::unique_ptr<queue::MailQueue> queue)
    : captchaLength_(config.CaptchaLength),
      captchaWidth_(config.CaptchaWidth),
      captchaHeight_(config.CaptchaHeight),
      lifetime_(config.CaptchaExpiration),
      audio_(config.CaptchaAudio),
      audioLanguage_(config.CaptchaAudioLanguage),
      picture_(config.CaptchaPicture),
      observed_(!config.MetricsAddress.empty()),
      store_(std::move(captchas)),
      proofOfWork_(
          config.CaptchaProofOfWork > 0
              ? std::make_unique<ProofOfWork>(static_cast<uint64_t>(config.CaptchaProofOfWork),
                                              static_cast<uint64_t>(config.CaptchaProofOfWorkMax))
              : nullptr),
      pictures_(config.CaptchaDirectory, std::chrono::nanoseconds(config.CaptchaExpiration),
                config.CaptchaMaxLive, executor),
      mailer_(config),
      traps_(config.HoneypotField, std::chrono::nanoseconds(config.MinFillTime)),
      queue_(std::move(queue)),
      metrics_(endpointPaths(config.CaptchaAudio)) {
    metrics_.WatchPictures([this] { return pictures_.Live(); });
    if (proofOfWork_) metrics_.WatchProofOfWork([this] { return proofOfWork_->Difficulty(); });
    if (config.CaptchaDirectorySweep) pictures_.StartSweeping();
    if (queue_) {
        queue::MailQueue::Observers observers;
        observers.outcome = [this](queue::MailQueue::Report report) {
            metrics_.Mail(mailResult(report));
        };
        observers.exchange = [this](queue::MailQueue::Monotonic::duration elapsed) {
            metrics_.SmtpExchange(elapsed);
        };
        queue_->Start(std::bind_front(&ContactMailer::Deliver, &mailer_), std::move(observers));
        metrics_.WatchMailQueue([this] {
            Metrics::MailQueueState state;
            state.length = queue_->Size();
            if (std::optional<queue::SystemTime> oldest = queue_->OldestFailure()) {
                state.oldestSeconds = std::max(
                    0.0, std::chrono::duration<double>(std::chrono::system_clock::now() - *oldest)
                             .count());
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

void Service::SettleMail() {
    if (queue_) queue_->Settle();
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
    // The reason carries the server's own words: a reply with a line break must not add a line.
    base::WriteStderr("ERROR: captcha store unavailable: " + base::OneLine(reason) + "\n");
}

void Service::storeFailed(std::string_view reason) {
    logStoreUnavailable(reason);
    metrics_.StoreError();
    health_.StoreFailed(reason);
}

base::Result<std::unique_ptr<queue::MailQueue>> ConfiguredMailQueue(
    const Config& config, boost::asio::any_io_executor executor) {
    if (config.MailQueueDirectory.empty()) return std::unique_ptr<queue::MailQueue>();
    queue::MailQueue::Settings settings;
    settings.directory = config.MailQueueDirectory;
    settings.retry = std::chrono::nanoseconds(config.MailQueueRetry);
    settings.lifetime = std::chrono::nanoseconds(config.MailQueueLifetime);
    settings.max = config.MailQueueMax;
    settings.firstAttempt = std::chrono::nanoseconds(config.MailQueueFirstAttempt);
    return queue::MailQueue::Open(std::move(settings), std::move(executor));
}

}  // namespace contactd
