#pragma once

#include <QPointF>
#include <QSizeF>
#include <QVector3D>
#include <optional>
#include <span>

#include "stage/Billboards.h"
#include "stage/StageView.h"

namespace loopstage::stage {

// Where the camera goes to see what a person wants to see, and where a billboard put down or
// moved with the pointer stands. Pure functions of their arguments: any thread.

// The start view: the eye 5 units back from the origin at the height of a 1 x 1 billboard's
// middle, looking down -z.
inline constexpr float kStartDistance = 5.0f;
inline constexpr float kStartEyeHeight = 0.5f;
QVector3D startEye();

// The eye from which a camera of `heading` (degrees, level) sees every billboard in `places`
// whole in a window of `window` pixels, a little in from its edges, from as near as it can:
// its height is the middle of theirs, kept between `lowest` and `highest`. None for no
// billboards or a window of no size.
std::optional<QVector3D> eyeFramingAll(std::span<const BillboardPlace> places, float heading,
                                       const QSizeF& window, float lowest, float highest);

// The foot of a billboard put down at a window position: the ground (y = 0) under it, no
// farther than `reach` from the eye; where the ground does not show there (at or above the
// horizon) or lies beyond that, on the ground straight out under the pointer, as far from the
// eye as the start view stands from the origin. None when the pointer looks straight up or down
// with no ground under it.
std::optional<QVector3D> groundUnder(const StageView& view, const QPointF& windowPos,
                                     float reach = 0.5f * kFarPlane);

// How near and far a billboard moved by hand may stand, ahead of the eye over the ground: in
// front of the near plane with room to spare, and short of the far plane by its own width's
// worth, so it stays drawn.
inline constexpr float kNearestMove = 0.5f;
inline constexpr float kFarthestMove = 0.9f * kFarPlane;
// Pointer travel in pixels for which a billboard dragged over the ground may go its own height.
inline constexpr double kPixelsPerHeight = 10;

// A foot brought to between kNearestMove and kFarthestMove ahead of the eye over the ground,
// along the line from the eye (its height kept).
QVector3D keptInReach(const StageView& view, const QVector3D& foot);

// Where a billboard of `height` dragged over the ground from `start` stands when its foot is
// under the window position `footAt`: on the level of its feet under it, where that level shows
// there (farthest out where it does not); kept in reach; and never farther from `start` than
// its height for every kPixelsPerHeight of `travelPixels` (the pointer's travel so far), so the
// ground near the horizon, where a pixel spans many units, does not fling it away.
QVector3D draggedOverGround(const StageView& view, const QVector3D& start, float height,
                            const QPointF& footAt, double travelPixels);

// The foot `steps` steps farther from the eye (nearer for negative steps) along the ground, a
// tenth of its distance each, so a step looks alike near and far; kept in reach.
QVector3D steppedInDepth(const StageView& view, const QVector3D& foot, double steps);

}  // namespace loopstage::stage
