// Drawing a captcha picture and encoding it as PNG. Every random choice comes
// from the image's own siprng, in a fixed order, so a captcha always draws the
// same pixels; doubles are rounded as written (-ffp-contract=off).
#include "captcha/image.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "captcha/png_deflate.h"
#include "captcha/random.h"

namespace captcha {
namespace {

constexpr double twoPi = 6.283185307179586;

int64_t trunc64(double v) { return static_cast<int64_t>(v); }

// --- Waves ---

enum class Wave { sine, cosine };

// Steps between exact evaluations of a wave.
constexpr int64_t waveAnchor = 32;

// trunc(amplitude * f(k * dx)) for k from 0 to count - 1, with f the
// platform's sin or cos: the values of that formula, with a fraction of its
// calls. Every waveAnchor-th pair (sin, cos) is computed; each pair after it
// is that pair rotated through j * dx by angle addition (the rotations built
// by adding dx j times), within a small bounded error of the computed one.
// Where a product lies so near a whole number that this error could change
// its truncation, the formula itself decides.
std::vector<int64_t> waveOffsets(double amplitude, double dx, int64_t count, Wave wave) {
    std::vector<int64_t> out(static_cast<size_t>(count));
    double rc[waveAnchor], rs[waveAnchor];
    rc[0] = 1;
    rs[0] = 0;
    const double c1 = std::cos(dx);
    const double s1 = std::sin(dx);
    for (int64_t j = 1; j < waveAnchor; ++j) {
        rc[j] = rc[j - 1] * c1 - rs[j - 1] * s1;
        rs[j] = rs[j - 1] * c1 + rc[j - 1] * s1;
    }
    const double a = std::fabs(amplitude);
    for (int64_t k0 = 0; k0 < count; k0 += waveAnchor) {
        const double arg0 = static_cast<double>(k0) * dx;
        const double ca = std::cos(arg0);
        const double sa = std::sin(arg0);
        const int64_t n = std::min(waveAnchor, count - k0);
        for (int64_t j = 0; j < n; ++j) {
            const double arg = static_cast<double>(k0 + j) * dx;
            const double f = wave == Wave::sine ? sa * rc[j] + ca * rs[j] : ca * rc[j] - sa * rs[j];
            const double v = amplitude * f;
            // Bounds, with room to spare: the rotations' rounding, the
            // argument's (it grows with the argument), and the product's.
            // Truncation is monotonic: equal at both ends of the interval, it
            // is the same for every value in it.
            const double margin = a * (1e-12 + 4e-15 * std::fabs(arg)) + 1e-15 * std::fabs(v);
            int64_t t = trunc64(v - margin);
            if (t != trunc64(v + margin)) {
                t = trunc64(amplitude * (wave == Wave::sine ? std::sin(arg) : std::cos(arg)));
            }
            out[static_cast<size_t>(k0 + j)] = t;
        }
    }
    return out;
}

// --- Dots ---

// Most discs are the dots of glyphs and line, of radius 0 or 1 and inside the
// picture: this sets their pixels directly, the same pixels as drawCircle's
// runs, and says whether the disc was one of them. Radius 0 or 1 is a coin
// toss on the line, so there is no branch on it: for radius 0 the arms of the
// plus all fall on the centre. Inlined where the dots are drawn.
[[gnu::always_inline]] inline bool stampDot(Bitmap& b, int64_t x, int64_t y, int64_t radius,
                                            uint8_t colorIdx) {
    const int64_t w = b.width;
    if (radius > 1 || radius < 0 || x < 1 || x + 1 >= w || y < 1 || y + 1 >= b.height) {
        return false;
    }
    uint8_t* c = b.pix.data() + y * w + x;
    const int64_t arm = -radius;  // all ones for radius 1, zero for radius 0
    c[0] = colorIdx;
    c[-w & arm] = colorIdx;
    c[-1 & arm] = colorIdx;
    c[1 & arm] = colorIdx;
    c[w & arm] = colorIdx;
    return true;
}

// --- PNG ---

constexpr uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void appendChunk(std::string* out, const char type[4], const void* data, size_t len) {
    PutBE32(out, static_cast<uint32_t>(len));
    const size_t start = out->size();
    out->append(type, 4);
    if (len > 0) out->append(static_cast<const char*>(data), len);
    uint32_t crc = libdeflate_crc32(0, out->data() + start, 4 + len);
    PutBE32(out, crc);
}

}  // namespace

// --- Bitmap ---

uint8_t Bitmap::At(int64_t x, int64_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pix[static_cast<size_t>(y * width + x)];
}

void Bitmap::Set(int64_t x, int64_t y, uint8_t colorIdx) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    pix[static_cast<size_t>(y * width + x)] = colorIdx;
}

