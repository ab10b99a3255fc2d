// The mail queue: its file format, its retry schedule, its names, and the queue on a
// real directory against a scripted mail server (first attempts, the loop, failed/,
// the lock, the stop).
#include "queue/mail_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/stderr_capture.h"

namespace queue {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Seconds since the epoch of the system clock, for times that do not depend on when the test runs.
SystemTime at(int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }

// An entry made to be awkward: the message has a line with a lone dot, a line "end" and a closing
// line break, and the error has a line feed inside. The format tests search for its lengths as
// text ("from 19", "data 30"), so a change to the addresses or the message has to be carried over
// there.
Entry sample() {
    Entry e;
    e.envelope = {"contact@example.com", "office@example.com",
                  "Subject: hi\r\n\r\nline\r\n.\r\nend\n\r\n"};
    // The 123 ns would be lost if the time were stored in anything coarser than nanoseconds.
    e.firstFailure = at(1700000000) + 123ns;
    e.attempts = 3;
    e.nextAttempt = at(1700000240);
    e.lastError = "smtp: could not send email 1: 451 4.3.0 try\nlater";
    return e;
}

// Compares field by field, so that a failure names the field. A field added to Entry goes
// unchecked until it is added here.
void expectSame(const Entry& a, const Entry& b) {
    EXPECT_EQ(a.envelope.from, b.envelope.from);
    EXPECT_EQ(a.envelope.to, b.envelope.to);
    EXPECT_EQ(a.envelope.data, b.envelope.data);
    EXPECT_EQ(a.firstFailure, b.firstFailure);
    EXPECT_EQ(a.attempts, b.attempts);
    EXPECT_EQ(a.nextAttempt, b.nextAttempt);
    EXPECT_EQ(a.lastError, b.lastError);
}

// Besides the sample, a default Entry shows that empty texts and zero numbers come back as they
// were.
TEST(EntryFormat, RoundTripsEveryByte) {
    std::vector<Entry> entries = {sample(), Entry{}};
    Entry binary = sample();
    binary.envelope.data.clear();
    // Every byte value, NUL and line feed among them: the reader has to go by the stored length,
    // not look for a terminator.
    for (int c = 0; c < 256; ++c) binary.envelope.data.push_back(static_cast<char>(c));
    binary.envelope.data += "\nend\ndata 5\n";  // looks like the format's own lines
    entries.push_back(binary);
    Entry large = sample();
    large.envelope.data.assign(40000, 'x');
    entries.push_back(large);
    for (const Entry& e : entries) {
        base::Result<Entry> back = DecodeEntry(EncodeEntry(e));
        // Checked before *back is used, since a failed result holds no entry.
        ASSERT_TRUE(back.ok()) << back.error().message();
        expectSame(*back, e);
    }
}

// Pins the bytes on disk. Times are nanoseconds since the epoch, so at(1700000240) is written as
// 1700000240000000000. A change that breaks this test changes the format of mails already waiting
// in a queue.
TEST(EntryFormat, TheMessageComesLastAsItWasComposed) {
    std::string bytes = EncodeEntry(sample());
    // rfind with position 0 looks for the text at the very start and gives 0 when it is there.
    EXPECT_EQ(bytes.rfind("contactd mail queue entry 1\nfirst-failure 1700000000000000123\n"
                          "attempts 3\nnext-attempt 1700000240000000000\n",
                          0),
              0u);
    const std::string data = sample().envelope.data;
    // The length counts the message alone, 30 for the sample; the line feed before "end" belongs
    // to the format.
    const std::string tail = "data " + std::to_string(data.size()) + "\n" + data + "\nend\n";
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

TEST(EntryFormat, RefusesWhatIsNotAWholeEntry) {
    const std::string good = EncodeEntry(sample());
    // Any file cut short, as a copy or a full disk might leave it.
    for (size_t n = 0; n < good.size(); ++n) {
        // Runs from the empty file to the one that lacks just its last line feed, and even that
        // one is refused.
        EXPECT_FALSE(DecodeEntry(good.substr(0, n)).ok()) << n;
    }
    const std::string cases[] = {
        good + "x",
        "contactd mail queue entry 2" + good.substr(good.find('\n')),
        [&] {
            std::string s = good;
            s.replace(s.find("attempts 3"), 10, "attempts -3");
            return s;
        }(),
        [&] {
            std::string s = good;
            s.replace(s.find("attempts 3"), 10, "attempts 3x");
            return s;
        }(),
        [&] {
            std::string s = good;
            // The message's 30th byte is a line feed, so with 29 the byte after the data still
            // looks right. What gives the entry away is the next line, which is empty instead of
            // "end".
            s.replace(s.find("data 30"), 7, "data 29");  // a length that does not match
            return s;
        }(),
        [&] {
            std::string s = good;
            // Twenty nines exceed 2^64 - 1. The length has to be refused, not wrapped to a smaller
            // number.
            s.replace(s.find("from 19"), 7, "from 99999999999999999999");
            return s;
        }(),
    };
    for (const std::string& bad : cases) EXPECT_FALSE(DecodeEntry(bad).ok()) << bad;
}

// The pause is retry x 2^(failures - 1), held to the larger of one hour and retry itself. With 1
// min, six failures give 32 min and seven would give 64. The rows with a million failures and with
// the largest duration would overflow if the doubling went on past the cap.
TEST(RetrySchedule, PausesDoubleUpToAnHour) {
    struct {
        std::chrono::nanoseconds retry;
        int64_t failures;
        std::chrono::nanoseconds pause;
    } cases[] = {
        {1min, 1, 1min},
        {1min, 2, 2min},
        {1min, 3, 4min},
        {1min, 6, 32min},
        {1min, 7, 60min},  // 64 minutes, capped
        {1min, 1000000, 60min},
        {45min, 2, 60min},
        {2h, 1, 2h},  // a retry longer than the cap stays as it is
        {2h, 5, 2h},
        {1ns, 1, 1ns},
        {1ns, 11, 1024ns},
        {std::chrono::nanoseconds::max(), 3, std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryPause(c.retry, c.failures), c.pause)
            << c.retry.count() << "ns, " << c.failures << " failures";
    }
}

// The next attempt is now plus RetryPause, moved forward to first + lifetime if it would fall
// later; at or after that end there is none. At 119 h 30 min the pause of an hour would lead to
// 120 h 30 min, so the attempt comes at 120 h. In the last row first + lifetime would overflow,
// and the answer has to be the plain pause.
TEST(RetrySchedule, NextAttemptStaysWithinTheLifetime) {
    const SystemTime first = at(1000000);
    struct {
        SystemTime now;
        int64_t failures;
        std::chrono::nanoseconds lifetime;
        std::optional<SystemTime> next;
    } cases[] = {
        {first, 1, 120h, first + 1min},
        {first + 3min, 3, 120h, first + 7min},
        {first + 100h, 200, 120h, first + 101h},
        {first + 119h + 30min, 200, 120h, first + 120h},  // the last attempt at the end
        {first + 120h, 201, 120h, std::nullopt},
        {first + 121h, 201, 120h, std::nullopt},
        {first, 1, 30s, first + 30s},
        {first, 1, std::chrono::nanoseconds::max(), first + 1min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NextAttempt(first, c.now, c.failures, 1min, c.lifetime), c.next)
            << (c.now - first).count() << " after the first failure";
    }
}

// An entry's name ends in 16 lower-case hex digits and ".mail"; its temporary file has a dot
// before that name and ".tmp" after it. Both parts are needed: ".lock.tmp" is neither, so cleaning
// up by these names leaves other people's files alone.
TEST(Names, EntriesAndTemporaryFiles) {
    struct {
        const char* name;
        bool entry;
        bool temporary;
    } cases[] = {
        {"20250307T090500Z-0123456789abcdef.mail", true, false},
        {".20250307T090500Z-0123456789abcdef.mail.tmp", false, true},
        {"20250307T090500Z-0123456789ABCDEF.mail", false, false},
        {"20250307T090500Z-0123456789abcde.mail", false, false},
        {"20250307T090500-0123456789abcdef.mail", false, false},
        {"20250307T090500Z-0123456789abcdef.mail.tmp", false, false},
        {".20250307T090500Z-0123456789abcdef.mail", false, false},
        {".lock.tmp", false, false},
        {"lock", false, false},
        {"failed", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsEntryName(c.name), c.entry) << c.name;
        EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
    }
}

// A mail server whose replies are scripted: each attempt takes the next result
// (success once the script is used up) after a short while, or never answers.
struct Server {
    // deliverTo holds it while it records an attempt and again while it takes the result, but not
    // during the wait between. Tests hold it to look at what was received.
    std::mutex mu;
    // Taken from the front, one result an attempt, in the order in which attempts finish. A
    // default Error means delivered.
    std::deque<base::Error> script;
    std::vector<mail::Envelope> received;
    int now = 0;
    int most = 0;  // attempts in flight at once, at most
    // An attempt then waits an hour, far longer than runUntil is ready to wait.
    bool hang = false;
    std::chrono::milliseconds pause{5};
    std::function<void()> during;  // called in each attempt, before its result
};

// One attempt: it is recorded on arrival, waits, and then takes the next scripted result. The
// envelope is taken by value because the coroutine's frame has to own it across the wait; the
// server is a bare pointer and has to outlive the attempts.
asio::awaitable<base::Error> deliverTo(Server* server, mail::Envelope envelope) {
    bool hang;
    std::chrono::milliseconds pause;
    {
        // The lock ends with this block. Held across co_await, it would block the thread as soon
        // as another attempt on the same thread wanted it, and the timer could then not fire.
        std::lock_guard lock(server->mu);
        server->received.push_back(envelope);
        // The attempt counts itself before the comparison, so two that overlap bring the maximum
        // to 2.
        server->most = std::max(server->most, ++server->now);
        hang = server->hang;
        pause = server->pause;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             hang ? std::chrono::milliseconds(1h) : pause);
    // as_tuple hands back a cancelled wait as a value instead of an exception, so the lines below
    // still run and the count in flight comes down again.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Called without the lock.
    if (server->during) server->during();
    std::lock_guard lock(server->mu);
    --server->now;
    if (server->script.empty()) co_return base::Error();
    // Copied before pop_front destroys the element.
    base::Error result = server->script.front();
    server->script.pop_front();
    co_return result;
}

const base::Error temporary = base::Error::Of("smtp: cannot connect to mx:25: Connection refused");
// Differs from the one above by carrying mail::permanentFailure. The tests expect a mail with this
// error to be refused or moved to failed/, and one without it to be tried again.
const base::Error permanent =
    base::Error::Of("smtp: could not send email 1: 550 no such user", mail::permanentFailure);
const mail::Envelope envelope{"contact@example.com", "office@example.com", "Subject: x\r\n\r\nhi"};

// Hands its result out through pointers because a detached coroutine's return value is dropped.
// The outcome is written before the flag, as the waiting side reads it once the flag is set. Both
// targets have to live until then.
asio::awaitable<void> sendOne(MailQueue* queue, mail::Envelope e, MailQueue::Outcome* outcome,
                              bool* done) {
    *outcome = co_await queue->Send(std::move(e));
    *done = true;
}

// Gives each test a directory of its own, a scripted server and a queue between them. A test
// adjusts settings_ and plants files first, then calls open(), then send() or runUntil().
// Coroutines on ioc_ advance only while one of the helpers runs it, so between calls the test can
// look at files in peace. queue_ is declared last and so destroyed first, before the context and
// the server it uses.
class QueueDir : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "mail_queue_test.XXXXXX";
        // mkdtemp writes the final name over the X's in place, which is why it gets the string's
        // own buffer.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        settings_.directory = dir_;
        // Short enough for several retries within a test. Tests that need a stored mail left alone
        // set an hour before they open the queue.
        settings_.retry = 20ms;
    }
    void TearDown() override {
        // The queue goes before its directory, so nothing is written there during the removal.
        close();
        fs::remove_all(dir_);
    }

