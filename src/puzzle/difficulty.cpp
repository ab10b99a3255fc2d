// The adaptive difficulty's decaying count and its rule.
#include "puzzle/difficulty.h"

#include <algorithm>
#include <cmath>

namespace puzzle {

Difficulty::Difficulty(uint64_t floor, uint64_t ceiling)
    : floor_(std::max<uint64_t>(floor, 1)), ceiling_(std::max(ceiling, floor_)) {}

double Difficulty::decayedTo(Clock::time_point now) const {
    if (now <= at_) return count_;  // a clock read late by another thread: no decay
    const double elapsed = std::chrono::duration<double>(now - at_).count();
    const double span = std::chrono::duration<double>(window).count();
    return count_ * std::exp(-elapsed / span);
}

uint64_t Difficulty::difficultyOf(double count) const {
    const double quietCount = quietRate * std::chrono::duration<double>(window).count();
    const double wanted = static_cast<double>(floor_) * std::max(1.0, count / quietCount);
    // Compared as doubles first: the product may exceed what an integer holds.
    if (wanted >= static_cast<double>(ceiling_)) return ceiling_;
    return std::max(floor_, static_cast<uint64_t>(wanted));
}

uint64_t Difficulty::Issue(Clock::time_point now) {
    if (ceiling_ == floor_) return floor_;
    std::lock_guard lock(mu_);
    count_ = decayedTo(now) + 1;
    at_ = std::max(at_, now);
    return difficultyOf(count_);
}

uint64_t Difficulty::Current(Clock::time_point now) const {
    if (ceiling_ == floor_) return floor_;
    std::lock_guard lock(mu_);
    return difficultyOf(decayedTo(now) + 1);
}

}  // namespace puzzle