// --- Sizes ---

DigitSizes digitSizes(int64_t width, int64_t height, int64_t ncount) {
    const int64_t border = std::min(width, height) / 4;
    double fw = static_cast<double>(width - 2 * border) / static_cast<double>(ncount);
    const double fh = static_cast<double>(height - 2 * border);
    double nh = (18 * fw) / 12;
    if (nh > fh) {
        nh = fh;
        fw = fh * 0.6666666666666666;
    }
    DigitSizes s;
    s.dotSize = trunc64(nh / 18);
    if (s.dotSize < 1) s.dotSize = 1;
    s.numWidth = trunc64(fw) - s.dotSize;
    s.numHeight = trunc64(nh);
    return s;
}

bool ExceedsMaxPixels(int64_t width, int64_t height) {
    return width > maxPixels || height > maxPixels || width * height > maxPixels;
}

SizeFault checkSize(int64_t ncount, int64_t width, int64_t height) {
    if (width <= 0 || ncount <= 0) return SizeFault::width;
    if (height <= 0) return SizeFault::height;
    if (ExceedsMaxPixels(width, height)) {
        return width >= height ? SizeFault::width : SizeFault::height;
    }
    const DigitSizes s = digitSizes(width, height, ncount);
    const Placement p = digitPlacement(width, height, ncount, s);
    if (p.x1 - p.x0 + 1 <= 0) return SizeFault::width;
    if (p.y1 - p.y0 + 1 <= 0) return SizeFault::height;
    // Noise discs of radius up to dotSize need Int(r, W - r) and Int(r, H - r).
    if (width < 2 * s.dotSize) return SizeFault::width;
    if (height < 2 * s.dotSize) return SizeFault::height;
    return SizeFault::none;
}

Placement digitPlacement(int64_t width, int64_t height, int64_t ncount, const DigitSizes& s) {
    const int64_t border = std::min(width, height) / 5;
    const int64_t maxx = width - ncount * (s.numWidth + s.dotSize) - s.dotSize;
    const int64_t maxy = height - s.numHeight - 2 * s.dotSize;
    return Placement{border, maxx - border, border, maxy - border};
}

// --- Image ---

void Image::getRandomPalette() {
    Palette& p = bitmap.palette;
    p[0] = Color{0, 0, 0, 0};
    Color base;
    base.r = static_cast<uint8_t>(rng.Intn(129));
    base.g = static_cast<uint8_t>(rng.Intn(129));
    base.b = static_cast<uint8_t>(rng.Intn(129));
    base.a = 255;
    p[1] = base;
    for (int i = 2; i < paletteSize; ++i) p[i] = randomBrightness(base, 255);
}

Color Image::randomBrightness(Color c, uint8_t max) {
    const int minc = std::min({c.r, c.g, c.b});
    const int maxc = std::max({c.r, c.g, c.b});
    const int k = static_cast<int>(rng.Intn(int64_t{max} - maxc));
    return Color{static_cast<uint8_t>(c.r - minc + k), static_cast<uint8_t>(c.g - minc + k),
                 static_cast<uint8_t>(c.b - minc + k), c.a};
}

