// Fuzz target for the PNG row coders: every picture, of any size and content,
// inflates with zlib to exactly its filtered rows, with either coder.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "captcha/png_deflate.h"

namespace {

// Pictures up to this many pixels keep each input fast.
constexpr size_t maxPixels = size_t{1} << 18;

void check(bool ok) {
    if (!ok) std::abort();
}

// The input as a picture. Byte 0 picks how the rest becomes pixels: as they
// are, or as pairs (value, count) that expand to runs, with a count of 255
// copying the row above instead (as captcha pictures have long runs and
// repeated rows). Bytes 1 and 2 are the width, little-endian.
std::vector<uint8_t> picture(const uint8_t* data, size_t size, size_t* width) {
    std::vector<uint8_t> pix;
    if (size < 3) return pix;
    *width = data[1] | size_t{data[2]} << 8;
    const uint8_t* p = data + 3;
    const size_t n = size - 3;
    if (data[0] % 2 == 0) {
        pix.assign(p, p + n);
    } else {
        for (size_t i = 0; i + 1 < n && pix.size() < maxPixels; i += 2) {
            if (p[i + 1] == 255 && *width > 0 && pix.size() >= *width) {
                const size_t from = pix.size() - *width;
                for (size_t k = 0; k < *width; ++k) pix.push_back(pix[from + k]);
            } else {
                pix.insert(pix.end(), size_t{p[i + 1]} + 1, p[i]);
            }
        }
    }
    if (pix.size() > maxPixels) pix.resize(maxPixels);
    return pix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t width = 0;
    std::vector<uint8_t> pix = picture(data, size, &width);
    // Empty rows are rows too: width 0 gives as many rows as the input has bytes.
    const size_t height = width == 0 ? std::min(pix.size(), size_t{4096}) : pix.size() / width;

    std::string raw;
    for (size_t y = 0; y < height; ++y) {
        raw.push_back('\0');
        raw.append(reinterpret_cast<const char*>(pix.data()) + y * width, width);
    }
    for (const captcha::RowCoder coder : {captcha::RowCoder::runs, captcha::RowCoder::zlibRle}) {
        std::string z;
        check(captcha::DeflateRows(coder, pix.data(), width, height, &z).ok());
        std::string back(raw.size() + 1, '\0');
        uLongf len = back.size();
        check(uncompress(reinterpret_cast<Bytef*>(back.data()), &len,
                         reinterpret_cast<const Bytef*>(z.data()), z.size()) == Z_OK);
        back.resize(len);
        check(back == raw);
    }
    return 0;
}
