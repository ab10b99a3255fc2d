// The service's counters, gauges and histograms, the process's own figures, and their
// exposition in the Prometheus text format. The Prometheus client stays inside metrics.cpp:
// what records an event includes no header of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
}

namespace contactd {

class Metrics {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // One series of a counter family that a part registers for itself; from any thread.
    class Counter {
      public:
        void Increment() const;

      private:
        friend class Metrics;
        explicit Counter(prometheus::Counter& counter) : counter_(&counter) {}
        prometheus::Counter* counter_;
    };
    using Labels = std::vector<std::pair<std::string, std::string>>;

    // The series `labels` of the counter family `name`, registered with `help` on first use.
    // A part registers its own families at construction; the series is exposed (at 0) from
    // then on.
    Counter AddCounter(const std::string& name, const std::string& help, const Labels& labels);

    // Why a captcha was not issued: the live-picture cap, the store, the picture file.
    enum class Refusal { cap, store, file };
    // What became of an answer: right, wrong, or refused before the store judged it (an
    // answer that cannot match, or a store that could not be reached).
    enum class Judgement { passed, wrong, unjudged };
    // What became of a contact mail: accepted by the mail server, lost, queued for later, or
    // given up by the queue after its lifetime.
    enum class MailResult { sent, failed, queued, expired };
    // The trap a correctly answered message fell into; rspamd: its content check rejected it.
    enum class Spam { honeypot, tooFast, rspamd };
    // What became of a content check: rspamd's verdict, or why there was none.
    enum class ContentResult { clean, marked, rejected, unreachable, timeout, invalid };
    // How a proof of work fared: checked (solved, expired, missing, malformed, wrong), not
    // checked (the store unreachable, no checking thread in time), or sent back repriced.
    enum class PowResult {
        solved,
        expired,
        missing,
        malformed,
        wrong,
        unreachable,
        busy,
        repriced
    };

    // What the mail queue holds, as the queue tells it at each scrape.
    struct MailQueueState {
        std::size_t length = 0;
        double oldestSeconds = 0;  // age of the oldest mail waiting; 0 when none waits
    };

    // `endpoints`: the route paths that are `endpoint` label values of their own; every
    // other request counts under "other", so random paths cannot add label values.
    explicit Metrics(std::vector<std::string> endpoints);
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;
    ~Metrics();

    // Events, from any thread; each costs an atomic addition or two.
    void CaptchaIssued();
    void CaptchaRefused(Refusal reason);
    void CaptchaAnswered(Judgement result);
    void Mail(MailResult result);
    void SmtpExchange(Duration elapsed);
    void StoreError();
    // An exchange ended because the mail server's certificate did not verify.
    void SmtpCertificateRefused();
    void SpamDropped(Spam trap);
    void ProofOfWorkJudged(PowResult result);
    // A correctly answered captcha whose issue time lay ahead of this instance's clock.
    void ClockSkew();
    // The content check's outcome and duration; counted once EnableContentCheck was called.
    void ContentChecked(ContentResult result, Duration elapsed);
    // One answer of the service's router, as its observer is told.
    void Request(std::string_view route, unsigned status, Duration elapsed);

    // Figures read at each scrape. Set at start-up, before serving; the mail queue's
    // two gauges appear once the queue is watched.
    void WatchPictures(std::function<int64_t()> live);
    void WatchConnections(std::function<std::size_t()> open);
    void WatchMailQueue(std::function<MailQueueState()> state);
    // The difficulty a new proof-of-work challenge gets; the gauge appears once watched.
    void WatchProofOfWork(std::function<uint64_t()> difficulty);
    // Registers the content check's families and the rspamd value of the spam counter, so
    // that a service without the check exposes exactly what it did before. At start-up.
    void EnableContentCheck();

    // Every metric in the text exposition format, version 0.0.4.
    std::string Exposition() const;

  private:
    // The registry, its families and what is read at each scrape.
    struct Families;
    const std::unique_ptr<Families> families_;
};

}  // namespace contactd
