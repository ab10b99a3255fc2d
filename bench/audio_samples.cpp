// Writes audio captchas with known digits for the recogniser measurement:
// <dir>/<n>.wav and <dir>/answers.txt ("<n>.wav <digits>" a line).
// Usage: audio_samples DIR COUNT [LANGUAGE [BABBLE_DB NOISE_DB [plain]]]: a level "off" leaves
// that background out; "plain" speaks every digit as synthesised, without variation.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "captcha/audio.h"
#include "captcha/random.h"

namespace {

double level(const char* text) {
    if (std::strcmp(text, "off") == 0) return -std::numeric_limits<double>::infinity();
    return std::strtod(text, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc == 5 || argc > 7 || (argc == 7 && std::strcmp(argv[6], "plain") != 0)) {
        std::fprintf(stderr, "usage: %s DIR COUNT [LANGUAGE [BABBLE_DB NOISE_DB [plain]]]\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const std::string language = argc > 3 ? argv[3] : std::string(captcha::defaultAudioLanguage);
    captcha::AudioMix mix;
    if (argc >= 6) {
        mix.babbleDb = level(argv[4]);
        mix.noiseDb = level(argv[5]);
    }
    mix.varyVoice = argc < 7;
    std::ofstream answers(dir + "/answers.txt");
    for (long n = 0; n < count; ++n) {
        const std::vector<uint8_t> digits = captcha::RandomDigits(6);
        auto wav = captcha::RenderAudio(captcha::randomId(), digits, language, mix);
        if (!wav.ok()) {
            std::fprintf(stderr, "%s\n", wav.error().message().c_str());
            return 1;
        }
        const std::string name = std::to_string(n) + ".wav";
        std::ofstream(dir + "/" + name, std::ios::binary) << *wav;
        answers << name << ' ';
        for (uint8_t d : digits) answers << static_cast<char>('0' + d);
        answers << '\n';
    }
    return answers.good() ? 0 : 1;
}
