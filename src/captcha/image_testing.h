// The drawing steps of a captcha picture and its PNG stream, for tests and
// benchmarks that look at each on its own. Production code does not include
// this header: it draws with NewImage and writes with Image::WriteTo.
#pragma once

#include <cstdint>
#include <string>

#include "captcha/image.h"

namespace captcha {

struct ImageTesting {
    static void getRandomPalette(Image& m) { m.getRandomPalette(); }
    static Color randomBrightness(Image& m, Color c, uint8_t max) {
        return m.randomBrightness(c, max);
    }
    static void calculateSizes(Image& m, int64_t width, int64_t height, int64_t ncount) {
        m.calculateSizes(width, height, ncount);
    }
    static void drawDigit(Image& m, const Glyph& digit, int64_t x, int64_t y) {
        m.drawDigit(digit, x, y);
    }
    static void strikeThrough(Image& m) { m.strikeThrough(); }
    static void distort(Image& m, double amplitude, double period) { m.distort(amplitude, period); }
    static void fillWithCircles(Image& m, int64_t n, int64_t maxradius) {
        m.fillWithCircles(n, maxradius);
    }
    static void drawCircle(Image& m, int64_t x, int64_t y, int64_t radius, uint8_t colorIdx) {
        m.drawCircle(x, y, radius, colorIdx);
    }
    static void drawHorizLine(Image& m, int64_t fromX, int64_t toX, int64_t y, uint8_t colorIdx) {
        m.drawHorizLine(fromX, toX, y, colorIdx);
    }
    static base::Error encodedPNG(const Image& m, std::string* out) { return m.encodedPNG(out); }
    static base::Error encodedPNG(const Image& m, std::string* out, RowCoder coder) {
        return m.encodedPNG(out, coder);
    }
};

}  // namespace captcha
