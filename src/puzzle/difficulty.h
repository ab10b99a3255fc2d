// The price of a proof: the proofs solved lately, counted in buckets of wall-clock time that
// every instance names alike, raise the difficulty from a floor towards a ceiling.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace puzzle {

// The rule: with n the proofs solved (messages checked) in about the last `window`,
//
//     difficulty = floor * m,  m the smallest power of two with m * quietCount >= n,
//
// at most the ceiling. So up to quietCount messages a window pay the floor, twice that
// pays twice the floor, and so on; the price falls back as the window passes. Challenges
// asked for do not count: only what a sender spent does. The price moves in doublings, so
// that a challenge priced a moment ago stands unless the price clearly rose.
class Difficulty {
  public:
    static constexpr uint64_t quietCount = 6;
    static constexpr std::chrono::seconds window{60};
    // The count's unit of time: a window is this many of them, the current one included.
    static constexpr std::chrono::seconds bucket{10};
    // How long a bucket's counter lives: past the window that still reads it.
    static constexpr std::chrono::seconds bucketLifetime = window + bucket;

    // `floor` at least 1; a `ceiling` at or below it keeps the difficulty at the floor.
    Difficulty(uint64_t floor, uint64_t ceiling);

    // The difficulty after `solved` proofs in the window.
    uint64_t Of(uint64_t solved) const;
    bool Fixed() const { return ceiling_ == floor_; }
    uint64_t Floor() const { return floor_; }
    uint64_t Ceiling() const { return ceiling_; }

    // The counter's name of the bucket that holds wall-clock time `now`.
    static std::string BucketAt(std::chrono::system_clock::time_point now);
    // The names of the window's buckets at `now`, the current one first.
    static std::vector<std::string> WindowAt(std::chrono::system_clock::time_point now);

  private:
    const uint64_t floor_;
    const uint64_t ceiling_;
};

}  // namespace puzzle
