#pragma once

#include <QMatrix4x4>
#include <QSizeF>
#include <QVector3D>
#include <optional>
#include <span>
#include <vector>

#include "stage/Billboards.h"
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

// The feet (in stage units) of billboards of `sizes` (width, height), in order: left to right
// across the view, then rank by rank from the front. The nearest arrangement that shows every
// billboard inside the window (a few pixels in from its edges) with a few pixels between any
// two, spaced as narrowly as keeps them apart, and all nearer than the far plane; when none
// shows them all (a long row on a small stage), the nearest that keeps them apart, with some
// beyond the window's edges. Distances and gaps go in steps of the tallest billboard, so a
// stage of large ones is arranged as one of small ones seen nearer. None when no arrangement
// keeps them apart or the view has no way ahead; empty for no billboards.
std::optional<std::vector<QVector3D>> arrangeFeet(const ArrangeView& view,
                                                  std::span<const QSizeF> sizes, Arrangement kind);

// Where a new billboard of `size` stands on the ground (y = 0): in the camera's view, beside
// the others and clear of every one of them as seen (a few pixels between) and as they stand.
// The nearest place at which a billboard of its height looks as one of height 1 does from 5
// units (the start view's distance), or farther; across the view from the middle outwards.
// Where nothing in view is free, the nearest free place beside the view, and past the last one
// on the right when none is near. None when the view has no way ahead.
std::optional<QVector3D> freePlace(const ArrangeView& view, std::span<const BillboardPlace> others,
                                   const QSizeF& size);

}  // namespace loopstage::stage
