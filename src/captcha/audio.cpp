// Rendering of the audio captcha: each digit's clip varied in pitch, speed,
// loudness and spacing, laid over reversed-digit babble (and noise, when asked), as WAV bytes.
#include "captcha/audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

#include "base/quote.h"
#include "captcha/audio_testing.h"
#include "captcha/random.h"
#include "captcha/siprng.h"
#include "captcha/voices.h"

namespace captcha {
namespace {

using Samples = std::vector<double>;

// Variation of each spoken digit.
constexpr double minPitch = 0.93, maxPitch = 1.07;   // frequency factor
constexpr double minTempo = 0.92, maxTempo = 1.10;   // duration factor
constexpr double minGainDb = -4.0, maxGainDb = 0.0;  // loudness
constexpr double minGap = 0.25, maxGap = 0.40;       // pause after a digit, seconds
// A longer digit is spoken faster, to this length: with the longest pauses and
// lead-in, 6 digits then last at most 6.2 s, 99,244 bytes.
constexpr double maxDigitSeconds = 0.55;
// Background only before the first digit, so that a player starting up cuts
// nothing, and after the last; the background fades in over the first part.
constexpr double minLeadIn = 0.50, maxLeadIn = 0.60;  // seconds
constexpr double tailSeconds = 0.30;
constexpr double fadeInSeconds = 0.20;

// The babble: streams of reversed digit sounds of the same voice, each stream
// one sound after another, the streams overlapping.
constexpr int babbleStreams = 3;
constexpr double minBabblePitch = 0.80, maxBabblePitch = 1.25;
constexpr double babbleSpreadDb = 4.0;   // loudness of one sound, around the stream's
constexpr double maxBabbleStart = 0.40;  // a stream's first sound, seconds
constexpr double maxBabbleGap = 0.12;    // between a stream's sounds, seconds
// The noise: white noise through a one-pole low-pass (y = x + tilt * y').
constexpr double noiseTilt = 0.6;

// The loudest sample of the file, as a share of full scale.
constexpr double peakLevel = 0.95;

// Time stretching by overlap-add (WSOLA): 20 ms Hann frames at half-frame
// hops, each frame placed within +-searchSpan of its nominal position where it
// best continues the frame before: a normalised correlation, first at every
// coarseStep-th offset over every coarseStep-th sample, then at every offset
// within fineSpan of the best over every fineStep-th sample.
constexpr int64_t frameLen = voiceRate / 50;
constexpr int64_t hop = frameLen / 2;
constexpr int64_t searchSpan = voiceRate / 200;
constexpr int64_t coarseStep = 4;
constexpr int64_t fineSpan = coarseStep - 1;
constexpr int64_t fineStep = 2;
// Below this change of duration a clip is used as it is.
constexpr double stretchEpsilon = 0.005;

// WAV format of the output.
constexpr uint16_t wavChannels = 1;
constexpr uint16_t wavBits = 8;
constexpr uint32_t wavHeaderSize = 44;

size_t samplesOf(double seconds) { return static_cast<size_t>(std::lround(seconds * voiceRate)); }

double gainOf(double db) { return std::pow(10.0, db / 20.0); }

// A voice's clips, each decoded the first time it is asked for.
class Clips {
  public:
    explicit Clips(const Voice& voice) : voice_(voice) {}
    const Samples& operator[](size_t digit) {
        if (!decoded_[digit]) decoded_[digit] = DecodeClip(voice_.digits[digit]);
        return *decoded_[digit];
    }

