// The mail queue: its file format, the retry schedule, durable writes
// (temporary file, fsync, rename, fsync of the directory), the lock, and the
// delivery loop.
#include "service/mail_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "base/duration.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/quote.h"
#include "captcha/random.h"

namespace contactd {

namespace asio = boost::asio;
using base::SystemError;
using std::chrono::nanoseconds;

namespace {

// DecodeEntry compares this whole line first, newline included, so a file that begins otherwise is
// treated as unreadable and ends up in failed/.
constexpr std::string_view formatLine = "contactd mail queue entry 1\n";
constexpr std::string_view entrySuffix = ".mail";
constexpr std::string_view temporarySuffix = ".tmp";
constexpr const char* lockName = "lock";
// Threads that do the queue's file work.
constexpr int fileThreads = 2;
// No entry comes near this; a larger file under an entry's name is not one.
constexpr off_t maxEntryBytes = 16 << 20;
// A first attempt's waiter looks again this often, should a wake-up go astray.
constexpr std::chrono::seconds attemptRecheck{1};

// Entries keep times as signed 64-bit nanosecond counts, which reach about 292 years to either
// side of the epoch.
int64_t nanosSinceEpoch(WallClock::time_point t) {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
WallClock::time_point fromNanos(int64_t ns) {
    return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(nanoseconds(ns)));
}

// One line of field, blank and decimal value: "attempts" with 3 gives "attempts 3\n".
void appendNumber(std::string& out, std::string_view field, int64_t value) {
    out.append(field);
    out.push_back(' ');
    out.append(std::to_string(value));
    out.push_back('\n');
}

// The byte count goes ahead of the text, so the text may itself hold line breaks or lines that
// look like fields. "last-error" with "timed out" gives "last-error 9\ntimed out\n".
void appendText(std::string& out, std::string_view field, std::string_view text) {
    appendNumber(out, field, static_cast<int64_t>(text.size()));
    out.append(text);
    out.push_back('\n');
}

// Reads the fields of an entry in their fixed order.
class Reader {
  public:
    // The reader only keeps a view: the bytes must outlive it.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    base::Error Expect(std::string_view exact) {
        // substr clamps at the end of the input, so bytes shorter than the expected text compare
        // unequal instead of being read past.
        if (rest_.substr(0, exact.size()) != exact) return bad("not an entry of this format");
        rest_.remove_prefix(exact.size());
        return {};
    }

    // Takes one line as written by appendNumber and moves past its newline. On an error rest_
    // stays where it was; DecodeEntry stops at the first error.
    base::Error Number(std::string_view field, int64_t& value) {
        if (rest_.substr(0, field.size()) != field || rest_.substr(field.size(), 1) != " ") {
            return bad("no " + std::string(field));
        }
        rest_.remove_prefix(field.size() + 1);
        size_t end = rest_.find('\n');
        if (end == std::string_view::npos) return bad("cut short in " + std::string(field));
        std::string_view digits = rest_.substr(0, end);
        auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars takes a leading minus but no plus sign or blank, and reports overflow in ec.
        // The check of where it stopped refuses trailing text: "12x" parses as 12 but leaves the
        // x.
        if (ec != std::errc() || last != digits.data() + digits.size() || digits.empty()) {
            return bad("bad " + std::string(field));
        }
        rest_.remove_prefix(end + 1);
        return {};
    }

    base::Error Text(std::string_view field, std::string& text) {
        int64_t size = 0;
        if (base::Error err = Number(field, size)) return err;
        // The sign is tested before the casts. The extra one is the newline after the text: size 9
        // needs at least 10 bytes left, with the newline at index 9. A wrong count is therefore
        // caught here in nearly every case, before the next field is read.
        if (size < 0 || static_cast<uint64_t>(size) + 1 > rest_.size() ||
            rest_[static_cast<size_t>(size)] != '\n') {
            return bad("cut short in " + std::string(field));
        }
        text.assign(rest_.substr(0, static_cast<size_t>(size)));
        rest_.remove_prefix(static_cast<size_t>(size) + 1);
        return {};
    }

    bool AtEnd() const { return rest_.empty(); }

