// The memory budget of requests being read.
#include "http/memory_budget.h"

namespace http {

bool MemoryBudget::Take(std::size_t bytes, std::size_t share) {
    std::size_t limit = share > smallShareBytes ? limit_ / 4 * 3 : limit_;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Comparing with limit - bytes avoids a sum that could wrap, and the first test keeps that
        // subtraction from wrapping. A failed exchange reloads used, so the check runs again on
        // the new value.
        if (bytes > limit || used > limit - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

bool MemoryShare::Resize(std::size_t bytes) {
    if (budget_) {
        // Only the growth is taken, but the whole new size picks the limit: going from 60 KiB to
        // 70 KiB takes 10 KiB as a large share.
        if (bytes > held_ && !budget_->Take(bytes - held_, bytes)) return false;
        if (bytes < held_) budget_->Give(held_ - bytes);
    }
    held_ = bytes;
    return true;
}

}  // namespace http