void Image::calculateSizes(int64_t width, int64_t height, int64_t ncount) {
    const DigitSizes s = digitSizes(width, height, ncount);
    dotSize = s.dotSize;
    numWidth = s.numWidth;
    numHeight = s.numHeight;
}

void Image::drawDigit(const Glyph& digit, int64_t x, int64_t y) {
    const double skf = rng.Float(-0.7, 0.7);
    const int64_t r = dotSize / 2;
    y += rng.Int(-r, r);
    double xs = static_cast<double>(x);
    int64_t left = x;
    for (int yo = 0; yo < fontHeight; ++yo) {
        for (int xo = 0; xo < fontWidth; ++xo) {
            if (digit[yo * fontWidth + xo] != blackChar) continue;
            const int64_t cx = left + xo * dotSize, cy = y + yo * dotSize;
            if (!stampDot(bitmap, cx, cy, r, 1)) drawCircle(cx, cy, r, 1);
        }
        xs += skf;
        left = trunc64(xs);
    }
}

void Image::strikeThrough() {
    const int64_t w = bitmap.width;
    const int64_t h = bitmap.height;
    const int64_t y = rng.Int(h / 3, h - h / 3);
    const double amplitude = rng.Float(5, 20);
    const double period = rng.Float(80, 180);
    const double dx = twoPi / period;
    // The sideways shift depends on the line's y only: the same for every column.
    const int64_t xo = trunc64(amplitude * std::cos(static_cast<double>(y) * dx));
    const std::vector<int64_t> wave = waveOffsets(amplitude, dx, w, Wave::sine);
    // The radii are draws of Int(0, dotSize), that is Intn(dotSize + 1), one
    // per disc in drawing order: drawn ahead in batches.
    const int64_t bound = dotSize + 1;
    const bool batched = bound <= std::numeric_limits<int32_t>::max();
    constexpr int64_t batch = 256;
    int32_t radii[batch];
    int64_t remaining = w * dotSize;  // radii not drawn yet
    int64_t have = 0, next = 0;       // radii in the batch, and the next one
    for (int64_t x = 0; x < w; ++x) {
        const int64_t yo = wave[static_cast<size_t>(x)];
        for (int64_t yn = 0; yn < dotSize; ++yn) {
            int64_t rr;
            if (!batched) {
                rr = rng.Int(0, dotSize);
            } else {
                if (next == have) {
                    have = std::min(batch, remaining);
                    remaining -= have;
                    next = 0;
                    rng.Int31nMany(static_cast<int32_t>(bound),
                                   std::span(radii, static_cast<size_t>(have)));
                }
                rr = radii[next++];
            }
            const int64_t cy = y + yo + yn * dotSize;
            if (!stampDot(bitmap, x + xo, cy, rr / 2, 1)) drawCircle(x + xo, cy, rr / 2, 1);
        }
    }
}

