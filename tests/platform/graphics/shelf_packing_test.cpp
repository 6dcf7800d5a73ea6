// The glyph atlases' shelf packer, with the spacing of each atlas: cells of random sizes placed until the area is full
// lie inside it with the free pixels asked for at its edges and between them, never overlap, and a cell is refused
// only when no shelf has room for it (or when it would not fit the empty area); emptied, the area is filled again from
// its top-left corner.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/graphics/ShelfPacking.h"

namespace fm {
namespace {

struct Placed {
    int x, y, width, height;
};

TEST(ShelfPacking, CellsKeepTheirSpacingAndTheAreaFillsUntilNoShelfHasRoom) {
    struct Case {
        const char* atlas;
        int side;
        ShelfSpacing spacing;
    };
    const Case cases[] = {
        {"canvas page", 512, {1, 2, 1, 1}},
        {"preview atlas", 2048, {1, 1, 0, 0}},
        {"preview atlas, small", 64, {1, 1, 0, 0}},
        {"web page atlas", 2048, {1, 1, 1, 1}},
        {"viewer binary colour atlas", 4096, {0, 24, 1, 0}},
    };
    std::mt19937 random(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atlas);
        const ShelfSpacing& s = c.spacing;
        ShelfPacker packer(c.side, c.side, s);
        EXPECT_TRUE(packer.fitsEmpty(c.side - s.edge - s.endAcross, c.side - s.edge - s.endDown));
        EXPECT_FALSE(packer.fitsEmpty(c.side - s.edge - s.endAcross + 1, 1));
        EXPECT_FALSE(packer.fitsEmpty(1, c.side - s.edge - s.endDown + 1));
        int x = 0, y = 0;
        EXPECT_FALSE(packer.place(c.side, 1, &x, &y)) << "larger than the empty area";
        for (int round = 0; round < 2; ++round) {
            std::vector<Placed> placed;
            const int most = c.side / 6;
            for (;;) {
                const int w = int(random() % unsigned(most)), h = int(random() % unsigned(most));
                if (!packer.place(w, h, &x, &y)) {
                    // Refused: neither after the last cell nor on a new shelf below every cell is there room.
                    ASSERT_FALSE(placed.empty());
                    const Placed& last = placed.back();
                    int lowest = 0;
                    for (const Placed& p : placed) lowest = std::max(lowest, p.y + p.height);
                    EXPECT_TRUE(last.x + last.width + s.gap + w + s.endAcross > c.side ||
                                last.y + h + s.endDown > c.side);
                    EXPECT_GT(lowest + s.gap + h + s.endDown, c.side);
                    break;
                }
                if (placed.empty()) {
                    EXPECT_EQ(x, s.edge);
                    EXPECT_EQ(y, s.edge);
                }
                EXPECT_GE(x, s.edge);
                EXPECT_GE(y, s.edge);
                EXPECT_LE(x + w + s.endAcross, c.side);
                EXPECT_LE(y + h + s.endDown, c.side);
                for (const Placed& p : placed) {
                    const bool apart = x >= p.x + p.width + s.gap || p.x >= x + w + s.gap ||
                                       y >= p.y + p.height + s.gap || p.y >= y + h + s.gap;
                    ASSERT_TRUE(apart) << x << "," << y << " " << w << "x" << h << " against " << p.x << "," << p.y
                                       << " " << p.width << "x" << p.height;
                }
                placed.push_back({x, y, w, h});
                int right = 0, bottom = 0;
                for (const Placed& p : placed)
                    right = std::max(right, p.x + p.width), bottom = std::max(bottom, p.y + p.height);
                EXPECT_EQ(packer.usedWidth(), right);
                EXPECT_EQ(packer.usedHeight(), bottom);
            }
            EXPECT_GT(placed.size(), 10u);
            packer.clear();
            EXPECT_EQ(packer.usedWidth(), 0);
        }
    }
}

}  // namespace
}  // namespace fm
