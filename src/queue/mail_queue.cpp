// The mail queue's delivery: first attempts handed off through a one-slot
// channel, the retry loop on the monotonic clock, and what each outcome does
// to the entry files.
#include "queue/mail_queue.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/quote.h"
#include "base/random.h"

namespace queue {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

// Threads that do the queue's file work.
constexpr int fileThreads = 2;
// The longest the last step of the process waits for removals under way.
constexpr std::chrono::seconds settleLimit{10};

// Takes `work` by value so that the coroutine's own frame holds the function and its captures
// while a file thread runs it.
template <class T>
asio::awaitable<T> runWork(std::function<T()> work) {
    co_return work();
}

// Runs `work` on the queue's file threads and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> onFiles(asio::thread_pool& files, std::function<T()> work) {
    // An exception thrown by `work` comes out of this co_await in the caller, not on the file
    // thread.
    co_return co_await asio::co_spawn(files.get_executor(), runWork<T>(std::move(work)),
                                      asio::use_awaitable);
}

std::string mailsWaiting(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " mail waiting" : " mails waiting");
}

MailQueue::Monotonic::time_point dueAfter(nanoseconds pause) {
    return base::AddSaturating(MailQueue::Monotonic::now(), pause);
}

}  // namespace

// Why the visitor of a first attempt stopped waiting.
enum class Wake { finished, late, abandoned };

// One first attempt, shared by the visitor's wait, the attempt itself and the stop.
struct MailQueue::Attempt {
    // The channel has room for one reason, so try_send never has to wait for the visitor to read
    // it.
    explicit Attempt(const asio::any_io_executor& executor) : wake(executor, 1), bound(executor) {}
    std::mutex mu;
    // Three states: empty while the attempt runs, a false Error when the mail was delivered, a
    // true one when it failed. Guarded by mu, as is the name.
    std::optional<base::Error> result;  // set once the attempt ended
    std::string name;                   // ... under this name, once written
    // Holds the first reason to stop waiting; later ones find it full and go.
    asio::experimental::concurrent_channel<void(boost::system::error_code, Wake)> wake;
    // Limits the visitor's wait, not the attempt, which goes on after it fires. Armed only for a
    // positive settings_.firstAttempt.
    asio::steady_timer bound;
};

// Lists and reads the entries on the calling thread and schedules what it finds. No mail goes out
// before Start() runs the loop.
base::Result<std::unique_ptr<MailQueue>> MailQueue::Open(Settings settings,
                                                         asio::any_io_executor executor) {
    base::Result<Spool> spool = Spool::Open(settings.directory);
    if (!spool.ok()) return spool.error();
    base::Result<std::vector<std::string>> names = spool->EntryNames();
    if (!names.ok()) {
        return base::Error::Of("ERROR: cannot use mail queue directory " +
                               base::Quote(settings.directory) + ": " + names.error().message() +
                               "\n");
    }
    std::unique_ptr<MailQueue> queue(
        new MailQueue(std::move(settings), std::move(executor), std::move(*spool)));
    // found() changes known_ and due_ without mu_, which holds only because no other thread has
    // the queue yet.
    for (const std::string& name : *names) queue->found(name, queue->spool_.ReadEntry(name));
    return queue;
}

// The strand is made from executor_ and the timer from the strand, so these members must stay
// declared in that order.
MailQueue::MailQueue(Settings settings, asio::any_io_executor executor, Spool spool)
    : settings_(std::move(settings)),
      executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      timer_(strand_),
      files_(fileThreads),
      spool_(std::move(spool)) {}

// An entry that cannot be read or decoded is still counted in known_, but without a firstFailure,
// so OldestFailure() passes over it.
void MailQueue::found(const std::string& name, const Spool::Read& read) {
    if (read.missing) return;
    Known known;
    if (!read.error) {
        if (base::Result<Entry> entry = DecodeEntry(read.bytes); entry.ok()) {
            known.firstFailure = entry->firstFailure;
        }
    }
    known_.emplace(name, known);
    // Tried at once, whatever time the file names: a time written while the
    // clock ran ahead must not hold the mail back. What cannot be read goes to failed/.
    due_.emplace(Monotonic::now(), name);
}

