// The health state: what the check answers after each sequence of store outcomes and the
// stop, and the schedule of the store probe.
#include "service/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/store_health.h"
#include "unit/stderr_capture.h"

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

// The store's outage as the log tells it: the limited failure lines, then one line when it
// answers again, with the time it was away; nothing when it never failed.
TEST(StoreHealth, SaysOnceWhenTheStoreAnswersAgain) {
    struct LogCase {
        const char* name;
        std::vector<Step> steps;  // `failed` with reason "probe" is a probe's failure
        std::vector<std::string> lines;
    } cases[] = {
        {"answers only", {{Step::reached}, {Step::reached}}, {}},
        {"outage",
         {{Step::reached},
          {Step::failed, "down"},
          {Step::failed, "down"},
          {Step::reached},
          {Step::reached}},
         {"ERROR: captcha store unavailable: down", "again"}},
        {"probe",
         {{Step::failed, "probe"}, {Step::reached}},
         {"ERROR: captcha store unavailable: probe", "again"}},
        // Within one second the second outage's line is held back, and so is its end.
        {"flapping",
         {{Step::failed, "down"}, {Step::reached}, {Step::failed, "down"}, {Step::reached}},
         {"ERROR: captcha store unavailable: down", "again"}},
    };
    const std::regex again("captcha store available again after [0-9.]+(ms|s)");
    for (const LogCase& c : cases) {
        Metrics metrics({});
        Health health;
        StoreHealth store(metrics, health);
        unit::StderrCapture capture;
        for (const Step& step : c.steps) {
            if (step.kind == Step::reached) {
                store.Reached();
            } else if (std::string(step.reason) == "probe") {
                store.ProbeFailed(step.reason);
            } else {
                store.Failed(step.reason);
            }
        }
        base::FlushLog();
        std::vector<std::string> lines;
        std::string text = capture.Stop();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            lines.push_back(std::regex_match(line, again) ? "again" : line);
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(health.Problem(), std::nullopt) << c.name;
    }
}

}  // namespace
}  // namespace contactd
