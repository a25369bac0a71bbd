/*
 * Projects billboard corners to window pixels for layout, and picks the billboard a pointer ray
 * lands on. It intersects the ray with each billboard's z-plane and keeps the nearest hit, with
 * later entries winning ties.
 */
#include "stage/Billboards.h"

#include <algorithm>
#include <cmath>

namespace loopstage::stage {

std::optional<QRectF> shownRect(const QMatrix4x4& toScreen, const QSizeF& window,
                                const QVector3D& foot, const QSizeF& size) {
    const float halfWidth = static_cast<float>(size.width()) / 2;
    const float height = static_cast<float>(size.height());
    // Sentinels that any projected corner replaces; a single corner that fails to project yields
    // none rather than a partial rectangle.
    double left = 1e30, top = 1e30, right = -1e30, bottom = -1e30;
    for (const QVector3D corner :
         {QVector3D(-halfWidth, 0, 0), QVector3D(halfWidth, 0, 0), QVector3D(-halfWidth, height, 0),
          QVector3D(halfWidth, height, 0)}) {
        const std::optional<QPointF> at = projectToWindow(toScreen, window, foot + corner);
        if (!at) return std::nullopt;
        left = std::min(left, at->x()), right = std::max(right, at->x());
        top = std::min(top, at->y()), bottom = std::max(bottom, at->y());
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

int billboardAt(const Ray& ray, std::span<const BillboardPlace> inDrawingOrder) {
    int seen = -1;
    float seenDistance = 0;
    for (int i = 0; i < static_cast<int>(inDrawingOrder.size()); ++i) {
        const BillboardPlace& b = inDrawingOrder[static_cast<std::size_t>(i)];
        const std::optional<QVector3D> hit = hitOnPlane(ray, b.foot, QVector3D(0, 0, 1));
        // A hit beyond half the width sideways, or outside the height span, is skipped; only
        // strict excess rejects, so edges count as inside.
        if (!hit || std::abs(hit->x() - b.foot.x()) > 0.5 * b.size.width() ||
            hit->y() < b.foot.y() || hit->y() > b.foot.y() + b.size.height())
            continue;
        // The depth test passes what is as near or nearer than what is drawn already.
        const float distance = QVector3D::dotProduct(*hit - ray.origin, ray.direction);
        // Distance is measured along the ray; <= lets a later billboard at the same distance take
        // over, matching the depth test.
        if (seen < 0 || distance <= seenDistance) seen = i, seenDistance = distance;
    }
    return seen;
}

}  // namespace loopstage::stage
