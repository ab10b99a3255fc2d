// Where a composed contact mail goes: straight to the SMTP server, or through
// the mail queue when one is configured. Either way one awaited outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "mail/smtp.h"
#include "service/metrics.h"

namespace queue {
class MailQueue;
}

namespace contactd {

class Outbox {
  public:
    enum class Result {
        sent,     // the server accepted it
        queued,   // the first attempt failed temporarily or goes on; the mail is safe on disk
        refused,  // it failed for good (logged)
    };

    // Without `queue`, each mail is one exchange with the server of `account`. With it, the
    // queue takes each mail, and its delivery loop is started here over the same account.
    // `severalRecipients`: some mail has more than one receiver, so that one of them may be
    // refused while the others take it; those are counted then.
    Outbox(mail::Account account, mail::Limits limits, Metrics& metrics,
           std::unique_ptr<queue::MailQueue> queue = nullptr, bool severalRecipients = false);
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox();

    boost::asio::awaitable<Result> Send(mail::Envelope envelope);

    // The queue, for the clean stop; null without one.
    queue::MailQueue* Queue() const { return queue_.get(); }

  private:
    // One exchange with the server; a refused certificate is counted and logged here, for
    // first attempts and the queue's retries alike.
    boost::asio::awaitable<base::Error> deliver(mail::Envelope envelope);
    // The direct form: counts and times the exchange, logs a failure.
    boost::asio::awaitable<Result> sendNow(mail::Envelope envelope);
    void startQueue();

    mail::Account account_;
    mail::Limits limits_;
    Metrics& metrics_;
    base::OncePerSecond certificateLog_;
    std::optional<Metrics::Counter> recipientsRefused_;
    // Last, so that the delivery loop, which calls deliver(), goes first.
    std::unique_ptr<queue::MailQueue> queue_;
};

}  // namespace contactd