    // Stops the queue and lets it go, with its lock.
    void close() {
        // Lets a test close the queue itself and TearDown call this again.
        if (!queue_) return;
        queue_->Stop();
        // Attempts already under way get to finish before the queue is destroyed.
        runUntil([&] { return queue_->Idle(); });
        ioc_.run_for(20ms);  // the loop's end and its last wake-ups
        queue_.reset();
    }

    void open() {
        auto opened = MailQueue::Open(settings_, ioc_.get_executor());
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        queue_ = std::move(*opened);
        // The server is bound by pointer, so results scripted after this call still reach the
        // attempts.
        queue_->Start(std::bind_front(deliverTo, &server_));
    }

    // Runs the loop until `done` holds or a generous time has passed.
    template <class Pred>
    bool runUntil(Pred done) {
        // Without the guard, run_for would return at once and leave the context stopped whenever
        // no work was pending, and the loop would spin without ever running later work.
        auto work = asio::make_work_guard(ioc_);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < end) ioc_.run_for(5ms);
        // Asked once more, so that a condition met in the last slice counts; after a timeout this
        // gives false.
        return done();
    }

    // Sends one mail and runs ioc_ until Send has answered. Whatever else is due on ioc_, such as
    // retries, moves on in the meantime.
    MailQueue::Outcome send(mail::Envelope e = envelope) {
        MailQueue::Outcome outcome{};
        bool done = false;
        asio::co_spawn(ioc_, sendOne(queue_.get(), std::move(e), &outcome, &done), asio::detached);
        EXPECT_TRUE(runUntil([&] { return done; }));
        return outcome;
    }

    // The names in `sub` (the queue itself when empty) that are not the lock or failed/.
    std::vector<std::string> files(const std::string& sub = "") {
        std::vector<std::string> names;
        // Throws if the directory does not exist, so failed/ can be listed only once it has been
        // made.
        for (const auto& f : fs::directory_iterator(fs::path(dir_) / sub)) {
            std::string name = f.path().filename().string();
            if (name != "lock" && name != "failed") names.push_back(name);
        }
        // The directory's order is unspecified, and tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The name may lead into failed/. An entry that cannot be decoded fails the test and comes
    // back empty, so the caller can go on. AFailedRetryIsWrittenBack calls this again and again,
    // so a half-written entry under its final name would be noticed there.
    Entry read(const std::string& name) {
        std::ifstream in(fs::path(dir_) / name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        base::Result<Entry> e = DecodeEntry(bytes.str());
        EXPECT_TRUE(e.ok()) << name;
        return e.ok() ? *e : Entry{};
    }

    void plant(const std::string& name, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the caller opens the queue.
        std::ofstream(fs::path(dir_) / name, std::ios::binary) << bytes;
    }

    std::string dir_;
    MailQueue::Settings settings_;
    Server server_;
    asio::io_context ioc_;
    std::unique_ptr<MailQueue> queue_;
};

// The script is empty, so the server accepts the mail. No entry and no temporary file may remain.
TEST_F(QueueDir, FirstAttemptDeliveredLeavesNothing) {
    open();
    EXPECT_EQ(send(), MailQueue::Outcome::delivered);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(queue_->Size(), 0u);
}

// Trying again would not help, so the sender is told at once and nothing is kept on disk.
TEST_F(QueueDir, PermanentFailureIsRefusedAndNotStored) {
    open();
    server_.script = {permanent};
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::refused);
    EXPECT_EQ(stderrCapture.Stop(),
              "cannot send email: smtp: could not send email 1: 550 no such user\n");
    EXPECT_TRUE(files().empty());
}

