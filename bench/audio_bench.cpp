// Audio captcha speed and size: one WAV file of 6 digits, per language, and
// of the longest captcha the renderer takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "captcha/audio.h"
#include "captcha/random.h"

namespace {

struct Sample {
    std::string id;
    std::vector<uint8_t> digits;
};

// Each sample pairs its own random id with its own digits, so the timed loop meets varied input.
std::vector<Sample> makeSamples(int64_t length) {
    std::vector<Sample> v;
    for (int i = 0; i < 64; ++i) v.push_back({captcha::randomId(), captcha::RandomDigits(length)});
    return v;
}

void render(benchmark::State& state, std::string_view language, int64_t length) {
    // Built before the timed loop, which keeps the cost of drawing ids and digits out of the
    // measurement.
    const std::vector<Sample> samples = makeSamples(length);
    size_t i = 0, bytes = 0, files = 0;
    for (auto _ : state) {
        // The index wraps: with 64 samples, the 65th iteration renders sample 0 again.
        const Sample& s = samples[i++ % samples.size()];
        auto wav = captcha::RenderAudio(s.id, s.digits, language);
        if (!wav.ok()) {
            state.SkipWithError(wav.error().message().c_str());
            return;
        }
        bytes += wav->size();
        ++files;
        benchmark::DoNotOptimize(wav->data());
    }
    // Mean size per rendered file; a failed render returns above and sets no counter.
    state.counters["wav_bytes"] = static_cast<double>(bytes) / static_cast<double>(files);
}

void BM_RenderAudio(benchmark::State& state) {
    const std::vector<std::string_view> languages = captcha::VoiceLanguages();
    const std::string_view language = languages[static_cast<size_t>(state.range(0))];
    state.SetLabel(std::string(language));
    render(state, language, 6);
}
// DenseRange includes both ends, hence the minus one: three languages would give arguments 0, 1
// and 2, each a valid index above. The list is read at registration, before main runs.
BENCHMARK(BM_RenderAudio)
    ->DenseRange(0, static_cast<int64_t>(captcha::VoiceLanguages().size()) - 1)
    ->Unit(benchmark::kMillisecond);

void BM_RenderAudioLongest(benchmark::State& state) {
    render(state, captcha::defaultAudioLanguage, captcha::maxAudioDigits);
}
BENCHMARK(BM_RenderAudioLongest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
