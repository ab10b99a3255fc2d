// Decoding of the stored digit clips (G.711 mu-law).
#include "captcha/voices.h"

namespace captcha {
namespace {

// Each of the 256 codes as a linear sample in -1 to 1.
constexpr std::array<double, 256> muLawTable = [] {
    std::array<double, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const int u = ~b & 0xFF;  // codes are stored bit-inverted
        const int exponent = (u >> 4) & 7;
        const int magnitude = ((((u & 0x0F) << 3) + 0x84) << exponent) - 0x84;
        t[static_cast<size_t>(b)] = ((u & 0x80) != 0 ? -magnitude : magnitude) / 32768.0;
    }
    return t;
}();

}  // namespace

std::vector<double> DecodeClip(std::span<const uint8_t> clip) {
    std::vector<double> out(clip.size());
    for (size_t i = 0; i < clip.size(); ++i) out[i] = muLawTable[clip[i]];
    return out;
}

}  // namespace captcha