TEST_F(QueueDir, TemporaryFailureIsStoredAsComposed) {
    settings_.retry = 1h;  // the loop leaves it alone while the file is looked at
    open();
    server_.script = {temporary};
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    std::string log = stderrCapture.Stop();
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(IsEntryName(names[0])) << names[0];
    // The log gives the file's name, by which an operator can find the mail.
    EXPECT_EQ(log, "mail queued as " + names[0] + ": " + temporary.message() + "\n");
    Entry e = read(names[0]);
    EXPECT_EQ(e.envelope.data, envelope.data);
    EXPECT_EQ(e.envelope.from, envelope.from);
    EXPECT_EQ(e.envelope.to, envelope.to);
    EXPECT_EQ(e.attempts, 1);
    // The first attempt counts as failure number one, so the pause is retry itself. The exact
    // difference requires both times to come from one reading of the clock.
    EXPECT_EQ(e.nextAttempt - e.firstFailure, 1h);
    EXPECT_EQ(e.lastError, temporary.message());
    EXPECT_EQ(queue_->Size(), 1u);
}

TEST_F(QueueDir, TheLoopRetriesRecordsEachFailureAndRemovesTheDelivered) {
    open();
    server_.script = {temporary, temporary, temporary};  // the first attempt and two retries
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    ASSERT_EQ(files().size(), 1u);
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(server_.mu);
        return server_.received.size() >= 3;
    }));
    // The file goes after the fourth attempt, which finds the script used up and succeeds.
    ASSERT_TRUE(runUntil([&] { return files().empty() && queue_->Idle(); }));
    stderrCapture.Stop();
    // Taken only now that ioc_ no longer runs: deliverTo wants the same mutex, and holding it
    // during runUntil would block the test's own thread.
    std::lock_guard lock(server_.mu);
    ASSERT_EQ(server_.received.size(), 4u);
    for (const mail::Envelope& got : server_.received) EXPECT_EQ(got.data, envelope.data);
    EXPECT_EQ(queue_->Size(), 0u);
    // Listing a missing directory would throw, so this also shows that failed/ exists before
    // anything is moved there.
    EXPECT_TRUE(files("failed").empty());
}

