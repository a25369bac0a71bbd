#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "stage/Billboards.h"

namespace loopstage::stage {
namespace {

StageView viewFrom(float heading, float height, const QSizeF& window) {
    return {stageProjection(float(window.width()), float(window.height())),
            stageCamera(0, heading, 0, height, -5), window};
}

// Where a billboard shows, against a pinhole camera worked out by hand: the eye at 0, height, 5
// looks down -z with a focal length of half the window's height over tan(22.5 degrees), so a
// point `d` ahead and `dx` aside shows F dx / d from the window's middle.
TEST(ShownRect, MatchesAPinholeCameraForAnySize) {
    const struct {
        QSizeF window;
        float height;
        QVector3D foot;
        QSizeF size;
    } cases[] = {
        {{640, 480}, 0.5f, {0, 0, 0}, {1, 1}},
        {{1920, 1080}, 2, {-1.5f, 0.25f, 2}, {1, 1}},
        {{640, 480}, 0.5f, {0.7f, 0, -3}, {16.0 / 9, 1}},  // a wide picture
        {{480, 900}, -2, {0, 0, -40}, {0.5, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.foot.x() << " " << c.foot.y() << " " << c.foot.z());
        const StageView view = viewFrom(0, c.height, c.window);
        const double f = c.window.height() / 2 / std::tan(22.5 * std::numbers::pi / 180);
        const double d = 5 - c.foot.z(), midX = c.window.width() / 2, midY = c.window.height() / 2;
        const QRectF expected(QPointF(midX + f * (c.foot.x() - c.size.width() / 2) / d,
                                      midY - f * (c.foot.y() + c.size.height() - c.height) / d),
                              QPointF(midX + f * (c.foot.x() + c.size.width() / 2) / d,
                                      midY - f * (c.foot.y() - c.height) / d));
        const std::optional<QRectF> shown = shownRect(view.toScreen(), c.window, c.foot, c.size);
        ASSERT_TRUE(shown.has_value());
        EXPECT_NEAR(shown->left(), expected.left(), 0.01);
        EXPECT_NEAR(shown->right(), expected.right(), 0.01);
        EXPECT_NEAR(shown->top(), expected.top(), 0.01);
        EXPECT_NEAR(shown->bottom(), expected.bottom(), 0.01);

        // Turned about, the camera sees the billboard stood at the mirrored place the same.
        const QVector3D mirrored(-c.foot.x(), c.foot.y(), 10 - c.foot.z());
        const std::optional<QRectF> behind =
            shownRect(viewFrom(180, c.height, c.window).toScreen(), c.window, mirrored, c.size);
        ASSERT_TRUE(behind.has_value());
        EXPECT_NEAR(behind->left(), shown->left(), 0.01);
        EXPECT_NEAR(behind->bottom(), shown->bottom(), 0.01);
        EXPECT_NEAR(behind->width(), shown->width(), 0.01);
        EXPECT_NEAR(behind->height(), shown->height(), 0.01);
    }
}

// Nowhere to show: behind the eye, reaching behind it (seen from the side, one edge is behind
// the eye while the other is ahead), or at a place that is not a number.
TEST(ShownRect, NoneBehindTheCameraOrWhereNotFinite) {
    const QSizeF window(640, 480);
    const QMatrix4x4 ahead = viewFrom(0, 0.5f, window).toScreen();
    const QMatrix4x4 turned = viewFrom(90, 0.5f, window).toScreen();  // looks down +x
    EXPECT_FALSE(shownRect(ahead, window, {0, 0, 6}));
    EXPECT_FALSE(shownRect(turned, window, {0.2f, 0, 5}));
    EXPECT_TRUE(shownRect(turned, window, {0.7f, 0, 5})) << "wholly ahead";
    EXPECT_FALSE(shownRect(ahead, window, {NAN, 0, 0}));
    EXPECT_FALSE(shownRect(ahead, window, {0, INFINITY, 0}));
}

// The billboard under the pointer is the one seen there: the nearest met, whatever the drawing
// order; of two at the same depth the later, drawn over the earlier; -1 beside, above or behind
// them all. A billboard is as wide and high as its size says.
TEST(BillboardAt, TheOneSeenUnderThePointer) {
    const StageView view = viewFrom(0, 0.5f, {640, 480});  // the eye at 0, 0.5, 5
    const BillboardPlace a{{0, 0, 0}}, nearer{{0.5f, 0, 1}}, wide{{3, 0, 0}, {2, 0.5}},
        beside{{0.6f, 0, 0}}, behindEye{{0, 0, 8}}, tooNear{{0, 0, 4.95f}};
    const struct {
        std::vector<BillboardPlace> inDrawingOrder;
        QVector3D pointer;  // where the pointer is: over this scene point
        int expected;
    } cases[] = {
        {{a, nearer}, {0.5f, 0.5f, 1}, 1},    // the nearer one's middle
        {{a, nearer}, {-0.4f, 0.5f, 0}, 0},   // a's left, which the nearer one leaves free
        {{a, nearer}, {0.45f, 0.5f, 0}, 1},   // a's right, covered by the nearer one
        {{nearer, a}, {0.45f, 0.5f, 0}, 0},   // drawn first, the nearer one still covers it
        {{nearer, a}, {0.9f, 0.5f, 1}, 0},    // the nearer one beyond a
        {{a, beside}, {0.3f, 0.5f, 0}, 1},    // the same depth: the later one, drawn over
        {{beside, a}, {0.3f, 0.5f, 0}, 1},    // in the other order, the other
        {{a, nearer}, {-2, 0.5f, 0}, -1},     // beside both
        {{a, nearer}, {-0.2f, 1.2f, 0}, -1},  // above a
        {{a}, {0.49f, 0.99f, 0}, 0},          // just inside a corner
        {{a}, {0.51f, 0.5f, 0}, -1},          // just past the right edge
        {{a}, {0, -0.01f, 0}, -1},            // just below the foot
        {{a, wide}, {3.95f, 0.45f, 0}, 1},    // the wide one is two wide
        {{a, wide}, {3.5f, 0.55f, 0}, -1},    // and half high
        {{behindEye}, {0, 0.5f, 0}, -1},      // behind the eye, however it lines up
        {{tooNear}, {0, 0.5f, 4.95f}, -1},    // nearer than the projection draws
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pointer.x() << " " << c.pointer.y() << " "
                                        << c.pointer.z() << " among " << c.inDrawingOrder.size());
        const std::optional<QPointF> pointer = view.project(c.pointer);
        ASSERT_TRUE(pointer.has_value());
        EXPECT_EQ(billboardAt(view.rayAt(*pointer), c.inDrawingOrder), c.expected);
    }
}

}  // namespace
}  // namespace loopstage::stage
