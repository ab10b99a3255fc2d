// Captcha engine speed and memory: drawing and encoding a 240 x 80 captcha of
// 6 digits with each PNG row coder, the candidate compressors on the same
// bitmaps, NewLen + Verify, and the resident memory of a million stored captchas.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "captcha/image.h"
#include "captcha/image_testing.h"
#include "captcha/random.h"
#include "captcha/store.h"

namespace {

constexpr int64_t width = 240, height = 80, digitCount = 6;
// PNG bytes around the zlib stream: signature, IHDR, PLTE, tRNS, IDAT and IEND framing.
constexpr size_t pngFrame = 8 + (12 + 13) + (12 + 63) + (12 + 1) + 12 + 12;

struct Sample {
    std::string id;
    std::vector<uint8_t> digits;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = [] {
        std::vector<Sample> v;
        for (int i = 0; i < 256; ++i) v.push_back({captcha::randomId(), captcha::RandomDigits(6)});
        return v;
    }();
    return s;
}

// The filtered rows (type 0) of each sample's bitmap: what the compressor sees.
const std::vector<std::string>& rawRows() {
    static const std::vector<std::string> rows = [] {
        std::vector<std::string> v;
        for (const Sample& s : samples()) {
            captcha::Image m = captcha::NewImage(s.id, s.digits, width, height);
            std::string raw;
            for (int64_t y = 0; y < height; ++y) {
                raw.push_back('\0');
                raw.append(reinterpret_cast<const char*>(m.bitmap.pix.data() + y * width), width);
            }
            v.push_back(std::move(raw));
        }
        return v;
    }();
    return rows;
}

// One zlib stream of `raw`; windowBits 15 gives the zlib wrapper, -15 raw deflate.
size_t zlibSize(z_stream* z, const std::string& raw, std::string* out) {
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z->avail_in = static_cast<uInt>(raw.size());
    z->next_out = reinterpret_cast<Bytef*>(out->data());
    z->avail_out = static_cast<uInt>(out->size());
    deflate(z, Z_FINISH);
    return z->total_out;
}

// A fresh stream per picture, as a plain PNG writer does it.
size_t zlibSize(const std::string& raw, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    std::string out(deflateBound(&z, raw.size()), '\0');
    const size_t n = zlibSize(&z, raw, &out);
    deflateEnd(&z);
    return n;
}

// Mean PNG size with zlib at its default level: the baseline of every ratio.
double baselinePngBytes() {
    static const double mean = [] {
        double total = 0;
        for (const std::string& raw : rawRows()) {
            total += static_cast<double>(pngFrame +
                                         zlibSize(raw, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY));
        }
        return total / static_cast<double>(rawRows().size());
    }();
    return mean;
}

void reportSize(benchmark::State& state, double pngBytes) {
    state.counters["png_bytes"] = pngBytes;
    state.counters["size_ratio"] = pngBytes / baselinePngBytes();
}

// The row coders of the PNG writer, as benchmark arguments.
constexpr captcha::RowCoder coders[] = {captcha::RowCoder::runs, captcha::RowCoder::zlibRle};

void coderArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("coder");
    for (captcha::RowCoder c : coders) b->Arg(static_cast<int64_t>(c));
}

captcha::RowCoder coderOf(const benchmark::State& state) {
    return static_cast<captcha::RowCoder>(state.range(0));
}

// The goal: NewImage + encodedPNG, as WriteImage does it, with each row coder
// (0: the coder made for these pictures, 1: zlib's run-length strategy).
void BM_RenderAndEncode(benchmark::State& state) {
    const captcha::RowCoder coder = coderOf(state);
    const auto& s = samples();
    size_t i = 0, bytes = 0, count = 0;
    std::string png;
    for (auto _ : state) {
        const Sample& c = s[i++ % s.size()];
        captcha::Image m = captcha::NewImage(c.id, c.digits, width, height);
        if (captcha::ImageTesting::encodedPNG(m, &png, coder)) state.SkipWithError("encode failed");
        bytes += png.size();
        ++count;
        benchmark::DoNotOptimize(png.data());
    }
    reportSize(state, static_cast<double>(bytes) / static_cast<double>(count));
}
BENCHMARK(BM_RenderAndEncode)->Apply(coderArgs);

void BM_Render(benchmark::State& state) {
    const auto& s = samples();
    size_t i = 0;
    for (auto _ : state) {
        const Sample& c = s[i++ % s.size()];
        captcha::Image m = captcha::NewImage(c.id, c.digits, width, height);
        benchmark::DoNotOptimize(m.bitmap.pix.data());
    }
}
BENCHMARK(BM_Render);