TEST_F(QueueDir, AFailedRetryIsWrittenBack) {
    Entry waiting = sample();
    // The sample's own first failure lies years back; a recent one keeps the mail within its
    // lifetime, so that a failed retry leads to another wait and not to failed/.
    waiting.firstFailure = std::chrono::system_clock::now() - 10min;
    const std::string name = "20250307T090500Z-0123456789abcdef.mail";
    plant(name, EncodeEntry(waiting));
    settings_.retry = 1h;
    server_.script = {temporary};
    unit::StderrCapture stderrCapture;
    open();  // tried at once, fails, and then waits an hour
    // The planted entry says 3 attempts, and the retry makes it 4.
    ASSERT_TRUE(runUntil([&] { return read(name).attempts == 4 && queue_->Idle(); }));
    std::string log = stderrCapture.Stop();
    EXPECT_EQ(log, "mail queue: 1 mail waiting; attempt 4 failed: " + temporary.message() + "\n");
    Entry e = read(name);
    EXPECT_EQ(e.envelope.data, waiting.envelope.data);
    EXPECT_EQ(e.firstFailure, waiting.firstFailure);
    EXPECT_EQ(e.lastError, temporary.message());
    // RetryPause gives an hour for a retry of 1 h after any number of failures. The minute of
    // slack covers the time between the failure and this check.
    EXPECT_GT(e.nextAttempt, std::chrono::system_clock::now() + 59min);
    EXPECT_EQ(queue_->Size(), 1u);
}

