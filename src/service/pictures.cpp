// Writing, capping, removing and sweeping captcha pictures.
#include "service/pictures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"
#include "captcha/random.h"

namespace contactd {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using WallTime = std::chrono::system_clock::time_point;

namespace {

using base::SystemError;

// A temporary file younger than this may be one being written right now,
// whatever the lifetime (which may be zero).
constexpr std::chrono::minutes minTemporaryAge{1};
// Bounds for the pause that armSweep takes from the lifetime. The lower one matters when the
// lifetime is zero: without it the sweep timer would fire again at once, without end.
constexpr std::chrono::seconds minSweepPause{1};
constexpr std::chrono::hours maxSweepPause{1};
constexpr std::string_view pictureSuffixes[] = {pictureExtension, audioExtension};
constexpr std::string_view temporarySuffix = ".tmp";

// Joins the seconds and nanoseconds of the modification time, then cuts them to the system clock's
// own tick so that Sweep can subtract the result from its `now`.
WallTime modified(const struct stat& st) {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// The size test is strict, so a bare ".png" is refused and the subtraction below it cannot wrap.
// All that stands before the suffix must pass IsId, so a name with anything extra in front does
// not match.
bool IsPictureName(std::string_view name) {
    for (std::string_view suffix : pictureSuffixes) {
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
            captcha::IsId(name.substr(0, name.size() - suffix.size()))) {
            return true;
        }
    }
    return false;
}

bool IsTemporaryPictureName(std::string_view name) {
    // ".<id><extension>.<n>.tmp", as Write makes them.
    if (name.size() <= 1 + temporarySuffix.size() || name.front() != '.' ||
        name.substr(name.size() - temporarySuffix.size()) != temporarySuffix) {
        return false;
    }
    // Drops the leading dot and ".tmp": ".<id>.png.7.tmp" becomes "<id>.png.7", whose last dot
    // stands before the 7. The size test above leaves at least one character here.
    const std::string_view inner = name.substr(1, name.size() - 1 - temporarySuffix.size());
    const size_t dot = inner.rfind('.');
    // The number must be there and hold digits only. What precedes its dot is then judged as a
    // finished picture's name, so both forms follow one rule.
    if (dot == std::string_view::npos || dot + 1 == inner.size() ||
        inner.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) {
        return false;
    }
    return IsPictureName(inner.substr(0, dot));
}

// The place held so far is given back before the other one is taken over. Without the self test, a
// slot assigned to itself would lower the count, keep its pointer and lower the count again when
// destroyed.
Pictures::Slot& Pictures::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (live_) live_->fetch_sub(1);
        live_ = std::exchange(other.live_, nullptr);
    }
    return *this;
}

// A slot that was moved from holds null and gives nothing back, so one reservation lowers the
// count once however often it changed hands.
Pictures::Slot::~Slot() {
    if (live_) live_->fetch_sub(1);
}

Pictures::Pictures(std::string directory, std::chrono::nanoseconds lifetime, int64_t maxLive,
                   const asio::any_io_executor& executor)
    : directory_(std::move(directory)),
      lifetime_(lifetime),
      maxLive_(maxLive),
      timer_(executor),
      sweepTimer_(executor) {}

std::string Pictures::PathOf(std::string_view id, std::string_view extension) const {
    std::string name(id);
    name.append(extension);
    return fileIn(name);
}

std::string Pictures::fileIn(std::string_view name) const {
    return (std::filesystem::path(directory_) / std::string(name)).lexically_normal().string();
}

std::optional<Pictures::Slot> Pictures::Reserve() {
    // Counting comes before the test, so two requests cannot both take the last place: each sees a
    // different earlier value. With a cap of 3, the earlier value 2 is accepted and 3 is refused.
    // The count can stand above the cap for a moment while a refusal is under way.
    const int64_t live = live_.fetch_add(1);
    Slot slot(&live_);
    if (maxLive_ > 0 && live >= maxLive_) {
        if (refusalLog_.Allow()) {
            base::WriteStderr("ERROR: too many live captchas (" + std::to_string(live) +
                              "), refusing new ones\n");
        }
        return std::nullopt;  // the slot gives its place back
    }
    return slot;
}

bool Pictures::Write(std::string_view id, std::string_view extension,
                     const std::function<base::Error(const Sink&)>& draw) {
    const std::string path = PathOf(id, extension);
    // ".<id><extension>.<n>.tmp": not of a captcha file's form, so the front
    // server never publishes it, and unique, so two requests writing the same
    // captcha's audio at once do not meet.
    std::string temporaryName = ".";
    temporaryName.append(id);
    temporaryName.append(extension);
    temporaryName.append(".");
    temporaryName.append(std::to_string(writes_.fetch_add(1)));
    temporaryName.append(".tmp");
    const std::string temporary = fileIn(temporaryName);
    // Pictures are made again at will: no fsync.
    const base::Error err =
        base::ReplaceFile(AT_FDCWD, temporary, path, 0666, false, [&draw](int fd) {
            // `draw` may call the sink repeatedly, each call adding bytes to the temporary file. A
            // write error goes back to `draw`, which has to return it for the replacement to count
            // as failed.
            return draw([fd](std::string_view bytes) { return base::WriteAll(fd, bytes); });
        });
    if (err && err.kind() == base::replaceFillFailed) {
        base::WriteStderr("ERROR: cannot write captcha into file " + base::Quote(path) + ": " +
                          err.message() + "\n");
        return false;
    }
    if (err) {
        base::WriteStderr("ERROR: cannot write file " + base::Quote(path) + ": " + err.message() +
                          "\n");
        return false;
    }
    return true;
}

