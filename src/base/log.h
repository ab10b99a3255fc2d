// Diagnostics on standard error: every line goes out in a single write(2), so
// lines of concurrent requests never interleave, and once the service serves,
// one writer thread makes those writes so that no caller waits on the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

// Writes `text` exactly as given (callers include the line break): directly
// until StartLogWriter, then through the writer thread.
void WriteStderr(std::string_view text);

// The server's own logger: "YYYY/MM/DD HH:MM:SS " in local time, `line`, a line break.
void LogDated(std::string_view line);

// Lines waiting for the writer thread at most, in bytes; past it lines are dropped.
inline constexpr size_t logQueueBytes = size_t{1} << 20;
// How long FlushLog waits for a reader that does not read.
inline constexpr std::chrono::seconds logFlushLimit{5};

// From now on WriteStderr hands its lines to one writer thread and never
// waits for standard error. Called once, when the service starts serving;
// messages written before (configuration errors) went out directly.
void StartLogWriter();

// Waits until every line handed over so far is written, at most logFlushLimit.
// Called before the process exits, so that its last lines are not lost.
void FlushLog();

// One writer thread for one descriptor. Write never waits for the reader: a
// line goes out at once while the descriptor has room and nothing is queued,
// else it is queued for the thread, which writes the lines in order. Each
// line is one write(2). While the reader does not keep up, lines that find the
// queue full are dropped, and their count is written as a line of its own
// where they would have been.
class LineWriter {
  public:
    LineWriter(int fd, size_t maxQueuedBytes);
    // Writes what is queued, then stops the thread: waits for the reader.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void Write(std::string_view line);
    // True when everything queued before the call was written within `limit`.
    bool Flush(std::chrono::milliseconds limit);

  private:
    void run();
    size_t writeNow(std::string_view line);

    const int fd_;
    const size_t maxBytes_;
    // Held around every write(2), so that only one can be under way; taken
    // without waiting by callers, who queue their line when it is busy.
    std::mutex fdMu_;
    std::mutex mu_;
    std::condition_variable wake_;      // a line was queued, or stopping_
    std::condition_variable progress_;  // a batch was written
    std::deque<std::string> queue_;     // guarded by mu_
    size_t queuedBytes_ = 0;            // guarded by mu_
    uint64_t dropped_ = 0;              // guarded by mu_: since the last batch was taken
    uint64_t queued_ = 0;               // guarded by mu_: lines queued so far
    uint64_t written_ = 0;              // guarded by mu_: of those, lines written
    bool writing_ = false;              // guarded by mu_: the thread holds a batch
    bool stopping_ = false;             // guarded by mu_
    std::thread thread_;
};

// Lets a line through at most once a second, so that a flood of failing
// requests cannot fill the log.
class OncePerSecond {
  public:
    bool Allow();

  private:
    std::atomic<int64_t> lastSecond_{-1};
};

}  // namespace base