TEST_F(QueueDir, PermanentFailureOfARetryMovesItToFailed) {
    open();
    server_.script = {temporary, permanent};
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    // Read before ioc_ runs again, while the mail still waits for its retry; at() throws if
    // nothing was stored.
    const std::string name = files().at(0);
    ASSERT_TRUE(runUntil([&] { return files().empty() && queue_->Idle(); }));
    std::string log = stderrCapture.Stop();
    // Searched for rather than compared whole, because the line about the queued mail comes first
    // in the log.
    EXPECT_NE(log.find("ERROR: mail queue: \"" + dir_ + "/" + name +
                       "\" moved to failed/: refused: " + permanent.message() + "\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(files("failed"), std::vector<std::string>{name});
    Entry e = read("failed/" + name);
    EXPECT_EQ(e.envelope.data, envelope.data);
    EXPECT_EQ(e.attempts, 2);
    // The reason given in the log is also kept in the entry, so the file in failed/ explains
    // itself.
    EXPECT_EQ(e.lastError, "refused: " + permanent.message());
}

TEST_F(QueueDir, AMailThatOutlivesItsLifetimeMovesToFailed) {
    settings_.retry = 5ms;
    settings_.lifetime = 50ms;
    open();
    // More failures than can be used: pauses of 5, 10 and 20 ms already make 35 of the 50 ms. If
    // the script ran out, the server would accept the mail.
    for (int i = 0; i < 1000; ++i) server_.script.push_back(temporary);
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    ASSERT_TRUE(runUntil([&] { return files().empty() && queue_->Idle(); }));
    std::string log = stderrCapture.Stop();
    EXPECT_NE(log.find(" moved to failed/: undelivered after 50ms ("), std::string::npos) << log;
    EXPECT_EQ(files("failed").size(), 1u);
}

TEST_F(QueueDir, AtOpenTemporaryFilesGoAndEntriesAreTriedAtOnceFewAtATime) {
    const std::string entry = EncodeEntry(sample());
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        // Fourteen zeros and a number from 10 to 19 make the 16 digits that IsEntryName asks for,
        // and the names come out already sorted.
        names.push_back("20250307T090500Z-00000000000000" + std::to_string(10 + i) + ".mail");
        plant(names.back(), entry);
    }
    plant(".20250307T090500Z-0123456789abcdef.mail.tmp", entry.substr(0, 40));
    plant("notes.txt", "the operator's own file");
    plant(".other.tmp", "not ours");
    open();
    // In the order files() gives: a dot sorts before the digits, and the digits before letters.
    std::vector<std::string> expected = {".other.tmp"};
    expected.insert(expected.end(), names.begin(), names.end());
    expected.push_back("notes.txt");
    // ioc_ has not run yet, so the temporary file was removed while the queue was being opened,
    // and no entry has been tried.
    EXPECT_EQ(files(), expected);  // the half-written one is gone, nothing else
    ASSERT_TRUE(runUntil([&] { return files().size() == 2 && queue_->Idle(); }));
    EXPECT_EQ(files(), (std::vector<std::string>{".other.tmp", "notes.txt"}));
    std::lock_guard lock(server_.mu);
    EXPECT_EQ(server_.received.size(), 10u);
    // Ten entries are due at once, more than may be in flight together if the bound is to show;
    // the next check makes sure they do not simply go one by one.
    EXPECT_LE(server_.most, static_cast<int>(MailQueue::maxDeliveries));
    EXPECT_GT(server_.most, 1);
}

// Both opens come from this process, so the lock has to hold between two owners within one
// process, and the pid in the message is the test's own.
TEST_F(QueueDir, ASecondOwnerIsRefused) {
    open();
    auto second = MailQueue::Open(settings_, ioc_.get_executor());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "ERROR: mail queue directory \"" + dir_ +
                                            "\" is in use by another process (pid " +
                                            std::to_string(getpid()) + ")\n");
    close();
    // The lock goes with its owner.
    EXPECT_TRUE(MailQueue::Open(settings_, ioc_.get_executor()).ok());
}

