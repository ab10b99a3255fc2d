// What the mail-out paid per mail before the trusted roots were kept: a TLS
// client context loading the system's roots (SSL_CERT_FILE, else the default
// verify paths), against a context that loads none.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

namespace {

void BM_ContextWithDefaultRoots(benchmark::State& state) {
    for (auto _ : state) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        benchmark::DoNotOptimize(SSL_CTX_set_default_verify_paths(context));
        SSL_CTX_free(context);
    }
}
BENCHMARK(BM_ContextWithDefaultRoots)->Unit(benchmark::kMillisecond);

void BM_ContextAlone(benchmark::State& state) {
    for (auto _ : state) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        benchmark::DoNotOptimize(context);
        SSL_CTX_free(context);
    }
}
BENCHMARK(BM_ContextAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
