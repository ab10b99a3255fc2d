// The digit glyphs: cell values, dot counts and the facts that pin the table.
#include "captcha/font.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace captcha {
namespace {

int cell(int d, int xo, int yo) { return font[d][yo * fontWidth + xo]; }

TEST(Font, CellsAreZeroOrOneWithTheListedCounts) {
    const int counts[10] = {86, 61, 71, 76, 73, 78, 86, 64, 95, 84};
    static_assert(std::tuple_size_v<Glyph> == 198);
    for (int d = 0; d < 10; ++d) {
        int n = 0;
        for (uint8_t c : font[d]) {
            ASSERT_TRUE(c == 0 || c == blackChar) << d;
            n += c == blackChar;
        }
        EXPECT_EQ(n, counts[d]) << "digit " << d;
    }
}

TEST(Font, FullRowsEmptyRowsAndEmptyColumns) {
    std::set<std::pair<int, int>> fullRows, emptyCols;
    for (int d = 0; d < 10; ++d) {
        for (int yo = 0; yo < fontHeight; ++yo) {
            int n = 0;
            for (int xo = 0; xo < fontWidth; ++xo) n += cell(d, xo, yo);
            EXPECT_GT(n, 0) << "digit " << d << " row " << yo;
            if (n == fontWidth) fullRows.insert({d, yo});
        }
        for (int xo = 0; xo < fontWidth; ++xo) {
            int n = 0;
            for (int yo = 0; yo < fontHeight; ++yo) n += cell(d, xo, yo);
            if (n == 0) emptyCols.insert({d, xo});
        }
    }
    EXPECT_EQ(fullRows,
              (std::set<std::pair<int, int>>{{7, 0}, {7, 1}, {4, 12}, {4, 13}, {2, 16}, {2, 17}}));
    EXPECT_EQ(emptyCols, (std::set<std::pair<int, int>>{{1, 0}}));
}

// The uneven cells are kept as drawn.
TEST(Font, UnevenCells) {
    // Row 4 of the 0: three dots at the left; rows 3 and 5 have two.
    EXPECT_EQ(cell(0, 0, 4) + cell(0, 1, 4) + cell(0, 2, 4), 3);
    EXPECT_EQ(cell(0, 0, 3) + cell(0, 0, 5), 1);
    // Row 13 of the 0: three at the right, where row 12 has two.
    EXPECT_EQ(cell(0, 8, 13) + cell(0, 8, 12), 1);
    // Row 3 of the 4: a one-cell gap between the dot and the stem.
    EXPECT_EQ(cell(0 + 4, 5, 3), 1);
    EXPECT_EQ(cell(4, 6, 3), 0);
    EXPECT_EQ(cell(4, 7, 3) + cell(4, 8, 3), 2);
}

}  // namespace
}  // namespace captcha
