// The outbox's two forms: the direct exchange and the mail queue.
#include "service/outbox.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "queue/mail_queue.h"

namespace contactd {

namespace {

// Translates between two enumerations that are kept apart, so that neither header depends on the
// other's values. Naming each case, with no default, lets the compiler warn when a report is
// added.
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
    // Reached just for a value outside the enumeration; the function must still return something.
    return Metrics::MailResult::failed;
}

}  // namespace

Outbox::Outbox(mail::Account account, mail::Limits limits, Metrics& metrics,
               std::unique_ptr<queue::MailQueue> queue, bool severalRecipients)
    : account_(std::move(account)),
      limits_(limits),
      metrics_(metrics),
      recipientsRefused_(severalRecipients
                             ? std::optional(metrics.AddCounter(
                                   "contactd_mail_recipients_refused_total",
                                   "Receivers the mail server refused for good while the "
                                   "others of the mail took it.",
                                   {}))
                             : std::nullopt),
      queue_(std::move(queue)) {
    if (queue_) startQueue();
}

Outbox::~Outbox() = default;

void Outbox::startQueue() {
    // With a queue, counting and timing happen through these observers, so Send() must not record
    // the same mail again.
    queue::MailQueue::Observers observers;
    observers.outcome = [this](queue::MailQueue::Report report) {
        metrics_.Mail(mailResult(report));
    };
    observers.exchange = [this](queue::MailQueue::Monotonic::duration elapsed) {
        metrics_.SmtpExchange(elapsed);
    };
    queue_->Start(std::bind_front(&Outbox::deliver, this), std::move(observers));
    // Metrics keeps this function and it captures `this`, so the Outbox has to be alive at every
    // scrape.
    metrics_.WatchMailQueue([this] {
        Metrics::MailQueueState state;
        state.length = queue_->Size();
        if (std::optional<queue::SystemTime> oldest = queue_->OldestFailure()) {
            // The age is taken on the wall clock, which can be set back: a failure 90 s ago gives
            // 90, one that seems 5 s ahead gives 0. With no failure waiting the age stays 0.
            state.oldestSeconds = std::max(
                0.0,
                std::chrono::duration<double>(std::chrono::system_clock::now() - *oldest).count());
        }
        return state;
    });
}

boost::asio::awaitable<base::Error> Outbox::deliver(mail::Envelope envelope) {
    std::vector<mail::Refusal> refused;
    base::Error err = co_await mail::Send(account_, std::move(envelope), limits_, &refused);
    for (const mail::Refusal& refusal : refused) {
        // The others got the mail: this one is only logged and counted.
        base::WriteStderr("email not delivered to " + base::Quote(refusal.recipient) + ": " +
                          base::OneLine(refusal.reason) + "\n");
        if (recipientsRefused_) recipientsRefused_->Increment();
    }
    if (mail::IsCertificateRefused(err)) {
        // Retried like an outage, yet no retry mends it: said apart, at every attempt (at
        // most once a second), so that queued mails do not pile up in silence.
        metrics_.SmtpCertificateRefused();
        if (certificateLog_.Allow()) {
            base::WriteStderr("ERROR: mail server's certificate refused, a configuration fault: " +
                              base::OneLine(err.message()) +
                              "; smtp_host must be a name the certificate carries, issued by a "
                              "trusted root\n");
        }
    }
    co_return err;
}

boost::asio::awaitable<Outbox::Result> Outbox::Send(mail::Envelope envelope) {
    if (!queue_) co_return co_await sendNow(std::move(envelope));
    // Sent at once as without a queue; kept when that fails temporarily. The queue
    // counts, times and logs its own attempts, retries included.
    const queue::MailQueue::Outcome outcome = co_await queue_->Send(std::move(envelope));
    switch (outcome) {
        case queue::MailQueue::Outcome::delivered:
            co_return Result::sent;
        case queue::MailQueue::Outcome::queued:
            co_return Result::queued;
        // Leaves the switch for the shared return below.
        case queue::MailQueue::Outcome::refused:
            break;
    }
    co_return Result::refused;
}

boost::asio::awaitable<Outbox::Result> Outbox::sendNow(mail::Envelope envelope) {
    const auto start = std::chrono::steady_clock::now();
    base::Error err = co_await deliver(std::move(envelope));
    // Recorded before the error is looked at, so failed exchanges are timed too.
    metrics_.SmtpExchange(std::chrono::steady_clock::now() - start);
    metrics_.Mail(err ? Metrics::MailResult::failed : Metrics::MailResult::sent);
    if (!err) co_return Result::sent;
    // Server replies can span lines; the diagnostic stays one line.
    base::WriteStderr("cannot send email: " + base::OneLine(err.message()) + "\n");
    co_return Result::refused;
}

}  // namespace contactd
