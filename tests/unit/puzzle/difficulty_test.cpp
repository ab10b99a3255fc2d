// The adaptive difficulty: the floor when quiet, the rise under a flood, the fall after it.
#include "puzzle/difficulty.h"

#include <gtest/gtest.h>

namespace puzzle {
namespace {

using Clock = Difficulty::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);

TEST(Difficulty, WithoutACeilingStaysAtTheFloor) {
    Difficulty d(50, 50);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(d.Issue(start), 50u);
    EXPECT_EQ(d.Current(start), 50u);
    Difficulty below(50, 10);  // a ceiling under the floor is the floor
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(below.Issue(start), 50u);
}

TEST(Difficulty, AQuietSiteKeepsTheFloor) {
    Difficulty d(100, 100000);
    // One challenge every two seconds for ten minutes: half the quiet rate.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(d.Issue(start + seconds(2 * i)), 100u) << i;
}

TEST(Difficulty, RisesWithTheRateThenFallsBack) {
    Difficulty d(10, 10000);
    // A thousand at one instant count a thousand: a hundred times the quiet count of ten.
    uint64_t previous = 0;
    for (int i = 1; i <= 1000; ++i) {
        const uint64_t now = d.Issue(start);
        EXPECT_GE(now, previous);
        previous = now;
    }
    EXPECT_EQ(previous, 1000u);
    // What the next one would get: the thousand and itself.
    EXPECT_EQ(d.Current(start), 1001u);
    // The count falls by e in each window: 1000/e + 1 after ten seconds.
    EXPECT_EQ(d.Current(start + seconds(10)), 368u);
    EXPECT_LT(d.Current(start + seconds(30)), d.Current(start + seconds(20)));
    // Five windows bring it below the quiet count (1000 / e^5 + 1 = 7.7).
    EXPECT_EQ(d.Current(start + seconds(50)), 10u);
    EXPECT_EQ(d.Issue(start + seconds(50)), 10u);
}

TEST(Difficulty, ASteadyFloodSettlesInProportionToItsRate) {
    Difficulty d(10, 1000000);
    // 20 a second for a minute: the count settles near 20 x window = 200.
    uint64_t last = 0;
    for (int i = 0; i < 1200; ++i) last = d.Issue(start + milliseconds(50 * i));
    EXPECT_GE(last, 195u);
    EXPECT_LE(last, 210u);
}

TEST(Difficulty, StopsAtTheCeilingWithoutOverflow) {
    const uint64_t top = uint64_t{1} << 53;
    Difficulty d(top - 1, top);
    for (int i = 0; i < 100; ++i) EXPECT_LE(d.Issue(start), top);
    EXPECT_EQ(d.Current(start), top);
    Difficulty low(1, 5);
    for (int i = 0; i < 1000; ++i) low.Issue(start);
    EXPECT_EQ(low.Current(start), 5u);
}

TEST(Difficulty, AClockReadEarlierByAnotherThreadCountsWithoutDecay) {
    Difficulty d(10, 10000);
    for (int i = 0; i < 100; ++i) d.Issue(start + seconds(5));
    EXPECT_EQ(d.Issue(start), 101u);  // 101 counted, none decayed
    EXPECT_EQ(d.Current(start + seconds(5)), 102u);
}

}  // namespace
}  // namespace puzzle
