// The renderer: sizes and placement, discs, digits, draw counts, palette,
// determinism, and the PNG stream decoded back by libpng and checked by pngcheck.
#include "captcha/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "captcha/image_testing.h"
#include "captcha/random.h"

#ifdef CONTACTD_HAVE_LIBPNG
#include <png.h>
#include <zlib.h>
#endif

namespace captcha {
namespace {

// Checks the picture renderer at three levels: size arithmetic, single drawing steps on an empty
// canvas, and whole pictures down to their encoded bytes. Expected values are either listed in
// tables or recomputed here by a plain formula and compared pixel by pixel. The random generator
// lives inside the Image and the drawing steps advance its counter, so a test that predicts a step
// copies the generator or the whole Image first and then replays the draws in the same order. The
// PNG tests cut the stream into chunks by hand and, where libpng is compiled in, also inflate and
// decode it back to the bitmap.
const std::vector<uint8_t> sixDigits = {3, 1, 4, 1, 5, 9};
const std::string anId = "AbCdEfGhIjKlMnOpQrSt";

// An empty canvas with one byte per pixel. The seed is fixed, so the draws of a step repeat from
// run to run, and the counter stands at 1 afterwards, which the counter checks below build on. The
// palette is not filled in.
Image blank(int64_t w, int64_t h, int64_t dotSize) {
    Image m;
    m.bitmap.width = w;
    m.bitmap.height = h;
    m.bitmap.pix.assign(w * h, 0);
    m.dotSize = dotSize;
    m.rng.Seed(deriveSeed(imageSeedPurpose, anId, sixDigits));
    return m;
}

// Counts pixels of any nonzero index, so drawing over a pixel that is already set does not raise
// the count. The clipping test relies on this when it adds up several shapes.
int countSet(const Image& m) {
    int n = 0;
    for (uint8_t p : m.bitmap.pix) n += p != 0;
    return n;
}

// The rows follow a pattern that helps when adding one: x0 and y0 are a fifth of the shorter side,
// x1 is w - n * (numWidth + dotSize) - x0 - dotSize, and y1 is h - numHeight - y0 - 2 * dotSize.
// For 240 x 80 with 6 digits: 80 / 5 = 16, 240 - 6 * 26 - 16 - 2 = 66 and 80 - 40 - 16 - 4 = 20.
TEST(Sizes, CalculateSizesAndPlacementTable) {
    struct Case {
        int64_t w, h, n;
        int64_t dotSize, numWidth, numHeight;
        int64_t x0, x1, y0, y1;
        SizeFault fault;
    };
    // The 16 x 16 and 15 x 15 rows mark the edge of what fits. At 16 the vertical range is the
    // single value 3 to 3 and is accepted; at 15 it would run from 3 down to 1, which is empty, so
    // the height is at fault.
    const Case cases[] = {
        {240, 80, 6, 2, 24, 40, 16, 66, 16, 20, SizeFault::none},
        {240, 80, 10, 1, 19, 30, 16, 23, 16, 32, SizeFault::none},
        {120, 40, 6, 1, 12, 20, 8, 33, 8, 10, SizeFault::none},
        {80, 240, 6, 1, 5, 10, 16, 27, 16, 212, SizeFault::none},
        {16, 16, 1, 1, 4, 8, 3, 7, 3, 3, SizeFault::none},
        {15, 15, 1, 1, 5, 9, 3, 5, 3, 1, SizeFault::height},
        {240, 80, 300, 1, -1, 1, 16, 223, 16, 61, SizeFault::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " n=" + std::to_string(c.n));
        Image m;
        ImageTesting::calculateSizes(m, c.w, c.h, c.n);
        EXPECT_EQ(m.dotSize, c.dotSize);
        EXPECT_EQ(m.numWidth, c.numWidth);
        EXPECT_EQ(m.numHeight, c.numHeight);
        const Placement p = digitPlacement(c.w, c.h, c.n, digitSizes(c.w, c.h, c.n));
        EXPECT_EQ(p.x0, c.x0);
        EXPECT_EQ(p.x1, c.x1);
        EXPECT_EQ(p.y0, c.y0);
        EXPECT_EQ(p.y1, c.y1);
        EXPECT_EQ(checkSize(c.n, c.w, c.h), c.fault);
    }
}

// Covers zero and negative sides, digit counts below one, and sides so large that a plain w * h
// would overflow 64 bits, as 240 * INT64_MAX does. The pixel limit lies at 64 Mi or above and
// below 128 Mi, and the 16384 x 8192 case reports it as a width fault.
TEST(Sizes, RefusedSizes) {
    struct Case {
        int64_t n, w, h;
        SizeFault fault;
    };
    const Case cases[] = {
        {1, 0, 80, SizeFault::width},
        {1, -240, 80, SizeFault::width},
        {1, 240, 0, SizeFault::height},
        {1, 240, -1, SizeFault::height},
        {0, 240, 80, SizeFault::width},
        {-3, 240, 80, SizeFault::width},
        {6, 10, 100, SizeFault::width},
        {1, 40, 10, SizeFault::height},
        {6, int64_t{1} << 40, 80, SizeFault::width},
        {6, 240, INT64_MAX, SizeFault::height},
        {6, 16384, 8192, SizeFault::width},  // 128 Mi pixels
        {6, 8192, 8192, SizeFault::none},    // 64 Mi pixels
        {1, 16, 16, SizeFault::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkSize(c.n, c.w, c.h), c.fault) << c.n << " " << c.w << "x" << c.h;
    }
    // NewImage turns a refused size into an exception, and does the same for a digit above 9 even
    // when the size is fine.
    EXPECT_THROW(NewImage(anId, std::vector<uint8_t>{1}, 15, 15), std::runtime_error);
    EXPECT_THROW(NewImage(anId, std::vector<uint8_t>{1, 10}, 240, 80), std::runtime_error);
}

TEST(DrawCircle, PixelCountsAndRows) {
    const int counts[] = {1, 5, 21, 37};
    for (int r = 0; r <= 3; ++r) {
        Image m = blank(20, 20, 1);
        ImageTesting::drawCircle(m, 10, 10, r, 1);
        EXPECT_EQ(countSet(m), counts[r]) << "radius " << r;
    }
    Image m = blank(20, 20, 1);
    ImageTesting::drawCircle(m, 10, 10, 3, 7);
    // Seven rows that add up to 3 + 5 + 7 + 7 + 7 + 5 + 3 = 37, the count for radius 3 above.
    const int widths[] = {3, 5, 7, 7, 7, 5, 3};
    for (int y = 7; y <= 13; ++y) {
        int n = 0;
        for (int x = 0; x < 20; ++x) {
            if (m.bitmap.At(x, y) == 7) {
                ++n;
                // Together with the count after the loop this proves that the row is unbroken and
                // centred: a width of 5 allows only columns 8 to 12, and five pixels must fill
                // them all.
                EXPECT_LE(std::abs(x - 10), widths[y - 7] / 2);
            }
        }
        EXPECT_EQ(n, widths[y - 7]) << "row " << y;
    }
}

TEST(DrawCircle, ClipsAtTheEdges) {
    Image m = blank(10, 10, 1);
    // Rows 0 to 3 keep the centre column and what lies to its right: 4 + 4 + 3 + 2 = 13.
    ImageTesting::drawCircle(m, 0, 0, 3, 2);  // a quarter of 37 pixels, the axes included
    EXPECT_EQ(countSet(m), 13);
    ImageTesting::drawCircle(m, 9, 9, 1, 3);  // a plus cut to three pixels
    EXPECT_EQ(m.bitmap.At(9, 9), 3);
    EXPECT_EQ(m.bitmap.At(8, 9), 3);
    EXPECT_EQ(m.bitmap.At(9, 8), 3);
    EXPECT_EQ(countSet(m), 16);
    ImageTesting::drawCircle(m, -1, 5, 1, 3);  // centre outside: only its right arm
    EXPECT_EQ(m.bitmap.At(0, 5), 3);
    EXPECT_EQ(countSet(m), 17);
    ImageTesting::drawHorizLine(m, 5, 4, 5, 4);  // from > to: nothing
    ImageTesting::drawHorizLine(m, -100, 100, 20, 4);
    EXPECT_EQ(countSet(m), 17);
    // Row 5 is cut to the ten columns of the picture, but the pixel at column 0 is already set by
    // the arm drawn above, so the count grows by 9.
    ImageTesting::drawHorizLine(m, -100, 100, 5, 4);
    EXPECT_EQ(countSet(m), 17 + 9);
}

// With dotSize 1 every dot is one pixel: a digit is its glyph, each row moved
// by trunc of the slant summed row after row, and moved down by Int(0, 0).
TEST(DrawDigit, DotSizeOneStampsTheGlyphWithCumulativeSlant) {
    for (int d = 0; d < 10; ++d) {
        Image m = blank(60, 40, 1);
        // A different counter for each digit gives each one a different slant.
        m.rng.ctr = 1 + 7 * d;
        // Copied before drawDigit runs, so the copy yields the same slant the drawing will use.
        // Equal counters afterwards show that both made the same number of draws.
        siprng copy = m.rng;
        const double skf = copy.Float(-0.7, 0.7);
        EXPECT_EQ(copy.Int(0, 0), 0);
        ImageTesting::drawDigit(m, font[d], 20, 5);
        EXPECT_EQ(m.rng.ctr, copy.ctr);  // two draws

        Image want = blank(60, 40, 1);
        double xs = 20;
        for (int yo = 0; yo < fontHeight; ++yo) {
            // The running sum is truncated, not the slant of each row. With a slant of -0.7 the
            // rows start at 20, then 19.3 cut to 19, then 18.6 cut to 18; truncating the slant
            // itself would give 0 and never move a row.
            const auto left = static_cast<int64_t>(xs);
            for (int xo = 0; xo < fontWidth; ++xo) {
                if (font[d][yo * fontWidth + xo] == 1) want.bitmap.Set(left + xo, 5 + yo, 1);
            }
            xs += skf;
        }
        EXPECT_EQ(m.bitmap.pix, want.bitmap.pix) << "digit " << d;
    }
}

TEST(StrikeThrough, OnePixelPerColumnAtDotSizeOne) {
    Image m = blank(240, 80, 1);
    ImageTesting::strikeThrough(m);
    // The counter starts at 1; three draws set the height, amplitude and period of the wave, then
    // each of the 240 columns draws one disc radius.
    EXPECT_EQ(m.rng.ctr, 1u + 3 + 240);
    int total = 0;
    for (int x = 0; x < 240; ++x) {
        int n = 0;
        for (int y = 0; y < 80; ++y) n += m.bitmap.At(x, y) != 0;
        // With dotSize 1 the radius is at most 1 / 2, which is 0 in integer division, so each disc
        // is one pixel.
        EXPECT_LE(n, 1) << "column " << x;
        total += n;
    }
    // Columns can be lost only at the sides. The base height lies between 26 and 54 and the wave
    // moves it by at most 20, so the line stays within rows 6 to 74.
    EXPECT_GE(total, 240 - 20);  // the sideways shift is at most the amplitude
}

// Warps `m` and checks every pixel against the warp's per-pixel formula with the
// platform's sin and cos; the size and palette stay.
void expectWarpMatchesFormula(Image m, double amplitude, double period) {
    // The warp replaces the pixels of m, so the source has to be kept to compare against.
    const Bitmap old = m.bitmap;
    ImageTesting::distort(m, amplitude, period);
    const double dx = 6.283185307179586 / period;
    for (int64_t y = 0; y < old.height; ++y) {
        // The sideways offset depends on the row alone and the vertical offset on the column
        // alone. Both are cut towards zero, so an offset between -1 and 1 moves nothing.
        const auto sx = static_cast<int64_t>(amplitude * std::sin(static_cast<double>(y) * dx));
        for (int64_t x = 0; x < old.width; ++x) {
            const auto sy = static_cast<int64_t>(amplitude * std::cos(static_cast<double>(x) * dx));
            // The warp fetches: each new pixel reads the old picture at a shifted place, and a
            // place outside reads as 0. A failed ASSERT leaves only this helper, which is why
            // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their own loops.
            ASSERT_EQ(m.bitmap.At(x, y), old.At(x + sx, y + sy))
                << old.width << "x" << old.height << " amplitude " << amplitude << " period "
                << period << " at " << x << "," << y;
        }
    }
    EXPECT_EQ(m.bitmap.pix.size(), old.pix.size());
    EXPECT_EQ(m.bitmap.palette, old.palette);
}

// The warp against its per-pixel formula, for offsets small and large, on
// pictures wide, tall and tiny.
TEST(Distort, MatchesThePerPixelFormula) {
    struct Case {
        int64_t w, h;
        double amplitude, period;
    };
    // Among the cases are an amplitude of 1000 on a 5 x 5 picture, where most samples fall far
    // outside, a single pixel with no offset, and a negative amplitude, which reverses the shift.
    const Case cases[] = {
        {240, 80, 7.3, 151.2}, {240, 80, 9.999, 100}, {240, 80, 5, 200},
        {16, 16, 8.5, 100},    {7, 300, 30, 40},      {300, 7, 30, 13},
        {5, 5, 1000, 3},       {1, 1, 0, 100},        {240, 80, -6, 120},
    };
    for (const Case& c : cases) {
        Image m = blank(c.w, c.h, 1);
        // About a quarter of the pixels get an index from 1 to 19, so a sample taken from a wrong
        // place is likely to show.
        for (auto& p : m.bitmap.pix)
            p = static_cast<uint8_t>(m.rng.Intn(4) == 0 ? 1 + m.rng.Intn(19) : 0);
        ASSERT_NO_FATAL_FAILURE(expectWarpMatchesFormula(std::move(m), c.amplitude, c.period));
    }
}

// The warp's offsets come from sines and cosines computed by rotation between
// exact values: over many random warps, long rows and columns among them, the
// pixels are still those of the per-pixel formula with the platform's sin and
// cos, including whole-number amplitudes, whose products land on integers.
TEST(Distort, ManyWarpsMatchThePerPixelFormula) {
    // A fixed seed keeps the run repeatable with a given standard library; the distributions may
    // give other values with another one.
    std::mt19937_64 g(12345);
    std::uniform_real_distribution<double> amp(-30, 30), per(3, 300);
    struct Size {
        int64_t w, h;
    };
    for (const Size sz : {Size{240, 80}, Size{3000, 3}, Size{3, 3000}, Size{97, 61}}) {
        for (int i = 0; i < 40; ++i) {
            // A whole amplitude is the hard case for truncation: 7 times a sine of exactly 1 is 7,
            // but a sine a hair too small gives 6. One amplitude in four and one period in five
            // are rounded, and both at once when i is 0 or 20.
            const double amplitude = i % 4 == 0 ? std::round(amp(g)) : amp(g);
            const double period = i % 5 == 0 ? std::round(per(g)) : per(g);
            Image m = blank(sz.w, sz.h, 1);
            for (auto& p : m.bitmap.pix) p = static_cast<uint8_t>(m.rng.Intn(20));
            ASSERT_NO_FATAL_FAILURE(expectWarpMatchesFormula(std::move(m), amplitude, period));
        }
    }
}

// The line against its formula, drawn disc by disc with the same draws.
TEST(StrikeThrough, MatchesItsFormula) {
    for (const int64_t dot : {1, 2, 3}) {
        for (int i = 0; i < 20; ++i) {
            // Widths run from 240 to 7840, so an error that builds up along the line has room to
            // show.
            Image m = blank(240 + 400 * i, 80, dot);
            m.rng.ctr = 1 + 1000 * static_cast<uint64_t>(i);
            // Copied before the line is drawn, so both pictures start from the same pixels and the
            // same counter.
            Image want = m;
            ImageTesting::strikeThrough(m);

            const int64_t h = want.bitmap.height;
            // The order of these draws is part of the result: height, amplitude, period, then one
            // radius for each disc. Swapping two of them would hand each the other's random value
            // and change the whole line.
            const int64_t y = want.rng.Int(h / 3, h - h / 3);
            const double amplitude = want.rng.Float(5, 20);
            const double dx = 6.283185307179586 / want.rng.Float(80, 180);
            const auto xo = static_cast<int64_t>(amplitude * std::cos(double(y) * dx));
            for (int64_t x = 0; x < want.bitmap.width; ++x) {
                const auto yo = static_cast<int64_t>(amplitude * std::sin(double(x) * dx));
                for (int64_t yn = 0; yn < dot; ++yn) {
                    // The dot discs of a column are stacked dot pixels apart. Halving in integers
                    // keeps the radius at 0 for dot 1 and at most 1 for dots 2 and 3.
                    ImageTesting::drawCircle(want, x + xo, y + yo + yn * dot,
                                             want.rng.Int(0, dot) / 2, 1);
                }
            }
            EXPECT_EQ(m.rng.ctr, want.rng.ctr);
            ASSERT_EQ(m.bitmap.pix, want.bitmap.pix) << "width " << m.bitmap.width;
        }
    }
}

// The picture is filled with a single index, so a 0 after the warp can only come from a sample
// outside it.
TEST(Distort, OutsideSamplesAreTransparent) {
    Image m = blank(50, 30, 1);
    std::fill(m.bitmap.pix.begin(), m.bitmap.pix.end(), 5);
    ImageTesting::distort(m, 8, 100);
    // Row 0 samples x + trunc(8 sin 0) = x; column 0 samples y + trunc(8 cos 0) = y + 8.
    for (int y = 0; y < 30; ++y) EXPECT_EQ(m.bitmap.At(0, y), y + 8 < 30 ? 5 : 0) << y;
    EXPECT_GT(std::count(m.bitmap.pix.begin(), m.bitmap.pix.end(), 0), 0);
}

// Counter values a whole picture uses, when no bounded draw is rejected (for
// these small bounds a rejection has a chance of about 1e-7 per picture).
TEST(NewImage, UsesTheDrawsInTheTable) {
    struct Case {
        int64_t w, h, n;
    };
    for (const Case& c : {Case{240, 80, 6}, Case{240, 80, 10}, Case{120, 40, 6}}) {
        const int64_t dot = digitSizes(c.w, c.h, c.n).dotSize;
        // The terms 2 * n and 3 + w * dot are the draws of drawDigit and strikeThrough as tested
        // above. Without the circles the sum is 521 for 240 x 80 with 6 digits at dot 2, and 289
        // with 10 digits at dot 1. A new draw anywhere in the renderer changes this number, and
        // with it the picture belonging to a given id.
        const uint64_t draws = 22 + 2 + 2 * c.n + 3 + c.w * dot + 2 + 4 * circleCount;
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> digits(c.n, static_cast<uint8_t>(i));
            Image m = NewImage(randomId(), digits, c.w, c.h);
            EXPECT_EQ(m.rng.ctr, 1 + draws) << c.w << "x" << c.h << " n=" << c.n;
        }
    }
    // 300 digits at 240 x 80: the advance is 0, every digit at the same place.
    EXPECT_NO_THROW(NewImage(anId, std::vector<uint8_t>(300, 8), 240, 80));
}

TEST(NewImage, PaletteAndPixels) {
    for (int i = 0; i < 30; ++i) {
        Image m = NewImage(randomId(), sixDigits, 240, 80);
        const Palette& p = m.bitmap.palette;
        EXPECT_EQ(p[0], (Color{0, 0, 0, 0}));
        const Color base = p[1];
        EXPECT_LE(std::max({base.r, base.g, base.b}), 128);
        for (int e = 1; e < paletteSize; ++e) {
            EXPECT_EQ(p[e].a, 255);
            EXPECT_LE(std::max({p[e].r, p[e].g, p[e].b}), 254);
            // Equal channel differences mean that an entry is the base colour with one amount
            // added to all three channels: from (100, 40, 20), adding 30 gives (130, 70, 50), and
            // the differences stay 60 and 20.
            EXPECT_EQ(p[e].r - p[e].g, base.r - base.g);
            EXPECT_EQ(p[e].g - p[e].b, base.g - base.b);
        }
        std::set<uint8_t> used(m.bitmap.pix.begin(), m.bitmap.pix.end());
        // The palette has 21 entries, but the last one is never used by a pixel; the highest index
        // found is 19.
        EXPECT_EQ(used.count(20), 0u);
        EXPECT_TRUE(used.count(1));
        EXPECT_LE(*used.rbegin(), 19);
        EXPECT_EQ(m.bitmap.pix.size(), 240u * 80);
    }
}

// Encodes through the public WriteTo, with a sink that collects the bytes and reports success. The
// byte count returned must match what the sink received.
std::string png(const std::string& id, const std::vector<uint8_t>& digits, int64_t w = 240,
                int64_t h = 80) {
    std::string out;
    Image m = NewImage(id, digits, w, h);
    Image::WriteResult r = m.WriteTo([&](std::string_view b) {
        out.append(b);
        return base::Error();
    });
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(r.n, static_cast<int64_t>(out.size()));
    return out;
}

TEST(NewImage, SameCaptchaSameBytesAnyChangeAnotherPicture) {
    const std::string a = png(anId, sixDigits);
    EXPECT_EQ(png(anId, sixDigits), a);
    std::vector<uint8_t> digits = sixDigits;
    digits[5] = 8;
    EXPECT_NE(png(anId, digits), a);
    std::string id = anId;
    id[0] = 'B';
    EXPECT_NE(png(id, sixDigits), a);
}

// The sink fails at once, and a count of 1 shows that WriteTo neither retries nor goes on writing
// after the error.
TEST(WriteTo, OneWriteAndTheSinksErrorUnchanged) {
    Image m = NewImage(anId, sixDigits, 240, 80);
    int writes = 0;
    Image::WriteResult r = m.WriteTo([&](std::string_view) {
        ++writes;
        return base::Error::Of("disk full");
    });
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(r.err.message(), "disk full");
}

struct Chunk {
    std::string type;
    std::string data;
};

// PNG stores its lengths with the high byte first. Each char passes through uint8_t because a
// signed char such as 0xf0 would otherwise be widened to a negative number and set the upper bits.
// Needs four bytes from at on.
uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

std::vector<Chunk> chunks(const std::string& s) {
    std::vector<Chunk> out;
    EXPECT_EQ(s.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Each chunk carries 12 bytes around its data: length, type and checksum, four bytes each. The
    // checksum is stepped over and not compared here.
    for (size_t at = 8; at + 12 <= s.size();) {
        const uint32_t len = be32(s, at);
        out.push_back({s.substr(at + 4, 4), s.substr(at + 8, len)});
        at += 12 + len;
    }
    return out;
}

TEST(Png, ChunksInOrder) {
    Image m = NewImage(anId, sixDigits, 240, 80);
    std::string s;
    ASSERT_TRUE(ImageTesting::encodedPNG(m, &s).ok());
    std::vector<Chunk> c = chunks(s);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].type, "IHDR");
    // Width 0xf0 is 240 and height 0x50 is 80, followed by 8 bits a sample, colour type 3 for a
    // palette, and zeros for compression, filter and interlace. The length 13 is given because the
    // literal contains zero bytes.
    EXPECT_EQ(c[0].data, std::string("\0\0\0\xf0\0\0\0\x50\x08\x03\0\0\0", 13));
    EXPECT_EQ(c[1].type, "PLTE");
    ASSERT_EQ(c[1].data.size(), 63u);
    EXPECT_EQ(c[1].data.substr(0, 3), std::string(3, '\0'));
    for (int e = 1; e < paletteSize; ++e) {
        const Color& col = m.bitmap.palette[e];
        EXPECT_EQ(c[1].data.substr(3 * e, 3), std::string({char(col.r), char(col.g), char(col.b)}));
    }
    EXPECT_EQ(c[2].type, "tRNS");
    // One alpha byte is enough: it makes entry 0 transparent, and PNG treats entries without a
    // byte as opaque.
    EXPECT_EQ(c[2].data, std::string(1, '\0'));
    EXPECT_EQ(c[3].type, "IDAT");
    EXPECT_EQ(c[4].type, "IEND");
    EXPECT_EQ(c[4].data, "");
}