// Jobs on the file threads use `this`: those not yet begun are dropped, and the join waits for
// those running before any member goes away.
MailQueue::~MailQueue() {
    files_.stop();
    files_.join();
}

// Must come before the first Send(), whose attempt calls deliver_. Both members are set before the
// loop is spawned and are read without a lock from then on.
void MailQueue::Start(Deliver deliver, Observers observers) {
    deliver_ = std::move(deliver);
    observers_ = std::move(observers);
    asio::co_spawn(strand_, loop(), asio::detached);
}

// Called with mu_ held, since it looks names up in known_. A clash just draws another 8 random
// bytes under the same time.
std::string MailQueue::newName(SystemTime now) {
    for (;;) {
        std::string name = EntryName(now, base::RandomBytes(8, "mail queue: random source: "));
        if (known_.count(name) == 0) return name;
    }
}

void MailQueue::report(Report what) const {
    if (observers_.outcome) observers_.outcome(what);
}

// The timer is touched only on the strand. loop() runs there too and suspends nowhere but in its
// timer wait, so a cancel posted after it looked at due_ runs once the wait has begun and is not
// lost.
void MailQueue::wake() {
    asio::post(strand_, [this] { timer_.cancel(); });
}

// Runs detached from the visitor and owns its share of the Attempt, so it can outlive the Send()
// that started it.
asio::awaitable<void> MailQueue::firstAttempt(std::shared_ptr<Attempt> attempt,
                                              mail::Envelope envelope) {
    const auto start = Monotonic::now();
    base::Error err = co_await deliver_(std::move(envelope));
    if (observers_.exchange) observers_.exchange(Monotonic::now() - start);
    std::string name;
    {
        // Storing the result and reading the name under one lock pairs with late(), which stores
        // the name and reads the result under the same lock. Whichever comes second sees both, so
        // exactly one side calls heldDone().
        std::lock_guard lock(attempt->mu);
        attempt->result = err;
        name = attempt->name;
    }
    // Kept already: whichever ends first decides, and this ended after the store.
    if (!name.empty()) heldDone(name, err);
    // If the visitor has already left, this merely fills the slot. If late() could not keep the
    // mail, it is what ends the wait there.
    attempt->wake.try_send(boost::system::error_code(), Wake::finished);
}

// Settles a mail that has no file. Besides success and permanent errors, late() brings temporary
// errors here when the mail could not be kept, and those are refused as well.
MailQueue::Outcome MailQueue::decided(const base::Error& result) {
    if (!result) {
        report(Report::sent);
        return Outcome::delivered;
    }
    // Retrying would not help: the visitor hears so, as without a queue.
    base::WriteStderr("cannot send email: " + base::OneLine(result.message()) + "\n");
    report(Report::failed);
    return Outcome::refused;
}

