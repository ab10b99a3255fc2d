// The optional durable mail queue: a contact mail whose first attempt fails
// temporarily, or takes too long, is kept on disk, one file per mail, and
// delivered later by one loop. Nothing leaves it unsent without a trace.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "mail/smtp.h"
#include "queue/entry.h"
#include "queue/schedule.h"
#include "queue/spool.h"

namespace queue {

class MailQueue {
  public:
    using Monotonic = std::chrono::steady_clock;

    struct Settings {
        std::string directory;
        std::chrono::nanoseconds retry{std::chrono::minutes(1)};
        std::chrono::nanoseconds lifetime{std::chrono::hours(120)};
        int64_t max = 10000;
        // How long a visitor waits for the first attempt before the mail is kept
        // and the visitor answered; the attempt goes on.
        std::chrono::nanoseconds firstAttempt{std::chrono::seconds(10)};
        // The wall clock, for what the files keep across a restart.
        std::function<SystemTime()> now = std::chrono::system_clock::now;
    };
    // Hands one mail to the server: success, or an error whose kind tells
    // whether it is permanent (mail::IsPermanent).
    using Deliver = std::function<boost::asio::awaitable<base::Error>(mail::Envelope)>;

    // What became of a mail, each told once: delivered (first attempt or from
    // the queue), kept for later, lost (refused for good, or neither sent nor
    // kept), or given up after its lifetime.
    enum class Report { sent, queued, failed, expired };
    struct Observers {
        std::function<void(Report)> outcome;
        std::function<void(Monotonic::duration)> exchange;  // each SMTP exchange, retries too
    };

    // Deliveries of the loop in flight at most, so that a server coming back is not flooded.
    static constexpr std::size_t maxDeliveries = 4;
    static constexpr std::string_view failedDirectory = Spool::failedDirectory;

    // Takes `settings.directory` (see Spool::Open) and finds the queued mails.
    // The error is the line to print before refusing to start.
    static base::Result<std::unique_ptr<MailQueue>> Open(Settings settings,
                                                         boost::asio::any_io_executor executor);
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;
    ~MailQueue();

    // Starts the delivery loop; the mails found by Open are tried at once.
    void Start(Deliver deliver, Observers observers = {});

    enum class Outcome {
        delivered,  // the first attempt succeeded
        queued,     // it failed temporarily, or goes on, and the mail is safe on disk
        refused,    // it failed for good, or could not be stored (logged)
    };
    // A new mail: attempted at once, and stored when that fails temporarily or
    // takes longer than Settings::firstAttempt.
    boost::asio::awaitable<Outcome> Send(mail::Envelope envelope);

    // The clean stop: the loop starts no further attempt.
    void Stop();
    // No attempt is in flight: none of the loop, and no first attempt whose mail
    // was kept while it went on (its 250 would still remove the entry).
    bool Idle() const;
    // First attempts still in flight are given up on: their mails are stored
    // (left queued) and their senders told so; later ones are stored at once.
    // Such an attempt that still gets its 250 removes the entry.
    void Abandon();
    // The last step before the process ends: waits (briefly) for the removals
    // of delivered mails under way, and starts no more.
    void Settle();
    // Mails queued.
    std::size_t Size() const;
    // When the oldest of them first failed, or nothing when none waits.
    std::optional<SystemTime> OldestFailure() const;

  private:
    struct Attempt;
    struct Known {
        std::optional<SystemTime> firstFailure;  // nothing until the file could be read
        bool held = false;                       // its first attempt is still running and decides
    };

    MailQueue(Settings settings, boost::asio::any_io_executor executor, Spool spool);
    void found(const std::string& name, const Spool::Read& read);

    boost::asio::awaitable<void> firstAttempt(std::shared_ptr<Attempt> attempt,
                                              mail::Envelope envelope);
    boost::asio::awaitable<Outcome> late(std::shared_ptr<Attempt> attempt, mail::Envelope envelope,
                                         std::string reason);
    Outcome decided(const base::Error& result);
    boost::asio::awaitable<std::optional<std::string>> store(mail::Envelope envelope,
                                                             std::string reason, bool held);
    void heldDone(const std::string& name, const base::Error& result);
    void removeDelivered(const std::string& name, std::string line, bool loop);
    boost::asio::awaitable<void> settleHeld(std::string name, base::Error result);
    boost::asio::awaitable<void> loop();
    boost::asio::awaitable<void> deliverOne(std::string name);
    boost::asio::awaitable<void> afterFailure(std::string name, Entry entry, base::Error err,
                                              bool loop);
    // Moves an entry to failed/ with one line saying `why` (rewritten first
    // with `why` as its last error when it could be read); true when it is there.
    boost::asio::awaitable<bool> giveUp(std::string name, std::optional<Entry> entry,
                                        std::string why);
    void finished(const std::string& name, std::optional<Monotonic::time_point> next, bool loop);
    void report(Report what) const;
    void wake();
    std::string newName(SystemTime now);  // with mu_ held

    const Settings settings_;
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;  // the loop and its timer
    boost::asio::steady_timer timer_;
    // File work (writes with fsync) runs here, never on a thread of the service's pool.
    boost::asio::thread_pool files_;
    const Spool spool_;
    Deliver deliver_;
    Observers observers_;
    base::OncePerSecond retryLog_;

    mutable std::mutex mu_;
    std::condition_variable settled_;                              // removals_ fell to 0
    std::map<std::string, Known> known_;                           // every mail queued, by name
    std::set<std::pair<Monotonic::time_point, std::string>> due_;  // those waiting, by time
    std::size_t reserved_ = 0;  // places taken by mails being stored
    std::size_t inFlight_ = 0;  // attempts of the loop
    std::size_t removals_ = 0;  // delivered mails whose entries are being removed
    bool stopping_ = false;
    bool abandoned_ = false;
    bool closed_ = false;
    std::vector<std::weak_ptr<Attempt>> attempts_;  // first attempts being awaited
};

}  // namespace queue