#ifdef CONTACTD_HAVE_LIBPNG
struct Decoded {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    std::vector<png_color> palette;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> pixels;
};

// The position in a string that libpng reads from. The string is not owned and must outlive the
// decoding.
struct Reader {
    const std::string* s;
    size_t at;
};

void readFromString(png_structp p, png_bytep out, png_size_t len) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    // png_error does not return but jumps back to the setjmp in decode, so the copy below is not
    // reached when the data runs short.
    if (r->at + len > r->s->size()) png_error(p, "short");
    std::memcpy(out, r->s->data() + r->at, len);
    r->at += len;
}

// Decodes `s` with libpng, no transformations: indices as stored.
bool decode(const std::string& s, Decoded* d) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Reader reader{&s, 0};
    png_set_read_fn(png, &reader, readFromString);
    std::vector<png_bytep> rows;
    // A libpng error lands here a second time with a nonzero value. The vector rows is declared
    // above this point, so the jump does not skip its destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_read_info(png, info);
    d->width = png_get_image_width(png, info);
    d->height = png_get_image_height(png, info);
    d->bitDepth = png_get_bit_depth(png, info);
    d->colorType = png_get_color_type(png, info);
    d->interlace = png_get_interlace_type(png, info);
    png_colorp plte = nullptr;
    int numPalette = 0;
    if (png_get_PLTE(png, info, &plte, &numPalette)) d->palette.assign(plte, plte + numPalette);
    png_bytep alpha = nullptr;
    int numTrans = 0;
    if (png_get_tRNS(png, info, &alpha, &numTrans, nullptr))
        d->alpha.assign(alpha, alpha + numTrans);
    // No palette index is as high as 0xee, so a pixel libpng did not write would stand out in the
    // comparison.
    d->pixels.assign(d->width * d->height, 0xee);
    rows.resize(d->height);
    // The rows point into pixels, which must not be resized from here on. One byte per index holds
    // because the image has 8 bits a sample.
    for (png_uint_32 y = 0; y < d->height; ++y) rows[y] = d->pixels.data() + y * d->width;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