void Pictures::ScheduleRemoval(std::string_view id, Slot slot) {
    // The slot is a parameter held by value, so on this path it is given back on return, after the
    // files were tried.
    if (lifetime_.count() <= 0) {
        removeFiles(id, "ERROR: cannot remove captcha image after expiration ");
        return;
    }
    // The clock is read with the lock held. Read before it, two threads could append their
    // deadlines in the wrong order, and onTimer, which looks only at the front, would serve the
    // earlier one late.
    std::lock_guard lock(mu_);
    // The saturating sum keeps a very long lifetime from wrapping round to a deadline in the past.
    queue_.push_back(
        {base::AddSaturating(SteadyClock::now(), lifetime_), std::string(id), std::move(slot)});
    // An armed timer already waits for the front entry, which is due no later than this one, so it
    // needs no change.
    if (!armed_) arm();
}

void Pictures::RemoveAnswered(std::string_view id) {
    // The identifier passed verification, so it is one this program issued:
    // the paths name files directly inside the directory.
    removeFiles(id, "ERROR: cannot remove captcha image ");
}

void Pictures::removeFiles(std::string_view id, std::string_view what) {
    // Nothing records whether audio was made, so both names are tried and a file that does not
    // exist counts as removed. A failure on one does not keep the other from being tried.
    for (std::string_view extension : {pictureExtension, audioExtension}) {
        const std::string path = PathOf(id, extension);
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        base::WriteStderr(std::string(what) + base::Quote(path) + ": " + SystemError(errno) + "\n");
    }
}

// Relaxed order is enough: the number is only reported, and no other data is read on the strength
// of it.
int64_t Pictures::Live() const { return live_.load(std::memory_order_relaxed); }

void Pictures::arm() {
    armed_ = true;
    timer_.expires_at(queue_.front().due);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait must not reach onTimer, which would touch the members of an object that
        // may be going away.
        if (ec != asio::error::operation_aborted) onTimer();
    });
}

void Pictures::onTimer() {
    // The entries keep their slots until this vector is destroyed at the function's end, so the
    // count falls only after the files of the whole batch were tried.
    std::vector<Removal> due;
    {
        std::lock_guard lock(mu_);
        // Cleared under the same lock that ScheduleRemoval takes. If the queue ends up empty, the
        // next captcha scheduled finds the flag down and arms the timer itself.
        armed_ = false;
        const auto now = SteadyClock::now();
        // Deadlines ascend, so the loop can stop at the first one still ahead. With deadlines at
        // 60, 60.5 and 70 seconds and the clock at 61, two entries leave and the timer is set for
        // 70.
        while (!queue_.empty() && queue_.front().due <= now) {
            due.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        if (!queue_.empty()) arm();
    }
    // Files are removed outside the lock, so that issuing never waits on the
    // disk; each slot is given back as its entry goes.
    for (Removal& r : due) {
        removeFiles(r.id, "ERROR: cannot remove captcha image after expiration ");
    }
}

std::size_t Pictures::Sweep(std::chrono::system_clock::time_point now) {
    DIR* dir = ::opendir(directory_.c_str());
    if (dir == nullptr) {
        // A missing directory shows at the next picture written; no line here.
        return 0;
    }
    // A negative lifetime counts as zero here; otherwise files dated slightly in the future could
    // be taken as stale.
    const auto lifetime = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::max(lifetime_, std::chrono::nanoseconds(0)));
    // With a lifetime of zero, pictures go once they are older than `now` while temporary files
    // still get their minute. With ten minutes, both are kept for ten.
    const auto temporaryAge = std::max<std::chrono::system_clock::duration>(
        lifetime, std::chrono::duration_cast<std::chrono::system_clock::duration>(minTemporaryAge));
    std::size_t removed = 0, failed = 0;
    std::string firstFailure;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        const bool picture = IsPictureName(name);
        if (!picture && !IsTemporaryPictureName(name)) continue;
        struct stat st {};
        // Links are not followed, so a link bearing a picture's name is seen as a link and skipped
        // by the next test. A file that vanished since it was listed is skipped too.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // A file exactly as old as the limit stays, and so does one dated after `now`, whose age
        // is negative.
        if (now - modified(st) <= (picture ? lifetime : temporaryAge)) continue;
        // A file that someone else removed first is neither a removal nor a failure.
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
            ++removed;
        } else if (errno != ENOENT && failed++ == 0) {
            firstFailure = base::Quote(fileIn(name)) + ": " + SystemError(errno);
        }
    }
    ::closedir(dir);
    // One line for a whole sweep, however many files fail: three failures print the first one and
    // "(and 2 more)".
    if (failed > 0) {
        base::WriteStderr("ERROR: cannot remove stale captcha image " + firstFailure +
                          (failed > 1 ? " (and " + std::to_string(failed - 1) + " more)" : "") +
                          "\n");
    }
    return removed;
}

// The first sweep runs on the calling thread and is over before this returns; later ones run on
// the executor.
void Pictures::StartSweeping() {
    Sweep(std::chrono::system_clock::now());
    armSweep();
}

// Called again only after a sweep has ended, so sweeps never overlap and the pause counts from the
// end of the last one. Cancelling the timer ends the chain.
void Pictures::armSweep() {
    const auto pause =
        std::clamp<std::chrono::nanoseconds>(lifetime_, minSweepPause, maxSweepPause);
    sweepTimer_.expires_after(pause);
    sweepTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        Sweep(std::chrono::system_clock::now());
        armSweep();
    });
}

}  // namespace contactd
