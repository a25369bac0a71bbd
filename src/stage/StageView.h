#pragma once

#include <QMatrix4x4>
#include <QPointF>
#include <QSizeF>
#include <QVector3D>
#include <optional>

namespace loopstage::stage {

// The camera's view of the stage as plain values, and the mapping between the scene and the
// window's pixels both ways. No GL and no window: any thread may use these, on copies.
//
// Units: the scene in stage units (a billboard is 1 x 1 unless told otherwise), angles in
// degrees, the window in its logical pixels with 0, 0 at the top left and y growing down.

// The projection's planes, in stage units from the eye: nothing nearer or farther shows.
inline constexpr float kNearPlane = 0.1f;
inline constexpr float kFarPlane = 100.0f;

// Aspect of the projection: divided in float, as the projection takes it.
float aspectOf(float width, float height);
// The perspective every frame is drawn with: 45 degrees high, of the window's aspect.
QMatrix4x4 stageProjection(float width, float height);
// The camera's model-view: turned about x by `pitch` and about the vertical by `heading`, then
// moved by x and z, and down by `height` (the camera stands at -x, height, -z).
QMatrix4x4 stageCamera(float pitch, float heading, float x, float height, float z);

// A half line from `origin`; `direction` is one unit long.
struct Ray {
    QVector3D origin;
    QVector3D direction;
};

struct StageView {
    QMatrix4x4 projection;
    QMatrix4x4 camera;
    QSizeF window;

    // Projection, then camera: scene to clip coordinates.
    QMatrix4x4 toScreen() const { return projection * camera; }
    QVector3D eye() const;
    // Where a scene point shows in the window; none when it lies behind the camera.
    std::optional<QPointF> project(const QVector3D& scenePoint) const;
    // The scene ray under a window position, from the eye. An empty window gives a direction of
    // NaNs, which meets nothing.
    Ray rayAt(const QPointF& windowPos) const;
};

// Where a scene point shows through `toScreen` in a window of `window` pixels; none when it
// lies behind the camera (or on its plane) or is not finite.
std::optional<QPointF> projectToWindow(const QMatrix4x4& toScreen, const QSizeF& window,
                                       const QVector3D& scenePoint);

// Where the ray meets the plane through `point` with `normal`, between the near and the far
// plane's distance from the ray's origin; none when it meets it nowhere there.
std::optional<QVector3D> hitOnPlane(const Ray& ray, const QVector3D& point,
                                    const QVector3D& normal);

}  // namespace loopstage::stage
