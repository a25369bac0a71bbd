#include <gtest/gtest.h>

#include <cmath>

#include "stage/StageView.h"

namespace loopstage::stage {
namespace {

struct Camera {
    float pitch, heading, x, height, z;
    QSizeF window;
};

std::ostream& operator<<(std::ostream& out, const Camera& c) {
    return out << "pitch " << c.pitch << ", heading " << c.heading << ", at " << c.x << " "
               << c.height << " " << c.z << ", " << c.window.width() << " x " << c.window.height();
}

StageView viewOf(const Camera& c) {
    return {stageProjection(float(c.window.width()), float(c.window.height())),
            stageCamera(c.pitch, c.heading, c.x, c.height, c.z), c.window};
}

class StageViewOf : public ::testing::TestWithParam<Camera> {};

// The eye stands where the camera's fields put it, and the way back from the window agrees
// with the way there: every point along the ray under a window position (as far as the
// projection draws) shows at that position, and the ray's far end is farther than its near one.
TEST_P(StageViewOf, RayUnderAPositionShowsAtThatPosition) {
    const Camera& c = GetParam();
    const StageView view = viewOf(c);
    const QVector3D eye = view.eye();
    EXPECT_NEAR(eye.x(), -c.x, 1e-4);
    EXPECT_NEAR(eye.y(), c.height, 1e-4);
    EXPECT_NEAR(eye.z(), -c.z, 1e-4);
    const double w = c.window.width(), h = c.window.height();
    for (const QPointF at : {QPointF(w / 2, h / 2), QPointF(0, 0), QPointF(w, h), QPointF(w, 0),
                             QPointF(w * 0.2, h * 0.9)}) {
        const Ray ray = view.rayAt(at);
        EXPECT_EQ(ray.origin, eye);
        EXPECT_NEAR(ray.direction.length(), 1, 1e-5);
        for (const float distance : {0.5f, 3.0f, 40.0f}) {
            const std::optional<QPointF> shown = view.project(eye + ray.direction * distance);
            ASSERT_TRUE(shown.has_value()) << distance;
            EXPECT_NEAR(shown->x(), at.x(), 1e-2) << distance;
            EXPECT_NEAR(shown->y(), at.y(), 1e-2) << distance;
        }
        EXPECT_FALSE(view.project(eye - ray.direction * 2)) << "behind the eye";
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, StageViewOf,
                         ::testing::Values(Camera{0, 0, 0, 0.5f, -5, {640, 480}},
                                           Camera{0, 37, 2, 5, 3, {1920, 1080}},
                                           Camera{0, -200, -1, -2, 0, {480, 900}},
                                           Camera{25, 90, 0, 1, -5, {320, 240}}));

// A ray meets a plane between the projection's near and far planes only: not behind its
// origin, not nearer than the near plane, not past the far one, never along the plane.
TEST(HitOnPlane, OnlyBetweenTheNearAndTheFarPlane) {
    const Ray ahead{{0, 1, 5}, {0, 0, -1}};
    const struct {
        QVector3D point, normal;
        std::optional<float> hitZ;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 1}, 0.0f},              // 5 ahead
        {{3, -2, -90}, {0, 0, -1}, -90.0f},        // 95 ahead, the normal either way
        {{0, 0, 4.95f}, {0, 0, 1}, std::nullopt},  // nearer than the near plane
        {{0, 0, -96}, {0, 0, 1}, std::nullopt},    // past the far plane
        {{0, 0, 7}, {0, 0, 1}, std::nullopt},      // behind
        {{0, 0, 0}, {1, 0, 0}, std::nullopt},      // the ray runs along the plane
    };
    for (const auto& c : cases) {
        const std::optional<QVector3D> hit = hitOnPlane(ahead, c.point, c.normal);
        ASSERT_EQ(hit.has_value(), c.hitZ.has_value()) << c.point.z();
        if (!hit) continue;
        EXPECT_NEAR(hit->z(), *c.hitZ, 1e-4);
        EXPECT_NEAR(hit->x(), 0, 1e-6);
        EXPECT_NEAR(hit->y(), 1, 1e-6);
    }
    const Ray none{{0, 1, 5}, {NAN, NAN, NAN}};  // what an empty window gives
    EXPECT_FALSE(hitOnPlane(none, {0, 0, 0}, {0, 0, 1}));
}

}  // namespace
}  // namespace loopstage::stage
