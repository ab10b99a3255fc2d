// The audio captcha: a captcha's digits spoken one by one over a babble of reversed
// digit sounds, written as a WAV file (PCM, mono, 8-bit, 16 kHz) that every browser plays.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace captcha {

// Purpose byte of the seeds of audio captchas (images use imageSeedPurpose).
inline constexpr uint8_t audioSeedPurpose = 2;
// The language spoken when the configuration names none.
inline constexpr std::string_view defaultAudioLanguage = "en";
// Most digits spoken in one file (about a minute of sound): longer captchas
// are refused rather than rendered.
inline constexpr int64_t maxAudioDigits = 50;

// Levels of the background against the spoken digits, in dB relative to the
// RMS of the digits while they sound. The defaults are the served settings,
// chosen by measurement (bench/RESULTS.md); other values are for that measurement.
struct AudioMix {
    // Reversed digit sounds of the same voice, several at once, all through the file.
    double babbleDb = -9.0;
    // Broadband noise, tilted towards low frequencies like speech. Off: at any
    // level measured, down to -30 dB, it helped the recogniser more than it hindered it.
    double noiseDb = -std::numeric_limits<double>::infinity();
    // Each digit with its own pitch, speed and loudness; off: as synthesised.
    bool varyVoice = true;
};

// True when there is a voice for the ISO 639-1 code `language` ("en", "de", ...).
bool HasVoice(std::string_view language);

// The codes that have a voice, in alphabetical order.
std::vector<std::string_view> VoiceLanguages();

// The WAV file of captcha `id` with `digits` (values 0 to 9) spoken in
// `language`. Every random choice comes from a generator seeded with
// deriveSeed(audioSeedPurpose, id, digits): within one run the same captcha
// always gives the same bytes. Errors: no voice for `language`, no digits or
// more than maxAudioDigits, a digit above 9.
base::Result<std::string> RenderAudio(std::string_view id, std::span<const uint8_t> digits,
                                      std::string_view language, const AudioMix& mix = {});

}  // namespace captcha