TEST(Png, DecodesToTheBitmap) {
    for (auto [w, h, n] : {std::tuple{240, 80, 6}, std::tuple{16, 16, 1}, std::tuple{333, 97, 7}}) {
        std::vector<uint8_t> digits(n, 7);
        Image m = NewImage(randomId(), digits, w, h);
        std::string s;
        ASSERT_TRUE(ImageTesting::encodedPNG(m, &s).ok());

        // Filter bytes: inflate the image data with zlib.
        std::string idat;
        // The compressed data is one zlib stream that PNG allows to be split over several IDAT
        // chunks, so they are joined before inflating.
        for (const Chunk& c : chunks(s)) {
            if (c.type == "IDAT") idat += c.data;
        }
        // Each row is a filter byte followed by w indices. The one spare byte lets output that is
        // a byte too long show up in rawLen.
        std::vector<uint8_t> raw(h * (w + 1) + 1);
        uLongf rawLen = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                             idat.size()),
                  Z_OK);
        ASSERT_EQ(rawLen, static_cast<uLongf>(h * (w + 1)));
        // Filter type 0 means that the row is stored as it is.
        for (int y = 0; y < h; ++y) ASSERT_EQ(raw[y * (w + 1)], 0) << "row " << y;

        // Pixels, palette and transparency through libpng, with no transformation.
        Decoded png;
        ASSERT_TRUE(decode(s, &png));
        EXPECT_EQ(png.width, static_cast<png_uint_32>(w));
        EXPECT_EQ(png.height, static_cast<png_uint_32>(h));
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
        ASSERT_EQ(png.palette.size(), static_cast<size_t>(paletteSize));
        for (int e = 0; e < paletteSize; ++e) {
            const Color want = e == 0 ? Color{} : m.bitmap.palette[e];
            EXPECT_EQ(png.palette[e].red, want.r);
            EXPECT_EQ(png.palette[e].green, want.g);
            EXPECT_EQ(png.palette[e].blue, want.b);
        }
        EXPECT_EQ(png.alpha, std::vector<uint8_t>{0});
        EXPECT_EQ(png.pixels, m.bitmap.pix) << w << "x" << h;
    }
}
#endif

TEST(Png, PngcheckAcceptsAWrittenFile) {
    if (std::system("command -v pngcheck >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pngcheck";
    char path[] = "/tmp/captcha_image_testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is needed only for the unique name; the file is opened again by that name below.
    close(fd);
    {
        // The inner block ends the stream's life, which flushes and closes the file before
        // pngcheck reads it.
        std::ofstream f(path, std::ios::binary);
        f << png(anId, sixDigits);
    }
    FILE* p = popen(("pngcheck -v " + std::string(path) + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The output is read to its end first, so pngcheck is not cut off by a closed pipe and the
    // status is its own.
    const int status = pclose(p);
    unlink(path);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    EXPECT_NE(out.find("chunk tRNS"), std::string::npos) << out;
}

}  // namespace
}  // namespace captcha
