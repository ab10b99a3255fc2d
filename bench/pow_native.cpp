// What one proof-of-work evaluation costs a native solver on one core: SHA-256 of a
// challenge and a nonce (OpenSSL, reused context) and Argon2id at a few memory sizes
// (libargon2, one lane, one pass, a 32-byte digest), each over the captcha identifier and
// the decimal nonce, the nonce counting up as a solver's does.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kId[] = "Ab3dE6gH9jK2mN5pQ8sT";  // 20 characters, as the service's ids

void Sha256(benchmark::State& state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_sha256();
    unsigned char out[EVP_MAX_MD_SIZE];
    uint64_t nonce = 0;
    for (auto _ : state) {
        const std::string digits = std::to_string(nonce++);
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, kId, sizeof kId - 1);
        EVP_DigestUpdate(ctx, digits.data(), digits.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
}
BENCHMARK(Sha256);

// The same through OpenSSL's low-level calls, which go straight to its assembly (SHA
// instructions where the CPU has them), without the per-call look-ups of the EVP layer: the
// fastest packaged SHA-256 on one core. Deprecated in OpenSSL 3, still built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Sha256LowLevel(benchmark::State& state) {
    SHA256_CTX prefix;
    SHA256_Init(&prefix);
    SHA256_Update(&prefix, kId, sizeof kId - 1);
    unsigned char out[SHA256_DIGEST_LENGTH];
    char digits[24];
    uint64_t nonce = 0;
    for (auto _ : state) {
        const int n =
            std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(nonce++));
        SHA256_CTX ctx = prefix;  // the identifier's part is the same for every nonce
        SHA256_Update(&ctx, digits, static_cast<size_t>(n));
        SHA256_Final(out, &ctx);
        benchmark::DoNotOptimize(out);
    }
}
#pragma GCC diagnostic pop
BENCHMARK(Sha256LowLevel);

// Argon2id with the memory given in KiB, as one call of the library allocates it afresh
// (the 8 KiB case shows the fixed cost per call).
void Argon2id(benchmark::State& state) {
    const auto kib = static_cast<uint32_t>(state.range(0));
    uint8_t out[32];
    uint64_t nonce = 0;
    for (auto _ : state) {
        const std::string digits = std::to_string(nonce++);
        const int rc = argon2id_hash_raw(1, kib, 1, digits.data(), digits.size(), kId,
                                         sizeof kId - 1, out, sizeof out);
        if (rc != ARGON2_OK) {
            state.SkipWithError(argon2_error_message(rc));
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Argon2id)->Arg(8)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Unit(
    benchmark::kMicrosecond);

// The same with one buffer kept for every call (argon2_ctx with an allocator that lends
// it), as a solver that cares about speed runs it: no allocation and no page faults per
// call, the pages already in the cache hierarchy's reach.
std::vector<uint8_t> kept;
int lend(uint8_t** memory, size_t bytes) {
    if (kept.size() < bytes) kept.resize(bytes);
    *memory = kept.data();
    return ARGON2_OK;
}
void giveBack(uint8_t*, size_t) {}

void Argon2idKeptBuffer(benchmark::State& state) {
    const auto kib = static_cast<uint32_t>(state.range(0));
    uint8_t out[32];
    uint64_t nonce = 0;
    for (auto _ : state) {
        std::string digits = std::to_string(nonce++);
        argon2_context ctx{};
        ctx.out = out;
        ctx.outlen = sizeof out;
        ctx.pwd = reinterpret_cast<uint8_t*>(digits.data());
        ctx.pwdlen = static_cast<uint32_t>(digits.size());
        ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(kId));
        ctx.saltlen = sizeof kId - 1;
        ctx.t_cost = 1;
        ctx.m_cost = kib;
        ctx.lanes = 1;
        ctx.threads = 1;
        ctx.version = ARGON2_VERSION_13;
        ctx.allocate_cbk = lend;
        ctx.free_cbk = giveBack;
        const int rc = argon2_ctx(&ctx, Argon2_id);
        if (rc != ARGON2_OK) {
            state.SkipWithError(argon2_error_message(rc));
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Argon2idKeptBuffer)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
