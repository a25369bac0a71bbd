#include <gtest/gtest.h>

#include <cmath>

#include "stage/Framing.h"

namespace loopstage::stage {
namespace {

StageView viewFromEye(const QVector3D& eye, float heading, const QSizeF& window) {
    return {stageProjection(float(window.width()), float(window.height())),
            stageCamera(0, heading, -eye.x(), eye.y(), -eye.z()), window};
}

// From the eye found, every billboard shows whole inside the window; a step nearer, one does
// not: the framing is as near as it can be. Its height is the middle of theirs unless the
// slider's range keeps it out; the heading is kept.
TEST(EyeFramingAll, EveryBillboardWholeInViewFromAsNearAsCanBe) {
    const std::vector<BillboardPlace> grid{{{-1.2f, 0, 0}, {16.0 / 9, 1}},
                                           {{1.2f, 0, 0}, {4.0 / 3, 1}},
                                           {{0, 1.6f, -3}, {9.0 / 16, 1}},
                                           {{14, 0, -9.5f}, {1, 1}}};
    const std::vector<BillboardPlace> tall{{{0, 0, 0}, {3, 6}}};
    const std::vector<BillboardPlace> one{{{5, 0, 20}, {1, 1}}};
    for (const std::vector<BillboardPlace>* set : {&grid, &tall, &one}) {
        const std::vector<BillboardPlace>& places = *set;
        for (const float heading : {0.0f, 37.0f, 180.0f, -100.0f}) {
            for (const QSizeF window : {QSizeF(720, 540), QSizeF(480, 900)}) {
                SCOPED_TRACE(testing::Message() << places.size() << " billboards, heading "
                                                << heading << ", " << window.width());
                const std::optional<QVector3D> eye =
                    eyeFramingAll(places, heading, window, -2.0f, 5.0f);
                ASSERT_TRUE(eye.has_value());
                auto allWhole = [&](const QVector3D& from) {
                    const StageView view = viewFromEye(from, heading, window);
                    for (const BillboardPlace& p : places) {
                        const auto shown = shownRect(view.toScreen(), window, p.foot, p.size);
                        if (!shown || !QRectF(QPointF(), window).contains(*shown)) return false;
                    }
                    return true;
                };
                EXPECT_TRUE(allWhole(*eye));
                const StageView view = viewFromEye(*eye, heading, window);
                const QVector3D ahead =
                    view.rayAt({window.width() / 2, window.height() / 2}).direction;
                EXPECT_FALSE(allWhole(*eye + ahead * 0.15f * (*eye - places[0].foot).length()))
                    << "not as near as it can be";
                if (set == &tall) {
                    EXPECT_FLOAT_EQ(eye->y(), 3.0f);
                }
            }
        }
    }
    EXPECT_FLOAT_EQ(eyeFramingAll(tall, 0, {720, 540}, -2, 2.5f)->y(), 2.5f);
    EXPECT_FALSE(eyeFramingAll({}, 0, {720, 540}, -2, 5));
}

// A drop's foot is the ground under the pointer, shown where the pointer is; above the horizon,
// on the ground straight out under the pointer at the start view's distance.
TEST(GroundUnder, WhereThePointerShowsTheGround) {
    const QSizeF window(720, 540);
    const StageView view = viewFromEye(startEye(), 20, window);
    for (const QPointF at : {QPointF(360, 400), QPointF(100, 530), QPointF(700, 280)}) {
        const std::optional<QVector3D> foot = groundUnder(view, at);
        ASSERT_TRUE(foot.has_value());
        EXPECT_EQ(foot->y(), 0.0f);
        const std::optional<QPointF> shown = view.project(*foot);
        ASSERT_TRUE(shown.has_value());
        EXPECT_NEAR(shown->x(), at.x(), 0.5);
        EXPECT_NEAR(shown->y(), at.y(), 0.5);
    }
    const std::optional<QVector3D> sky = groundUnder(view, {200, 100});
    ASSERT_TRUE(sky.has_value());
    EXPECT_EQ(sky->y(), 0.0f);
    EXPECT_NEAR(QVector3D(sky->x() - startEye().x(), 0, sky->z() - startEye().z()).length(),
                kStartDistance, 1e-4);
    EXPECT_NEAR(view.project(*sky)->x(), 200, 0.5);
}

// Dragged up the screen towards the horizon, a billboard goes no farther than its height per
// ten pixels of travel, never past the far plane however long the drag, and never behind the
// eye when dragged down past its feet; a drag across at its own depth follows the pointer.
TEST(DraggedOverGround, FollowsThePointerWithinItsReach) {
    const QSizeF window(720, 540);
    const StageView view = viewFromEye(startEye(), 0, window);
    const QVector3D start(0, 0, 0);
    const QPointF foot = *view.project(start);
    const QPointF horizon(foot.x(), window.height() / 2 + 1);
    const double travel = foot.y() - horizon.y();
    const QVector3D near = draggedOverGround(view, start, 1, horizon, travel);
    EXPECT_NEAR((near - start).length(), travel / kPixelsPerHeight, 1e-3);
    const QVector3D far = draggedOverGround(view, start, 1, {foot.x(), 10}, 1e6);
    const float depth = startEye().z() - far.z();
    EXPECT_NEAR(depth, kFarthestMove, 1e-2);
    EXPECT_LT(depth, kFarPlane);
    EXPECT_EQ(far.y(), 0.0f);
    const QVector3D twice = draggedOverGround(view, {0, 0, 0}, 2, horizon, travel);
    EXPECT_NEAR((twice - start).length(), 2 * travel / kPixelsPerHeight, 1e-3);
    const QVector3D down = draggedOverGround(view, start, 1, {foot.x(), window.height()}, 1e6);
    EXPECT_GE(startEye().z() - down.z(), kNearestMove - 1e-4);
    const QVector3D across = draggedOverGround(view, start, 1, foot + QPointF(40, 0), 40);
    EXPECT_NEAR(view.project(across)->x(), foot.x() + 40, 0.5);
    EXPECT_NEAR(across.z(), 0, 1e-4);
}

// A step is a tenth of the distance from the eye, out or in along the line from it; steps end
// at the nearest and farthest a billboard may stand.
TEST(SteppedInDepth, ATenthOfTheDistanceAStepWithinReach) {
    const StageView view = viewFromEye(startEye(), 0, {720, 540});
    const QVector3D foot(1, 0.3f, 0);
    const QVector3D out = steppedInDepth(view, foot, 1);
    EXPECT_NEAR(out.x(), 1.1f, 1e-4);
    EXPECT_NEAR(startEye().z() - out.z(), 5.5f, 1e-4);
    EXPECT_EQ(out.y(), 0.3f);
    const QVector3D in = steppedInDepth(view, foot, -2);
    EXPECT_NEAR(startEye().z() - in.z(), 5 / 1.21f, 1e-3);
    EXPECT_NEAR(startEye().z() - steppedInDepth(view, foot, 1000).z(), kFarthestMove, 1e-2);
    EXPECT_NEAR(startEye().z() - steppedInDepth(view, foot, -1000).z(), kNearestMove, 1e-3);
}

}  // namespace
}  // namespace loopstage::stage