// Open reports a missing directory with the system's own words and does not create it.
TEST_F(QueueDir, AMissingDirectoryIsRefused) {
    settings_.directory = dir_ + "/nowhere";
    auto opened = MailQueue::Open(settings_, ioc_.get_executor());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "ERROR: cannot use mail queue directory \"" + dir_ +
                                            "/nowhere\": No such file or directory\n");
}

TEST_F(QueueDir, AFullQueueRefusesTheNextMail) {
    settings_.max = 2;
    settings_.retry = 1h;
    open();
    // The third mail is also offered to the server first. The queue's limit matters only once that
    // attempt has failed.
    server_.script = {temporary, temporary, temporary};
    unit::StderrCapture stderrCapture;
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    EXPECT_EQ(send(), MailQueue::Outcome::refused);
    std::string log = stderrCapture.Stop();
    // The message gives both reasons, the failed attempt and the full queue, since this mail is
    // kept nowhere.
    EXPECT_NE(log.find("cannot send email: " + temporary.message() +
                       "; not queued: the mail queue holds its most, 2 mails\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(QueueDir, AnUnreadableEntryMovesToFailedUntouched) {
    plant("20250307T090500Z-0123456789abcdef.mail", "not an entry");
    unit::StderrCapture stderrCapture;
    open();
    ASSERT_TRUE(runUntil([&] { return files().empty() && queue_->Idle(); }));
    std::string log = stderrCapture.Stop();
    EXPECT_NE(log.find("moved to failed/: cannot read it: not an entry of this format"),
              std::string::npos)
        << log;
    // Read as plain bytes, because read() would try to decode it. An entry that cannot be read is
    // moved as it is, so that its content is not lost.
    std::ifstream in(fs::path(dir_) / "failed" / "20250307T090500Z-0123456789abcdef.mail");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "not an entry");
    std::lock_guard lock(server_.mu);
    EXPECT_TRUE(server_.received.empty());
}

TEST_F(QueueDir, AbandonedFirstAttemptsAreLeftQueued) {
    settings_.retry = 1h;  // no retry while the server hangs
    open();
    server_.hang = true;
    MailQueue::Outcome outcome{};
    bool done = false;
    asio::co_spawn(ioc_, sendOne(queue_.get(), envelope, &outcome, &done), asio::detached);
    // Waits until the server has the mail, so that Abandon meets an attempt in flight and not one
    // yet to start.
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(server_.mu);
        return !server_.received.empty();
    }));
    EXPECT_FALSE(done);
    unit::StderrCapture stderrCapture;
    // Has to end the sender's wait without the server's answer, which would take an hour.
    queue_->Abandon();
    ASSERT_TRUE(runUntil([&] { return done; }));
    stderrCapture.Stop();
    EXPECT_EQ(outcome, MailQueue::Outcome::queued);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(read(files()[0]).lastError, "still sending when the service stopped");
    // After the stop's time, a mail is stored without an attempt.
    stderrCapture.Start();
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    stderrCapture.Stop();
    EXPECT_EQ(files().size(), 2u);
    std::lock_guard lock(server_.mu);
    // The second mail did not reach the server; an attempt would have been recorded even though
    // the server hangs.
    EXPECT_EQ(server_.received.size(), 1u);
}