// Candidate compressors on the same bitmaps. zlib: level, strategy, and
// whether one stream is reset per picture (1) or made afresh (0).
void BM_Zlib(benchmark::State& state) {
    const auto& rows = rawRows();
    const int level = static_cast<int>(state.range(0));
    const int strategy = static_cast<int>(state.range(1));
    const bool reuse = state.range(2) != 0;
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    std::string out(deflateBound(&z, rows[0].size()), '\0');
    size_t i = 0;
    for (auto _ : state) {
        const std::string& raw = rows[i++ % rows.size()];
        if (reuse) {
            deflateReset(&z);
            benchmark::DoNotOptimize(zlibSize(&z, raw, &out));
        } else {
            benchmark::DoNotOptimize(zlibSize(raw, level, strategy));
        }
    }
    deflateEnd(&z);
    double total = 0;
    for (const std::string& raw : rows) {
        total += static_cast<double>(pngFrame + zlibSize(raw, level, strategy));
    }
    reportSize(state, total / static_cast<double>(rows.size()));
}
BENCHMARK(BM_Zlib)
    ->ArgNames({"level", "strategy", "reuse"})
    ->Args({Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, 0})
    ->Args({Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, 1})
    ->Args({1, Z_DEFAULT_STRATEGY, 1})
    ->Args({3, Z_DEFAULT_STRATEGY, 1})
    ->Args({9, Z_DEFAULT_STRATEGY, 1})
    ->Args({6, Z_FILTERED, 1})
    ->Args({6, Z_HUFFMAN_ONLY, 1})
    ->Args({6, Z_FIXED, 1})
    ->Args({6, Z_RLE, 0})
    ->Args({6, Z_RLE, 1});

// The engine's encoder alone: PNG of a drawn picture, with each row coder.
void BM_Encode(benchmark::State& state) {
    const captcha::RowCoder coder = coderOf(state);
    std::vector<captcha::Image> images;
    for (const Sample& c : samples()) {
        images.push_back(captcha::NewImage(c.id, c.digits, width, height));
    }
    size_t i = 0, bytes = 0, count = 0;
    std::string png;
    for (auto _ : state) {
        if (captcha::ImageTesting::encodedPNG(images[i++ % images.size()], &png, coder)) {
            state.SkipWithError("encode failed");
        }
        bytes += png.size();
        ++count;
    }
    reportSize(state, static_cast<double>(bytes) / static_cast<double>(count));
}
BENCHMARK(BM_Encode)->Apply(coderArgs);

void BM_Libdeflate(benchmark::State& state) {
    const auto& rows = rawRows();
    libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
    std::string out(libdeflate_zlib_compress_bound(c, rows[0].size()), '\0');
    size_t i = 0;
    for (auto _ : state) {
        const std::string& raw = rows[i++ % rows.size()];
        benchmark::DoNotOptimize(
            libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    }
    double total = 0;
    for (const std::string& raw : rows) {
        total += static_cast<double>(
            pngFrame + libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
    }
    libdeflate_free_compressor(c);
    reportSize(state, total / static_cast<double>(rows.size()));
}
BENCHMARK(BM_Libdeflate)->ArgName("level")->Arg(1)->Arg(3)->Arg(6)->Arg(9)->Arg(12);

void BM_NewLenVerify(benchmark::State& state) {
    captcha::SetCustomStore(captcha::NewMemoryStore(captcha::CollectNum, captcha::Expiration));
    const captcha::Digits wrong(digitCount, 0);
    for (auto _ : state) {
        const std::string id = captcha::NewLen(digitCount);
        benchmark::DoNotOptimize(captcha::Verify(id, wrong));
    }
}
BENCHMARK(BM_NewLenVerify);

int64_t residentBytes() {
    std::ifstream f("/proc/self/statm");
    int64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory per stored captcha with one million in the store, as the
// service keeps them (threshold 100, nothing expires within the run).
void BM_StoreMemory(benchmark::State& state) {
    constexpr int count = 1000000;
    for (auto _ : state) {
        captcha::SetCustomStore(captcha::NewMemoryStore(captcha::CollectNum, captcha::Expiration));
        const int64_t before = residentBytes();
        for (int i = 0; i < count; ++i) captcha::NewLen(digitCount);
        const int64_t after = residentBytes();
        state.counters["bytes_per_captcha"] =
            static_cast<double>(after - before) / static_cast<double>(count);
        state.PauseTiming();
        captcha::SetCustomStore(captcha::NewMemoryStore(captcha::CollectNum, captcha::Expiration));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StoreMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
