// The price rule: the floor while quiet, doublings with the solved count, the ceiling, and
// the buckets every instance names alike.
#include "puzzle/difficulty.h"

#include <gtest/gtest.h>

namespace puzzle {
namespace {

struct PriceCase {
    uint64_t floor;
    uint64_t ceiling;
    uint64_t solved;
    uint64_t price;
};

TEST(Difficulty, DoublesWithEachDoublingOfTheSolvedCount) {
    const PriceCase cases[] = {
        {128, 1024, 0, 128},
        {128, 1024, 6, 128},
        {128, 1024, 7, 256},
        {128, 1024, 12, 256},
        {128, 1024, 13, 512},
        {128, 1024, 24, 512},
        {128, 1024, 25, 1024},
        {128, 1024, 10000, 1024},
        // A ceiling between two doublings is where the price stops.
        {128, 300, 7, 256},
        {128, 300, 13, 300},
        // A ceiling at or below the floor, or none: a fixed price.
        {50, 0, 1000, 50},
        {50, 50, 1000, 50},
        {50, 10, 1000, 50},
        {0, 0, 1000, 1},  // the floor is at least 1
        // The largest ceiling: no product overflows on the way.
        {1, uint64_t{1} << 53, UINT64_MAX, uint64_t{1} << 53},
        {(uint64_t{1} << 53) - 1, uint64_t{1} << 53, 7, uint64_t{1} << 53},
    };
    for (const PriceCase& c : cases) {
        EXPECT_EQ(Difficulty(c.floor, c.ceiling).Of(c.solved), c.price)
            << c.floor << " " << c.ceiling << " " << c.solved;
    }
}

TEST(Difficulty, TheWindowIsTheCurrentBucketAndThoseBeforeIt) {
    using std::chrono::seconds;
    const std::chrono::system_clock::time_point t{seconds(1'700'000'005)};
    EXPECT_EQ(Difficulty::BucketAt(t), "pow-solved-170000000");
    EXPECT_EQ(Difficulty::BucketAt(t + seconds(4)), "pow-solved-170000000");
    EXPECT_EQ(Difficulty::BucketAt(t + seconds(5)), "pow-solved-170000001");
    const std::vector<std::string> window = Difficulty::WindowAt(t);
    ASSERT_EQ(window.size(), 6u);
    EXPECT_EQ(window.front(), "pow-solved-170000000");
    EXPECT_EQ(window.back(), "pow-solved-169999995");
    // What was counted a window ago is out of it.
    for (const std::string& name : Difficulty::WindowAt(t + Difficulty::window)) {
        EXPECT_NE(name, "pow-solved-170000000");
    }
}

}  // namespace
}  // namespace puzzle
