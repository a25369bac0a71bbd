#pragma once

#include <QMatrix4x4>
#include <QRectF>
#include <QSizeF>
#include <QVector3D>
#include <optional>
#include <span>

#include "stage/StageView.h"

namespace loopstage::stage {

// A billboard's extent on the screen and under the pointer. Pure functions of their arguments:
// any thread. A billboard is an upright rectangle in the plane of constant z, standing on its
// foot (the middle of its lower edge), `size` stage units wide and high. Billboards are drawn
// with a depth test that lets a later one through at the same depth: nearer covers farther, and
// list order decides between equals.

// Where a billboard standing at `foot` shows through `toScreen` (projection times model-view)
// in a window of `window` pixels: the bounding rectangle of its four corners, in the window's
// pixels (top left 0, 0; it may reach beyond the window). None when part of it lies behind the
// camera, where it may fill the screen, or when its place is not finite.
std::optional<QRectF> shownRect(const QMatrix4x4& toScreen, const QSizeF& window,
                                const QVector3D& foot, const QSizeF& size = QSizeF(1, 1));

struct BillboardPlace {
    QVector3D foot;
    QSizeF size{1, 1};
};

// Which billboard the ray meets, among `inDrawingOrder`: the index of the one seen there, which
// is the nearest met (of several met at the same distance, the last, drawn over the others);
// -1 when it meets none. A billboard is met on its edges.
int billboardAt(const Ray& ray, std::span<const BillboardPlace> inDrawingOrder);

}  // namespace loopstage::stage
