// The optional durable mail queue: a contact mail whose first attempt fails
// temporarily is kept on disk, one file per mail, and delivered later by one
// loop on the service's executor. Nothing leaves it unsent without a trace.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "mail/smtp.h"
#include "service/config.h"

namespace contactd {

using WallClock = std::chrono::system_clock;

// One queued mail as its file holds it.
struct QueueEntry {
    mail::Envelope envelope;  // exactly as composed for the first attempt
    WallClock::time_point firstFailure;
    int64_t attempts = 0;  // failed attempts so far, the first one included
    WallClock::time_point nextAttempt;
    std::string lastError;
};

// The file's bytes: a version line, then one line per field, texts as their
// length in bytes and the bytes themselves, the message last, then "end".
std::string EncodeEntry(const QueueEntry& entry);
// The entry a file holds; an error naming what is wrong for anything else.
base::Result<QueueEntry> DecodeEntry(std::string_view bytes);

// The longest pause between two attempts (unless mail_queue_retry is longer).
inline constexpr std::chrono::hours maxRetryPause{1};

// The pause after the `failures`th failed attempt: `retry` after the first,
// doubled after each later one, at most maxRetryPause or `retry`, whichever is longer.
std::chrono::nanoseconds RetryPause(std::chrono::nanoseconds retry, int64_t failures);

// When to try again after the `failures`th failed attempt, made at `now`:
// after RetryPause, but no later than `firstFailure` + `lifetime`; nothing
// once that moment has come.
std::optional<WallClock::time_point> NextAttempt(WallClock::time_point firstFailure,
                                                 WallClock::time_point now, int64_t failures,
                                                 std::chrono::nanoseconds retry,
                                                 std::chrono::nanoseconds lifetime);

// "20250307T090500Z-0123456789abcdef.mail": the UTC time of the first failure
// (so names sort by age) and 64 random bits.
bool IsEntryName(std::string_view name);
// ".<entry name>.tmp": a file being written; one left by a killed process is removed at start.
bool IsTemporaryName(std::string_view name);

class MailQueue {
  public:
    struct Settings {
        std::string directory;
        std::chrono::nanoseconds retry{std::chrono::minutes(1)};
        std::chrono::nanoseconds lifetime{std::chrono::hours(120)};
        int64_t max = 10000;
    };
    // Hands one mail to the server: success, or an error whose kind tells
    // whether it is permanent (mail::IsPermanent).
    using Deliver = std::function<boost::asio::awaitable<base::Error>(mail::Envelope)>;

    // Deliveries of the loop in flight at most, so that a server coming back is not flooded.
    static constexpr std::size_t maxDeliveries = 4;
    // The subdirectory that receives the mails given up on.
    static constexpr std::string_view failedDirectory = "failed";

    // Takes `settings.directory` (which must exist) for this process with a
    // lock file, makes its failed/ folder, removes temporary files left by a
    // killed process and finds the queued mails. The error is the line to
    // print before refusing to start.
    static base::Result<std::unique_ptr<MailQueue>> Open(Settings settings,
                                                         boost::asio::any_io_executor executor);
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;
    ~MailQueue();

    // Starts the delivery loop; the mails found by Open are tried at once.
    void Start(Deliver deliver);

    enum class Outcome {
        delivered,  // the first attempt succeeded
        queued,     // it failed temporarily and the mail is safe on disk
        refused,    // it failed for good, or could not be stored (logged)
    };
    // A new mail: attempted at once, and stored when that fails temporarily.
    boost::asio::awaitable<Outcome> Send(mail::Envelope envelope);

    // The clean stop: the loop starts no further attempt.
    void Stop();
    // No attempt of the loop is in flight.
    bool Idle() const;
    // First attempts still in flight are given up on: their mails are stored
    // (left queued) and their senders told so; later ones are stored at once.
    void Abandon();
    // Mails queued.
    std::size_t Size() const;
    // When the oldest of them first failed (to the second), or nothing when none waits.
    std::optional<WallClock::time_point> OldestFailure() const;

  private:
    struct Attempt;

    MailQueue(Settings settings, boost::asio::any_io_executor executor, int dirFd, int failedFd,
              int lockFd, std::vector<std::string> found);

    static boost::asio::awaitable<void> firstAttempt(Deliver deliver,
                                                     std::shared_ptr<Attempt> attempt,
                                                     mail::Envelope envelope);
    boost::asio::awaitable<void> loop();
    boost::asio::awaitable<void> deliverOne(std::string name);
    boost::asio::awaitable<Outcome> store(mail::Envelope envelope, std::string reason);
    // Moves an entry to failed/ with one line saying `why` (rewritten first
    // with `why` as its last error when it could be read); true when it is there.
    boost::asio::awaitable<bool> giveUp(std::string name, std::optional<QueueEntry> entry,
                                        std::string why);
    void schedule(const std::string& name, WallClock::time_point next);  // with mu_ held
    void finished(const std::string& name, std::optional<WallClock::time_point> next);
    void wake();
    std::string path(std::string_view name) const;
    std::string newName(WallClock::time_point now);  // with mu_ held

    const Settings settings_;
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;  // the loop and its timer
    boost::asio::system_timer timer_;
    // File work (writes with fsync) runs here, never on a thread of the service's pool.
    boost::asio::thread_pool files_;
    const int dirFd_;
    const int failedFd_;
    const int lockFd_;
    Deliver deliver_;
    base::OncePerSecond retryLog_;

    mutable std::mutex mu_;
    std::set<std::string> known_;                                  // every mail queued, by name
    std::set<std::pair<WallClock::time_point, std::string>> due_;  // those waiting, by time
    std::size_t reserved_ = 0;  // places taken by mails being stored
    std::size_t inFlight_ = 0;  // attempts of the loop
    bool stopping_ = false;
    bool abandoned_ = false;
    std::vector<std::weak_ptr<Attempt>> attempts_;  // first attempts being awaited
};

// The queue `config` asks for: nothing without mail_queue_directory, else the
// opened queue, or the line to print before refusing to start.
base::Result<std::unique_ptr<MailQueue>> ConfiguredMailQueue(const Config& config,
                                                             boost::asio::any_io_executor executor);

}  // namespace contactd