void Image::distort(double amplitude, double period) {
    const int64_t w = bitmap.width;
    const int64_t h = bitmap.height;
    if (w <= 0 || h <= 0) return;
    const double dx = twoPi / period;
    // Each offset depends on one coordinate only.
    const std::vector<int64_t> shiftX = waveOffsets(amplitude, dx, h, Wave::sine);
    const std::vector<int64_t> shiftY = waveOffsets(amplitude, dx, w, Wave::cosine);
    int64_t pad = 0;
    for (int64_t v : shiftX) pad = std::max(pad, std::abs(v));
    for (int64_t v : shiftY) pad = std::max(pad, std::abs(v));
    // The old bitmap inside a transparent frame as wide as the largest offset
    // (or the picture, if smaller): reads need no bounds test, and every
    // sample from outside the picture gives 0. An offset beyond the frame is
    // clipped to its edge, which is transparent too.
    pad = std::min(pad, std::max(w, h));
    const int64_t pw = w + 2 * pad;
    constexpr int64_t slack = 16;  // room for the 16-byte moves below
    const auto framed =
        std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(pw * (h + 2 * pad) + slack));
    std::memset(framed.get(), 0, static_cast<size_t>(pad * pw + pad));
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = framed.get() + (y + pad) * pw + pad;
        std::memcpy(row, bitmap.pix.data() + y * w, static_cast<size_t>(w));
        std::memset(row + w, 0, static_cast<size_t>(2 * pad));  // right edge, next left edge
    }
    std::memset(framed.get() + (h + pad) * pw + pad, 0,
                static_cast<size_t>(pad * pw - pad + slack));
    // The columns fall into runs of equal vertical offset; within a run a row
    // of the new bitmap is a contiguous piece of one row of the old. Each run
    // is copied as 16-byte moves, each its destination column and its source
    // relative to the row's source.
    struct Move {
        int64_t x, from;
    };
    std::vector<Move> moves;
    for (int64_t x = 0; x < w;) {
        const int64_t offset = std::clamp<int64_t>(shiftY[x], -pad, pad);
        int64_t end = x + 1;
        while (end < w && std::clamp<int64_t>(shiftY[end], -pad, pad) == offset) ++end;
        for (; x < end; x += slack) moves.push_back({x, offset * pw + x});
        x = end;
    }
    // The new rows go in place of the old, top down. Moves run left to right:
    // one that passes the end of its run is overwritten by the next, or by
    // the rows below; a row whose moves could pass the end of the picture is
    // assembled apart, with room for the slack.
    std::vector<uint8_t> apart(static_cast<size_t>(w + slack));
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* src =
            framed.get() + (y + pad) * pw + pad + std::clamp<int64_t>(shiftX[y], -pad, pad);
        const bool inPlace = (y + 1) * w + slack <= h * w;
        uint8_t* row = inPlace ? bitmap.pix.data() + y * w : apart.data();
        for (const Move m : moves) std::memcpy(row + m.x, src + m.from, slack);
        if (!inPlace) std::memcpy(bitmap.pix.data() + y * w, row, static_cast<size_t>(w));
    }
}

void Image::fillWithCircles(int64_t n, int64_t maxradius) {
    const int64_t w = bitmap.width;
    const int64_t h = bitmap.height;
    for (int64_t i = 0; i < n; ++i) {
        const auto colorIdx = static_cast<uint8_t>(rng.Int(1, 19));
        const int64_t r = rng.Int(1, maxradius);
        const int64_t cx = rng.Int(r, w - r);
        const int64_t cy = rng.Int(r, h - r);
        drawCircle(cx, cy, r, colorIdx);
    }
}

void Image::drawCircle(int64_t x, int64_t y, int64_t radius, uint8_t colorIdx) {
    if (stampDot(bitmap, x, y, radius, colorIdx)) return;

    int64_t f = 1 - radius;
    int64_t dfx = 1;
    int64_t dfy = -2 * radius;
    int64_t xo = 0;
    int64_t yo = radius;

    bitmap.Set(x, y + radius, colorIdx);
    bitmap.Set(x, y - radius, colorIdx);
    drawHorizLine(x - radius, x + radius, y, colorIdx);

    while (xo < yo) {
        if (f >= 0) {
            yo--;
            dfy += 2;
            f += dfy;
        }
        xo++;
        dfx += 2;
        f += dfx;
        drawHorizLine(x - xo, x + xo, y + yo, colorIdx);
        drawHorizLine(x - xo, x + xo, y - yo, colorIdx);
        drawHorizLine(x - yo, x + yo, y + xo, colorIdx);
        drawHorizLine(x - yo, x + yo, y - xo, colorIdx);
    }
}

void Image::drawHorizLine(int64_t fromX, int64_t toX, int64_t y, uint8_t colorIdx) {
    if (y < 0 || y >= bitmap.height) return;
    const int64_t from = std::max<int64_t>(fromX, 0);
    const int64_t to = std::min<int64_t>(toX, bitmap.width - 1);
    if (from > to) return;
    uint8_t* p = bitmap.pix.data() + y * bitmap.width + from;
    const int64_t n = to - from + 1;
    if (n > 16) {
        std::memset(p, colorIdx, static_cast<size_t>(n));
        return;
    }
    // Most runs are a few pixels long: cheaper than a call to memset.
    for (int64_t i = 0; i < n; ++i) p[i] = colorIdx;
}