  private:
    static base::Error bad(std::string what) { return base::Error::Of(std::move(what)); }
    std::string_view rest_;
};

// The names a directory holds, "." and ".." aside.
base::Result<std::vector<std::string>> listNames(int dirFd) {
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // the caller's dirFd stays open. The duplicate shares the read position with dirFd, which is
    // why it is rewound before reading.
    int fd = ::dup(dirFd);
    if (fd < 0) return base::Error::Of(SystemError(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return base::Error::Of(SystemError(err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        // The name lives in the stream's own buffer and may be overwritten by the next readdir;
        // emplace_back makes the copy that lasts.
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The leading dot keeps a temporary from passing IsEntryName, while IsTemporaryName knows it, so
// leftovers are removed by the next Open. It lies in the same directory as the entry because a
// rename is atomic only within one file system.
std::string temporaryOf(std::string_view name) {
    return "." + std::string(name) + std::string(temporarySuffix);
}

// Writes `bytes` as `name` in the directory: a temporary file, fsync, rename,
// then fsync of the directory, so that after a crash the entry is either
// whole or absent. `where` names the file in the error.
base::Error writeDurably(int dirFd, const std::string& name, std::string_view bytes,
                         const std::string& where) {
    const std::string temporary = temporaryOf(name);
    // O_EXCL refuses a file already there instead of writing into it, and mode 0600 keeps the
    // visitor's data readable by the owner only.
    int fd = ::openat(dirFd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error::Of("cannot write " + where + ": " + SystemError(errno));
    base::Error err = base::WriteAll(fd, bytes);
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file. The first error is the one kept, and the close below happens in
    // either case.
    if (!err && ::fsync(fd) != 0) err = base::Error::Of(SystemError(errno));
    if (::close(fd) != 0 && !err) err = base::Error::Of(SystemError(errno));
    // The rename replaces an entry of the same name in one step. deliverOne relies on that to
    // update an entry without a moment in which it is missing.
    if (!err && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
        err = base::Error::Of(SystemError(errno));
    }
    if (err) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return base::Error::Of("cannot write " + where + ": " + err.message());
    }
    if (::fsync(dirFd) != 0) {
        return base::Error::Of("cannot write " + where + ": " + SystemError(errno));
    }
    return {};
}

// A missing file is told apart from other errors because deliverOne forgets an entry that is gone
// but moves an unreadable one to failed/. Look at `error` before using `bytes`.
struct FileRead {
    base::Error error;
    bool missing = false;
    std::string bytes;
};

FileRead readWhole(int dirFd, const std::string& name) {
    FileRead out;
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        out.missing = errno == ENOENT;
        out.error = base::Error::Of(SystemError(errno));
        return out;
    }
    struct stat st {};
    // The size is checked before the reserve below, so an oversized file under an entry's name
    // costs no memory.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxEntryBytes) {
        out.error = base::Error::Of("not a regular file of an entry's size");
        ::close(fd);
        return out;
    }
    out.bytes.reserve(static_cast<size_t>(st.st_size));
    out.error = base::ReadAll(fd, out.bytes);
    ::close(fd);
    return out;
}

// The entry moved from the queue into failed/, both directories synced.
base::Error moveDurably(int dirFd, int failedFd, const std::string& name) {
    // failed/ is synced before the queue directory, so the new name is made durable before the
    // removal of the old one.
    if (::renameat(dirFd, name.c_str(), failedFd, name.c_str()) != 0 || ::fsync(failedFd) != 0 ||
        ::fsync(dirFd) != 0) {
        return base::Error::Of(SystemError(errno));
    }
    return {};
}

base::Error removeDurably(int dirFd, const std::string& name) {
    // A file that is already gone counts as removed; the directory is still synced.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return base::Error::Of(SystemError(errno));
    }
    if (::fsync(dirFd) != 0) return base::Error::Of(SystemError(errno));
    return {};
}

// `work` is taken by value so that it lives in the coroutine's frame. The body has no suspension
// point: it runs in one go on the file thread that onFiles spawned it on.
template <class T>
asio::awaitable<T> runWork(std::function<T()> work) {
    co_return work();
}

// Runs `work` on the queue's file threads and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> onFiles(asio::thread_pool& files, std::function<T()> work) {
    // fsync and the other file calls block, and on the caller's executor they would hold up
    // whatever else runs there.
    co_return co_await asio::co_spawn(files.get_executor(), runWork<T>(std::move(work)),
                                      asio::use_awaitable);
}

// True for an empty text, which is why Open tests the pid for emptiness as well. The cast keeps
// bytes of 0x80 and above from reaching `accepts` as negative numbers.
bool allOf(std::string_view s, int (*accepts)(int)) {
    return std::all_of(s.begin(), s.end(),
                       [accepts](char c) { return accepts(static_cast<unsigned char>(c)) != 0; });
}
int isDigit(int c) { return c >= '0' && c <= '9'; }
int isLowerHex(int c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

// DecodeEntry reads the fields in exactly this order, so a change here needs the same change there
// and a new format line.
std::string EncodeEntry(const QueueEntry& entry) {
    std::string out;
    out.reserve(entry.envelope.data.size() + entry.lastError.size() + 256);
    out.append(formatLine);
    appendNumber(out, "first-failure", nanosSinceEpoch(entry.firstFailure));
    appendNumber(out, "attempts", entry.attempts);
    appendNumber(out, "next-attempt", nanosSinceEpoch(entry.nextAttempt));
    appendText(out, "last-error", entry.lastError);
    appendText(out, "from", entry.envelope.from);
    appendText(out, "to", entry.envelope.to);
    // The message last, so that `tail` shows it.
    appendText(out, "data", entry.envelope.data);
    // The closing mark lets DecodeEntry tell a complete entry from one cut off right after its
    // last field.
    out.append("end\n");
    return out;
}

// Each step runs only while there is no error, so the first failure is the one reported. The texts
// are copied out of `bytes`, so the entry does not depend on them afterwards.
base::Result<QueueEntry> DecodeEntry(std::string_view bytes) {
    Reader in(bytes);
    QueueEntry entry;
    int64_t first = 0, next = 0;
    base::Error err = in.Expect(formatLine);
    if (!err) err = in.Number("first-failure", first);
    if (!err) err = in.Number("attempts", entry.attempts);
    if (!err) err = in.Number("next-attempt", next);
    if (!err) err = in.Text("last-error", entry.lastError);
    if (!err) err = in.Text("from", entry.envelope.from);
    if (!err) err = in.Text("to", entry.envelope.to);
    if (!err) err = in.Text("data", entry.envelope.data);
    if (!err) err = in.Expect("end\n");
    if (!err && !in.AtEnd()) err = base::Error::Of("bytes after the end");
    // Number accepts a minus sign, which suits times before the epoch but not a count.
    if (!err && entry.attempts < 0) err = base::Error::Of("bad attempts");
    if (err) return err;
    entry.firstFailure = fromNanos(first);
    entry.nextAttempt = fromNanos(next);
    return entry;
}

// The pause doubles with each failure up to a cap. With a retry of 5 minutes and a cap of 60,
// failures 1 to 5 give 5, 10, 20, 40 and 60 minutes.
nanoseconds RetryPause(nanoseconds retry, int64_t failures) {
    // A configured retry longer than maxRetryPause becomes the cap itself, so the pauses then stay
    // constant instead of being shortened.
    const nanoseconds cap = std::max<nanoseconds>(maxRetryPause, retry);
    nanoseconds pause = retry;
    for (int64_t i = 1; i < failures && pause < cap; ++i) {
        // Comparing with half the cap avoids a doubling that could overflow: at 40 of 60 minutes,
        // 40 is more than 30, so the pause becomes 60.
        pause = pause > cap / 2 ? cap : pause * 2;
    }
    return std::min(pause, cap);
}

// The time of the next attempt, or nothing once the lifetime is over. With a retry of 5 minutes, a
// lifetime of an hour and a cap of at least 40 minutes, a first failure at 12:00 leads to attempts
// at 12:05, 12:15 and 12:35. The next would be 13:15 but is drawn in to 13:00, and a failure there
// ends the series.
std::optional<WallClock::time_point> NextAttempt(WallClock::time_point firstFailure,
                                                 WallClock::time_point now, int64_t failures,
                                                 nanoseconds retry, nanoseconds lifetime) {
    // The saturating sum keeps a very long lifetime from wrapping round to a time in the past.
    const WallClock::time_point end = base::AddSaturating(firstFailure, lifetime);
    if (now >= end) return std::nullopt;
    // The last attempt comes at the end of the lifetime, so an outage just short of it loses
    // nothing.
    return std::min(base::AddSaturating(now, RetryPause(retry, failures)), end);
}

bool IsEntryName(std::string_view name) {
    // yyyymmdd 'T' hhmmss 'Z' '-' 16 hex ".mail"
    constexpr size_t length = 8 + 1 + 6 + 1 + 1 + 16 + 5;
    // The length, 38, is settled first; the fixed positions read below depend on it.
    if (name.size() != length || name.substr(length - entrySuffix.size()) != entrySuffix) {
        return false;
    }
    return allOf(name.substr(0, 8), isDigit) && name[8] == 'T' &&
           allOf(name.substr(9, 6), isDigit) && name[15] == 'Z' && name[16] == '-' &&
           allOf(name.substr(17, 16), isLowerHex);
}

// The inverse of temporaryOf. The size test comes first so that front() and the subtractions below
// are valid. The inner name must be an entry's, so a stray ".notes.tmp" is left alone by the
// clean-up in Open.
bool IsTemporaryName(std::string_view name) {
    return name.size() > 1 + temporarySuffix.size() && name.front() == '.' &&
           name.substr(name.size() - temporarySuffix.size()) == temporarySuffix &&
           IsEntryName(name.substr(1, name.size() - 1 - temporarySuffix.size()));
}

// Shared by a waiting Send and the firstAttempt it started; either may end first, so both hold it
// by shared_ptr. `mu` guards `result` and `abandoned`.
struct MailQueue::Attempt {
    explicit Attempt(const asio::any_io_executor& executor) : wake(executor) {}
    std::mutex mu;
    // Empty while the attempt runs. A held error that tests false means the mail was delivered.
    std::optional<base::Error> result;
    bool abandoned = false;
    asio::steady_timer wake;  // on the waiter's executor; cancelled to wake it
};

// The lock is taken before the directory is cleaned up: without it, the temporaries another
// running instance is still writing would be deleted. Each failure closes what was opened so far,
// and on success the queue takes over all three descriptors.
base::Result<std::unique_ptr<MailQueue>> MailQueue::Open(Settings settings,
                                                         asio::any_io_executor executor) {
    const std::string where = base::Quote(settings.directory);
    auto refuse = [&where](const std::string& what) {
        return base::Error::Of("ERROR: cannot use mail queue directory " + where + ": " + what +
                               "\n");
    };
    int dirFd = ::open(settings.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return refuse(SystemError(errno));
    // Opened without O_TRUNC, because until the lock is held the number in the file belongs to the
    // process that owns the queue.
    int lockFd = ::openat(dirFd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        const int err = errno;
        ::close(dirFd);
        return refuse("cannot open its lock file: " + SystemError(err));
    }
    // LOCK_NB makes a second instance fail at once instead of waiting. The kernel drops the lock
    // when its holder dies, so a lock file left behind does not block the next start.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since the calls that follow may change errno.
        const int err = errno;
        char owner[32] = {};
        ssize_t n = ::pread(lockFd, owner, sizeof owner - 1, 0);
        std::string pid = n > 0 ? std::string(owner, static_cast<size_t>(n)) : std::string();
        pid.erase(std::remove(pid.begin(), pid.end(), '\n'), pid.end());
        ::close(lockFd);
        ::close(dirFd);
        if (err != EWOULDBLOCK) return refuse("cannot lock it: " + SystemError(err));
        return base::Error::Of(
            "ERROR: mail queue directory " + where + " is in use by another process" +
            (allOf(pid, isDigit) && !pid.empty() ? " (pid " + pid + ")" : "") + "\n");
    }
    // The owner's process number, for the message a second instance prints.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so that a short number does not leave the last digits of a longer one behind
    // it. A failure is ignored: the number only serves the message, the lock does the excluding.
    if (::ftruncate(lockFd, 0) == 0) (void)!::pwrite(lockFd, pid.data(), pid.size(), 0);

    auto closeAll = [&] {
        ::close(lockFd);
        ::close(dirFd);
    };
    // From the second start on the directory is normally there already.
    if (::mkdirat(dirFd, std::string(failedDirectory).c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        closeAll();
        return refuse("cannot make failed/: " + SystemError(err));
    }
    int failedFd = ::openat(dirFd, std::string(failedDirectory).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (failedFd < 0) {
        const int err = errno;
        closeAll();
        return refuse("cannot open failed/: " + SystemError(err));
    }
    base::Result<std::vector<std::string>> names = listNames(dirFd);
    if (!names.ok()) {
        ::close(failedFd);
        closeAll();
        return refuse(names.error().message());
    }
    // Names of neither shape, such as the lock file, failed/ and foreign files, are passed over.
    std::vector<std::string> found;
    for (const std::string& name : *names) {
        // Half-written by a process that was killed: its sender never heard "queued".
        if (IsTemporaryName(name)) {
            ::unlinkat(dirFd, name.c_str(), 0);
        } else if (IsEntryName(name)) {
            found.push_back(name);
        }
    }
    return std::unique_ptr<MailQueue>(new MailQueue(std::move(settings), std::move(executor), dirFd,
                                                    failedFd, lockFd, std::move(found)));
}

MailQueue::MailQueue(Settings settings, asio::any_io_executor executor, int dirFd, int failedFd,
                     int lockFd, std::vector<std::string> found)
    : settings_(std::move(settings)),
      executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
      timer_(strand_),
      files_(fileThreads),
      dirFd_(dirFd),
      failedFd_(failedFd),
      lockFd_(lockFd) {
    // Entries found at start are all due at once, whatever next-attempt their files hold; the
    // files are not opened until their delivery. No lock is needed, as no other thread has the
    // queue yet.
    const auto now = WallClock::now();
    for (const std::string& name : found) schedule(name, now);
}

// The order matters: stop drops file work not yet begun and join waits for what is running, since
// that work uses the descriptors closed afterwards.
MailQueue::~MailQueue() {
    files_.stop();
    files_.join();
    ::close(failedFd_);
    ::close(dirFd_);
    ::close(lockFd_);  // gives up the lock
}

// Comes before the first Send, which passes a copy of deliver_ to its own attempt. The loop runs
// on the strand, the one place where timer_ is used.
void MailQueue::Start(Deliver deliver) {
    deliver_ = std::move(deliver);
    asio::co_spawn(strand_, loop(), asio::detached);
}

// For messages only; the files themselves are reached by name relative to dirFd_.
std::string MailQueue::path(std::string_view name) const {
    return (std::filesystem::path(settings_.directory) / std::string(name))
        .lexically_normal()
        .string();
}

// Called with mu_ held, since it reads known_. The UTC stamp in front makes names sort by time,
// which OldestFailure relies on; eight random bytes tell apart mails of the same second.
std::string MailQueue::newName(WallClock::time_point now) {
    const std::time_t seconds = WallClock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ-", &utc);
    for (;;) {
        std::string name(stamp, len);
        for (uint8_t byte : captcha::randomBytes(8)) base::AppendHex(name, byte, true);
        name.append(entrySuffix);
        if (known_.count(name) == 0) return name;
    }
}

// Called with mu_ held, except by the constructor. known_ holds every entry, due_ only those
// waiting for their time: one in delivery is in known_ alone, and putting it back inserts a name
// already there.
void MailQueue::schedule(const std::string& name, WallClock::time_point next) {
    known_.insert(name);
    due_.emplace(next, name);
}

// The cancel is posted because a timer must not be used from two threads at once. loop does not
// suspend between reading due_ and starting its wait, so on the strand a cancel cannot fall
// between the two.
void MailQueue::wake() {
    asio::post(strand_, [this] { timer_.cancel(); });
}

// Takes everything by value and touches no member, since it may go on after the Send that started
// it has stopped waiting.
asio::awaitable<void> MailQueue::firstAttempt(Deliver deliver, std::shared_ptr<Attempt> attempt,
                                              mail::Envelope envelope) {
    base::Error err = co_await deliver(std::move(envelope));
    {
        std::lock_guard lock(attempt->mu);
        attempt->result = std::move(err);
    }
    // The result is stored before the wake-up is posted, so a waiter that wakes finds it. The
    // timer belongs to the waiter's executor and is cancelled there.
    asio::post(attempt->wake.get_executor(), [attempt] { attempt->wake.cancel(); });
}

// Makes the first attempt at once and answers with its outcome; only a passing failure, or an
// attempt given up by Abandon, goes on to store.
asio::awaitable<MailQueue::Outcome> MailQueue::Send(mail::Envelope envelope) {
    auto attempt = std::make_shared<Attempt>(co_await asio::this_coro::executor);
    bool abandoned = false;
    {
        // Reading the flag and registering the attempt under one lock leaves no gap: either
        // Abandon finds this attempt in the list, or the flag is already seen here.
        std::lock_guard lock(mu_);
        abandoned = abandoned_;
        if (!abandoned) {
            // Drops the entries of finished sends, so that the list does not grow with every mail.
            std::erase_if(attempts_, [](const std::weak_ptr<Attempt>& a) { return a.expired(); });
            attempts_.push_back(attempt);
        }
    }
    std::optional<base::Error> result;
    if (!abandoned) {
        // The attempt runs on its own, so that a stop can stop waiting for it.
        asio::co_spawn(executor_, firstAttempt(deliver_, attempt, envelope), asio::detached);
        for (;;) {
            {
                std::lock_guard lock(attempt->mu);
                // Looked at before `abandoned`, so an attempt that finished just before the stop
                // counts by its result and is not queued.
                if (attempt->result) {
                    result = attempt->result;
                    break;
                }
                if (attempt->abandoned) break;
            }
            // A cancel only ends a wait already begun. One that comes after the check above but
            // before the wait is lost, and the expiry then brings the loop round to look again.
            attempt->wake.expires_after(attemptRecheck);
            co_await attempt->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    if (result && !*result) co_return Outcome::delivered;
    if (result && mail::IsPermanent(*result)) {
        // Retrying would not help: the visitor hears so, as without a queue.
        base::WriteStderr("cannot send email: " + base::OneLine(result->message()) + "\n");
        co_return Outcome::refused;
    }
    std::string reason =
        result ? result->message() : std::string("still sending when the service stopped");
    co_return co_await store(std::move(envelope), std::move(reason));
}

asio::awaitable<MailQueue::Outcome> MailQueue::store(mail::Envelope envelope, std::string reason) {
    const auto now = WallClock::now();
    std::string name;
    {
        std::lock_guard lock(mu_);
        // Writes still under way count through reserved_, so parallel stores cannot pass the limit
        // together: with a limit of 100, 98 known entries and 2 reservations, the next mail is
        // refused. Entries in delivery count too.
        if (known_.size() + reserved_ >= static_cast<size_t>(settings_.max)) {
            base::WriteStderr("cannot send email: " + base::OneLine(reason) +
                              "; not queued: the mail queue holds its most, " +
                              std::to_string(settings_.max) + " mails\n");
            co_return Outcome::refused;
        }
        ++reserved_;
        name = newName(now);
    }
    QueueEntry entry;
    entry.envelope = std::move(envelope);
    entry.firstFailure = now;
    // The attempt already made by Send.
    entry.attempts = 1;
    // NextAttempt gives nothing when the lifetime is zero; the entry is then due right away.
    entry.nextAttempt = NextAttempt(now, now, 1, settings_.retry, settings_.lifetime).value_or(now);
    entry.lastError = reason;
    std::function<base::Error()> write = [fd = dirFd_, name, bytes = EncodeEntry(entry),
                                          where = base::Quote(path(temporaryOf(name)))] {
        return writeDurably(fd, name, bytes, where);
    };
    base::Error err = co_await onFiles(files_, std::move(write));
    {
        std::lock_guard lock(mu_);
        // The reservation is given back whether or not the write succeeded. On success it turns
        // into a known entry under the same lock, so the count never dips in between.
        --reserved_;
        if (!err) schedule(name, entry.nextAttempt);
    }
    if (err) {
        // Neither delivered nor stored: the visitor must not hear otherwise.
        base::WriteStderr("cannot send email: " + base::OneLine(reason) +
                          "; not queued: " + base::OneLine(err.message()) + "\n");
        co_return Outcome::refused;
    }
    base::WriteStderr("mail queued as " + name + ": " + base::OneLine(reason) + "\n");
    // The new entry may be due before the time the loop is sleeping until.
    wake();
    co_return Outcome::queued;
}

asio::awaitable<void> MailQueue::loop() {
    for (;;) {
        std::vector<std::string> starting;
        // Without an entry to wait for, the loop sleeps until wake cancels the timer.
        auto wakeAt = WallClock::time_point::max();
        {
            std::lock_guard lock(mu_);
            if (stopping_) co_return;
            const auto now = WallClock::now();
            while (!due_.empty() && inFlight_ < maxDeliveries && due_.begin()->first <= now) {
                std::string name = due_.begin()->second;
                due_.erase(due_.begin());
                // Counted here and not in deliverOne, so that the limit holds within this loop and
                // Idle sees no gap before the coroutine starts.
                ++inFlight_;
                starting.push_back(std::move(name));
            }
            // With all delivery slots taken the wait has no end time, and finished wakes the loop.
            // Waiting for an entry already overdue would make it spin.
            if (!due_.empty() && inFlight_ < maxDeliveries) wakeAt = due_.begin()->first;
        }
        for (std::string& name : starting) {
            asio::co_spawn(executor_, deliverOne(std::move(name)), asio::detached);
        }
        // Woken early by a new entry, a finished delivery or the stop.
        timer_.expires_at(wakeAt);
        // As a tuple the cancellation arrives as a value instead of an exception; expiry and
        // wake-up both just lead to another round.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Every return from deliverOne is preceded by exactly one call. `next` puts the entry back on the
// schedule; without it the queue forgets the name.
void MailQueue::finished(const std::string& name, std::optional<WallClock::time_point> next) {
    {
        std::lock_guard lock(mu_);
        --inFlight_;
        if (next) {
            schedule(name, *next);
        } else {
            known_.erase(name);
        }
    }
    // A freed slot may let an entry start that was due but had to wait.
    wake();
}

// Moves an entry to failed/ and tells whether that worked; if not, the caller schedules it again.
// Without `entry` the file could not be decoded and is moved as it is.
asio::awaitable<bool> MailQueue::giveUp(std::string name, std::optional<QueueEntry> entry,
                                        std::string why) {
    std::string bytes;
    if (entry) {
        entry->lastError = why;
        bytes = EncodeEntry(*entry);
    }
    // Rewrite and move form one piece of work, so they run in this order on one file thread.
    std::function<base::Error()> move = [dirFd = dirFd_, failedFd = failedFd_, name,
                                         bytes = std::move(bytes),
                                         where = base::Quote(path(name))] {
        // The reason in the file is a courtesy; the move is what matters.
        if (!bytes.empty()) (void)writeDurably(dirFd, name, bytes, where);
        return moveDurably(dirFd, failedFd, name);
    };
    base::Error err = co_await onFiles(files_, std::move(move));
    if (err) {
        base::WriteStderr("ERROR: mail queue: cannot move " + base::Quote(path(name)) +
                          " to failed/: " + err.message() + "; it stays queued\n");
        co_return false;
    }
    base::WriteStderr("ERROR: mail queue: " + base::Quote(path(name)) +
                      " moved to failed/: " + base::OneLine(why) + "\n");
    co_return true;
}

asio::awaitable<void> MailQueue::deliverOne(std::string name) {
    // Coroutines here take named values only: GCC 12 destroys a temporary
    // argument of a coroutine twice when the call is awaited in the same expression.
    std::function<FileRead()> readFile = [fd = dirFd_, name] { return readWhole(fd, name); };
    FileRead read = co_await onFiles(files_, std::move(readFile));
    base::Result<QueueEntry> decoded =
        read.error ? base::Result<QueueEntry>(read.error) : DecodeEntry(read.bytes);
    // Tested before the decoded result, because a missing file also carries an error and would
    // otherwise be sent to giveUp.
    if (read.missing) {
        base::WriteStderr("ERROR: mail queue: " + base::Quote(path(name)) +
                          " is gone; someone else removed it\n");
        finished(name, std::nullopt);
        co_return;
    }
    if (!decoded.ok()) {
        std::optional<QueueEntry> unreadable;
        std::string why = "cannot read it: " + decoded.error().message();
        const bool moved = co_await giveUp(name, std::move(unreadable), std::move(why));
        // If the move failed the file is still in the queue, and the whole handling is tried again
        // after the longest regular pause.
        finished(name, moved ? std::nullopt
                             : std::optional(base::AddSaturating(WallClock::now(), maxRetryPause)));
        co_return;
    }
    QueueEntry entry = std::move(*decoded);
    // A copy, because a failed attempt needs the envelope again to rewrite the entry.
    mail::Envelope envelope = entry.envelope;
    base::Error err = co_await deliver_(std::move(envelope));
    // Taken after the attempt, so the pause counts from its end and a slow server does not use it
    // up.
    const auto now = WallClock::now();
    if (!err) {
        std::function<base::Error()> remove = [fd = dirFd_, name] {
            return removeDurably(fd, name);
        };
        base::Error removed = co_await onFiles(files_, std::move(remove));
        if (removed) {
            base::WriteStderr("ERROR: mail queue: delivered " + base::Quote(path(name)) +
                              " but cannot remove it (it will be sent again at the next start): " +
                              removed.message() + "\n");
        }
        // The name is forgotten even when the file could not be removed, so this process does not
        // send the mail a second time.
        finished(name, std::nullopt);
        co_return;
    }
    // Raised before NextAttempt is asked: the first failure here makes it 2, the one of Send
    // included, and so gives twice the configured pause, up to the cap.
    entry.attempts += 1;
    entry.lastError = err.message();
    std::optional<WallClock::time_point> next =
        mail::IsPermanent(err) ? std::nullopt
                               : NextAttempt(entry.firstFailure, now, entry.attempts,
                                             settings_.retry, settings_.lifetime);
    if (!next) {
        std::string why = mail::IsPermanent(err)
                              ? "refused: " + err.message()
                              : "undelivered after " +
                                    base::FormatDuration(settings_.lifetime.count()) + " (" +
                                    std::to_string(entry.attempts) + " attempts): " + err.message();
        std::optional<QueueEntry> given(std::move(entry));
        const bool moved = co_await giveUp(name, std::move(given), std::move(why));
        finished(name,
                 moved ? std::nullopt : std::optional(base::AddSaturating(now, maxRetryPause)));
        co_return;
    }
    entry.nextAttempt = *next;
    // Rewritten so that a restart keeps the first failure's time and the count of attempts. A
    // failed rewrite does not end the retries: the name is scheduled again below either way.
    std::function<base::Error()> update = [fd = dirFd_, name, bytes = EncodeEntry(entry),
                                           where = base::Quote(path(name))] {
        return writeDurably(fd, name, bytes, where);
    };
    base::Error updated = co_await onFiles(files_, std::move(update));
    if (retryLog_.Allow()) {
        base::WriteStderr("mail queue: " + std::to_string(Size()) +
                          " mails waiting; an attempt failed: " + base::OneLine(err.message()) +
                          (updated ? "; " + base::OneLine(updated.message()) : std::string()) +
                          "\n");
    }
    finished(name, next);
}

// The loop ends at its next round and starts no more deliveries. Those running go on, and waiting
// entries stay on disk for the next start.
void MailQueue::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
}

// Tells only of deliveries started by the loop, not of first attempts or writes under way in Send.
bool MailQueue::Idle() const {
    std::lock_guard lock(mu_);
    return inFlight_ == 0;
}

// Ends the waiting of every Send, which then stores its mail. The flag stays set, so a later Send
// goes to the store without an attempt.
void MailQueue::Abandon() {
    // Collected under mu_ and woken after its release, so mu_ and an attempt's own mutex are never
    // held together.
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
        {
            std::lock_guard lock(attempt->mu);
            attempt->abandoned = true;
        }
        asio::post(attempt->wake.get_executor(), [attempt] { attempt->wake.cancel(); });
    }
}

// Entries in delivery are included, writes not yet finished are not.
std::size_t MailQueue::Size() const {
    std::lock_guard lock(mu_);
    return known_.size();
}

// Known to the second only, since it is read from the entry's name and not from its file.
std::optional<WallClock::time_point> MailQueue::OldestFailure() const {
    std::string oldest;
    {
        std::lock_guard lock(mu_);
        if (known_.empty()) return std::nullopt;
        oldest = *known_.begin();  // names sort by the time of the first failure
    }
    std::tm utc{};
    // strptime stops after the Z and ignores the rest of the name. IsEntryName checks for digits
    // only, so a name with month 13 gets this far and yields nothing here.
    if (::strptime(oldest.c_str(), "%Y%m%dT%H%M%SZ", &utc) == nullptr) return std::nullopt;
    // timegm reads the fields as UTC, as newName wrote them; mktime would shift them by the local
    // time zone.
    return WallClock::from_time_t(::timegm(&utc));
}

// A successful result can hold a null pointer: no directory is configured and there is no queue.
// Callers must test the pointer as well as the result.
base::Result<std::unique_ptr<MailQueue>> ConfiguredMailQueue(const Config& config,
                                                             asio::any_io_executor executor) {
    if (config.MailQueueDirectory.empty()) return std::unique_ptr<MailQueue>();
    MailQueue::Settings settings;
    settings.directory = config.MailQueueDirectory;
    settings.retry = nanoseconds(config.MailQueueRetry);
    settings.lifetime = nanoseconds(config.MailQueueLifetime);
    settings.max = config.MailQueueMax;
    return MailQueue::Open(std::move(settings), std::move(executor));
}

}  // namespace contactd
