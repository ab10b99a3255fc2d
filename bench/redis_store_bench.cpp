// The Redis captcha store against the memory store: NewLen + Verify (one SET
// and one GETDEL against Redis) on one thread and on several at once. The
// Redis figures need a server: bench/redis_store_bench.sh starts one and sets
// CONTACTD_BENCH_REDIS to its URL.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "captcha/store.h"
#include "redis/captcha_store.h"
#include "redis/url.h"

namespace {

constexpr int64_t digitCount = 6;
constexpr auto lifetime = std::chrono::minutes(10);

enum StoreKind { memoryKind = 0, redisKind = 1 };

// The store of the benchmark; nullptr when the Redis URL is not set.
std::shared_ptr<captcha::Store> makeStore(StoreKind kind) {
    if (kind == memoryKind) return captcha::NewMemoryStore(100, lifetime);
    const char* text = std::getenv("CONTACTD_BENCH_REDIS");
    redis::Url url;
    if (text == nullptr || redis::ParseUrl(text, url)) return nullptr;
    return redis::NewStore(url, lifetime);
}

void BM_NewLenVerify(benchmark::State& state) {
    const auto kind = static_cast<StoreKind>(state.range(0));
    if (kind == redisKind && std::getenv("CONTACTD_BENCH_REDIS") == nullptr) {
        state.SkipWithError("set CONTACTD_BENCH_REDIS to a redis:// URL (the .sh script does)");
        return;
    }
    // Installed before the threads pass the loop's start together.
    if (state.thread_index() == 0) captcha::SetCustomStore(makeStore(kind));
    const captcha::Digits wrong(digitCount, 0);
    for (auto _ : state) {
        const std::string id = captcha::NewLen(digitCount);
        benchmark::DoNotOptimize(captcha::Verify(id, wrong));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewLenVerify)
    ->ArgName("redis")
    ->Arg(memoryKind)
    ->Arg(redisKind)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A Redis restart while the benchmark runs must not end it on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
