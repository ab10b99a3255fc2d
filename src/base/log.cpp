// One write per diagnostic line, and the writer thread that keeps a stalled
// reader of standard error from holding up the callers.
#include "base/log.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/file.h"

namespace base {

namespace {

// One write(2) for the whole text as a rule; WriteAll only goes on after a
// signal cut a write short, or while a descriptor someone made non-blocking
// is full. A failure has nowhere left to be reported.
void writeFully(int fd, std::string_view text) { (void)WriteAll(fd, text); }

std::string droppedNote(uint64_t count) {
    return "ERROR: " + std::to_string(count) +
           " log lines dropped while standard error was not read\n";
}

// Set once by StartLogWriter and never destroyed: pool threads may log while
// the process ends.
std::atomic<LineWriter*> stderrWriter{nullptr};

}  // namespace

LineWriter::LineWriter(int fd, size_t maxQueuedBytes) : fd_(fd), maxBytes_(maxQueuedBytes) {
    thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// Writes what it can of `line` at once, when nothing is queued or being
// written before it and the descriptor takes it without waiting. Returns the
// bytes done with (written, or lost to a descriptor that fails); the rest is
// for the writer thread.
size_t LineWriter::writeNow(std::string_view line) {
    // Up to PIPE_BUF bytes, a pipe that polls writable takes the whole line.
    if (line.size() > PIPE_BUF) return 0;
    std::unique_lock fdLock(fdMu_, std::try_to_lock);
    if (!fdLock.owns_lock()) return 0;
    {
        std::lock_guard lock(mu_);
        if (!queue_.empty() || writing_ || dropped_ > 0) return 0;
    }
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return 0;
    for (;;) {
        ssize_t n = ::write(fd_, line.data(), line.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        // A descriptor someone made non-blocking: the thread waits for it instead.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return line.size();  // nowhere left to report it
    }
}

void LineWriter::Write(std::string_view line) {
    line.remove_prefix(writeNow(line));
    if (line.empty()) return;
    std::string copy(line);  // allocated before the lock is taken
    {
        std::lock_guard lock(mu_);
        // Once a line was dropped, later ones are too until the writer takes
        // the queue: the count then stands exactly where the lines were lost.
        if (dropped_ > 0 || queuedBytes_ + copy.size() > maxBytes_) {
            ++dropped_;
        } else {
            queuedBytes_ += copy.size();
            queue_.push_back(std::move(copy));
            ++queued_;
        }
    }
    wake_.notify_one();
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    return progress_.wait_for(lock, limit, [&] { return written_ >= target; });
}

void LineWriter::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        if (queue_.empty() && dropped_ == 0) return;  // stopping, and all written
        std::deque<std::string> batch;
        batch.swap(queue_);
        queuedBytes_ = 0;
        const uint64_t dropped = std::exchange(dropped_, 0);
        writing_ = true;
        lock.unlock();
        // Blocks while the reader stalls; callers meanwhile fill a fresh queue.
        for (const std::string& line : batch) {
            std::lock_guard fdLock(fdMu_);
            writeFully(fd_, line);
        }
        if (dropped > 0) {
            std::lock_guard fdLock(fdMu_);
            writeFully(fd_, droppedNote(dropped));
        }
        lock.lock();
        writing_ = false;
        written_ += batch.size();
        progress_.notify_all();
    }
}

void StartLogWriter() {
    if (stderrWriter.load() != nullptr) return;
    try {
        auto* writer = new LineWriter(STDERR_FILENO, logQueueBytes);
        LineWriter* expected = nullptr;
        if (!stderrWriter.compare_exchange_strong(expected, writer)) delete writer;
    } catch (const std::system_error&) {
        // No thread to be had: lines keep going out directly.
    }
}

void FlushLog() {
    if (LineWriter* writer = stderrWriter.load()) writer->Flush(logFlushLimit);
}

void WriteStderr(std::string_view text) {
    if (LineWriter* writer = stderrWriter.load(std::memory_order_acquire)) {
        writer->Write(text);
        return;
    }
    writeFully(STDERR_FILENO, text);
}

void LogDated(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp, len);
    out.append(line);
    out.push_back('\n');
    WriteStderr(out);
}

bool OncePerSecond::Allow() {
    int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    int64_t last = lastSecond_.load();
    return last != second && lastSecond_.compare_exchange_strong(last, second);
}

}  // namespace base