  private:
    const Voice& voice_;
    std::array<std::optional<Samples>, 10> decoded_;
};

// Zero outside the samples.
double sampleAt(const Samples& s, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(s.size()) ? s[static_cast<size_t>(i)] : 0.0;
}

// Reads `in` at `step` input samples per output sample (cubic interpolation):
// a step above 1 raises the pitch and shortens the sound by the same factor.
Samples resampleBy(const Samples& in, double step) {
    if (in.size() < 2) return in;
    const auto n = static_cast<size_t>(static_cast<double>(in.size() - 1) / step) + 1;
    Samples out(n);
    for (size_t j = 0; j < n; ++j) {
        const double pos = static_cast<double>(j) * step;
        const auto i = static_cast<int64_t>(pos);
        const double f = pos - static_cast<double>(i);
        const double y0 = sampleAt(in, i - 1), y1 = sampleAt(in, i);
        const double y2 = sampleAt(in, i + 1), y3 = sampleAt(in, i + 2);
        // Catmull-Rom through y1 and y2.
        out[j] =
            y1 + 0.5 * f *
                     (y2 - y0 +
                      f * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 + f * (3.0 * (y1 - y2) + y3 - y0)));
    }
    return out;
}

// Changes the duration of `in` by `factor` and keeps its pitch (WSOLA).
Samples stretch(const Samples& in, double factor) {
    if (std::abs(factor - 1.0) < stretchEpsilon || in.size() < static_cast<size_t>(frameLen)) {
        return in;
    }
    static const std::array<double, frameLen> window = [] {
        std::array<double, frameLen> w{};
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                        static_cast<double>(frameLen));
        }
        return w;
    }();
    // The input with room on both sides for any frame the search may try.
    constexpr int64_t pad = frameLen + searchSpan + fineSpan;
    Samples padded(in.size() + 2 * static_cast<size_t>(pad), 0.0);
    std::copy(in.begin(), in.end(), padded.begin() + pad);
    const int64_t last = static_cast<int64_t>(in.size()) + pad;  // past the input's end
    auto similarity = [&](int64_t cand, int64_t natural, int64_t step) {
        double dot = 0.0, energy = 1e-9;
        for (int64_t i = 0; i < frameLen; i += step) {
            const double c = padded[static_cast<size_t>(cand + i)];
            dot += c * padded[static_cast<size_t>(natural + i)];
            energy += c * c;
        }
        return dot / std::sqrt(energy);
    };

    const auto outLen = static_cast<size_t>(std::lround(static_cast<double>(in.size()) * factor));
    Samples out(outLen + static_cast<size_t>(frameLen), 0.0);
    int64_t prev = pad;  // padded position of the frame placed last
    for (int64_t k = 0; k * hop < static_cast<int64_t>(outLen); ++k) {
        int64_t pos = pad;
        if (k > 0) {
            const int64_t nominal =
                pad + static_cast<int64_t>(static_cast<double>(k * hop) / factor);
            // Where the previous frame's sound goes on; kept inside the padding.
            const int64_t natural = std::min(prev + hop, last);
            // A coarse search over the whole span, then a fine one around its best.
            double best = -1e300;
            int64_t coarse = nominal;
            for (int64_t d = -searchSpan; d <= searchSpan; d += coarseStep) {
                const double score = similarity(nominal + d, natural, coarseStep);
                if (score > best) {
                    best = score;
                    coarse = nominal + d;
                }
            }
            best = -1e300;
            for (int64_t d = -fineSpan; d <= fineSpan; ++d) {
                const double score = similarity(coarse + d, natural, fineStep);
                if (score > best) {
                    best = score;
                    pos = coarse + d;
                }
            }
        }
        pos = std::clamp<int64_t>(pos, 0, last);
        for (int64_t i = 0; i < frameLen; ++i) {
            out[static_cast<size_t>(k * hop + i)] +=
                window[static_cast<size_t>(i)] * padded[static_cast<size_t>(pos + i)];
        }
        prev = pos;
    }
    out.resize(outLen);
    return out;
}

// Adds `sound` times `gain` into `track` from sample `at`, growing the track as needed.
void addInto(Samples& track, const Samples& sound, size_t at, double gain) {
    if (track.size() < at + sound.size()) track.resize(at + sound.size(), 0.0);
    for (size_t i = 0; i < sound.size(); ++i) track[at + i] += gain * sound[i];
}

