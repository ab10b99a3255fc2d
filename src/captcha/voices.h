// The spoken digits the audio captcha is made of: one voice per language, built
// from a speech synthesiser's output when the engine is built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace captcha {

// Rate of the stored clips and of the audio made from them, in samples a second.
inline constexpr int voiceRate = 16000;

// One language's digits 0 to 9, each a trimmed clip at voiceRate, all brought
// to one loudness, stored as G.711 mu-law: one byte a sample. (4-bit ADPCM
// would halve the size but blurs the onsets: the recogniser then hears "two"
// as "zero".)
struct Voice {
    std::string_view language;  // ISO 639-1 code
    std::string_view source;    // the synthesiser and voice the clips come from
    std::array<std::span<const uint8_t>, 10> digits;
};

// Every voice, in the order of their codes.
std::span<const Voice> voices();

// The samples of one clip, full scale 1.0.
std::vector<double> DecodeClip(std::span<const uint8_t> clip);

}  // namespace captcha
