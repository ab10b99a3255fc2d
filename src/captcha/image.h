// The captcha picture: digits drawn as discs with slant and jitter, a wavy line
// through them, a sine warp and noise discs, written as a paletted PNG.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "captcha/font.h"
#include "captcha/png_deflate.h"
#include "captcha/siprng.h"

namespace captcha {

// A byte sink: receives the whole PNG in one call (the same type as in store.h).
using Sink = std::function<base::Error(std::string_view bytes)>;

// Noise discs drawn over the warped picture.
inline constexpr int64_t circleCount = 20;
// Palette entries: 0 transparent, 1 the base colour, 2 to 20 brightness shifts.
inline constexpr int paletteSize = 21;

// Largest picture drawn, in pixels: far above any sensible captcha, small
// enough that a mistaken size cannot exhaust memory.
inline constexpr int64_t maxPixels = int64_t{64} << 20;

// True when a width x height picture (both positive) has more than maxPixels.
bool ExceedsMaxPixels(int64_t width, int64_t height);

struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Color&) const = default;
};
using Palette = std::array<Color, paletteSize>;

// One byte per pixel, a palette index, row by row from the top; pixel (x, y)
// is pix[y * width + x]. Reads outside give 0; writes outside are ignored.
struct Bitmap {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> pix;
    Palette palette{};

    uint8_t At(int64_t x, int64_t y) const;
    void Set(int64_t x, int64_t y, uint8_t colorIdx);
};

// The sizes calculateSizes works out for a picture and a digit count.
struct DigitSizes {
    int64_t dotSize = 0;
    int64_t numWidth = 0;
    int64_t numHeight = 0;
};
DigitSizes digitSizes(int64_t width, int64_t height, int64_t ncount);

// Where NewImage places the first digit: x = Int(x0, x1), then y = Int(y0, y1).
struct Placement {
    int64_t x0, x1, y0, y1;
};
Placement digitPlacement(int64_t width, int64_t height, int64_t ncount, const DigitSizes& s);

// Which side of a width x height picture keeps `ncount` digits from being
// drawn: a bound of a generator draw would not be positive, a side is not
// positive, or the picture exceeds maxPixels. `ncount` below 1 counts as width.
enum class SizeFault { none, width, height };
SizeFault checkSize(int64_t ncount, int64_t width, int64_t height);

class Image {
  public:
    Bitmap bitmap;
    int64_t numWidth = 0;
    int64_t numHeight = 0;
    int64_t dotSize = 0;
    siprng rng;

    struct WriteResult {
        int64_t n = 0;
        base::Error err;
    };
    // Encodes the picture and hands the PNG to `w` in one write; the count of
    // that write and its error, or the encoder's error with nothing written.
    WriteResult WriteTo(const Sink& w) const;

  private:
    // Tests reach the steps below through ImageTesting (captcha/image_testing.h).
    friend struct ImageTesting;
    friend Image NewImage(std::string_view id, std::span<const uint8_t> digits, int64_t width,
                          int64_t height);

    // The steps of NewImage, in the order it calls them.
    void getRandomPalette();
    Color randomBrightness(Color c, uint8_t max);
    void calculateSizes(int64_t width, int64_t height, int64_t ncount);
    void drawDigit(const Glyph& digit, int64_t x, int64_t y);
    void strikeThrough();
    void distort(double amplitude, double period);
    void fillWithCircles(int64_t n, int64_t maxradius);
    void drawCircle(int64_t x, int64_t y, int64_t radius, uint8_t colorIdx);
    void drawHorizLine(int64_t fromX, int64_t toX, int64_t y, uint8_t colorIdx);
    // The PNG stream; fails only if the compressor does.
    base::Error encodedPNG(std::string* out) const;
    // The same with the image data compressed by `coder`.
    base::Error encodedPNG(std::string* out, RowCoder coder) const;
};

// Draws captcha `id` with `digits` (values 0 to 9). Throws std::runtime_error
// when checkSize refuses the size or a digit is above 9: callers check first.
Image NewImage(std::string_view id, std::span<const uint8_t> digits, int64_t width, int64_t height);

}  // namespace captcha
