// The health state: what the check answers after each sequence of store outcomes and the
// stop, and the schedule of the store probe.
#include "service/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace contactd {
namespace {

using namespace std::chrono_literals;

struct Step {
    enum Kind { reached, failed, stopping } kind;
    const char* reason = "";
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> problem;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HealthSequence : public testing::TestWithParam<Case> {};

TEST_P(HealthSequence, Problem) {
    Health health;
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::reached:
                health.StoreReached();
                break;
            case Step::failed:
                health.StoreFailed(step.reason);
                break;
            case Step::stopping:
                health.Stopping();
                break;
        }
    }
    EXPECT_EQ(health.Problem(), GetParam().problem);
}

const std::string kUnavailable = "captcha store unavailable: ";

INSTANTIATE_TEST_SUITE_P(
    Table, HealthSequence,
    testing::Values(
        Case{"fresh", {}, std::nullopt}, Case{"reached", {{Step::reached}}, std::nullopt},
        Case{"failed",
             {{Step::failed, "redis 127.0.0.1:6379: Connection refused"}},
             kUnavailable + "redis 127.0.0.1:6379: Connection refused"},
        // The last outcome counts, a request's or a probe's alike.
        Case{"failed_then_reached", {{Step::failed, "down"}, {Step::reached}}, std::nullopt},
        Case{"reached_then_failed",
             {{Step::reached}, {Step::failed, "down"}},
             kUnavailable + "down"},
        Case{"latest_reason",
             {{Step::failed, "timeout"}, {Step::failed, "refused"}},
             kUnavailable + "refused"},
        Case{"failed_reached_failed",
             {{Step::failed, "a"}, {Step::reached}, {Step::failed, "b"}},
             kUnavailable + "b"},
        // A reason of several lines stays one line of the answer.
        Case{"reason_one_line", {{Step::failed, "first\nsecond"}}, kUnavailable + "first\\nsecond"},
        // Stopping is final and comes before a store problem.
        Case{"stopping", {{Step::stopping}}, "stopping"},
        Case{"stopping_then_reached", {{Step::stopping}, {Step::reached}}, "stopping"},
        Case{"failed_and_stopping", {{Step::failed, "down"}, {Step::stopping}}, "stopping"}),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(Health, ProbeAtMostOncePerInterval) {
    Health health;
    const Health::Clock::time_point t0{1000s};
    struct {
        Health::Clock::duration at;
        bool due;
    } calls[] = {
        {0ms, true},      // the first check probes
        {0ms, false},     // a second check at the same moment does not
        {999ms, false},   // nor one just within the interval
        {1000ms, true},   // a full interval after the last probe
        {1500ms, false},  //
        {5000ms, true},   // a long pause: one probe, not one per missed interval
        {5001ms, false},
        {4000ms, false},  // an earlier time (another thread's clock reading) is never due
    };
    for (const auto& c : calls) {
        EXPECT_EQ(health.ClaimProbe(t0 + c.at), c.due)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count() << " ms";
    }
}

TEST(Health, OneOfManySimultaneousChecksProbes) {
    Health health;
    const Health::Clock::time_point now = Health::Clock::now();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 1000; ++n) {
                if (health.ClaimProbe(now)) winners.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace contactd
