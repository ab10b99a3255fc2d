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
#include <string_view>

#include "base/log.h"
#include "http/server.h"
#include "service/config.h"
#include "service/contact_mail.h"
#include "service/health.h"
#include "service/mail_queue.h"
#include "service/metrics.h"
#include "service/pictures.h"
#include "service/spam.h"
#include "store/store.h"

namespace contactd {

class Service {
  public:
    // `config` passed the checks; timers and mail-outs run on `executor`.
    // With `queue`, a mail whose first attempt fails temporarily waits there.
    Service(const Config& config, boost::asio::any_io_executor executor,
            std::unique_ptr<store::Store> captchas, std::unique_ptr<MailQueue> queue = nullptr);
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
    // Mails waiting in the queue.
    std::size_t MailQueued() const;

  private:
    // "ERROR: captcha store unavailable: <reason>", at most once a second for
    // both endpoints together, so a store outage under load cannot fill the log.
    void logStoreUnavailable(std::string_view reason);
    // A store operation of an endpoint failed: logged, counted, and the
    // health check fails until the store answers again.
    void storeFailed(std::string_view reason);

    const int64_t captchaLength_;
    const int64_t captchaWidth_;
    const int64_t captchaHeight_;
    const std::chrono::nanoseconds lifetime_;
    const bool audio_;
    const std::string audioLanguage_;
    const bool observed_;  // a metrics listener is configured
    std::unique_ptr<store::Store> store_;
    Pictures pictures_;
    ContactMailer mailer_;
    SpamTraps traps_;
    std::unique_ptr<MailQueue> queue_;
    base::OncePerSecond storeLog_;
    Metrics metrics_;
    Health health_;
};

}  // namespace contactd
