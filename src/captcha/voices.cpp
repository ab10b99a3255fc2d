// Decoding of the stored digit clips (IMA ADPCM, four bits a sample).
#include "captcha/voices.h"

#include <algorithm>

namespace captcha {
namespace {

constexpr std::array<int, 89> adpcmSteps = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::array<int, 8> adpcmIndexShift = {-1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

std::vector<double> DecodeClip(std::span<const uint8_t> clip) {
    std::vector<double> out;
    out.reserve(2 * clip.size());
    int predictor = 0;
    int index = 0;
    for (uint8_t byte : clip) {
        for (int code : {byte & 0x0F, byte >> 4}) {
            const int step = adpcmSteps[static_cast<size_t>(index)];
            int delta = step >> 3;
            if ((code & 4) != 0) delta += step;
            if ((code & 2) != 0) delta += step >> 1;
            if ((code & 1) != 0) delta += step >> 2;
            predictor =
                std::clamp((code & 8) != 0 ? predictor - delta : predictor + delta, -32768, 32767);
            index = std::clamp(index + adpcmIndexShift[static_cast<size_t>(code & 7)], 0, 88);
            out.push_back(predictor / 32768.0);
        }
    }
    return out;
}

}  // namespace captcha
