#include <gtest/gtest.h>

#include <cmath>

#include "stage/Arrangement.h"
#include "stage/Billboards.h"
#include "stage/Framing.h"

namespace loopstage::stage {
namespace {

// A camera as the stage makes one: its heading, the slider's height (its whole range), where it
// stands, and the stage's size: about the window's usual one, full screens, and two where a long
// row cannot show whole (the smallest stage the window allows, and one taller than wide: 40
// billboards with 6 pixels between them take more width than they offer, even as far as the
// projection draws). Rows up to `wholeRowsUpTo` must show whole there.
struct Camera {
    float heading, height, x, z;
    QSizeF window;
    int wholeRowsUpTo = 40;
};

std::ostream& operator<<(std::ostream& out, const Camera& c) {
    return out << "heading " << c.heading << ", height " << c.height << ", at " << c.x << " " << c.z
               << ", " << c.window.width() << " x " << c.window.height();
}

StageView viewOf(const Camera& c) {
    return {stageProjection(float(c.window.width()), float(c.window.height())),
            stageCamera(0, c.heading, c.x, c.height, c.z), c.window};
}

class Arranged : public ::testing::TestWithParam<Camera> {};

// Billboards of the shapes pictures have, in turn: 16:9, 4:3, a phone's upright 9:16, square,
// and one twice the size.
std::vector<QSizeF> shapes(int count, bool mixed) {
    const QSizeF kinds[] = {{16.0 / 9, 1}, {4.0 / 3, 1}, {9.0 / 16, 1}, {1, 1}, {8.0 / 3, 2}};
    std::vector<QSizeF> sizes;
    for (int i = 0; i < count; ++i) sizes.push_back(mixed ? kinds[i % 5] : QSizeF(1, 1));
    return sizes;
}

// Every count from 1 to 40, in a row and in a grid, of square billboards and of mixed shapes:
// each billboard shows whole inside the window (and nearer than the far plane), clear of every
// other, in the order given from left to right and rank by rank from the front, ranks of the
// ceiling of the count's square root (a row: all in one rank), each rank farther than the one
// before and seen above it. Mixed rows are wider: half as many must show whole; mixed grids
// rise higher: seen from under the ground, grids of more than 30 do not show whole.
TEST_P(Arranged, EveryBillboardWholeInViewAndClearOfTheOthers) {
    const StageView view = viewOf(GetParam());
    const ArrangeView arrange = ArrangeView::of(view);
    const QRectF window(QPointF(), view.window);
    for (const bool mixed : {false, true}) {
        for (const Arrangement kind : {Arrangement::Row, Arrangement::Grid}) {
            for (int count = 1; count <= 40; ++count) {
                SCOPED_TRACE(testing::Message()
                             << (mixed ? "mixed " : "square ")
                             << (kind == Arrangement::Row ? "row of " : "grid of ") << count);
                const std::vector<QSizeF> sizes = shapes(count, mixed);
                const std::optional<std::vector<QVector3D>> feet =
                    arrangeFeet(arrange, sizes, kind);
                ASSERT_TRUE(feet.has_value());
                ASSERT_EQ(feet->size(), size_t(count));
                std::vector<QRectF> shown;
                for (const QVector3D& foot : *feet) {
                    const std::optional<QRectF> rect =
                        shownRect(view.toScreen(), view.window, foot, sizes[shown.size()]);
                    ASSERT_TRUE(rect.has_value()) << "behind the camera";
                    const float depth = QVector3D::dotProduct(foot - arrange.eye, arrange.forward);
                    EXPECT_TRUE(depth > kNearPlane && depth < kFarPlane) << depth;
                    const int wholeRows = GetParam().wholeRowsUpTo / (mixed ? 2 : 1);
                    const int wholeGrids = mixed ? 30 : 40;
                    if (count <= (kind == Arrangement::Grid ? wholeGrids : wholeRows)) {
                        EXPECT_TRUE(window.contains(*rect))
                            << "not whole in view: billboard " << shown.size();
                    }
                    for (size_t other = 0; other < shown.size(); ++other)
                        EXPECT_FALSE(shown[other].intersects(*rect))
                            << "billboards " << other << " and " << shown.size() << " overlap";
                    shown.push_back(*rect);
                }
                // Ranks: the billboards standing at one depth ahead of the eye, in turn.
                std::vector<std::vector<size_t>> ranks;
                float rankDepth = 0;
                for (size_t i = 0; i < feet->size(); ++i) {
                    const float depth =
                        QVector3D::dotProduct((*feet)[i] - arrange.eye, arrange.forward);
                    if (ranks.empty() || std::abs(depth - rankDepth) > 1e-3f) {
                        if (!ranks.empty()) {
                            EXPECT_GT(depth, rankDepth) << "a rank stands in front";
                        }
                        ranks.emplace_back();
                        rankDepth = depth;
                    }
                    ranks.back().push_back(i);
                }
                const int across =
                    kind == Arrangement::Row ? count : int(std::ceil(std::sqrt(double(count))));
                ASSERT_EQ(ranks.size(), size_t((count + across - 1) / across));
                for (size_t r = 0; r < ranks.size(); ++r) {
                    if (r + 1 < ranks.size()) {
                        EXPECT_EQ(ranks[r].size(), size_t(across)) << r;
                    }
                    for (size_t k = 1; k < ranks[r].size(); ++k)
                        EXPECT_LT(shown[ranks[r][k - 1]].right(), shown[ranks[r][k]].left());
                    for (size_t i = 0; r > 0 && i < ranks[r].size(); ++i)
                        for (size_t below : ranks[r - 1])
                            EXPECT_LT(shown[ranks[r][i]].bottom(), shown[below].top());
                }
            }
        }
    }
}

// Clips added one after another each stand on the ground clear of all the ones before as seen;
// the first in the middle of the view, the first three whole in view (with the camera at the
// clips' height, the ground behind a full row shows nothing free: later ones go beside the
// view, and past the last when the row beside it is full, as 40 clips given at once fill it).
TEST_P(Arranged, NewBillboardsStandInFreeSpaceInView) {
    const StageView view = viewOf(GetParam());
    const ArrangeView arrange = ArrangeView::of(view);
    const QRectF window(QPointF(), view.window);
    std::vector<BillboardPlace> placed;
    std::vector<QRectF> shown;
    for (const QSizeF& size : shapes(40, true)) {
        SCOPED_TRACE(testing::Message() << "clip " << placed.size());
        const std::optional<QVector3D> foot = freePlace(arrange, placed, size);
        ASSERT_TRUE(foot.has_value());
        EXPECT_EQ(foot->y(), 0.0f);
        const std::optional<QRectF> rect = shownRect(view.toScreen(), view.window, *foot, size);
        ASSERT_TRUE(rect.has_value());
        if (placed.size() < 3) {
            EXPECT_TRUE(window.contains(*rect));
        }
        if (placed.empty()) {
            EXPECT_NEAR(view.project(*foot)->x(), window.center().x(), 1);
        }
        for (size_t other = 0; other < shown.size(); ++other)
            EXPECT_FALSE(shown[other].intersects(*rect)) << "on top of " << other;
        placed.push_back({*foot, size});
        shown.push_back(*rect);
    }
}

std::vector<Camera> cameras() {
    std::vector<Camera> all;
    for (const auto& [window, wholeRowsUpTo] : {std::pair{QSizeF(720, 540), 40},
                                                {QSizeF(1920, 1080), 40},
                                                {QSizeF(1280, 1024), 40},
                                                {QSizeF(320, 240), 10},
                                                {QSizeF(480, 900), 10}})
        for (const float heading : {0.0f, 34.0f, 90.0f, 180.0f, -128.0f})
            for (const float height : {-2.0f, 0.5f, 5.0f})
                all.push_back({heading, height, heading < 0 ? 3.5f : 0.0f,
                               heading < 0 ? 7.0f : -5.0f, window, wholeRowsUpTo});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cameras, Arranged, ::testing::ValuesIn(cameras()));

}  // namespace
}  // namespace loopstage::stage
