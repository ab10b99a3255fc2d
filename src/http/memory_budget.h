// A bound on the memory that requests still being read hold, shared by every connection of a
// server, so that many stalled clients cannot together exhaust the machine's memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace http {

// A share larger than this is a large request's (a small one is a form or a captcha request).
inline constexpr std::size_t smallShareBytes = std::size_t{64} << 10;

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes` for a share that then holds `share`; false, taking nothing, when that
    // would pass the limit. Large shares may fill only three quarters of it, so that small
    // requests still find room while large ones stall.
    bool Take(std::size_t bytes, std::size_t share);
    void Give(std::size_t bytes);
    std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

  private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// One connection's part of a budget. It follows the request being read and goes back to the
// budget when the connection ends. Without a budget every size is granted.
class MemoryShare {
  public:
    explicit MemoryShare(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    ~MemoryShare() { Resize(0); }
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

    // Makes the share `bytes`; false, leaving it as it was, when the budget cannot grow it so.
    bool Resize(std::size_t bytes);
    std::size_t Held() const { return held_; }

  private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t held_ = 0;
};

}  // namespace http
