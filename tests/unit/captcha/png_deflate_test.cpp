// The row coders: every stream inflates with zlib to exactly the filtered rows,
// over pictures of noise, runs and repeated rows, one index, empty and
// one-pixel rows, block boundaries and the largest picture drawn.
#include "captcha/png_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "captcha/image.h"
#include "captcha/random.h"

namespace captcha {
namespace {

constexpr RowCoder coders[] = {RowCoder::runs, RowCoder::zlibRle};

std::string coderName(RowCoder c) { return c == RowCoder::runs ? "runs" : "zlibRle"; }

std::string filtered(const std::vector<uint8_t>& pix, size_t w, size_t h) {
    std::string raw;
    for (size_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(pix.data()) + y * w, w);
    }
    return raw;
}

// The whole stream inflated, or a note of what went wrong.
std::string inflated(const std::string& z, size_t expect) {
    std::string out(expect + 1, '\0');
    uLongf len = out.size();
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                              reinterpret_cast<const Bytef*>(z.data()), z.size());
    if (rc != Z_OK) return "inflate error " + std::to_string(rc);
    out.resize(len);
    return out;
}

// The types of the deflate blocks of a zlib stream (0 stored, 1 fixed, 2
// dynamic), read at each block boundary zlib's inflate stops at.
std::vector<int> blockTypes(const std::string& z, size_t expect) {
    z_stream s{};
    EXPECT_EQ(inflateInit(&s), Z_OK);
    std::string out(expect + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    std::vector<int> types;
    for (;;) {
        const int rc = inflate(&s, Z_BLOCK);
        if (rc == Z_STREAM_END || rc != Z_OK) break;
        if ((s.data_type & 128) == 0 || (s.data_type & 64) != 0) continue;
        // The next header starts after the bits of the last byte taken that
        // were used; two bits past BFINAL hold the type.
        const size_t bit =
            size_t(s.next_in - reinterpret_cast<Bytef*>(const_cast<char*>(z.data()))) * 8 -
            (s.data_type & 7);
        auto at = [&](size_t b) { return (uint8_t(z[b / 8]) >> (b % 8)) & 1; };
        types.push_back(at(bit + 1) | at(bit + 2) << 1);
    }
    inflateEnd(&s);
    return types;
}

enum class Content { noise, runs, oneIndex, blank };

// A picture: noise of all 256 values; runs of mostly index 0 with rows that
// repeat the row above (as a captcha is); or a single index everywhere.
std::vector<uint8_t> picture(Content c, size_t w, size_t h, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> pix(w * h, 0);
    switch (c) {
        case Content::noise:
            for (uint8_t& p : pix) p = static_cast<uint8_t>(g());
            break;
        case Content::runs:
            for (size_t y = 0; y < h; ++y) {
                uint8_t* row = pix.data() + y * w;
                if (y > 0 && g() % 3 == 0) {
                    std::copy_n(row - w, w, row);
                    if (w > 0) row[g() % w] = static_cast<uint8_t>(g() % 20);
                    continue;
                }
                for (size_t x = 0; x < w;) {
                    const size_t len = std::min<size_t>(w - x, 1 + g() % (g() % 4 == 0 ? 300 : 6));
                    const auto v = static_cast<uint8_t>(g() % 2 ? 0 : g() % 4 ? 1 : g() % 20);
                    std::fill_n(row + x, len, v);
                    x += len;
                }
            }
            break;
        case Content::oneIndex:
            std::fill(pix.begin(), pix.end(), 7);
            break;
        case Content::blank:
            break;
    }
    return pix;
}

void expectRoundTrip(RowCoder coder, const std::vector<uint8_t>& pix, size_t w, size_t h) {
    std::string z = "kept";
    ASSERT_TRUE(DeflateRows(coder, pix.data(), w, h, &z).ok());
    ASSERT_EQ(z.substr(0, 4), "kept");  // appended, not replaced
    const std::string raw = filtered(pix, w, h);
    const std::string back = inflated(z.substr(4), raw.size());
    ASSERT_EQ(back.size(), raw.size()) << back.substr(0, 40);
    ASSERT_TRUE(back == raw);
}

TEST(DeflateRows, InflatesToTheFilteredRows) {
    struct Shape {
        size_t w, h;
    };
    // Empty pictures and rows, one-pixel rows and columns, a row stride at the
    // largest distance deflate reaches and one past it, and rows longer than
    // the longest match.
    const Shape shapes[] = {{0, 0},   {0, 1},     {0, 300},   {5, 0},   {1, 1},    {1, 2},
                            {1, 700}, {2, 1},     {3, 3},     {300, 1}, {240, 80}, {333, 97},
                            {16, 16}, {32767, 3}, {32768, 3}, {600, 2}, {4096, 40}};
    for (RowCoder coder : coders) {
        for (const Shape& s : shapes) {
            for (Content c : {Content::noise, Content::runs, Content::oneIndex, Content::blank}) {
                for (uint32_t seed = 1; seed <= 3; ++seed) {
                    SCOPED_TRACE(coderName(coder) + " " + std::to_string(s.w) + "x" +
                                 std::to_string(s.h) + " content " +
                                 std::to_string(static_cast<int>(c)) + " seed " +
                                 std::to_string(seed));
                    expectRoundTrip(coder, picture(c, s.w, s.h, seed), s.w, s.h);
                }
            }
        }
    }
}

TEST(DeflateRows, CaptchaPictures) {
    for (RowCoder coder : coders) {
        for (int i = 0; i < 40; ++i) {
            const int64_t w = i % 2 ? 240 : 16 + 37 * i, h = i % 2 ? 80 : 16 + 11 * i;
            Image m = NewImage(randomId(), RandomDigits(1 + i % 8), w, h);
            SCOPED_TRACE(coderName(coder) + " " + std::to_string(w) + "x" + std::to_string(h));
            expectRoundTrip(coder, m.bitmap.pix, static_cast<size_t>(w), static_cast<size_t>(h));
        }
    }
}

// Each kind of block where it is the shortest: the dynamic code for runs,
// the fixed code for a few bytes, stored bytes for noise (in pieces of at
// most 65535 bytes). Noise beside runs mixes the kinds: 300 rows of noise
// and 300 of runs of 1001 bytes each fill a block of 256 KiB with noise
// (stored as five pieces), then two blocks mostly of runs.
TEST(DeflateRows, BlockKinds) {
    struct Case {
        std::vector<uint8_t> pix;
        size_t w, h;
        std::vector<int> types;
    };
    std::vector<uint8_t> mixed = picture(Content::noise, 1000, 600, 4);
    const std::vector<uint8_t> runs = picture(Content::runs, 1000, 300, 5);
    std::copy(runs.begin(), runs.end(), mixed.begin() + 300000);
    const Case cases[] = {
        {picture(Content::runs, 240, 80, 1), 240, 80, {2}},
        {picture(Content::noise, 3, 1, 1), 3, 1, {1}},
        {{}, 0, 0, {1}},
        {picture(Content::noise, 100, 100, 1), 100, 100, {0}},
        {picture(Content::noise, 1000, 100, 2), 1000, 100, {0, 0}},
        {mixed, 1000, 600, {0, 0, 0, 0, 0, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::string z;
        ASSERT_TRUE(DeflateRows(RowCoder::runs, c.pix.data(), c.w, c.h, &z).ok());
        EXPECT_EQ(blockTypes(z, c.h * (c.w + 1)), c.types);
        expectRoundTrip(RowCoder::runs, c.pix, c.w, c.h);
    }
}

// The largest picture NewImage draws: as a square of runs, one row of noise
// (no match with the row above reaches back that far) and one column.
TEST(DeflateRows, LargestPicture) {
    constexpr auto n = static_cast<size_t>(maxPixels);
    struct Case {
        size_t w, h;
        Content content;
    };
    for (const Case& c : {Case{8192, n / 8192, Content::runs}, Case{n, 1, Content::noise},
                          Case{1, n, Content::oneIndex}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        expectRoundTrip(RowCoder::runs, picture(c.content, c.w, c.h, 9), c.w, c.h);
    }
}

}  // namespace
}  // namespace captcha
