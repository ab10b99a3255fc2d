// The proof of work's costs: the server's to issue a challenge (beside drawing a picture)
// and to check a solution at each memory size, and an attacker's per evaluation on one
// core, with libargon2 and, for comparison, OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#if defined(CONTACTD_HAVE_SODIUM)
#include <sodium.h>
#endif

#include "captcha/random.h"
#include "captcha/store.h"
#include "puzzle/difficulty.h"
#include "puzzle/puzzle.h"

namespace {

const std::string id = "AbCdEfGhIjKlMnOpQrSt";

// What issuing adds to a captcha: the difficulty, the record, and its entry in a memory
// store (the Redis store adds one more SET round trip, measured in its own section).
void BM_IssueChallenge(benchmark::State& state) {
    puzzle::Difficulty difficulty(1000, 100000);
    std::shared_ptr<captcha::Store> store =
        captcha::NewMemoryStore(captcha::CollectNum, std::chrono::minutes(10));
    uint64_t n = 0;
    for (auto _ : state) {
        puzzle::Challenge challenge{.difficulty =
                                        difficulty.Issue(std::chrono::steady_clock::now())};
        store->Set(id + std::to_string(n++ % 1000) + "-pow", puzzle::EncodeRecord(challenge));
    }
}
BENCHMARK(BM_IssueChallenge);

// Drawing the picture that issuing makes anyway, the yardstick for the line above.
void BM_DrawPicture(benchmark::State& state) {
    const captcha::Digits digits = captcha::RandomDigits(6);
    for (auto _ : state) {
        size_t bytes = 0;
        base::Error err = captcha::DrawImage(
            [&](std::string_view png) {
                bytes = png.size();
                return base::Error();
            },
            id, digits, 240, 80);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_DrawPicture);

// One Argon2id evaluation at `memoryKiB` = range(0), one pass: the server's check of one
// solution and an attacker's cost per nonce tried, alike.
void BM_Argon2id(benchmark::State& state) {
    const puzzle::Challenge challenge{
        .difficulty = 1, .memoryKiB = static_cast<uint32_t>(state.range(0)), .passes = 1};
    uint64_t nonce = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(puzzle::Evaluate(challenge, id, std::to_string(nonce++)));
    }
    state.counters["evaluations/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Argon2id)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384)->Unit(benchmark::kMicrosecond);

#if defined(CONTACTD_HAVE_SODIUM)
// The same evaluation by libsodium, which picks SSSE3, AVX2 or AVX-512 code at run time where
// Debian's libargon2 runs the portable code: closer to what a determined attacker runs. Its
// salt is 16 bytes, not the identifier's 20, which changes nothing of the cost.
void BM_SodiumArgon2id(benchmark::State& state) {
    if (sodium_init() < 0) {
        state.SkipWithError("sodium_init failed");
        return;
    }
    const auto memoryBytes = static_cast<size_t>(state.range(0)) * 1024;
    unsigned char salt[crypto_pwhash_SALTBYTES] = {};
    unsigned char out[puzzle::digestLen];
    uint64_t nonce = 0;
    for (auto _ : state) {
        const std::string password = std::to_string(nonce++);
        if (crypto_pwhash(out, sizeof out, password.data(), password.size(), salt, 1, memoryBytes,
                          crypto_pwhash_ALG_ARGON2ID13) != 0) {
            state.SkipWithError("crypto_pwhash failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["evaluations/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SodiumArgon2id)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Unit(benchmark::kMicrosecond);
#endif

// The whole check of a solution as the endpoint runs it: parse, evaluate, compare.
void BM_CheckSolution(benchmark::State& state) {
    const puzzle::Challenge challenge{
        .difficulty = 1000, .memoryKiB = static_cast<uint32_t>(state.range(0)), .passes = 1};
    for (auto _ : state) benchmark::DoNotOptimize(puzzle::Solves(challenge, id, "123456"));
}
BENCHMARK(BM_CheckSolution)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// One SHA-256 of the identifier and a nonce through OpenSSL's EVP interface, fetched once:
// what a SHA-256 puzzle would cost a native solver per nonce.
void BM_Sha256(benchmark::State& state) {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    uint64_t nonce = 0;
    for (auto _ : state) {
        const std::string text = id + std::to_string(nonce++);
        EVP_DigestInit_ex(ctx, sha256, nullptr);
        EVP_DigestUpdate(ctx, text.data(), text.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    state.counters["evaluations/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(sha256);
}
BENCHMARK(BM_Sha256);

}  // namespace

BENCHMARK_MAIN();