// Opens the queue by hand, because open() would start it before Stop could be called.
TEST_F(QueueDir, AStoppedLoopStartsNothing) {
    plant("20250307T090500Z-0123456789abcdef.mail", EncodeEntry(sample()));
    auto opened = MailQueue::Open(settings_, ioc_.get_executor());
    ASSERT_TRUE(opened.ok());
    queue_ = std::move(*opened);
    queue_->Stop();
    queue_->Start(std::bind_front(deliverTo, &server_));
    // The planted entry has long been due and the retry is 20 ms, so a loop that ran in spite of
    // the stop would reach the server within this time.
    ioc_.run_for(50ms);
    EXPECT_TRUE(queue_->Idle());
    EXPECT_EQ(files().size(), 1u);
    std::lock_guard lock(server_.mu);
    EXPECT_TRUE(server_.received.empty());
}

// The wall clock as a test sets it.
struct FakeWall {
    std::mutex mu;
    SystemTime now = std::chrono::system_clock::now();
    SystemTime operator()() {
        std::lock_guard lock(mu);
        return now;
    }
    // Takes negative steps too, which is how a test sets the clock back.
    void step(std::chrono::system_clock::duration by) {
        std::lock_guard lock(mu);
        now += by;
    }
};

TEST_F(QueueDir, AWallClockStepBackDoesNotHoldTheRetriesBack) {
    // Shared with the function in settings_, because the queue may still ask for the time in
    // TearDown, when the test's locals are gone.
    auto wall = std::make_shared<FakeWall>();
    wall->step(24h);  // the mail is queued while the clock runs a day ahead
    settings_.now = [wall] { return (*wall)(); };
    open();
    server_.script = {temporary, temporary};
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(), MailQueue::Outcome::queued);
    // The stored time follows the clock that runs a day ahead; the hour of slack is far more than
    // the pause and the test's own time.
    EXPECT_GT(read(files().at(0)).nextAttempt, std::chrono::system_clock::now() + 23h);
    wall->step(-24h);  // then stepped back: the retries come after their pauses all the same
    // A queue that waited for the stored time would sleep for about a day and run into runUntil's
    // ten seconds.
    ASSERT_TRUE(runUntil([&] { return files().empty() && queue_->Idle(); }));
    testing::internal::GetCapturedStderr();
    std::lock_guard lock(server_.mu);
    // The first attempt, one failed retry and the delivery.
    EXPECT_EQ(server_.received.size(), 3u);
}

