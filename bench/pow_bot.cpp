// A spammer's native solver for the proof of work, on one core: for each challenge read from
// standard input ("ID DIFFICULTY SOLUTIONS PREFILTER MEMORY_KIB PASSES" a line), searches
// nonces 0, 1, 2, ... as a page's single worker does (SHA-256 prefilter with the identifier's
// state computed once, then libargon2 with one buffer kept for every evaluation) and prints
// "PROOF CPU_MS EVALUATIONS" a line, CPU_MS the thread's CPU time for that challenge.
//
//   g++ -O2 -std=c++20 bench/pow_bot.cpp -largon2 -lcrypto -o pow_bot
#include <argon2.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the low-level SHA-256 calls

namespace {

std::vector<uint8_t> memory;  // kept from one evaluation to the next

int keep(uint8_t** out, size_t bytes) {
    if (memory.size() < bytes) memory.resize(bytes);
    *out = memory.data();
    return ARGON2_OK;
}
void keepFree(uint8_t*, size_t) {}

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The digest, big-endian, below floor((2^256 - 1) / difficulty): compared as 256-bit numbers
// through the target's bytes.
std::vector<uint8_t> targetOf(uint64_t difficulty) {
    // Long division of 2^256 - 1 (32 bytes of 0xff) by the difficulty.
    std::vector<uint8_t> target(32);
    unsigned __int128 rest = 0;
    for (int i = 0; i < 32; i++) {
        rest = (rest << 8) | 0xff;
        target[i] = static_cast<uint8_t>(rest / difficulty);
        rest %= difficulty;
    }
    return target;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string id;
        uint64_t difficulty = 0;
        unsigned solutions = 0, prefilter = 0, kib = 0, passes = 0;
        if (!(in >> id >> difficulty >> solutions >> prefilter >> kib >> passes)) {
            std::cerr << "pow_bot: expected ID DIFFICULTY SOLUTIONS PREFILTER MEMORY PASSES\n";
            return 2;
        }
        const double start = cpuMs();
        const auto target = targetOf(difficulty);
        SHA256_CTX base;
        SHA256_Init(&base);
        SHA256_Update(&base, id.data(), id.size());
        std::string proof;
        unsigned found = 0;
        uint64_t evaluations = 0;
        for (uint64_t nonce = 0; found < solutions; nonce++) {
            const std::string digits = std::to_string(nonce);
            if (prefilter > 0) {
                SHA256_CTX ctx = base;
                uint8_t h[32];
                SHA256_Update(&ctx, digits.data(), digits.size());
                SHA256_Final(h, &ctx);
                unsigned bits = prefilter, i = 0;
                bool pass = true;
                for (; bits >= 8 && pass; bits -= 8) pass = h[i++] == 0;
                if (!pass || (bits > 0 && (h[i] >> (8 - bits)) != 0)) continue;
            }
            uint8_t out[32];
            argon2_context ctx{};
            ctx.out = out;
            ctx.outlen = sizeof out;
            ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(digits.data()));
            ctx.pwdlen = static_cast<uint32_t>(digits.size());
            ctx.salt = reinterpret_cast<uint8_t*>(id.data());
            ctx.saltlen = static_cast<uint32_t>(id.size());
            ctx.t_cost = passes;
            ctx.m_cost = kib;
            ctx.lanes = ctx.threads = 1;
            ctx.version = ARGON2_VERSION_13;
            ctx.allocate_cbk = keep;
            ctx.free_cbk = keepFree;
            if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) return 1;
            evaluations++;
            if (std::memcmp(out, target.data(), 32) < 0) {
                proof += (found++ ? "," : "") + digits;
            }
        }
        std::printf("%s %.3f %llu\n", proof.c_str(), cpuMs() - start,
                    static_cast<unsigned long long>(evaluations));
        std::fflush(stdout);
    }
}
