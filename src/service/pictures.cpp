// Writing, capping and removing captcha pictures.
#include "service/pictures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/quote.h"

namespace contactd {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::string systemError(int err) { return std::strerror(err); }

// `now` + `lifetime`, the latest time the clock can hold when that sum would
// not fit: a picture of a near-endless lifetime stays as long as its captcha.
SteadyClock::time_point deadlineAfter(SteadyClock::time_point now,
                                      std::chrono::nanoseconds lifetime) {
    const auto room = SteadyClock::time_point::max() - now;
    if (lifetime >= room) return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(lifetime);
}

// Writes all of `bytes` to `fd`.
base::Error writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::Of(systemError(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Pictures::Slot& Pictures::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (live_) live_->fetch_sub(1);
        live_ = std::exchange(other.live_, nullptr);
    }
    return *this;
}

Pictures::Slot::~Slot() {
    if (live_) live_->fetch_sub(1);
}

Pictures::Pictures(std::string directory, std::chrono::nanoseconds lifetime, int64_t maxLive,
                   const asio::any_io_executor& executor)
    : directory_(std::move(directory)), lifetime_(lifetime), maxLive_(maxLive), timer_(executor) {}

std::string Pictures::PathOf(std::string_view id, std::string_view extension) const {
    std::string name(id);
    name.append(extension);
    return (std::filesystem::path(directory_) / name).lexically_normal().string();
}

std::optional<Pictures::Slot> Pictures::Reserve() {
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
    const std::string temporary =
        (std::filesystem::path(directory_) / temporaryName).lexically_normal().string();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        base::WriteStderr("ERROR: cannot write file " + base::Quote(path) + ": " +
                          systemError(errno) + "\n");
        return false;
    }
    base::Error err;
    try {
        err = draw([fd](std::string_view bytes) { return writeAll(fd, bytes); });
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::close(fd) != 0 && !err) err = base::Error::Of(systemError(errno));
    if (err) {
        ::unlink(temporary.c_str());
        base::WriteStderr("ERROR: cannot write captcha into file " + base::Quote(path) + ": " +
                          err.message() + "\n");
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        base::WriteStderr("ERROR: cannot write file " + base::Quote(path) + ": " +
                          systemError(renameError) + "\n");
        return false;
    }
    return true;
}

void Pictures::ScheduleRemoval(std::string_view id, Slot slot) {
    if (lifetime_.count() <= 0) {
        removeFiles(id, "ERROR: cannot remove captcha image after expiration ");
        return;
    }
    std::lock_guard lock(mu_);
    queue_.push_back(
        {deadlineAfter(SteadyClock::now(), lifetime_), std::string(id), std::move(slot)});
    if (!armed_) arm();
}

void Pictures::RemoveAnswered(std::string_view id) {
    // The identifier passed verification, so it is one this program issued:
    // the paths name files directly inside the directory.
    removeFiles(id, "ERROR: cannot remove captcha image ");
}

void Pictures::removeFiles(std::string_view id, std::string_view what) {
    for (std::string_view extension : {pictureExtension, audioExtension}) {
        const std::string path = PathOf(id, extension);
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        base::WriteStderr(std::string(what) + base::Quote(path) + ": " + systemError(errno) + "\n");
    }
}

int64_t Pictures::Live() const { return live_.load(std::memory_order_relaxed); }

void Pictures::arm() {
    armed_ = true;
    timer_.expires_at(queue_.front().due);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) onTimer();
    });
}

void Pictures::onTimer() {
    std::vector<Removal> due;
    {
        std::lock_guard lock(mu_);
        armed_ = false;
        const auto now = SteadyClock::now();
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

}  // namespace contactd
