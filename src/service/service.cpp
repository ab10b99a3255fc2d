// The service's wiring: the shared pieces built from the decoded settings, the parts
// built over them, their routes, and the clean stop of the mail queue.
#include "service/service.h"

#include <functional>
#include <string>

#include "base/log.h"
#include "base/quote.h"

namespace contactd {

// Builds the parts in the order the header declares the members, whatever order this list has, and
// that order matters: shared() hands out the store, the proof of work, the pictures and the
// content check, so these must exist before captchaApi_ calls it. The proof of work reads
// settings.captcha before that struct is moved into the captcha API. Afterwards Routes and
// MetricsRoutes put the parts on their routers, and the stop methods pass through the outbox to
// its queue, each coping with there being none.
Service::Service(ServiceSettings settings, const boost::asio::any_io_executor& executor,
                 std::unique_ptr<store::Store> captchas, std::unique_ptr<queue::MailQueue> queue)
    : observed_(settings.observed),
      metrics_(settings.EndpointPaths()),
      storeHealth_(metrics_, health_),
      store_(std::move(captchas)),
      proofOfWork_(settings.proofOfWork.floor > 0
                       ? std::make_unique<ProofOfWork>(
                             ProofOfWork::Settings{.floor = settings.proofOfWork.floor,
                                                   .ceiling = settings.proofOfWork.ceiling,
                                                   .picture = settings.captcha.picture,
                                                   .lifetime = settings.captcha.lifetime},
                             *store_, metrics_, storeHealth_)
                       : nullptr),
      contentCheck_(settings.contentCheck ? std::make_unique<ContentCheck>(
                                                std::move(*settings.contentCheck), metrics_)
                                          : nullptr),
      pictures_(settings.pictures.directory, settings.pictures.lifetime, settings.pictures.maxLive,
                executor),
      outbox_(std::move(settings.account), settings.limits, metrics_, std::move(queue),
              settings.SeveralRecipients()),
      captchaApi_(std::move(settings.captcha), shared()),
      ops_(*store_, metrics_, health_, storeHealth_) {
    for (ServiceSettings::Form& form : settings.forms) {
        // Held by pointer, so a form keeps its address when the vector grows.
        forms_.push_back(std::make_unique<ContactForm>(
            std::move(form.settings), ContactMailer(std::move(form.mail)), outbox_, shared()));
    }
    // The callback holds `this`, which stays valid because a Service can be neither copied nor
    // moved.
    metrics_.WatchPictures([this] { return pictures_.Live(); });
    // Registered only with a proof of work, since the callback dereferences the pointer unchecked.
    if (proofOfWork_) metrics_.WatchProofOfWork([this] { return proofOfWork_->Difficulty(); });
    if (settings.pictures.sweep) pictures_.StartSweeping();
}

// The proof of work and the content check go out as plain pointers, null when switched off;
// ownership stays here.
Shared Service::shared() {
    return Shared{.store = *store_,
                  .proofOfWork = proofOfWork_.get(),
                  .pictures = pictures_,
                  .metrics = metrics_,
                  .storeHealth = storeHealth_,
                  .contentCheck = contentCheck_.get()};
}

void Service::BeginStop() {
    health_.Stopping();
    if (queue::MailQueue* queue = outbox_.Queue()) queue->Stop();
}

// Without a queue the answer is true, so a stop that waits for it has nothing to wait for.
bool Service::MailIdle() const {
    const queue::MailQueue* queue = outbox_.Queue();
    return !queue || queue->Idle();
}

void Service::AbandonMail() {
    if (queue::MailQueue* queue = outbox_.Queue()) queue->Abandon();
}

void Service::SettleMail() {
    if (queue::MailQueue* queue = outbox_.Queue()) queue->Settle();
}

std::size_t Service::MailQueued() const {
    const queue::MailQueue* queue = outbox_.Queue();
    return queue ? queue->Size() : 0;
}

void Service::Routes(http::Router& router) {
    for (const std::unique_ptr<ContactForm>& form : forms_) form->Routes(router);
    captchaApi_.Routes(router);
    // Without a metrics listener nobody reads them, so the router does not time its answers.
    if (observed_) router.Observe(std::bind_front(&Metrics::Request, &metrics_));
}

void Service::MetricsRoutes(http::Router& router) { ops_.Routes(router); }

boost::asio::awaitable<void> Service::CheckStoreCommands() {
    // Two cases end here quietly: a probe that succeeded, and a failure whose text has no "NOPERM"
    // in it, such as a refused connection.
    const base::Error err = co_await store_->Probe();
    // Redis's refusal of a command the user may not run begins so.
    if (!err || err.message().find("NOPERM") == std::string::npos) co_return;
    base::WriteStderr("ERROR: captcha store refuses a command the endpoints need: " +
                      base::OneLine(err.message()) + "\n");
    health_.StoreFailed(err.message());
}

void Service::CountConnections(http::OpenConnections open) {
    // The handle is copied into the callback, which reads the count anew at each call. Relaxed
    // order is enough for a number that guards no other data.
    metrics_.WatchConnections([open] { return open->load(std::memory_order_relaxed); });
}

base::Result<std::unique_ptr<queue::MailQueue>> OpenMailQueue(
    const std::optional<queue::MailQueue::Settings>& settings,
    boost::asio::any_io_executor executor) {
    // A null queue is a success, not an error: the outbox then sends each mail directly.
    if (!settings) return std::unique_ptr<queue::MailQueue>();
    return queue::MailQueue::Open(*settings, std::move(executor));
}

}  // namespace contactd