double rms(const Samples& s, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += s[i] * s[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The spoken digits, placed one after another; `spans` receives where each sounds.
Samples speechTrack(Clips& clips, std::span<const uint8_t> digits, bool vary, siprng& rng,
                    std::vector<std::pair<size_t, size_t>>& spans) {
    Samples track;
    size_t at = samplesOf(rng.Float(minLeadIn, maxLeadIn));
    for (size_t i = 0; i < digits.size(); ++i) {
        const double pitch = rng.Float(minPitch, maxPitch);
        double tempo = rng.Float(minTempo, maxTempo);
        const double gain = gainOf(rng.Float(minGainDb, maxGainDb));
        const double gap = rng.Float(minGap, maxGap);
        const Samples& clip = clips[digits[i]];
        Samples sound;
        if (vary) {
            const size_t longest = samplesOf(maxDigitSeconds);
            tempo =
                std::min(tempo, static_cast<double>(longest) / static_cast<double>(clip.size()));
            // Resampling shortens the sound by the pitch factor; the stretch makes up for it.
            sound = stretch(resampleBy(clip, pitch), tempo * pitch);
            if (sound.size() > longest) sound.resize(longest);  // rounding, a sample or two
        } else {
            sound = clip;
        }
        addInto(track, sound, at, vary ? gain : 1.0);
        spans.emplace_back(at, at + sound.size());
        at += sound.size();
        if (i + 1 < digits.size()) at += samplesOf(gap);
    }
    track.resize(at + samplesOf(tailSeconds), 0.0);
    return track;
}

// Adds `clip` played backwards at `step` input samples per output sample
// (linear interpolation: it is background) into `track` from sample `at`, cut
// at the track's end; returns the length of the sound.
size_t addReversed(Samples& track, const Samples& clip, size_t at, double step, double gain) {
    if (clip.size() < 2) return 0;
    const auto n = static_cast<size_t>(static_cast<double>(clip.size() - 1) / step) + 1;
    const size_t lastIn = clip.size() - 1;
    for (size_t j = 0; j < n && at + j < track.size(); ++j) {
        const double pos = static_cast<double>(j) * step;
        const auto i = std::min(static_cast<size_t>(pos), lastIn - 1);
        const double f = pos - static_cast<double>(i);
        const double a = clip[lastIn - i], b = clip[lastIn - i - 1];
        track[at + j] += gain * (a + f * (b - a));
    }
    return n;
}

Samples babbleTrack(Clips& clips, size_t length, siprng& rng) {
    Samples track(length, 0.0);
    for (int s = 0; s < babbleStreams; ++s) {
        size_t at = samplesOf(rng.Float(0.0, maxBabbleStart));
        while (at < length) {
            const auto digit = static_cast<size_t>(rng.Int(0, 9));
            const double pitch = rng.Float(minBabblePitch, maxBabblePitch);
            const double gain = gainOf(rng.Float(-babbleSpreadDb, babbleSpreadDb));
            at += addReversed(track, clips[digit], at, pitch, gain);
            at += std::max<size_t>(1, samplesOf(rng.Float(0.0, maxBabbleGap)));
        }
    }
    return track;
}

Samples noiseTrack(size_t length, siprng& rng) {
    Samples track(length);
    double y = 0.0;
    uint64_t bits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i % 4 == 0) bits = rng.Uint64();  // four 16-bit draws from one hash
        const auto x = static_cast<int16_t>(static_cast<uint16_t>(bits >> (16 * (i % 4))));
        y = static_cast<double>(x) / 32768.0 + noiseTilt * y;
        track[i] = y;
    }
    return track;
}

