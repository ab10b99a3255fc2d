// The service object: built once at start-up from the decoded settings, it owns
// what the parts share (the captcha store, the captcha files, the proof of work, the
// outbox, the metrics and the health state) and wires the parts that own the endpoints:
// the captcha API, the contact forms and the operator's endpoints. Nothing on the request
// path reads a global.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "queue/mail_queue.h"
#include "service/captcha_api.h"
#include "service/contact_form.h"
#include "service/content_check.h"
#include "service/health.h"
#include "service/metrics.h"
#include "service/ops.h"
#include "service/outbox.h"
#include "service/pictures.h"
#include "service/proof_of_work.h"
#include "service/settings.h"
#include "service/store_health.h"
#include "store/store.h"

namespace contactd {

class Service {
  public:
    // Timers and mail-outs run on `executor`. With `queue`, a mail whose first attempt
    // fails temporarily waits there.
    Service(ServiceSettings settings, const boost::asio::any_io_executor& executor,
            std::unique_ptr<store::Store> captchas,
            std::unique_ptr<queue::MailQueue> queue = nullptr);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Registers the endpoints on their exact paths; with a metrics listener
    // configured, the router's answers are counted too.
    void Routes(http::Router& router);
    // Registers /metrics and /healthz, for the metrics listener's own router.
    void MetricsRoutes(http::Router& router);

    // The service listener's count of open connections, for the metrics.
    void CountConnections(http::OpenConnections open);

    // Probes the store once, as the health check does, and says in one line when it refuses
    // a command the endpoints use (a user whose rights lack one); the check fails then.
    // A store that cannot be reached yet is left to the endpoints, which report it.
    boost::asio::awaitable<void> CheckStoreCommands();

    // The clean stop. BeginStop: the health check fails from now on and the
    // queue starts no further attempt; MailIdle: none of its attempts is in
    // flight; AbandonMail, when the stop's time is up: mails still on their
    // first attempt are left queued.
    void BeginStop();
    bool MailIdle() const;
    bool HasMailQueue() const { return outbox_.Queue() != nullptr; }
    void AbandonMail();
    // The last step before the process ends: removals of delivered mails under way finish.
    void SettleMail();
    // Mails waiting in the queue.
    std::size_t MailQueued() const;

  private:
    Shared shared();

    const bool observed_;  // a metrics listener is configured
    Metrics metrics_;
    Health health_;
    StoreHealth storeHealth_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<ProofOfWork> proofOfWork_;    // null: no proof of work
    std::unique_ptr<ContentCheck> contentCheck_;  // null: no content check
    Pictures pictures_;
    Outbox outbox_;
    CaptchaApi captchaApi_;
    std::vector<std::unique_ptr<ContactForm>> forms_;
    OpsApi ops_;
};

// The queue `settings` ask for: nothing without them, else the opened queue, or the line
// to print before refusing to start.
base::Result<std::unique_ptr<queue::MailQueue>> OpenMailQueue(
    const std::optional<queue::MailQueue::Settings>& settings,
    boost::asio::any_io_executor executor);

}  // namespace contactd
