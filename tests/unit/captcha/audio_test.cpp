// The audio captcha: the WAV format read back, the size budget, determinism,
// the voices of every language, the loudness of the digits over the
// background, and refusal of what cannot be spoken.
#include "captcha/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "captcha/audio_testing.h"
#include "captcha/random.h"
#include "captcha/voices.h"

namespace captcha {
namespace {

const std::vector<uint8_t> sixDigits = {3, 1, 4, 1, 5, 9};
const std::string anId = "AbCdEfGhIjKlMnOpQrSt";

uint32_t le(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The file read as a player reads it; fails the test on any fault of the format.
std::vector<uint8_t> samplesOf(const std::string& wav) {
    EXPECT_GE(wav.size(), 44u);
    if (wav.size() < 44) return {};
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(wav, 16, 4), 16u);     // format chunk size
    EXPECT_EQ(le(wav, 20, 2), 1u);      // PCM
    EXPECT_EQ(le(wav, 22, 2), 1u);      // mono
    EXPECT_EQ(le(wav, 24, 4), 16000u);  // samples a second
    EXPECT_EQ(le(wav, 28, 4), 16000u);  // bytes a second
    EXPECT_EQ(le(wav, 32, 2), 1u);      // bytes a frame
    EXPECT_EQ(le(wav, 34, 2), 8u);      // bits a sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    const uint32_t size = le(wav, 40, 4);
    EXPECT_EQ(44 + size + (size & 1), wav.size());
    return std::vector<uint8_t>(wav.begin() + 44,
                                wav.begin() + 44 + std::min<size_t>(size, wav.size() - 44));
}

std::string render(std::string_view id, const std::vector<uint8_t>& digits,
                   std::string_view language = defaultAudioLanguage, const AudioMix& mix = {}) {
    auto wav = RenderAudio(id, digits, language, mix);
    EXPECT_TRUE(wav.ok()) << wav.error().message();
    return wav.ok() ? *wav : std::string();
}

// RMS of 8-bit samples from..to (full scale 1).
double rms(const std::vector<uint8_t>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += std::pow((s[i] - 128) / 128.0, 2);
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Voices, EveryLanguageHasTenAudibleDigits) {
    const std::vector<std::string_view> languages = VoiceLanguages();
    for (std::string_view code : {"en", "de", "es", "fr", "it", "nl", "pl", "pt"}) {
        EXPECT_TRUE(HasVoice(code)) << code;
        EXPECT_NE(std::find(languages.begin(), languages.end(), code), languages.end()) << code;
    }
    EXPECT_TRUE(std::is_sorted(languages.begin(), languages.end()));
    EXPECT_TRUE(HasVoice(defaultAudioLanguage));
    for (std::string_view code : {"", "xx", "EN", "en-US", "e", "en\n"}) {
        EXPECT_FALSE(HasVoice(code)) << code;
    }
    for (const Voice& v : voices()) {
        for (size_t d = 0; d < v.digits.size(); ++d) {
            const std::vector<double> x = DecodeClip(v.digits[d]);
            // Spoken words, not a blip and not a whole sentence.
            EXPECT_GT(x.size(), voiceRate / 5u) << v.language << " " << d;
            EXPECT_LT(x.size(), voiceRate * 1u) << v.language << " " << d;
            // Loud, never clipped, and shaped like speech, whose energy lies
            // mostly low (for white noise the ratio below is 2, for these voices at most about
            // 0.5).
            double power = 0, change = 0, peak = 0;
            for (size_t i = 1; i < x.size(); ++i) {
                power += x[i] * x[i];
                change += (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
                peak = std::max(peak, std::abs(x[i]));
            }
            const double rms = std::sqrt(power / static_cast<double>(x.size()));
            EXPECT_GT(rms, 0.05) << v.language << " " << d;
            EXPECT_LT(peak, 0.99) << v.language << " " << d;
            EXPECT_LT(change / power, 1.0) << v.language << " " << d;
        }
        // Different words: no two clips of a language are the same.
        for (size_t a = 0; a < v.digits.size(); ++a) {
            for (size_t b = a + 1; b < v.digits.size(); ++b) {
                EXPECT_FALSE(std::equal(v.digits[a].begin(), v.digits[a].end(), v.digits[b].begin(),
                                        v.digits[b].end()))
                    << v.language << " " << a << " " << b;
            }
        }
    }
}

TEST(RenderAudio, WellFormedInEveryLanguageAndLength) {
    for (std::string_view language : VoiceLanguages()) {
        for (size_t length : {size_t{1}, size_t{6}, size_t{20}}) {
            const std::vector<uint8_t> digits = RandomDigits(static_cast<int64_t>(length));
            const std::vector<uint8_t> s = samplesOf(render(randomId(), digits, language));
            // Lead-in, digits of a third to half a second, pauses, tail.
            const double seconds = static_cast<double>(s.size()) / 16000;
            EXPECT_GT(seconds, 0.5 + 0.2 * static_cast<double>(length)) << language << length;
            EXPECT_LT(seconds, 1.0 + 1.0 * static_cast<double>(length)) << language << length;
            // Normalised: loud, never clipped to the ends of the range.
            const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
            EXPECT_GT(std::max(128 - *lo, *hi - 128), 100) << language << length;
            EXPECT_GE(*lo, 1);
        }
    }
}

TEST(RenderAudio, SixDigitsStayWithinTheSizeBudget) {
    // The largest files: each language's longest digit six times.
    for (const Voice& v : voices()) {
        uint8_t longest = 0;
        for (uint8_t d = 0; d < 10; ++d) {
            if (v.digits[d].size() > v.digits[longest].size()) longest = d;
        }
        for (int i = 0; i < 8; ++i) {
            const std::string wav =
                render(randomId(), std::vector<uint8_t>(6, longest), v.language);
            EXPECT_LE(wav.size(), 100'000u) << v.language;
        }
    }
}

TEST(RenderAudio, SameCaptchaSameFileOtherCaptchaOtherFile) {
    const std::string a = render(anId, sixDigits);
    EXPECT_EQ(render(anId, sixDigits), a);

    std::vector<uint8_t> other = sixDigits;
    other[5] = 8;
    EXPECT_NE(render(anId, other), a);
    EXPECT_NE(render("AbCdEfGhIjKlMnOpQrSu", sixDigits), a);
    EXPECT_NE(render(anId, sixDigits, "de"), a);
    // The background alone differs too: no two captchas share their noise.
    AudioMix plain;
    plain.varyVoice = false;
    EXPECT_NE(samplesOf(render(anId, sixDigits, "en", plain)),
              samplesOf(render("AbCdEfGhIjKlMnOpQrSu", sixDigits, "en", plain)));
}

// A seed of the generator from a counter: the same file in every run.
Seed seedNumber(int n) {
    Seed seed{};
    seed[0] = static_cast<uint8_t>(n & 0xFF);
    seed[1] = static_cast<uint8_t>(n >> 8);
    return seed;
}

TEST(RenderAudio, DigitsStandOutOfTheBackground) {
    // The quietest quarter of the file (the pauses, the lead-in, the tail) holds the
    // background alone, which is never silence; the loudest stretches are digits, well above
    // it. The babble's streams start anywhere in the first 0.4 s, so the lead-in alone may be
    // nearly silent: it is not where the background is measured.
    //
    // Seeds: four ordinary ones, then for each language those that gave, among the first
    // 1500, the quietest lead-in, the quietest quarter and the smallest rise of the digits.
    const std::map<std::string_view, std::array<int, 3>> extremes = {
        {"de", {878, 1191, 862}}, {"en", {1294, 372, 1373}}, {"es", {461, 754, 148}},
        {"fr", {510, 878, 1386}}, {"it", {769, 1401, 995}},  {"nl", {528, 800, 409}},
        {"pl", {797, 1020, 761}}, {"pt", {769, 352, 1158}},
    };
    AudioMix silent;
    silent.babbleDb = -std::numeric_limits<double>::infinity();
    for (std::string_view language : VoiceLanguages()) {
        std::vector<int> seeds = {0, 1, 2, 3};
        const auto found = extremes.find(language);
        ASSERT_NE(found, extremes.end()) << language;
        seeds.insert(seeds.end(), found->second.begin(), found->second.end());
        for (int n : seeds) {
            // Quiet quarter and loud tenth of the 50 ms windows.
            auto levels = [&](const AudioMix& mix) {
                auto wav = RenderAudioFromSeed(seedNumber(n), sixDigits, language, mix);
                EXPECT_TRUE(wav.ok());
                const std::vector<uint8_t> s = samplesOf(wav.ok() ? *wav : std::string());
                std::vector<double> windows;
                for (size_t i = 0; i + 800 <= s.size(); i += 800) {
                    windows.push_back(rms(s, i, i + 800));
                }
                std::sort(windows.begin(), windows.end());
                return std::pair(windows.at(windows.size() / 4),
                                 windows.at(windows.size() * 9 / 10));
            };
            const auto [background, loud] = levels({});
            // Over seeds 0 to 1499: 0.015 at the least (French); 0.000 without the babble.
            EXPECT_GT(background, 0.008) << language << " seed " << n;
            // Over the same seeds: 10.9 dB at the least (English).
            EXPECT_GT(20 * std::log10(loud / background), 9.0) << language << " seed " << n;
            if (n == 0) {
                EXPECT_LT(levels(silent).first, 0.001) << language;
            }
        }
    }
}

TEST(RenderAudio, RefusesWhatCannotBeSpoken) {
    struct Case {
        std::vector<uint8_t> digits;
        std::string language;
        std::string message;
    };
    const Case cases[] = {
        {{}, "en", "captcha: audio takes 1 to 50 digits, not 0"},
        {std::vector<uint8_t>(maxAudioDigits + 1, 7), "en",
         "captcha: audio takes 1 to 50 digits, not 51"},
        {{1, 2, 10}, "en", "captcha: audio digit above 9"},
        {{1, 2, 255}, "de", "captcha: audio digit above 9"},
        {sixDigits, "xx", "captcha: no voice for language \"xx\""},
        {sixDigits, "", "captcha: no voice for language \"\""},
        {sixDigits, "e\nn", "captcha: no voice for language \"e\\nn\""},
    };
    for (const Case& c : cases) {
        auto wav = RenderAudio(anId, c.digits, c.language);
        ASSERT_FALSE(wav.ok()) << c.message;
        EXPECT_EQ(wav.error().message(), c.message);
    }
    // The bounds themselves are spoken.
    EXPECT_TRUE(RenderAudio(anId, std::vector<uint8_t>(maxAudioDigits, 9), "en").ok());
    EXPECT_TRUE(RenderAudio("", std::vector<uint8_t>{0}, "en").ok());
}

}  // namespace
}  // namespace captcha
