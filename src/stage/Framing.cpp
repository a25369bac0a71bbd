/*
 * Computes camera eyes and billboard feet on the stage: an eye that frames a set of billboards,
 * and the ground point under a window position. It also drags or steps a foot, with keptInReach
 * holding it between kNearestMove and kFarthestMove ahead of the eye. draggedOverGround and
 * steppedInDepth both end in keptInReach, which measures depth along the horizontal way ahead
 * under the window's middle.
 */
#include "stage/Framing.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace loopstage::stage {

QVector3D startEye() { return {0, kStartEyeHeight, kStartDistance}; }

std::optional<QVector3D> eyeFramingAll(std::span<const BillboardPlace> places, float heading,
                                       const QSizeF& window, float lowest, float highest) {
    if (places.empty() || !(window.width() > 0) || !(window.height() > 0)) return std::nullopt;
    // Inverting the camera for this heading maps its view axes, -z ahead and +x right, into stage
    // space.
    const QMatrix4x4 turned = stageCamera(0, heading, 0, 0, 0).inverted();
    const QVector3D forward = turned.mapVector({0, 0, -1}), right = turned.mapVector({1, 0, 0});
    std::vector<QVector3D> corners;
    for (const BillboardPlace& p : places) {
        const float half = static_cast<float>(p.size.width()) / 2;
        const float height = static_cast<float>(p.size.height());
        for (const QVector3D corner : {QVector3D(-half, 0, 0), QVector3D(half, 0, 0),
                                       QVector3D(-half, height, 0), QVector3D(half, height, 0)})
            corners.push_back(p.foot + corner);
    }
    float bottom = corners.front().y(), top = bottom, leftmost = 1e30f, rightmost = -1e30f;
    for (const QVector3D& c : corners) {
        bottom = std::min(bottom, c.y()), top = std::max(top, c.y());
        const float across = QVector3D::dotProduct(c, right);
        leftmost = std::min(leftmost, across), rightmost = std::max(rightmost, across);
    }
    // Straight in front of the middle of them, at the middle of their heights; then back until
    // every corner is inside the field of view, a tenth in from its edges.
    QVector3D centre = right * ((leftmost + rightmost) / 2);
    float nearest = 1e30f;
    for (const QVector3D& c : corners)
        nearest = std::min(nearest, QVector3D::dotProduct(c, forward));
    // The centre is moved forward to the nearest corner's depth, so the stepping back below starts
    // from the front of the group.
    centre += forward * nearest;
    centre.setY(std::clamp((bottom + top) / 2, lowest, highest));
    // The tangent of 22.5 degrees, kept to nine tenths so corners stay a tenth in from the edges;
    // the sideways limit scales it by the window's aspect.
    const float up = 0.9f * static_cast<float>(std::tan(22.5 * std::numbers::pi / 180));
    const float aside =
        up * aspectOf(static_cast<float>(window.width()), static_cast<float>(window.height()));
    float back = 0;
    for (const QVector3D& c : corners) {
        const QVector3D q = c - centre;
        const float ahead = QVector3D::dotProduct(q, forward);
        const float needed = std::max({std::abs(QVector3D::dotProduct(q, right)) / aside,
                                       std::abs(q.y()) / up, 10 * kNearPlane});
        // Each corner needs enough depth for its sideways and vertical offsets, and at least ten
        // near planes; the eye backs off by the largest shortfall. Example: a corner 2 to the
        // right at depth 0, with aside 0.5, needs back 4.
        back = std::max(back, needed - ahead);
    }
    const QVector3D eye = centre - forward * back;
    if (!std::isfinite(eye.x()) || !std::isfinite(eye.y()) || !std::isfinite(eye.z()))
        return std::nullopt;
    return eye;
}

std::optional<QVector3D> groundUnder(const StageView& view, const QPointF& windowPos, float reach) {
    const Ray ray = view.rayAt(windowPos);
    const QVector3D level(ray.direction.x(), 0, ray.direction.z());
    const std::optional<QVector3D> hit = hitOnPlane(ray, {0, 0, 0}, {0, 1, 0});
    // A ground hit within reach is used, flattened to y 0; a ray that misses the ground, or hits
    // beyond reach, falls through to the fallback.
    if (hit && (*hit - ray.origin).length() <= reach) return QVector3D(hit->x(), 0, hit->z());
    if (level.isNull() || !std::isfinite(level.x()) || !std::isfinite(level.z()))
        return std::nullopt;
    // Fallback: kStartDistance out along the ray's horizontal direction, on the ground; none when
    // the ray is vertical.
    QVector3D out = ray.origin + level.normalized() * kStartDistance;
    out.setY(0);
    return out;
}

namespace {

// The way ahead over the ground under the middle of the window.
QVector3D aheadOf(const StageView& view) {
    const Ray middle = view.rayAt(QPointF(view.window.width() / 2, view.window.height() / 2));
    return QVector3D(middle.direction.x(), 0, middle.direction.z()).normalized();
}

}  // namespace

QVector3D keptInReach(const StageView& view, const QVector3D& foot) {
    const QVector3D eye = view.eye(), ahead = aheadOf(view);
    if (ahead.isNull()) return foot;
    QVector3D out(foot.x() - eye.x(), 0, foot.z() - eye.z());
    const float depth = QVector3D::dotProduct(out, ahead);
    // Too near: pushed straight ahead by the shortfall, keeping its sideways offset. Too far: the
    // whole offset shrinks so that its depth is exactly kFarthestMove.
    if (depth < kNearestMove) out += ahead * (kNearestMove - depth);
    if (depth > kFarthestMove) out *= kFarthestMove / depth;
    return {eye.x() + out.x(), foot.y(), eye.z() + out.z()};
}

QVector3D draggedOverGround(const StageView& view, const QVector3D& start, float height,
                            const QPointF& footAt, double travelPixels) {
    const Ray ray = view.rayAt(footAt);
    QVector3D target;
    if (const auto hit = hitOnPlane(ray, {0, start.y(), 0}, {0, 1, 0})) {
        target = *hit;
    } else {
        // Above the horizon of its level: as far out as it may go under the pointer.
        const QVector3D level = QVector3D(ray.direction.x(), 0, ray.direction.z()).normalized();
        if (level.isNull()) return start;
        target = ray.origin + level * kFarPlane;
        target.setY(start.y());
    }
    target = keptInReach(view, target);
    QVector3D moved = target - start;
    // Travel is capped in proportion to the billboard's height and the pointer's pixel travel, so
    // a billboard twice as tall may move twice as far for the same pixels.
    const float most = static_cast<float>(height * travelPixels / kPixelsPerHeight);
    if (moved.length() > most) moved *= most / moved.length();
    const QVector3D to = start + moved;
    return std::isfinite(to.x()) && std::isfinite(to.z()) ? to : start;
}

QVector3D steppedInDepth(const StageView& view, const QVector3D& foot, double steps) {
    const QVector3D eye = view.eye();
    const QVector3D out(foot.x() - eye.x(), 0, foot.z() - eye.z());
    // Past a few dozen steps it stands at the end of its reach anyway.
    const float scale = static_cast<float>(std::pow(1.1, std::clamp(steps, -100.0, 100.0)));
    return keptInReach(view, {eye.x() + out.x() * scale, foot.y(), eye.z() + out.z() * scale});
}

}  // namespace loopstage::stage