TEST_F(QueueDir, AnEntryRemovedWhileItsRetryFailsStaysRemoved) {
    const std::string name = "20250307T090500Z-0123456789abcdef.mail";
    Entry waiting = sample();
    waiting.firstFailure = std::chrono::system_clock::now() - 10min;
    plant(name, EncodeEntry(waiting));
    settings_.retry = 1h;
    server_.script = {temporary};
    // Runs inside the retry, after the queue has read the entry and before it learns of the
    // failure. That is the moment at which writing the failure back could bring the removed file
    // to life again.
    server_.during = [this, name] { fs::remove(fs::path(dir_) / name); };  // the operator
    testing::internal::CaptureStderr();
    open();
    // The mail also has to leave the queue's count, although the queue did not remove the file
    // itself.
    ASSERT_TRUE(runUntil([&] { return queue_->Size() == 0 && queue_->Idle(); }));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        log, "ERROR: mail queue: \"" + dir_ + "/" + name + "\" is gone; someone else removed it\n");
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(files("failed").empty());
}

TEST_F(QueueDir, AnAttemptPastTheBoundIsKeptAndItsEndDecides) {
    struct Case {
        const char* name;
        std::optional<base::Error> end;  // the first attempt's result; nothing: success
        std::vector<std::string> left;   // files left in the queue, then in failed/
        std::vector<MailQueue::Report> reports;
    };
    // In all three the sender has already been told "queued" when the attempt ends. A delivery or
    // a refusal then brings a second report; a temporary failure brings none, since the mail is
    // still queued.
    const std::vector<Case> cases = {
        {"delivered", std::nullopt, {}, {MailQueue::Report::queued, MailQueue::Report::sent}},
        {"refused", permanent, {"failed"}, {MailQueue::Report::queued, MailQueue::Report::failed}},
        {"deferred", temporary, {"queue"}, {MailQueue::Report::queued}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        close();
        // run_for leaves the context stopped when it runs out of work, as it may in close(), and a
        // stopped context runs nothing until it is restarted.
        ioc_.restart();
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        settings_.retry = 1h;
        settings_.firstAttempt = 1ms;
        {
            std::lock_guard lock(server_.mu);
            server_.received.clear();
            server_.script.clear();
        }
        server_.pause = 200ms;  // well past the bound
        if (c.end) server_.script = {*c.end};
        auto reports = std::make_shared<std::vector<MailQueue::Report>>();
        std::mutex reportsMu;
        // Opened by hand, because open() passes no observers to Start.
        auto opened = MailQueue::Open(settings_, ioc_.get_executor());
        ASSERT_TRUE(opened.ok());
        queue_ = std::move(*opened);
        MailQueue::Observers observers;
        observers.outcome = [reports, &reportsMu](MailQueue::Report r) {
            std::lock_guard lock(reportsMu);
            reports->push_back(r);
        };
        queue_->Start(std::bind_front(deliverTo, &server_), observers);
        testing::internal::CaptureStderr();
        EXPECT_EQ(send(), MailQueue::Outcome::queued);  // answered before the attempt ended
        // The mail is on disk while its first attempt still goes on, so it would outlast the end
        // of the process.
        EXPECT_EQ(files().size(), 1u);
        // The late attempt counts as activity, so the queue is idle only after its result has been
        // dealt with.
        ASSERT_TRUE(runUntil([&] { return queue_->Idle(); }));
        std::string log = testing::internal::GetCapturedStderr();
        std::vector<std::string> left;
        if (!files().empty()) left.push_back("queue");
        if (!files("failed").empty()) left.push_back("failed");
        EXPECT_EQ(left, c.left) << log;
        // Mails in failed/ no longer count towards the size.
        EXPECT_EQ(queue_->Size(), c.left == std::vector<std::string>{"queue"} ? 1u : 0u);
        std::lock_guard lock(reportsMu);
        EXPECT_EQ(*reports, c.reports);
        std::lock_guard serverLock(server_.mu);
        EXPECT_EQ(server_.received.size(), 1u);  // never a second attempt meanwhile
    }
}

}  // namespace
}  // namespace queue
