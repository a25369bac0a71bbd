#pragma once

#include <QMatrix4x4>
#include <QSizeF>
#include <QVector3D>
#include <optional>
#include <vector>

#include "stage/StageView.h"

namespace loopstage::stage {

// Places for billboards so that the camera sees each of them whole and clear of the others:
// in a row across the view, or in a grid whose back ranks stand raised behind the front ones.
// Pure functions of their arguments: any thread.

enum class Arrangement { Row, Grid };

// What an arrangement is made for: where the camera stands and looks, and how it shows.
struct ArrangeView {
    QVector3D eye;
    // The way ahead over the ground: horizontal, one unit long.
    QVector3D forward;
    // Projection times camera, and the window it shows in (logical pixels).
    QMatrix4x4 toScreen;
    QSizeF window;

    // The camera's eye and the ground's way ahead under the middle of the window. The way
    // ahead is null when the camera looks straight up or down.
    static ArrangeView of(const StageView& view);
};

// A grid's ranks are this many billboards wide at most (the last one may hold fewer): the
// ceiling of the count's square root.
int gridColumns(int count);

// The feet (in stage units) of `count` 1 x 1 billboards, in order: left to right across the
// view, then rank by rank from the front. The nearest arrangement that shows every billboard
// inside the window (a few pixels in from its edges) with a few pixels between any two, spaced
// as narrowly as keeps them apart, and all nearer than the far plane; when none shows them all
// (a long row on a small stage), the nearest that keeps them apart, with some beyond the
// window's edges. None when no arrangement keeps them apart or the view has no way ahead;
// empty for no billboards.
std::optional<std::vector<QVector3D>> arrangeFeet(const ArrangeView& view, int count,
                                                  Arrangement kind);

}  // namespace loopstage::stage
