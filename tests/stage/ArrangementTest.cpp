#include <gtest/gtest.h>

#include <cmath>

#include "stage/Arrangement.h"
#include "stage/Billboards.h"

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

// Every count from 1 to 40, in a row and in a grid: each billboard shows whole inside the
// window (and nearer than the far plane), clear of every other, in the order given from left to
// right and rank by rank from the front, ranks of the ceiling of the count's square root (a row:
// all in one rank), each rank farther than the one before and seen above it.
TEST_P(Arranged, EveryBillboardWholeInViewAndClearOfTheOthers) {
    const StageView view = viewOf(GetParam());
    const ArrangeView arrange = ArrangeView::of(view);
    const QRectF window(QPointF(), view.window);
    for (const Arrangement kind : {Arrangement::Row, Arrangement::Grid}) {
        for (int count = 1; count <= 40; ++count) {
            SCOPED_TRACE(testing::Message()
                         << (kind == Arrangement::Row ? "row of " : "grid of ") << count);
            const std::optional<std::vector<QVector3D>> feet = arrangeFeet(arrange, count, kind);
            ASSERT_TRUE(feet.has_value());
            ASSERT_EQ(feet->size(), size_t(count));
            std::vector<QRectF> shown;
            for (const QVector3D& foot : *feet) {
                const std::optional<QRectF> rect = shownRect(view.toScreen(), view.window, foot);
                ASSERT_TRUE(rect.has_value()) << "behind the camera";
                const float depth = QVector3D::dotProduct(foot - arrange.eye, arrange.forward);
                EXPECT_TRUE(depth > kNearPlane && depth < kFarPlane) << depth;
                if (kind == Arrangement::Grid || count <= GetParam().wholeRowsUpTo) {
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