base::Error Image::encodedPNG(std::string* out) const { return encodedPNG(out, pngRowCoder); }

base::Error Image::encodedPNG(std::string* out, RowCoder coder) const {
    const auto w = static_cast<size_t>(bitmap.width);
    const auto h = static_cast<size_t>(bitmap.height);

    out->clear();
    // Room for the chunks and a compressed picture of runs (others grow it).
    out->reserve(8 + 25 + 75 + 13 + 12 + h * (w + 1) / 8 + 256 + 12);
    out->append(reinterpret_cast<const char*>(pngSignature), sizeof pngSignature);

    uint8_t ihdr[13] = {};
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    }
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 3;  // indexed colour; compression, filter and interlace stay 0
    appendChunk(out, "IHDR", ihdr, sizeof ihdr);

    uint8_t plte[3 * paletteSize];
    for (size_t i = 0; i < paletteSize; ++i) {
        const Color& col = bitmap.palette[i];
        plte[3 * i] = col.r;
        plte[3 * i + 1] = col.g;
        plte[3 * i + 2] = col.b;
    }
    appendChunk(out, "PLTE", plte, sizeof plte);

    const uint8_t trns[1] = {0};  // entry 0 transparent; the others opaque, unlisted
    appendChunk(out, "tRNS", trns, sizeof trns);

    // IDAT: the zlib stream goes in place, then its length and CRC.
    const size_t idat = out->size();
    PutBE32(out, 0);
    out->append("IDAT", 4);
    if (base::Error err = DeflateRows(coder, bitmap.pix.data(), w, h, out)) {
        out->clear();
        return err;
    }
    const auto zlen = static_cast<uint32_t>(out->size() - idat - 8);
    for (int i = 0; i < 4; ++i) (*out)[idat + i] = static_cast<char>(zlen >> (24 - 8 * i));
    PutBE32(out, libdeflate_crc32(0, out->data() + idat + 4, 4 + size_t{zlen}));
    appendChunk(out, "IEND", nullptr, 0);
    return {};
}

Image::WriteResult Image::WriteTo(const Sink& w) const {
    std::string png;
    if (base::Error err = encodedPNG(&png)) return {0, std::move(err)};
    base::Error err = w(png);
    return {err ? 0 : static_cast<int64_t>(png.size()), std::move(err)};
}

Image NewImage(std::string_view id, std::span<const uint8_t> digits, int64_t width,
               int64_t height) {
    const auto n = static_cast<int64_t>(digits.size());
    if (checkSize(n, width, height) != SizeFault::none) {
        throw std::runtime_error("captcha: cannot draw " + std::to_string(n) + " digits at " +
                                 std::to_string(width) + "x" + std::to_string(height));
    }
    for (uint8_t d : digits) {
        if (d > 9) throw std::runtime_error("captcha: digit value above 9");
    }

    Image m;
    m.rng.Seed(deriveSeed(imageSeedPurpose, id, digits));
    m.getRandomPalette();
    m.bitmap.width = width;
    m.bitmap.height = height;
    m.bitmap.pix.assign(static_cast<size_t>(width * height), 0);
    m.calculateSizes(width, height, n);

    const Placement p =
        digitPlacement(width, height, n, DigitSizes{m.dotSize, m.numWidth, m.numHeight});
    int64_t x = m.rng.Int(p.x0, p.x1);
    const int64_t y = m.rng.Int(p.y0, p.y1);
    for (uint8_t d : digits) {
        m.drawDigit(font[d], x, y);
        x += m.numWidth + m.dotSize;
    }
    m.strikeThrough();
    const double amplitude = m.rng.Float(5, 10);
    const double period = m.rng.Float(100, 200);
    m.distort(amplitude, period);
    m.fillWithCircles(circleCount, m.dotSize);
    return m;
}

}  // namespace captcha
