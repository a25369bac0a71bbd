#include "stage/Arrangement.h"

#include <QRectF>
#include <algorithm>
#include <cmath>

#include "stage/Billboards.h"

namespace loopstage::stage {

namespace {

enum class Layout { Fits, TooClose, OffScreen };

constexpr double kGapPixels = 6;
constexpr double kEdgePixels = 4;

}  // namespace

ArrangeView ArrangeView::of(const StageView& view) {
    const Ray ahead = view.rayAt(QPointF(view.window.width() / 2, view.window.height() / 2));
    return {ahead.origin, QVector3D(ahead.direction.x(), 0, ahead.direction.z()).normalized(),
            view.toScreen(), view.window};
}

int gridColumns(int count) {
    return count <= 0 ? 0 : static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
}

std::optional<std::vector<QVector3D>> arrangeFeet(const ArrangeView& view,
                                                  std::span<const QSizeF> sizes, Arrangement kind) {
    const int count = static_cast<int>(sizes.size());
    if (count <= 0) return std::vector<QVector3D>();
    if (view.forward.isNull()) return std::nullopt;
    const QVector3D& eye = view.eye;
    const QVector3D& forward = view.forward;
    const QVector3D right = QVector3D::crossProduct(forward, {0, 1, 0});
    const QRectF screen = QRectF(QPointF(), view.window)
                              .adjusted(kEdgePixels, kEdgePixels, -kEdgePixels, -kEdgePixels);
    const int across = kind == Arrangement::Grid ? gridColumns(count) : count;
    const int ranks = (count + across - 1) / across;
    float unit = 0;
    for (const QSizeF& size : sizes) unit = std::max(unit, static_cast<float>(size.height()));
    if (!(unit > 0) || !std::isfinite(unit)) return std::nullopt;

    // Rank by rank from the front; a rank stands a step behind the one before, raised so that
    // its feet show above that rank's heads.
    std::vector<QVector3D> feet;
    auto layout = [&](float distance, float gap, bool mustFit) {
        feet.clear();
        float depth = distance, height = 0;
        QRectF rankBelow;
        for (int rank = 0; rank < ranks; ++rank) {
            const int first = rank * across, inRank = std::min(across, count - first);
            float rowWidth = gap * static_cast<float>(inRank - 1), rankHeight = 0;
            for (int i = first; i < first + inRank; ++i) {
                rowWidth += static_cast<float>(sizes[static_cast<size_t>(i)].width());
                rankHeight = std::max(rankHeight,
                                      static_cast<float>(sizes[static_cast<size_t>(i)].height()));
            }
            QRectF rankShown, left;
            float cursor = -rowWidth / 2;
            for (int i = first; i < first + inRank; ++i) {
                const QSizeF& size = sizes[static_cast<size_t>(i)];
                QVector3D foot = eye + forward * depth;
                foot += right * (cursor + static_cast<float>(size.width()) / 2);
                cursor += static_cast<float>(size.width()) + gap;
                foot.setY(height);
                const std::optional<QRectF> shown =
                    shownRect(view.toScreen, view.window, foot, size);
                if (!shown || (mustFit && !screen.contains(*shown))) return Layout::OffScreen;
                if (i > first && left.right() + kGapPixels > shown->left()) return Layout::TooClose;
                rankShown = rankShown.isNull() ? *shown : rankShown.united(*shown);
                left = *shown;
                feet.push_back(foot);
            }
            if (rank > 0 && rankShown.bottom() + kGapPixels > rankBelow.top())
                return Layout::TooClose;
            rankBelow = rankShown;
            const float nextDepth = depth + 1.5f * unit;
            height =
                eye.y() + (height + rankHeight - eye.y()) * nextDepth / depth + 0.05f * nextDepth;
            depth = nextDepth;
        }
        return Layout::Fits;
    };
    // The nearest that shows them all, spaced as narrowly as keeps them apart; when none shows
    // them all, the nearest that keeps them apart. As far as the projection draws, with room to
    // spare: a long row on the usual stage only shows whole past 60 units.
    const float farthestFront = 0.9f * kFarPlane - 1.5f * unit * static_cast<float>(ranks - 1);
    for (const bool mustFit : {true, false}) {
        for (float distance = 2.5f * unit; distance <= farthestFront; distance += 0.5f * unit) {
            for (float gap = 0.1f; gap <= 3.05f; gap += 0.1f) {
                const Layout tried = layout(distance, gap * unit, mustFit);
                if (tried == Layout::Fits) return feet;
                if (tried == Layout::OffScreen) break;  // wider only leaves more out
            }
        }
    }
    return std::nullopt;
}

std::optional<QVector3D> freePlace(const ArrangeView& view, std::span<const BillboardPlace> others,
                                   const QSizeF& size) {
    if (view.forward.isNull() || !(size.width() > 0) || !(size.height() > 0)) return std::nullopt;
    const QVector3D right = QVector3D::crossProduct(view.forward, {0, 1, 0});
    const QRectF screen = QRectF(QPointF(), view.window)
                              .adjusted(kEdgePixels, kEdgePixels, -kEdgePixels, -kEdgePixels);
    std::vector<QRectF> seen;
    for (const BillboardPlace& other : others) {
        const std::optional<QRectF> shown =
            shownRect(view.toScreen, view.window, other.foot, other.size);
        if (shown)
            seen.push_back(shown->adjusted(-kGapPixels, -kGapPixels, kGapPixels, kGapPixels));
    }
    const float width = static_cast<float>(size.width()),
                height = static_cast<float>(size.height());
    auto isFree = [&](const QVector3D& foot, bool mustFit) {
        const std::optional<QRectF> shown = shownRect(view.toScreen, view.window, foot, size);
        if (!shown || (mustFit && !screen.contains(*shown))) return false;
        for (const QRectF& other : seen)
            if (other.intersects(*shown)) return false;
        // Seen apart, two could still stand in one another where one is not seen at all.
        for (const BillboardPlace& other : others)
            if (std::abs(other.foot.z() - foot.z()) < 1e-3f &&
                std::abs(other.foot.x() - foot.x()) < (other.size.width() + width) / 2)
                return false;
        return true;
    };
    const float step = 0.1f * width;
    for (const bool mustFit : {true, false}) {
        for (float depth = 5 * height; depth <= 0.9f * kFarPlane; depth += 0.5f * height) {
            QVector3D ahead = view.eye + view.forward * depth;
            ahead.setY(0);
            // From the middle outwards, right before left; in view, a side ends at the window's
            // edge; beside the view, some widths out.
            bool rightEnds = false, leftEnds = false;
            for (int k = 0; k <= 400 && !(rightEnds && leftEnds); ++k) {
                for (const float side : {1.0f, -1.0f}) {
                    if ((side > 0 ? rightEnds : leftEnds) || (k == 0 && side < 0)) continue;
                    const QVector3D foot = ahead + right * (side * step * static_cast<float>(k));
                    if (isFree(foot, mustFit)) return foot;
                    const std::optional<QRectF> shown =
                        shownRect(view.toScreen, view.window, foot, size);
                    const bool out = mustFit ? !shown || !screen.contains(*shown) : k >= 100;
                    (side > 0 ? rightEnds : leftEnds) = out;
                }
            }
        }
    }
    // Every place tried is taken (a long row of clips beside a small view): to the right of
    // every other one as seen from here (and so on the ground too), at the first distance.
    const float distance = 5 * height;
    float slope = 0;  // the farthest right any other reaches, as offset over distance
    for (const BillboardPlace& other : others)
        for (const float side : {-0.5f, 0.5f}) {
            const QVector3D to = other.foot +
                                 QVector3D(side * static_cast<float>(other.size.width()), 0, 0) -
                                 view.eye;
            const float along = QVector3D::dotProduct(to, view.forward);
            if (along > 1e-3f) slope = std::max(slope, QVector3D::dotProduct(to, right) / along);
        }
    QVector3D ahead = view.eye + view.forward * distance;
    ahead.setY(0);
    // A billboard faces along z, so seen at a slant it reaches a little across: step out
    // until it is clear.
    for (int k = 1; k <= 16; ++k) {
        const float out = slope * distance + static_cast<float>(k) * width;
        const QVector3D foot = ahead + right * out;
        if (isFree(foot, false)) return foot;
    }
    return std::nullopt;
}

}  // namespace loopstage::stage
