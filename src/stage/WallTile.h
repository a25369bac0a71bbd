#pragma once

#include <QMatrix4x4>

namespace loopstage::stage {

// One screen of a wall of screens that shows one picture: `columns` by `rows` screens of one
// size, this one at `column`, `row` (from the top left, from 0), with `bezel` screen widths of
// frame between two neighbours, across and down. Plain values: any thread.
struct WallTile {
    int columns = 1, rows = 1;
    int column = 0, row = 0;
    float bezel = 0;

    bool operator==(const WallTile&) const = default;
    // Within the wall, and a bezel of no more than a screen.
    bool valid() const;
};

// The projection a tile's screen draws with, `width` by `height` being one screen: the part of
// the whole wall's frustum that falls on it. The wall (bezels included) is seen as one window
// would see it, 45 degrees high, so a straight line of the scene runs on from screen to screen,
// behind the bezels too. A wall of one screen gives stageProjection(width, height).
QMatrix4x4 tileProjection(float width, float height, const WallTile& tile);

}  // namespace loopstage::stage
