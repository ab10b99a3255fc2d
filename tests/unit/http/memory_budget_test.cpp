// Tests of the memory budget: shares that grow and shrink within it, a quarter kept for small
// requests, and everything given back when a share ends.
#include "http/memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace http {
namespace {

// Exercises a byte limit that several MemoryShare objects draw on through one shared MemoryBudget.
// A share starts empty, asks for a new total with Resize, and returns its bytes when it is
// destroyed. The tests judge this by Resize's answer, the share's Held and the budget's Used.
constexpr std::size_t kKiB = 1024;

TEST(MemoryBudget, SharesGrowAndShrinkWithinTheLimit) {
    auto budget = std::make_shared<MemoryBudget>(smallShareBytes * 4);
    MemoryShare a(budget), b(budget);
    EXPECT_TRUE(a.Resize(smallShareBytes));
    EXPECT_TRUE(b.Resize(smallShareBytes));
    EXPECT_TRUE(a.Resize(smallShareBytes / 2));
    // Resize sets a share's total and does not add to it: a's half plus b's whole make 3/2, where
    // adding would make 5/2.
    EXPECT_EQ(budget->Used(), smallShareBytes * 3 / 2);
    EXPECT_TRUE(a.Resize(0));
    EXPECT_EQ(budget->Used(), smallShareBytes);
}

TEST(MemoryBudget, LargeSharesLeaveAQuarterToSmallOnes) {
    auto budget = std::make_shared<MemoryBudget>(1024 * kKiB);
    MemoryShare large(budget), other(budget);
    // Three quarters of 1024 KiB are 768 KiB, so one byte more is refused even while the budget is
    // empty.
    EXPECT_FALSE(large.Resize(768 * kKiB + 1));
    EXPECT_EQ(large.Held(), 0u);
    EXPECT_TRUE(large.Resize(720 * kKiB));
    EXPECT_FALSE(other.Resize(smallShareBytes + 1));  // large, and past three quarters
    EXPECT_EQ(other.Held(), 0u);
    {
        // The shares must stay alive to keep their bytes. 304 KiB are left, so 76 shares of 4 KiB
        // fit and the next is refused.
        std::vector<std::unique_ptr<MemoryShare>> small;
        std::size_t granted = 0;
        for (;;) {
            auto share = std::make_unique<MemoryShare>(budget);
            if (!share->Resize(4 * kKiB)) break;
            small.push_back(std::move(share));
            granted += 4 * kKiB;
        }
        EXPECT_EQ(granted, 1024 * kKiB - 720 * kKiB);  // small ones may fill it all
        EXPECT_FALSE(large.Resize(720 * kKiB + 1));
        EXPECT_TRUE(large.Resize(600 * kKiB));  // shrinking always goes through
    }
    EXPECT_EQ(budget->Used(), 600 * kKiB);
}

TEST(MemoryBudget, EndedSharesGiveEverythingBack) {
    auto budget = std::make_shared<MemoryBudget>(64 * 1024 * kKiB);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([budget] {
            for (int i = 0; i < 10000; ++i) {
                MemoryShare share(budget);
                // Each of the four threads holds at most 96 KiB, far below the limit, so no
                // request is refused for lack of room.
                share.Resize(static_cast<std::size_t>(i % 97) * kKiB);
                share.Resize(static_cast<std::size_t>(i % 13) * kKiB);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(budget->Used(), 0u);
}

TEST(MemoryShare, WithoutABudgetEverySizeIsGranted) {
    MemoryShare share(nullptr);
    EXPECT_TRUE(share.Resize(SIZE_MAX));
    EXPECT_EQ(share.Held(), SIZE_MAX);
}

}  // namespace
}  // namespace http
