// The log's writer thread on a pipe: callers never wait for a stalled reader,
// lines stay whole and in order, and the lines dropped meanwhile are counted.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end nobody reads until Drain is called.
class Pipe {
  public:
    Pipe() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        // As small as the kernel allows (a page), so that it fills at once.
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        CloseWriteEnd();
        if (reader_.joinable()) reader_.join();
        ::close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }

    // Starts reading everything until the write end is closed.
    void Drain() {
        reader_ = std::thread([this] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0) {
                text_.append(chunk, static_cast<size_t>(n));
            }
        });
    }
    // Closes the write end and returns every line read.
    std::vector<std::string> Lines() {
        CloseWriteEnd();
        if (reader_.joinable()) reader_.join();
        std::vector<std::string> lines;
        std::istringstream in(text_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

  private:
    void CloseWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

std::string numbered(int i) {
    char line[96];
    std::snprintf(line, sizeof line, "line %04d of a diagnostic that fills the pipe quickly\n", i);
    return line;
}

TEST(LineWriter, StalledReaderNeverHoldsUpCallersAndDropsAreCounted) {
    constexpr int total = 2000;
    Pipe pipe;
    {
        LineWriter writer(pipe.writeEnd(), 8192);
        // Far more than the pipe and the queue hold together: a writer that
        // waited for the reader would never return here.
        auto writes = std::async(std::launch::async, [&] {
            for (int i = 0; i < total; ++i) writer.Write(numbered(i));
        });
        if (writes.wait_for(30s) != std::future_status::ready) {
            pipe.Drain();  // lets the test end
            FAIL() << "a caller waited for the reader";
        }
        EXPECT_FALSE(writer.Flush(50ms));

        pipe.Drain();
        EXPECT_TRUE(writer.Flush(30s));
        writer.Write("after the reader came back\n");
    }
    std::vector<std::string> lines = pipe.Lines();

    // The lines that got through, in order; where lines were lost, a count
    // of exactly those; then what came after.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the reader came back");
    lines.pop_back();
    int next = 0, notes = 0;
    for (const std::string& line : lines) {
        int count = 0;
        char tail[64] = {};
        if (std::sscanf(line.c_str(),
                        "ERROR: %d log lines dropped while standard error was %63[a-z ]", &count,
                        tail) == 2) {
            EXPECT_STREQ(tail, "not read");
            EXPECT_GT(count, 0);
            next += count;
            ++notes;
            continue;
        }
        ASSERT_EQ(line + "\n", numbered(next)) << "after " << next << " lines";
        ++next;
    }
    EXPECT_EQ(next, total);
    EXPECT_GT(notes, 0);
    EXPECT_LT(lines.size() - static_cast<size_t>(notes), static_cast<size_t>(total));
}

TEST(LineWriter, ReaderThatKeepsUpGetsEveryLineWholeAndInOrder) {
    constexpr int threads = 4, perThread = 500;
    Pipe pipe;
    pipe.Drain();
    {
        LineWriter writer(pipe.writeEnd(), logQueueBytes);
        std::vector<std::thread> callers;
        for (int t = 0; t < threads; ++t) {
            callers.emplace_back([&writer, t] {
                for (int i = 0; i < perThread; ++i) {
                    writer.Write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                 "\n");
                }
            });
        }
        for (auto& c : callers) c.join();
    }
    std::vector<int> next(threads, 0);
    std::vector<std::string> lines = pipe.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
}

}  // namespace
}  // namespace base
