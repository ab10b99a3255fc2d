// The metrics: which series each event moves, the bound on endpoint label values, the
// figures read at scrape time, and the process's own figures.
#include "service/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace contactd {
namespace {

using namespace std::chrono_literals;

// Drives a Metrics object through its event methods and judges it by the text of Exposition(),
// which samples() parses into a map from series to value. The table of events takes one exposition
// before and one after each event, and moved() reduces the pair to the series that changed, so an
// event that touches a series too many fails as well. The later tests read expositions directly
// for buckets, starting values, label bounds, watched figures, process figures and the text
// format. Each test builds its own Metrics, so contactd counts start afresh, while the process
// figures describe the whole test program.
const std::string kNew = "/api/captcha/new";
const std::string kSend = "/api/contact/send";

// Every sample line of an exposition, by series ("name{labels}") .
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last blank, so blanks inside a label value stay in the key:
        // `contactd_mails_total{result="sent"} 1` gives that series and 1. On a line with no
        // blank, npos + 1 wraps to 0 and stod gets the whole line, which throws unless it starts
        // like a number.
        size_t blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// The samples that differ between two expositions, with the change. Buckets are left to
// their own test, and the process's figures move by themselves.
std::map<std::string, double> moved(const std::map<std::string, double>& before,
                                    const std::map<std::string, double>& after) {
    std::map<std::string, double> out;
    // Walks only the later exposition, so a series that vanished is not reported.
    for (const auto& [series, value] : after) {
        if (series.rfind("process_", 0) == 0) continue;
        if (series.find("_bucket{") != std::string::npos) continue;
        auto was = before.find(series);
        double change = value - (was == before.end() ? 0 : was->second);
        // A series that is new is kept even when its value is 0, so a label value that appears
        // without being expected still breaks the comparison.
        if (change != 0 || was == before.end()) out[series] = change;
    }
    return out;
}

// `expected` has to be complete, because the test compares whole maps: a series left out fails
// just as a wrong amount does.
struct EventCase {
    const char* name;
    std::function<void(Metrics&)> event;
    std::map<std::string, double> expected;  // every series it moves or adds, and by how much
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// EventCase. It makes failures show the case's name.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class MetricsEvents : public testing::TestWithParam<EventCase> {};

TEST_P(MetricsEvents, MoveExactlyTheirSeries) {
    const EventCase& c = GetParam();
    Metrics metrics({kNew, kSend});
    // Taken before the event because the constructor already creates many series at 0; without
    // this baseline they would all count as new.
    auto before = samples(metrics.Exposition());
    c.event(metrics);
    // The doubles inside the maps are compared exactly, with no tolerance, so a new case needs a
    // duration whose sum reproduces its literal.
    EXPECT_EQ(moved(before, samples(metrics.Exposition())), c.expected);
}

// Expected keys are matched as text, so the labels must stand in the order the exposition writes
// them: code before endpoint. For the histogram, _count or _sum goes between this base name and
// the labels.
const std::string kRequests = "contactd_http_requests_total";
const std::string kSeconds = "contactd_request_seconds";

// The lambda at the end turns each case's name into the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MetricsEvents,
    testing::Values(
        EventCase{"issued",
                  [](Metrics& m) { m.CaptchaIssued(); },
                  {{"contactd_captchas_issued_total", 1}}},
        EventCase{"refused_cap",
                  [](Metrics& m) { m.CaptchaRefused(Metrics::Refusal::cap); },
                  {{"contactd_captchas_refused_total{reason=\"cap\"}", 1}}},
        EventCase{"refused_store_twice",
                  [](Metrics& m) {
                      // Two calls show that the counter adds up; a single one could not tell
                      // adding 1 from setting 1.
                      m.CaptchaRefused(Metrics::Refusal::store);
                      m.CaptchaRefused(Metrics::Refusal::store);
                  },
                  {{"contactd_captchas_refused_total{reason=\"store\"}", 2}}},
        EventCase{"refused_file",
                  [](Metrics& m) { m.CaptchaRefused(Metrics::Refusal::file); },
                  {{"contactd_captchas_refused_total{reason=\"file\"}", 1}}},
        EventCase{"passed",
                  [](Metrics& m) { m.CaptchaAnswered(Metrics::Judgement::passed); },
                  {{"contactd_captcha_answers_total{result=\"passed\"}", 1}}},
        EventCase{"wrong",
                  [](Metrics& m) { m.CaptchaAnswered(Metrics::Judgement::wrong); },
                  {{"contactd_captcha_answers_total{result=\"wrong\"}", 1}}},
        EventCase{"unjudged",
                  [](Metrics& m) { m.CaptchaAnswered(Metrics::Judgement::unjudged); },
                  {{"contactd_captcha_answers_total{result=\"unjudged\"}", 1}}},
        EventCase{"sent",
                  [](Metrics& m) { m.Mail(Metrics::MailResult::sent); },
                  {{"contactd_mails_total{result=\"sent\"}", 1}}},
        EventCase{"failed",
                  [](Metrics& m) { m.Mail(Metrics::MailResult::failed); },
                  {{"contactd_mails_total{result=\"failed\"}", 1}}},
        EventCase{"queued",
                  [](Metrics& m) { m.Mail(Metrics::MailResult::queued); },
                  {{"contactd_mails_total{result=\"queued\"}", 1}}},
        EventCase{"store_error",
                  [](Metrics& m) { m.StoreError(); },
                  {{"contactd_store_errors_total", 1}}},
        EventCase{
            "clock_skew", [](Metrics& m) { m.ClockSkew(); }, {{"contactd_clock_skew_total", 1}}},
        EventCase{"smtp_exchange",
                  [](Metrics& m) { m.SmtpExchange(750ms); },
                  {{"contactd_smtp_exchange_seconds_count", 1},
                   {"contactd_smtp_exchange_seconds_sum", 0.75}}},
        // A request is counted under its endpoint and code, and timed under its endpoint.
        EventCase{"request_new",
                  [](Metrics& m) { m.Request(kNew, 200, 3ms); },
                  {{kRequests + "{code=\"200\",endpoint=\"" + kNew + "\"}", 1},
                   {kSeconds + "_count{endpoint=\"" + kNew + "\"}", 1},
                   {kSeconds + "_sum{endpoint=\"" + kNew + "\"}", 0.003}}},
        EventCase{"request_send_two_codes",
                  [](Metrics& m) {
                      // The counter splits by code, 2 for 418 and 1 for 200, while the timing has
                      // no code label: all three requests share one count of 3 and one sum of 1 +
                      // 1 + 2 ms = 0.004 s.
                      m.Request(kSend, 418, 1ms);
                      m.Request(kSend, 418, 1ms);
                      m.Request(kSend, 200, 2ms);
                  },
                  {{kRequests + "{code=\"418\",endpoint=\"" + kSend + "\"}", 2},
                   {kRequests + "{code=\"200\",endpoint=\"" + kSend + "\"}", 1},
                   {kSeconds + "_count{endpoint=\"" + kSend + "\"}", 3},
                   {kSeconds + "_sum{endpoint=\"" + kSend + "\"}", 0.004}}},
        // The router's own answers, and routes not named, count as "other".
        EventCase{"router_answer_is_other",
                  [](Metrics& m) { m.Request("", 404, 1ms); },
                  {{kRequests + "{code=\"404\",endpoint=\"other\"}", 1},
                   {kSeconds + "_count{endpoint=\"other\"}", 1},
                   {kSeconds + "_sum{endpoint=\"other\"}", 0.001}}},
        EventCase{"unnamed_route_is_other",
                  [](Metrics& m) { m.Request("/test/captcha/answer", 200, 1ms); },
                  {{kRequests + "{code=\"200\",endpoint=\"other\"}", 1},
                   {kSeconds + "_count{endpoint=\"other\"}", 1},
                   {kSeconds + "_sum{endpoint=\"other\"}", 0.001}}}),
    [](const testing::TestParamInfo<EventCase>& p) { return std::string(p.param.name); });

TEST(Metrics, DurationsFallIntoTheirBuckets) {
    Metrics metrics({kNew});
    metrics.SmtpExchange(750ms);
    metrics.SmtpExchange(1s);  // a bucket's bound is inclusive
    metrics.SmtpExchange(10min);
    auto s = samples(metrics.Exposition());
    // `le` must be spelled as the exposition prints the bound, "1" and not "1.0".
    auto bucket = [&](const std::string& le) {
        return s["contactd_smtp_exchange_seconds_bucket{le=\"" + le + "\"}"];
    };
    // Buckets are cumulative. 0.75 s and 1 s both lie above 0.5 and within 1, giving 0 and then 2;
    // 600 s exceeds 120, so that bucket stays at 2 and only +Inf reaches 3.
    EXPECT_EQ(bucket("0.5"), 0);
    EXPECT_EQ(bucket("1"), 2);
    EXPECT_EQ(bucket("120"), 2);
    EXPECT_EQ(bucket("+Inf"), 3);
}

// A series present at 0 lets a monitoring query see its first increment as a change. The request
// counter is not in the list, since its code label is known only once a request has been answered.
TEST(Metrics, EveryLabelValueIsThereFromTheStart) {
    Metrics metrics({kNew, kSend});
    auto s = samples(metrics.Exposition());
    for (const char* series :
         {"contactd_captchas_issued_total", "contactd_captchas_refused_total{reason=\"cap\"}",
          "contactd_captchas_refused_total{reason=\"store\"}",
          "contactd_captchas_refused_total{reason=\"file\"}",
          "contactd_captcha_answers_total{result=\"passed\"}",
          "contactd_captcha_answers_total{result=\"wrong\"}",
          "contactd_captcha_answers_total{result=\"unjudged\"}",
          "contactd_mails_total{result=\"sent\"}", "contactd_mails_total{result=\"failed\"}",
          "contactd_mails_total{result=\"queued\"}", "contactd_store_errors_total",
          "contactd_smtp_exchange_seconds_count",
          "contactd_request_seconds_count{endpoint=\"/api/captcha/new\"}",
          "contactd_request_seconds_count{endpoint=\"/api/contact/send\"}",
          "contactd_request_seconds_count{endpoint=\"other\"}"}) {
        // Presence is checked first because operator[] would insert a missing series with the
        // value 0 and so satisfy the next check.
        ASSERT_TRUE(s.count(series)) << series;
        EXPECT_EQ(s[series], 0) << series;
    }
}

TEST(Metrics, RandomPathsAddNoLabelValues) {
    Metrics metrics({kNew, kSend});
    for (int i = 0; i < 1000; ++i) metrics.Request("", 404, 0ms);
    // Differs from a named endpoint only by the final slash, and still counts as "other": names
    // must match exactly.
    metrics.Request("/api/captcha/new/", 404, 0ms);
    metrics.Request("/x", 404, 0ms);
    // A status out of HTTP's range is timed but has no counter of its own.
    metrics.Request(kNew, 1000, 0ms);
    size_t series = 0;
    for (const auto& [name, value] : samples(metrics.Exposition())) {
        if (name.rfind("contactd_http_requests_total", 0) == 0) {
            ++series;
            EXPECT_EQ(name, "contactd_http_requests_total{code=\"404\",endpoint=\"other\"}");
            // 1000 empty endpoints, the path with the slash and "/x" make 1002, all in one series.
            EXPECT_EQ(value, 1002);
        }
    }
    // Also shows that the request with status 1000 added no counter under its own endpoint.
    EXPECT_EQ(series, 1u);
}

TEST(Metrics, WatchedFiguresAreReadAtEachScrape) {
    Metrics metrics({kNew, kSend});
    auto s = samples(metrics.Exposition());
    for (const char* absent :
         {"contactd_pictures_live", "contactd_connections_open", "contactd_mail_queue_length",
          "contactd_mail_queue_oldest_seconds"}) {
        // Uses count() since reading with operator[] would create the entry it is meant to find
        // absent.
        EXPECT_FALSE(s.count(absent)) << absent << " before it is watched";
    }
    int64_t live = 3;
    size_t open = 7;
    Metrics::MailQueueState queue{2, 42.5};
    // The callbacks capture the locals by reference, so changing a local later changes what the
    // next scrape reads. The locals must outlive the last call of Exposition().
    metrics.WatchPictures([&] { return live; });
    metrics.WatchConnections([&] { return open; });
    metrics.WatchMailQueue([&] { return queue; });
    // The map is a snapshot; each change of the locals needs a new exposition to show.
    s = samples(metrics.Exposition());
    EXPECT_EQ(s["contactd_pictures_live"], 3);
    EXPECT_EQ(s["contactd_connections_open"], 7);
    EXPECT_EQ(s["contactd_mail_queue_length"], 2);
    EXPECT_EQ(s["contactd_mail_queue_oldest_seconds"], 42.5);
    live = 0;
    open = 1;
    queue = {};
    s = samples(metrics.Exposition());
    EXPECT_EQ(s["contactd_pictures_live"], 0);
    EXPECT_EQ(s["contactd_connections_open"], 1);
    EXPECT_EQ(s["contactd_mail_queue_length"], 0);
    EXPECT_EQ(s["contactd_mail_queue_oldest_seconds"], 0);
}

TEST(Metrics, ProcessFigures) {
    Metrics metrics({});
    auto s = samples(metrics.Exposition());
    // 1 << 20 is 1 MiB, a low floor that tells a real reading in bytes from a zero or a figure in
    // a larger unit.
    EXPECT_GT(s["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GE(s["process_virtual_memory_bytes"], s["process_resident_memory_bytes"]);
    EXPECT_GE(s["process_cpu_seconds_total"], 0);
    ASSERT_TRUE(s.count("process_cpu_seconds_total"));
    // time() gives whole seconds, so the upper bound below allows one second for a start time with
    // a fraction.
    const double now = static_cast<double>(std::time(nullptr));
    // The test program started within the last hour, and not in the future.
    EXPECT_LE(s["process_start_time_seconds"], now + 1);
    EXPECT_GT(s["process_start_time_seconds"], now - 3600);

    // Each descriptor opened shows, and the count leaves out the one that lists them.
    const double fds = s["process_open_fds"];
    int extra[3];
    for (int& fd : extra) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The exact difference holds only while nothing else in the process opens or closes a
    // descriptor between the scrapes. A failed open would leave the count short and fail here.
    EXPECT_EQ(samples(metrics.Exposition())["process_open_fds"], fds + 3);
    for (int fd : extra) ::close(fd);
    EXPECT_EQ(samples(metrics.Exposition())["process_open_fds"], fds);
    EXPECT_GE(s["process_max_fds"], fds);
}

TEST(Metrics, TextFormatHasHelpAndTypeForEveryFamily) {
    Metrics metrics({kNew});
    // Gives the request counter a series, so its family is exercised with a sample as well.
    metrics.Request(kNew, 200, 1ms);
    std::istringstream in(metrics.Exposition());
    std::map<std::string, std::string> types;
    std::vector<std::string> helped;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            types[name] = type;
        } else if (line.rfind("# HELP ", 0) == 0) {
            // The family name runs from position 7, just after the prefix, to the next blank; the
            // help text after it is dropped.
            helped.push_back(line.substr(7, line.find(' ', 7) - 7));
        }
    }
    // The map merges repeated TYPE lines while the vector keeps every HELP line, so a family with
    // repeated help, or with only one of the two lines, upsets the balance.
    EXPECT_EQ(types.size(), helped.size());
    EXPECT_EQ(types["contactd_captchas_issued_total"], "counter");
    // A histogram is declared once under its base name, not separately for its _bucket, _sum and
    // _count series.
    EXPECT_EQ(types["contactd_request_seconds"], "histogram");
    EXPECT_EQ(types["contactd_smtp_exchange_seconds"], "histogram");
    EXPECT_EQ(types["process_cpu_seconds_total"], "counter");
    EXPECT_EQ(types["process_resident_memory_bytes"], "gauge");
}

}  // namespace
}  // namespace contactd
