// The price rule and the names of its counting buckets.
#include "puzzle/difficulty.h"

#include <algorithm>

namespace puzzle {

namespace {

constexpr int64_t bucketSeconds = Difficulty::bucket.count();
// 60 / 10 = 6 names. The current bucket is still filling, so the count reaches back between 50 and
// 60 seconds.
constexpr int64_t windowBuckets = Difficulty::window.count() / bucketSeconds;

std::string bucketName(int64_t number) { return "pow-solved-" + std::to_string(number); }

int64_t bucketNumber(std::chrono::system_clock::time_point now) {
    const int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds / bucketSeconds;
}

}  // namespace

// The ceiling is raised to floor_ after its clamp to 1, so floor_ has to be declared, and so
// initialised, first. Of() can then rely on 1 <= floor_ <= ceiling_.
Difficulty::Difficulty(uint64_t floor, uint64_t ceiling)
    : floor_(std::max<uint64_t>(floor, 1)), ceiling_(std::max(ceiling, floor_)) {}

// With a floor of 100, a ceiling of 1000 and 13 solved, `times` goes 1, 2, 4, as 12 < 13 <= 24,
// and the price is 400.
uint64_t Difficulty::Of(uint64_t solved) const {
    // The ceiling is at most 2^53, so neither product below can overflow.
    uint64_t times = 1;
    while (times * quietCount < solved && floor_ * times < ceiling_) times *= 2;
    return std::min(ceiling_, floor_ * times);
}

std::string Difficulty::BucketAt(std::chrono::system_clock::time_point now) {
    return bucketName(bucketNumber(now));
}

std::vector<std::string> Difficulty::WindowAt(std::chrono::system_clock::time_point now) {
    const int64_t current = bucketNumber(now);
    std::vector<std::string> names;
    for (int64_t i = 0; i < windowBuckets; ++i) names.push_back(bucketName(current - i));
    return names;
}

}  // namespace puzzle