void putLE(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wavFile(const Samples& mix) {
    const auto dataSize = static_cast<uint32_t>(mix.size());
    std::string out;
    out.reserve(wavHeaderSize + dataSize + 1);
    out += "RIFF";
    // The data chunk is padded to an even length.
    putLE(out, wavHeaderSize - 8 + dataSize + (dataSize & 1), 4);
    out += "WAVEfmt ";
    putLE(out, 16, 4);  // size of the format chunk
    putLE(out, 1, 2);   // PCM
    putLE(out, wavChannels, 2);
    putLE(out, voiceRate, 4);
    putLE(out, voiceRate * wavChannels * wavBits / 8, 4);  // bytes a second
    putLE(out, wavChannels * wavBits / 8, 2);              // bytes a frame
    putLE(out, wavBits, 2);
    out += "data";
    putLE(out, dataSize, 4);
    double peak = 0.0;
    for (double v : mix) peak = std::max(peak, std::abs(v));
    const double scale = peak > 0.0 ? peakLevel / peak : 0.0;
    for (double v : mix) {
        // 8-bit WAV samples are unsigned, silence at 128.
        const long q = std::clamp(std::lround(v * scale * 127.0), -128L, 127L);
        out.push_back(static_cast<char>(static_cast<uint8_t>(q + 128)));
    }
    if ((dataSize & 1) != 0) out.push_back(static_cast<char>(128));
    return out;
}

const Voice* findVoice(std::string_view language) {
    for (const Voice& v : voices()) {
        if (v.language == language) return &v;
    }
    return nullptr;
}

}  // namespace

bool HasVoice(std::string_view language) { return findVoice(language) != nullptr; }

std::vector<std::string_view> VoiceLanguages() {
    std::vector<std::string_view> codes;
    for (const Voice& v : voices()) codes.push_back(v.language);
    std::sort(codes.begin(), codes.end());
    return codes;
}

base::Result<std::string> RenderAudio(std::string_view id, std::span<const uint8_t> digits,
                                      std::string_view language, const AudioMix& mix) {
    return RenderAudioFromSeed(deriveSeed(audioSeedPurpose, id, digits), digits, language, mix);
}

base::Result<std::string> RenderAudioFromSeed(const Seed& seed, std::span<const uint8_t> digits,
                                              std::string_view language, const AudioMix& mix) {
    const Voice* voice = findVoice(language);
    if (voice == nullptr) {
        return base::Error::Of("captcha: no voice for language " + base::Quote(language));
    }
    if (digits.empty() || static_cast<int64_t>(digits.size()) > maxAudioDigits) {
        return base::Error::Of("captcha: audio takes 1 to " + std::to_string(maxAudioDigits) +
                               " digits, not " + std::to_string(digits.size()));
    }
    if (std::any_of(digits.begin(), digits.end(), [](uint8_t d) { return d > 9; })) {
        return base::Error::Of("captcha: audio digit above 9");
    }

    siprng rng;
    rng.Seed(seed);
    std::vector<std::pair<size_t, size_t>> spans;
    Clips clips(*voice);
    Samples out = speechTrack(clips, digits, mix.varyVoice, rng, spans);
    const Samples babble = babbleTrack(clips, out.size(), rng);
    // Drawn last, so that leaving it out changes nothing else.
    const Samples noise =
        std::isfinite(mix.noiseDb) ? noiseTrack(out.size(), rng) : Samples(out.size(), 0.0);

    // The background's levels are set against the digits while they sound.
    double speechPower = 0.0;
    size_t speechSamples = 0;
    for (auto [from, to] : spans) {
        const double r = rms(out, from, to);
        speechPower += r * r * static_cast<double>(to - from);
        speechSamples += to - from;
    }
    const double speechRms = std::sqrt(speechPower / static_cast<double>(speechSamples));
    const double babbleRms = rms(babble, 0, babble.size());
    const double noiseRms = rms(noise, 0, noise.size());
    const double babbleGain = babbleRms > 0.0 ? speechRms * gainOf(mix.babbleDb) / babbleRms : 0.0;
    const double noiseGain = noiseRms > 0.0 ? speechRms * gainOf(mix.noiseDb) / noiseRms : 0.0;
    const size_t fade = samplesOf(fadeInSeconds);
    for (size_t i = 0; i < out.size(); ++i) {
        const double ramp = i < fade ? static_cast<double>(i) / static_cast<double>(fade) : 1.0;
        out[i] += ramp * (babbleGain * babble[i] + noiseGain * noise[i]);
    }
    return wavFile(out);
}

}  // namespace captcha
