// The proof of work's costs: the server's to issue a challenge (beside drawing a picture)
// and to check a solution at each memory size, and an attacker's per evaluation on one
// core, with libargon2 and, for comparison, OpenSSL's SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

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
    puzzle::Difficulty difficulty(128, 1024);
    std::shared_ptr<captcha::Store> store =
        captcha::NewMemoryStore(captcha::CollectNum, std::chrono::minutes(10));
    uint64_t n = 0;
    for (auto _ : state) {
        const puzzle::Challenge challenge = puzzle::ChallengeFor(difficulty.Of(n % 30));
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

// The whole check of a genuine proof as the endpoint runs it at the suggested floor: the
// screening, then the four evaluations (the target made easy so that all four run).
void BM_CheckSolution(benchmark::State& state) {
    puzzle::Challenge challenge = puzzle::ChallengeFor(128);
    challenge.memoryKiB = static_cast<uint32_t>(state.range(0));
    challenge.difficulty = 1;
    challenge.prefilter = 0;
    for (auto _ : state) {
        puzzle::Screened screened = puzzle::Screen(challenge, id, "17,203,940,1311");
        benchmark::DoNotOptimize(puzzle::SolvesAll(challenge, id, screened.nonces));
    }
}
BENCHMARK(BM_CheckSolution)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The server's average cost of refusing a proof that was not searched for, at the suggested
// floor: four nonces in a row, new ones each time. All four must pass the prefilter (once
// in 2^28) before the first evaluation, so nearly every one costs a few hashes.
void BM_RefuseGuess(benchmark::State& state) {
    const puzzle::Challenge challenge = puzzle::ChallengeFor(128);
    uint64_t n = 0;
    uint64_t passed = 0;
    for (auto _ : state) {
        const std::string proof = std::to_string(n) + "," + std::to_string(n + 1) + "," +
                                  std::to_string(n + 2) + "," + std::to_string(n + 3);
        n += 4;
        puzzle::Screened screened = puzzle::Screen(challenge, id, proof);
        if (screened.verdict == puzzle::Screening::candidate) {
            passed += puzzle::SolvesAll(challenge, id, screened.nonces) ? 1 : 0;
        }
    }
    if (passed != 0) state.SkipWithError("a guess passed");
}
BENCHMARK(BM_RefuseGuess)->Iterations(20000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// The server's cost of refusing a proof whose sender searched the prefilter (each nonce
// passes it) but not Argon2id: one evaluation, and one more 1 time in 32.
void BM_RefuseSearchedGuess(benchmark::State& state) {
    const puzzle::Challenge challenge = puzzle::ChallengeFor(128);
    std::vector<uint64_t> candidates;
    for (uint64_t n = 0; candidates.size() < 4096; ++n) {
        if (puzzle::PassesPrefilter(id, std::to_string(n), challenge.prefilter)) {
            candidates.push_back(n);
        }
    }
    size_t at = 0;
    for (auto _ : state) {
        const std::vector<uint64_t> nonces(candidates.begin() + static_cast<ptrdiff_t>(at),
                                           candidates.begin() + static_cast<ptrdiff_t>(at + 4));
        at = (at + 4) % candidates.size();
        benchmark::DoNotOptimize(puzzle::SolvesAll(challenge, id, nonces));
    }
}
BENCHMARK(BM_RefuseSearchedGuess)->Unit(benchmark::kMicrosecond);

// What one nonce of the page's search costs a native solver at the suggested floor: the
// prefilter's hash, and for one nonce in 128 an evaluation.
void BM_SearchNonce(benchmark::State& state) {
    const puzzle::Challenge challenge = puzzle::ChallengeFor(128);
    uint64_t n = 0;
    for (auto _ : state) {
        const std::string nonce = std::to_string(n++);
        if (puzzle::PassesPrefilter(id, nonce, challenge.prefilter)) {
            benchmark::DoNotOptimize(puzzle::Evaluate(challenge, id, nonce));
        }
    }
}
BENCHMARK(BM_SearchNonce)->Unit(benchmark::kMicrosecond);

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
