// The service object: built once at start-up from the loaded configuration,
// it owns everything the endpoints share (the captcha store, the picture
// directory, the mail account, the diagnostic limiters, the metrics and the
// health state), and the endpoints are its functions. Nothing on the request
// path reads a global.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "http/server.h"
#include "queue/mail_queue.h"
#include "service/config.h"
#include "service/contact_mail.h"
#include "service/health.h"
#include "service/metrics.h"
#include "service/pictures.h"
#include "service/proof_of_work.h"
#include "service/spam.h"
#include "store/store.h"

namespace contactd {

class Service {
  public:
    // `config` passed the checks; timers and mail-outs run on `executor`.
    // With `queue`, a mail whose first attempt fails temporarily waits there.
    Service(const Config& config, boost::asio::any_io_executor executor,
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

    // POST /api/captcha/new: issues a captcha and writes its picture.
    boost::asio::awaitable<void> HandleNew(http::Response& w, const http::Request& r);
    // POST /api/contact/send: checks a contact request and its answer, mails it.
    boost::asio::awaitable<void> HandleSend(http::Response& w, const http::Request& r);
    // POST /api/captcha/audio: writes the audio of a live captcha beside its picture.
    boost::asio::awaitable<void> HandleAudio(http::Response& w, const http::Request& r);
    // GET /metrics: every metric in the Prometheus text format.
    boost::asio::awaitable<void> HandleMetrics(http::Response& w, const http::Request& r);
    // GET /healthz: 200 "ok" while the service can serve, else 503 and why not.
    boost::asio::awaitable<void> HandleHealth(http::Response& w, const http::Request& r);

    // The clean stop. BeginStop: the health check fails from now on and the
    // queue starts no further attempt; MailIdle: none of its attempts is in
    // flight; AbandonMail, when the stop's time is up: mails still on their
    // first attempt are left queued.
    void BeginStop();
    bool MailIdle() const;
    bool HasMailQueue() const { return queue_ != nullptr; }
    void AbandonMail();
    // The last step before the process ends: removals of delivered mails under way finish.
    void SettleMail();
    // Mails waiting in the queue.
    std::size_t MailQueued() const;

  private:
    // "ERROR: captcha store unavailable: <reason>", at most once a second for
    // both endpoints together, so a store outage under load cannot fill the log.
    void logStoreUnavailable(std::string_view reason);
    // A store operation of an endpoint failed: logged, counted, and the
    // health check fails until the store answers again.
    void storeFailed(std::string_view reason);
    // Issues a new captcha: its digits, its challenge `pow` when there is one, or both.
    boost::asio::awaitable<base::Result<store::Issued>> issueCaptcha(
        std::optional<puzzle::Challenge> pow);
    // Judges the proof of work of a request for captcha `id`, whose entry was just taken:
    // its challenge within the lifetime, taken from the store, and solved by `nonce`.
    // Unreachable (logged and counted) when the store cannot be reached.
    enum class Proof { solved, refused, unreachable };
    boost::asio::awaitable<Proof> judgeProof(std::string id, captcha::Entry entry,
                                             std::string nonce);

    const int64_t captchaLength_;
    const int64_t captchaWidth_;
    const int64_t captchaHeight_;
    const std::chrono::nanoseconds lifetime_;
    const bool audio_;
    const std::string audioLanguage_;
    const bool picture_;   // false: the proof of work alone, no picture and no digits
    const bool observed_;  // a metrics listener is configured
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<ProofOfWork> proofOfWork_;  // null: no proof of work
    Pictures pictures_;
    ContactMailer mailer_;
    SpamTraps traps_;
    std::unique_ptr<queue::MailQueue> queue_;
    base::OncePerSecond storeLog_;
    Metrics metrics_;
    Health health_;
};

// The queue `config` asks for: nothing without mail_queue_directory, else the
// opened queue, or the line to print before refusing to start.
base::Result<std::unique_ptr<queue::MailQueue>> ConfiguredMailQueue(
    const Config& config, boost::asio::any_io_executor executor);

}  // namespace contactd
