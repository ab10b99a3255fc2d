// Benchmarks of the contact request reader on bodies near the largest that can pass the checks.
#include <benchmark/benchmark.h>

#include <string>

#include "service/contact_request.h"

namespace {

std::string withMessage(const std::string& message, const std::string& extra = "") {
    return R"({"name":"Ann Example","email":"ann@example.com","phone":"+1 555 0100",)"
           R"("company":"Example Ltd","message":")" +
           message + R"(","captchaId":"AbCdEfGhIjKlMnOpQrSt","captchaDigits":"123456")" + extra +
           "}";
}

std::string repeat(const std::string& unit, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
}

const std::string smallBody = withMessage("Hello, please call me back.");
// 10000 bytes of message text in each of the three shapes a form produces.
const std::string asciiBody =
    withMessage(repeat("The quick brown fox jumps over the lazy dog. ", 10000));
const std::string cyrillicBody =
    withMessage(repeat("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 10000));
const std::string escapedBody =
    withMessage(repeat("Line with \\\"quotes\\\" and caf\\u00e9\\n", 10000));
// An ignored member of the same size, nested, as a client might add.
const std::string ignoredBody = withMessage(
    "Hi", R"(,"extra":[)" + repeat(R"({"a":[1,-2.5e3,true,null,"some text"]},)", 10000) + "{}]");

void readBody(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        contactd::request r;
        if (!contactd::readContactRequest(body, r)) {
            state.SkipWithError("body refused");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The floor: copying the body once into a fresh string.
void copyBody(benchmark::State& state, const std::string& body) {
    for (auto _ : state) {
        std::string copy(body);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(readBody, small, smallBody);
BENCHMARK_CAPTURE(readBody, ascii_10k, asciiBody);
BENCHMARK_CAPTURE(readBody, cyrillic_10k, cyrillicBody);
BENCHMARK_CAPTURE(readBody, escaped_10k, escapedBody);
BENCHMARK_CAPTURE(readBody, ignored_member_10k, ignoredBody);
BENCHMARK_CAPTURE(copyBody, ascii_10k, asciiBody);

}  // namespace

BENCHMARK_MAIN();