// Gives the visitor an answer in bounded time where settings_.firstAttempt is positive and the
// mail can be stored. A delivered or permanently refused mail is decided at once, a temporary
// failure is stored for the loop, and an attempt still running is stored as held by late().
asio::awaitable<MailQueue::Outcome> MailQueue::Send(mail::Envelope envelope) {
    std::shared_ptr<Attempt> attempt;
    {
        // The flag is tested and the attempt registered under one lock, so Abandon() either finds
        // this attempt in the list or has already set the flag that keeps it from starting.
        std::lock_guard lock(mu_);
        if (!abandoned_) {
            attempt = std::make_shared<Attempt>(executor_);
            // Drops the attempts that have ended, so the list does not grow with every mail sent.
            std::erase_if(attempts_, [](const std::weak_ptr<Attempt>& a) { return a.expired(); });
            attempts_.push_back(attempt);
        }
    }
    // After Abandon() no delivery is begun: the mail goes straight to disk, and the visitor hears
    // "queued" only if that worked.
    if (!attempt) {
        std::optional<std::string> name =
            co_await store(envelope, "still sending when the service stopped", false);
        co_return name ? Outcome::queued : Outcome::refused;
    }
    // The attempt runs on its own, so that the visitor can stop waiting for it.
    asio::co_spawn(executor_, firstAttempt(attempt, envelope), asio::detached);
    if (settings_.firstAttempt.count() > 0) {
        attempt->bound.expires_after(settings_.firstAttempt);
        // The handler holds a weak pointer, so a pending timer does not keep a finished attempt
        // alive. A cancelled wait arrives with an error code and sends nothing.
        attempt->bound.async_wait([weak = std::weak_ptr(attempt)](boost::system::error_code ec) {
            if (auto live = weak.lock(); live && !ec) {
                live->wake.try_send(boost::system::error_code(), Wake::late);
            }
        });
    }
    auto [ec, why] = co_await attempt->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    attempt->bound.cancel();
    std::optional<base::Error> result;
    {
        // The result decides, not the reason for waking: an attempt that ended just as the bound
        // fired is treated as finished.
        std::lock_guard lock(attempt->mu);
        result = attempt->result;
    }
    if (result && (!*result || mail::IsPermanent(*result))) co_return decided(*result);
    if (result) {
        // The attempt is over, so the mail is stored as not held and the loop may take it as soon
        // as its retry is due.
        std::optional<std::string> name = co_await store(envelope, result->message(), false);
        co_return name ? Outcome::queued : Outcome::refused;
    }
    std::string reason =
        why == Wake::abandoned
            ? std::string("still sending when the service stopped")
            : "still sending after " + base::FormatDuration(settings_.firstAttempt.count());
    co_return co_await late(std::move(attempt), std::move(envelope), std::move(reason));
}

