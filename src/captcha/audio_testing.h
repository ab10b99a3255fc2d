// The audio captcha rendered from a seed given by the caller, for tests and measurements that
// need the same file in every run. Production code does not include this header: RenderAudio
// seeds the generator from the per-process key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "captcha/audio.h"
#include "captcha/random.h"

namespace captcha {

// What RenderAudio(id, digits, language, mix) writes when deriveSeed gives `seed`.
base::Result<std::string> RenderAudioFromSeed(const Seed& seed, std::span<const uint8_t> digits,
                                              std::string_view language, const AudioMix& mix = {});

}  // namespace captcha
