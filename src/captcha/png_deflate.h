// The zlib stream of a paletted picture's PNG image data: its rows, each behind
// filter-type byte 0, compressed by a coder made for captcha pictures or by zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace captcha {

enum class RowCoder {
    // Each run of one index as the index and a match at distance 1 (or as
    // literals where they are shorter), with Huffman codes built from each
    // block's own symbol counts, or the fixed code, or stored bytes,
    // whichever is shortest.
    runs,
    // zlib's run-length strategy on one stream per thread.
    zlibRle,
};

// The coder the PNG writer uses: the faster and smaller one on captcha
// pictures (see bench/RESULTS.md).
inline constexpr RowCoder pngRowCoder = RowCoder::runs;

// Appends to `out` the zlib stream (header, deflate data, Adler-32) of the
// `height` rows of `width` bytes that start at `pix`, each row preceded by
// filter byte 0. Either size may be 0. Fails only if zlib does.
base::Error DeflateRows(RowCoder coder, const uint8_t* pix, size_t width, size_t height,
                        std::string* out);

// Appends `v` in big-endian byte order, as PNG and zlib write their numbers.
inline void PutBE32(std::string* out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out->append(b, 4);
}

}  // namespace captcha
