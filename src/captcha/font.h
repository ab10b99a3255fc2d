// The digit glyphs: one 11 x 18 dot matrix per decimal digit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace captcha {

inline constexpr int fontWidth = 11;
inline constexpr int fontHeight = 18;
// A dot; every other cell value is empty.
inline constexpr uint8_t blackChar = 1;

// Row-major cells: the cell of column xo, row yo is at yo * fontWidth + xo.
using Glyph = std::array<uint8_t, std::size_t{fontWidth} * fontHeight>;

// Entry d is the glyph of the digit d.
extern const std::array<Glyph, 10> font;

}  // namespace captcha
