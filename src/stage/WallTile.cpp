#include "stage/WallTile.h"

#include <cmath>
#include <numbers>

#include "stage/StageView.h"

namespace loopstage::stage {

bool WallTile::valid() const {
    return columns >= 1 && rows >= 1 && column >= 0 && column < columns && row >= 0 && row < rows &&
           bezel >= 0 && bezel <= 1;
}

QMatrix4x4 tileProjection(float width, float height, const WallTile& tile) {
    // On the near plane, as glFrustum takes it. In double: a wall of many screens cuts the
    // frustum into slices whose edges must meet exactly.
    const double aspect = static_cast<double>(aspectOf(width, height));
    const double wallTop = kNearPlane * std::tan(22.5 * std::numbers::pi / 180.0);
    const double b = tile.bezel;
    // The bezel is as wide as it is high: in screen heights it is `b` times the aspect.
    const double screenHeight = 2 * wallTop / (tile.rows + (tile.rows - 1) * b * aspect);
    const double screenWidth = screenHeight * aspect;
    const double gap = b * screenWidth;
    const double wallWidth = tile.columns * screenWidth + (tile.columns - 1) * gap;
    const double left = -wallWidth / 2 + tile.column * (screenWidth + gap);
    const double top = wallTop - tile.row * (screenHeight + gap);
    QMatrix4x4 projection;
    projection.frustum(static_cast<float>(left), static_cast<float>(left + screenWidth),
                       static_cast<float>(top - screenHeight), static_cast<float>(top), kNearPlane,
                       kFarPlane);
    return projection;
}

}  // namespace loopstage::stage
