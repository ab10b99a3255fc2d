// What one metrics event costs on a request's path (alone and with threads contending for
// the same series), and what one scrape costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "service/metrics.h"

namespace {

using namespace std::chrono_literals;

contactd::Metrics& shared() {
    static contactd::Metrics metrics({"/api/captcha/new", "/api/contact/send"});
    return metrics;
}

// What every endpoint does at least once per request, even without a metrics listener.
void BM_CounterEvent(benchmark::State& state) {
    contactd::Metrics& m = shared();
    for (auto _ : state) m.CaptchaIssued();
}
BENCHMARK(BM_CounterEvent)->Threads(1)->Threads(4);

// The router's observer, with a metrics listener: endpoint, code counter and histogram.
void BM_RequestObserved(benchmark::State& state) {
    contactd::Metrics& m = shared();
    for (auto _ : state) m.Request("/api/captcha/new", 200, 150us);
}
BENCHMARK(BM_RequestObserved)->Threads(1)->Threads(4);

// The same for a path no endpoint has: the fall-through to "other".
void BM_RequestOther(benchmark::State& state) {
    contactd::Metrics& m = shared();
    for (auto _ : state) m.Request("", 404, 5us);
}
BENCHMARK(BM_RequestOther)->Threads(1)->Threads(4);

// One scrape: collecting, /proc/self, and the text format.
void BM_Exposition(benchmark::State& state) {
    contactd::Metrics& m = shared();
    m.Request("/api/contact/send", 418, 1ms);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = m.Exposition();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition);

}  // namespace

BENCHMARK_MAIN();