// Keeps a mail whose first attempt is still running. Once it is on disk the visitor hears
// "queued", and the attempt's end settles the file through heldDone().
asio::awaitable<MailQueue::Outcome> MailQueue::late(std::shared_ptr<Attempt> attempt,
                                                    mail::Envelope envelope, std::string reason) {
    std::optional<std::string> name = co_await store(std::move(envelope), std::move(reason), true);
    std::optional<base::Error> result;
    {
        std::lock_guard lock(attempt->mu);
        // From here on firstAttempt() can find the name. A result already present means it looked
        // too early and left the file to this side.
        if (name) attempt->name = *name;
        result = attempt->result;
    }
    if (name) {
        // It ended while the file was written: this side decides.
        if (result) heldDone(*name, *result);
        co_return Outcome::queued;
    }
    // Not kept (the queue is full, or the disk): the visitor waits for the attempt after all.
    while (!result) {
        // The slot may still hold a late or abandoned reason, so waking proves nothing and the
        // loop checks the result itself.
        co_await attempt->wake.async_receive(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(attempt->mu);
        result = attempt->result;
    }
    co_return decided(*result);
}

// Writes one entry and returns its name, or nothing when it is not on disk. A held mail that
// cannot be kept is not reported as failed, because late() still waits for its attempt and reports
// that outcome.
asio::awaitable<std::optional<std::string>> MailQueue::store(mail::Envelope envelope,
                                                             std::string reason, bool held) {
    const SystemTime now = settings_.now();
    std::string name;
    {
        std::lock_guard lock(mu_);
        // Writes under way count through reserved_. With a maximum of 100, 99 known mails and one
        // being written, the next is turned away, so parallel stores cannot pass the limit
        // together.
        if (known_.size() + reserved_ >= static_cast<size_t>(settings_.max)) {
            if (!held) {
                base::WriteStderr("cannot send email: " + base::OneLine(reason) +
                                  "; not queued: the mail queue holds its most, " +
                                  std::to_string(settings_.max) +
                                  (settings_.max == 1 ? " mail\n" : " mails\n"));
                report(Report::failed);
            }
            co_return std::nullopt;
        }
        ++reserved_;
        name = newName(now);
    }
    Entry entry;
    entry.envelope = std::move(envelope);
    entry.firstFailure = now;
    entry.attempts = 1;
    // When no retry fits within the lifetime, the time falls back to `now`, so the mail is due at
    // once and gets one more attempt from the loop.
    entry.nextAttempt = NextAttempt(now, now, 1, settings_.retry, settings_.lifetime).value_or(now);
    entry.lastError = reason;
    // The entry is encoded here, before the switch of threads. The job carries only the name and
    // the finished bytes.
    std::function<base::Error()> write = [this, name, bytes = EncodeEntry(entry)] {
        return spool_.Write(name, bytes);
    };
    base::Error err = co_await onFiles(files_, std::move(write));
    {
        // The reservation is traded for the known_ entry under one lock, so another store() cannot
        // see a free place in between.
        std::lock_guard lock(mu_);
        --reserved_;
        if (!err) {
            known_[name] = Known{.firstFailure = now, .held = held};
            // A held mail waits for its attempt's end, so that it is never sent twice at once.
            if (!held) due_.emplace(dueAfter(entry.nextAttempt - now), name);
        }
    }
    if (err && held) {
        base::WriteStderr("mail queue: cannot keep a mail still sending: " +
                          base::OneLine(err.message()) + "; waiting for its attempt\n");
        co_return std::nullopt;
    }
    if (err) {
        // Neither delivered nor stored: the visitor must not hear otherwise.
        base::WriteStderr("cannot send email: " + base::OneLine(reason) +
                          "; not queued: " + base::OneLine(err.message()) + "\n");
        report(Report::failed);
        co_return std::nullopt;
    }
    base::WriteStderr("mail queued as " + name + ": " + base::OneLine(reason) + "\n");
    report(Report::queued);
    // The new mail may be due before the time the loop is sleeping towards.
    wake();
    co_return name;
}

// Ends a held mail once its first attempt has. It passes `false` for `loop` because that attempt
// never took one of the loop's inFlight_ places.
void MailQueue::heldDone(const std::string& name, const base::Error& result) {
    if (!result) {
        removeDelivered(name,
                        "mail queue: delivered " + base::Quote(spool_.PathOf(name)) +
                            " (attempt 1, kept while it was still sending)",
                        false);
        return;
    }
    // The envelope went to the attempt and to the file, so a failure, temporary or permanent, is
    // handled with the entry read back from disk.
    asio::co_spawn(executor_, settleHeld(name, result), asio::detached);
}

void MailQueue::removeDelivered(const std::string& name, std::string line, bool loop) {
    {
        std::lock_guard lock(mu_);
        // Tested under the same lock that Settle() sets it with: once closed, removals_ can only
        // fall, which is what Settle() waits for.
        if (closed_) return;  // the process is ending: the entry stays, and is sent again
        ++removals_;
    }
    // Straight onto the file threads, which run on while the service's pool stops.
    asio::post(files_, [this, name, line = std::move(line), loop] {
        base::Error err = spool_.Remove(name);
        // Even when the file cannot be removed, the name leaves known_ below, so this process does
        // not send the delivered mail again. Only the next start finds the file.
        if (err) {
            base::WriteStderr("ERROR: mail queue: delivered " + base::Quote(spool_.PathOf(name)) +
                              " but cannot remove it (it will be sent again at the next start): " +
                              base::OneLine(err.message()) + "\n");
        } else {
            base::WriteStderr(line + "\n");
        }
        report(Report::sent);
        {
            // The entry is forgotten only after the file work, so until then its name cannot be
            // drawn again and it still counts towards the maximum.
            std::lock_guard lock(mu_);
            --removals_;
            known_.erase(name);
            if (loop) --inFlight_;
        }
        settled_.notify_all();
        wake();
    });
}

// Reads a held entry back after its first attempt failed. The stored count is already 1 for that
// attempt, so unlike deliverOne() it adds nothing before afterFailure().
asio::awaitable<void> MailQueue::settleHeld(std::string name, base::Error result) {
    std::function<Spool::Read()> readFile = [this, name] { return spool_.ReadEntry(name); };
    Spool::Read read = co_await onFiles(files_, std::move(readFile));
    base::Result<Entry> decoded =
        read.error ? base::Result<Entry>(read.error) : DecodeEntry(read.bytes);
    if (!decoded.ok()) {
        // Gone or spoilt meanwhile: the loop deals with it as with any other.
        finished(name, Monotonic::now(), false);
        co_return;
    }
    co_await afterFailure(std::move(name), std::move(*decoded), std::move(result), false);
}

// The only place that takes names out of due_. Each round starts what is due, then sleeps until
// the next time or a wake(). Stop() ends the loop but not the deliveries it started.
asio::awaitable<void> MailQueue::loop() {
    for (;;) {
        std::vector<std::string> starting;
        // Stays at the maximum when nothing is scheduled or all places are taken. Then only wake()
        // ends the sleep; waking for a due mail without a free place would spin.
        auto wakeAt = Monotonic::time_point::max();
        {
            std::lock_guard lock(mu_);
            if (stopping_) co_return;
            const auto now = Monotonic::now();
            // due_ is ordered by time, so the longest overdue go first. A name leaves due_ and
            // takes its place under one lock but stays in known_, so Size() still counts it.
            while (!due_.empty() && inFlight_ < maxDeliveries && due_.begin()->first <= now) {
                std::string name = due_.begin()->second;
                due_.erase(due_.begin());
                ++inFlight_;
                starting.push_back(std::move(name));
            }
            if (!due_.empty() && inFlight_ < maxDeliveries) wakeAt = due_.begin()->first;
        }
        for (std::string& name : starting) {
            // Spawned on executor_, not the strand, so that deliveries run side by side and do not
            // hold up the loop.
            asio::co_spawn(executor_, deliverOne(std::move(name)), asio::detached);
        }
        // Woken early by a new entry, a finished delivery or the stop.
        timer_.expires_at(wakeAt);
        // A cancelled wait comes back as an error code, not an exception. It is ignored, since the
        // next round looks at the state afresh either way.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Puts a mail back in the schedule when `next` is set and forgets it otherwise. `loop` says
// whether the delivery held an inFlight_ place; giving back one never taken would let too many
// run.
void MailQueue::finished(const std::string& name, std::optional<Monotonic::time_point> next,
                         bool loop) {
    {
        std::lock_guard lock(mu_);
        if (loop) --inFlight_;
        if (next) {
            known_[name].held = false;
            due_.emplace(*next, name);
        } else {
            known_.erase(name);
        }
    }
    // Needed even without a new time: a freed place may let a waiting mail start.
    wake();
}

// Moves an entry to failed/ and returns whether that worked. On false the caller must schedule the
// name again, since the file is still in the queue.
asio::awaitable<bool> MailQueue::giveUp(std::string name, std::optional<Entry> entry,
                                        std::string why) {
    std::string bytes;
    if (entry) {
        entry->lastError = why;
        bytes = EncodeEntry(*entry);
    }
    // Rewrite and move are one job, so they run in that order on one thread. Without an entry
    // `bytes` stays empty and the file is moved as it is.
    std::function<base::Error()> move = [this, name, bytes = std::move(bytes)] {
        // The reason in the file is a courtesy; the move is what matters.
        bool missing = false;
        if (!bytes.empty()) (void)spool_.Rewrite(name, bytes, missing);
        return spool_.MoveToFailed(name);
    };
    base::Error err = co_await onFiles(files_, std::move(move));
    const std::string where = base::Quote(spool_.PathOf(name));
    if (err) {
        base::WriteStderr("ERROR: mail queue: cannot move " + where +
                          " to failed/: " + base::OneLine(err.message()) + "; it stays queued\n");
        co_return false;
    }
    base::WriteStderr("ERROR: mail queue: " + where + " moved to failed/: " + base::OneLine(why) +
                      "\n");
    co_return true;
}

// One delivery for the loop. Each path leads to finished() or removeDelivered(), directly or
// through afterFailure(), and there the inFlight_ place is given back unless Settle() has closed
// the queue.
asio::awaitable<void> MailQueue::deliverOne(std::string name) {
    // Coroutines here take named values only: GCC 12 destroys a temporary
    // argument of a coroutine twice when the call is awaited in the same expression.
    std::function<Spool::Read()> readFile = [this, name] { return spool_.ReadEntry(name); };
    Spool::Read read = co_await onFiles(files_, std::move(readFile));
    if (read.missing) {
        base::WriteStderr("ERROR: mail queue: " + base::Quote(spool_.PathOf(name)) +
                          " is gone; someone else removed it\n");
        finished(name, std::nullopt, true);
        co_return;
    }
    base::Result<Entry> decoded =
        read.error ? base::Result<Entry>(read.error) : DecodeEntry(read.bytes);
    if (!decoded.ok()) {
        // Moved aside untouched, whatever kind of file it is.
        std::optional<Entry> unreadable;
        std::string why = "cannot read it: " + decoded.error().message();
        const bool moved = co_await giveUp(name, std::move(unreadable), std::move(why));
        if (moved) report(Report::failed);
        // If the move failed, the name comes up again after maxRetryPause, and the read and the
        // move are tried anew.
        finished(name, moved ? std::nullopt : std::optional(dueAfter(maxRetryPause)), true);
        co_return;
    }
    Entry entry = std::move(*decoded);
    {
        std::lock_guard lock(mu_);
        // Supplies the time that found() could not when the file was unreadable at the start.
        known_[name].firstFailure = entry.firstFailure;
    }
    // A copy, because the delivery takes its envelope away while afterFailure() needs the whole
    // entry to write the file again.
    mail::Envelope envelope = entry.envelope;
    const auto start = Monotonic::now();
    base::Error err = co_await deliver_(std::move(envelope));
    if (observers_.exchange) observers_.exchange(Monotonic::now() - start);
    // A file that says 1 makes this attempt 2, the number the log gives. It reaches the disk only
    // if afterFailure() rewrites the entry.
    entry.attempts += 1;
    if (!err) {
        removeDelivered(name,
                        "mail queue: delivered " + base::Quote(spool_.PathOf(name)) + " (attempt " +
                            std::to_string(entry.attempts) + ")",
                        true);
        co_return;
    }
    co_await afterFailure(std::move(name), std::move(entry), std::move(err), true);
}

// Common end of failed attempts, from the loop and from held mails. Permanent errors and mails
// without a further retry time go to failed/; the others are rewritten with their new time and
// scheduled again.
asio::awaitable<void> MailQueue::afterFailure(std::string name, Entry entry, base::Error err,
                                              bool loop) {
    const SystemTime now = settings_.now();
    entry.lastError = err.message();
    std::optional<SystemTime> next = mail::IsPermanent(err)
                                         ? std::nullopt
                                         : NextAttempt(entry.firstFailure, now, entry.attempts,
                                                       settings_.retry, settings_.lifetime);
    if (!next) {
        const bool expired = !mail::IsPermanent(err);
        // The text is built before the entry is moved away below, as it reads entry.attempts.
        std::string why =
            expired ? "undelivered after " + base::FormatDuration(settings_.lifetime.count()) +
                          " (" + std::to_string(entry.attempts) + " attempts): " + err.message()
                    : "refused: " + err.message();
        std::optional<Entry> given(std::move(entry));
        const bool moved = co_await giveUp(name, std::move(given), std::move(why));
        if (moved) report(expired ? Report::expired : Report::failed);
        finished(name, moved ? std::nullopt : std::optional(dueAfter(maxRetryPause)), loop);
        co_return;
    }
    entry.nextAttempt = *next;
    std::function<std::pair<base::Error, bool>()> update = [this, name,
                                                            bytes = EncodeEntry(entry)] {
        bool missing = false;
        base::Error written = spool_.Rewrite(name, bytes, missing);
        return std::pair(written, missing);
    };
    auto [updated, missing] = co_await onFiles(files_, std::move(update));
    // A file that has vanished is forgotten, not written anew. Any other write error leaves the
    // mail scheduled, with the older count and time still in its file.
    if (missing) {
        base::WriteStderr("ERROR: mail queue: " + base::Quote(spool_.PathOf(name)) +
                          " is gone; someone else removed it\n");
        finished(name, std::nullopt, loop);
        co_return;
    }
    // Only the log line depends on this; the retry is scheduled either way. Size() takes mu_, so
    // it must not be held here.
    if (retryLog_.Allow()) {
        base::WriteStderr(
            "mail queue: " + mailsWaiting(Size()) + "; attempt " + std::to_string(entry.attempts) +
            " failed: " + base::OneLine(err.message()) +
            (updated ? "; " + base::OneLine(updated.message()) : std::string()) + "\n");
    }
    // Timed on the monotonic clock: a step of the wall clock does not move it.
    finished(name, dueAfter(std::chrono::duration_cast<nanoseconds>(*next - now)), loop);
}

// The flag is set before the wake, so the round it causes sees it. Deliveries under way go on, and
// Idle() tells when they have ended.
void MailQueue::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
}

// Covers the loop's deliveries and the held mails, whose first attempt or its aftermath is still
// running. A first attempt whose visitor still waits is not counted.
bool MailQueue::Idle() const {
    std::lock_guard lock(mu_);
    return inFlight_ == 0 && std::none_of(known_.begin(), known_.end(),
                                          [](const auto& known) { return known.second.held; });
}

// Releases the waiting visitors without ending their attempts: each Send() then stores its mail as
// held, and later ones store without trying.
void MailQueue::Abandon() {
    std::vector<std::shared_ptr<Attempt>> waiting;
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        for (const std::weak_ptr<Attempt>& a : attempts_) {
            if (auto live = a.lock()) waiting.push_back(std::move(live));
        }
        attempts_.clear();
    }
    for (const std::shared_ptr<Attempt>& attempt : waiting) {
        // Sent after mu_ is released. A full slot means the visitor already has a reason to go on,
        // so a refused send loses nothing.
        attempt->wake.try_send(boost::system::error_code(), Wake::abandoned);
    }
}

// Blocks the calling thread, so it must not run on a file thread, which the removals need. The
// wait releases mu_, letting each removal lower the count, and gives up after settleLimit.
void MailQueue::Settle() {
    std::unique_lock lock(mu_);
    closed_ = true;
    settled_.wait_for(lock, settleLimit, [this] { return removals_ == 0; });
}

// Includes mails in delivery and held ones, but not those whose file is still being written.
std::size_t MailQueue::Size() const {
    std::lock_guard lock(mu_);
    return known_.size();
}

// Nothing when the queue is empty or no entry has a readable time. It scans known_, as due_ is
// ordered by next attempt and lacks the mails in delivery.
std::optional<SystemTime> MailQueue::OldestFailure() const {
    std::lock_guard lock(mu_);
    std::optional<SystemTime> oldest;
    for (const auto& [name, known] : known_) {
        if (known.firstFailure && (!oldest || *known.firstFailure < *oldest)) {
            oldest = known.firstFailure;
        }
    }
    return oldest;
}

}  // namespace queue
