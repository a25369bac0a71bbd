#include "stage/StageView.h"

#include <QVector4D>
#include <cmath>

namespace loopstage::stage {

float aspectOf(float width, float height) { return width / height; }

QMatrix4x4 stageProjection(float width, float height) {
    QMatrix4x4 projection;
    projection.perspective(45.0f, aspectOf(width, height), kNearPlane, kFarPlane);
    return projection;
}

QMatrix4x4 stageCamera(float pitch, float heading, float x, float height, float z) {
    QMatrix4x4 camera;
    camera.rotate(pitch, 1, 0, 0);
    camera.rotate(heading, 0, 1, 0);
    camera.translate(x, -height, z);
    return camera;
}

QVector3D StageView::eye() const { return camera.inverted().map(QVector3D()); }

std::optional<QPointF> StageView::project(const QVector3D& scenePoint) const {
    return projectToWindow(toScreen(), window, scenePoint);
}

Ray StageView::rayAt(const QPointF& windowPos) const {
    const QMatrix4x4 back = toScreen().inverted();
    const float x = static_cast<float>(windowPos.x() / window.width() * 2 - 1);
    const float y = static_cast<float>(1 - windowPos.y() / window.height() * 2);
    // From the near plane's point under the position to the far plane's.
    return {eye(), (back.map(QVector3D(x, y, 1)) - back.map(QVector3D(x, y, -1))).normalized()};
}

std::optional<QPointF> projectToWindow(const QMatrix4x4& toScreen, const QSizeF& window,
                                       const QVector3D& scenePoint) {
    const QVector4D clip = toScreen * QVector4D(scenePoint, 1.0f);
    // Also false for NaN: a point that is not finite shows nowhere.
    if (!(clip.w() > 1e-6f)) return std::nullopt;
    const QPointF at((clip.x() / clip.w() * 0.5 + 0.5) * window.width(),
                     (0.5 - clip.y() / clip.w() * 0.5) * window.height());
    if (!std::isfinite(at.x()) || !std::isfinite(at.y())) return std::nullopt;
    return at;
}

std::optional<QVector3D> hitOnPlane(const Ray& ray, const QVector3D& point,
                                    const QVector3D& normal) {
    const float across = QVector3D::dotProduct(ray.direction, normal);
    if (std::abs(across) < 1e-6f) return std::nullopt;
    const float distance = QVector3D::dotProduct(point - ray.origin, normal) / across;
    // Nearer than the near plane or past the far one, it is not on screen there.
    if (!(distance >= kNearPlane && distance <= kFarPlane)) return std::nullopt;  // NaN too
    return ray.origin + ray.direction * distance;
}

}  // namespace loopstage::stage
