// A wall of screens showing one picture: each screen's projection is its cut of the whole
// wall's, so a point of the scene lands at one place of the wall whichever screen shows it.
#include <gtest/gtest.h>

#include <QVector4D>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <vector>

#include "stage/StageView.h"
#include "stage/WallTile.h"

namespace loopstage::stage {
namespace {

struct Wall {
    const char* what;
    int columns, rows;
    float bezel, width, height;  // one screen, in pixels
};

void PrintTo(const Wall& w, std::ostream* os) { *os << w.what; }

// Where a point of the eye's space lands on the wall, in screen widths across from the wall's
// left edge and screen heights down from its top, as the tile at column, row shows it; false
// when it lies off that screen (or behind the eye).
bool onWall(const Wall& w, int column, int row, const QVector3D& p, double* across, double* down) {
    const QMatrix4x4 m =
        tileProjection(w.width, w.height, {w.columns, w.rows, column, row, w.bezel});
    const QVector4D clip = m * QVector4D(p, 1);
    if (clip.w() <= 0) return false;
    const double x = clip.x() / clip.w(), y = clip.y() / clip.w();
    if (std::abs(x) > 1 || std::abs(y) > 1) return false;
    const double bezelDown = w.bezel * w.width / w.height;  // as wide as it is high
    *across = column * (1 + w.bezel) + (x + 1) / 2;
    *down = row * (1 + bezelDown) + (1 - y) / 2;
    return true;
}

class WallOf : public testing::TestWithParam<Wall> {};

// A straight line of the scene lands on the wall as one straight line, across the screens and
// behind the bezels (a point near an edge that two screens show lands at one place), and the
// wall is seen 45 degrees high about the eye's axis.
TEST_P(WallOf, AStraightLineRunsOnAcrossItsScreensAndItIsFortyFiveDegreesHigh) {
    const Wall w = GetParam();
    const double bezelDown = w.bezel * w.width / w.height;
    const double wallAcross = w.columns + (w.columns - 1) * w.bezel;
    const double wallDown = w.rows + (w.rows - 1) * bezelDown;
    const std::pair<QVector3D, QVector3D> lines[] = {
        {{-3, -1.2f, -2.5f}, {3, 1.4f, -4}}, {{-2, 1, -1.5f}, {2.5f, -1.3f, -6}},
        {{-4, 0.3f, -3}, {4, 0.3f, -3}},     {{0.2f, -2, -3}, {0.2f, 2, -3}},
        {{-1, -1, -0.5f}, {1, 1, -9}},
    };
    int crossing = 0;  // lines seen on more than one screen
    for (const auto& [from, to] : lines) {
        std::vector<std::pair<double, double>> places;
        std::vector<int> tiles;
        for (int i = 0; i <= 2000; ++i) {
            const QVector3D p = from + (to - from) * (static_cast<float>(i) / 2000);
            for (int c = 0; c < w.columns; ++c) {
                for (int r = 0; r < w.rows; ++r) {
                    double across = 0, down = 0;
                    if (!onWall(w, c, r, p, &across, &down)) continue;
                    places.emplace_back(across, down);
                    if (std::find(tiles.begin(), tiles.end(), c * 100 + r) == tiles.end())
                        tiles.push_back(c * 100 + r);
                }
            }
        }
        ASSERT_GT(places.size(), 10u);
        const auto [x0, y0] = places.front();
        const auto [x1, y1] = places.back();
        const double length = std::hypot(x1 - x0, y1 - y0);
        for (const auto& [x, y] : places) {
            const double off = std::abs((x1 - x0) * (y0 - y) - (x0 - x) * (y1 - y0)) / length;
            ASSERT_LT(off, 2e-3) << "off the line by " << off << " at " << x << ", " << y;
        }
        crossing += tiles.size() > 1;
    }

    EXPECT_GE(crossing, w.columns * w.rows > 1 ? 1 : 0);

    // Straight ahead: the wall's middle (unless a bezel is there). 22.5 degrees up, its top
    // edge; as far down, its bottom, on every screen of the top and bottom rows.
    const double t = std::tan(22.5 * std::numbers::pi / 180) * 0.9999;
    double across = 0, down = 0;
    for (int c = 0; c < w.columns; ++c) {
        if (onWall(w, c, w.rows / 2, {0, 0, -1}, &across, &down)) {
            EXPECT_NEAR(across, wallAcross / 2, 1e-4);
            EXPECT_NEAR(down, wallDown / 2, 1e-4);
        }
    }
    int edges = 0;
    for (float x = -2; x <= 2; x += 0.01f) {
        for (int c = 0; c < w.columns; ++c) {
            if (onWall(w, c, 0, {x, static_cast<float>(t), -1}, &across, &down)) {
                EXPECT_NEAR(down, 0, 1e-3);
                ++edges;
            }
            if (onWall(w, c, w.rows - 1, {x, static_cast<float>(-t), -1}, &across, &down)) {
                EXPECT_NEAR(down, wallDown, 1e-3);
                ++edges;
            }
        }
    }
    EXPECT_GT(edges, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WallOf,
    testing::Values(Wall{"one screen", 1, 1, 0, 800, 600},
                    Wall{"two across, no bezel", 2, 1, 0, 1920, 1080},
                    Wall{"two across, bezels of a twentieth", 2, 1, 0.05f, 1920, 1080},
                    Wall{"three across, two down, wide bezels", 3, 2, 0.1f, 1280, 1024},
                    Wall{"a column of three portrait screens", 1, 3, 0.02f, 1080, 1920},
                    Wall{"four by four, thin bezels", 4, 4, 0.01f, 640, 360}),
    [](const testing::TestParamInfo<Wall>& info) { return std::to_string(info.index); });

// A wall of one screen is the stage's own projection, so a view without a tile draws as before.
TEST(WallTile, OfOneScreenIsTheStagesProjection) {
    for (const QSizeF size : {QSizeF(800, 600), QSizeF(1920, 1080), QSizeF(333, 1000)}) {
        const float w = static_cast<float>(size.width()), h = static_cast<float>(size.height());
        const QMatrix4x4 tile = tileProjection(w, h, {});
        const QMatrix4x4 stage = stageProjection(w, h);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(tile.constData()[i], stage.constData()[i], 1e-5)
                << w << "x" << h << " " << i;
    }
}

TEST(WallTile, IsValidOnlyWithinItsWallAndWithABezelOfAtMostAScreen) {
    EXPECT_TRUE((WallTile{2, 1, 1, 0, 0.05f}.valid()));
    EXPECT_TRUE((WallTile{3, 3, 2, 2, 1}.valid()));
    for (const WallTile t :
         {WallTile{0, 1, 0, 0, 0}, WallTile{2, 0, 0, 0, 0}, WallTile{2, 1, 2, 0, 0},
          WallTile{2, 1, -1, 0, 0}, WallTile{2, 2, 0, 2, 0}, WallTile{2, 1, 0, 0, -0.01f},
          WallTile{2, 1, 0, 0, 1.5f}, WallTile{2, 1, 0, 0, std::nanf("")}})
        EXPECT_FALSE(t.valid()) << t.columns << "x" << t.rows << " at " << t.column << "," << t.row
                                << " bezel " << t.bezel;
}

}  // namespace
}  // namespace loopstage::stage
