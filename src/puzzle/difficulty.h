// The adaptive difficulty: the challenges issued lately, counted with an exponential
// decay, raise the difficulty of the next one from a floor towards a ceiling.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace puzzle {

// The rule: with n the challenges issued in about the last `window` (each counts
// e^(-age / window)), the next challenge gets
//
//     difficulty = floor * max(1, n / (quietRate * window)),  at most the ceiling,
//
// so a site issuing up to `quietRate` challenges a second pays the floor, ten times that
// rate pays ten times the floor, and the difficulty falls back with the count once the
// rate drops (by e in each `window` without challenges).
class Difficulty {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr double quietRate = 1.0;  // challenges a second that leave the floor
    static constexpr std::chrono::seconds window{10};

    // `floor` at least 1; a `ceiling` at or below it keeps the difficulty at the floor.
    Difficulty(uint64_t floor, uint64_t ceiling);

    // Counts one challenge issued at `now` and returns its difficulty. From any thread.
    uint64_t Issue(Clock::time_point now);
    // The difficulty a challenge issued at `now` would get, without counting it.
    uint64_t Current(Clock::time_point now) const;

    uint64_t Floor() const { return floor_; }
    uint64_t Ceiling() const { return ceiling_; }

  private:
    // The count decayed to `now`; with mu_ held.
    double decayedTo(Clock::time_point now) const;
    uint64_t difficultyOf(double count) const;

    const uint64_t floor_;
    const uint64_t ceiling_;
    mutable std::mutex mu_;
    double count_ = 0;
    Clock::time_point at_{};  // when count_ was last brought up to date
};

}  // namespace puzzle
