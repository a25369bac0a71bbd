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

std::optional<std::vector<QVector3D>> arrangeFeet(const ArrangeView& view, int count,
                                                  Arrangement kind) {
    if (count <= 0) return std::vector<QVector3D>();
    if (view.forward.isNull()) return std::nullopt;
    const QVector3D& eye = view.eye;
    const QVector3D& forward = view.forward;
    const QVector3D right = QVector3D::crossProduct(forward, {0, 1, 0});
    const QRectF screen = QRectF(QPointF(), view.window)
                              .adjusted(kEdgePixels, kEdgePixels, -kEdgePixels, -kEdgePixels);
    const int across = kind == Arrangement::Grid ? gridColumns(count) : count;
    const int ranks = (count + across - 1) / across;

    // Rank by rank from the front; a rank stands a step behind the one before, raised so that
    // its feet show above that rank's heads.
    std::vector<QVector3D> feet;
    auto layout = [&](float distance, float spacing, bool mustFit) {
        feet.clear();
        float depth = distance, height = 0;
        QRectF rankBelow;
        for (int rank = 0; rank < ranks; ++rank) {
            const int inRank = std::min(across, count - rank * across);
            QRectF rankShown, left;
            for (int i = 0; i < inRank; ++i) {
                QVector3D foot = eye + forward * depth;
                foot += right * ((static_cast<float>(i) - (inRank - 1) / 2.0f) * spacing);
                foot.setY(height);
                const std::optional<QRectF> shown = shownRect(view.toScreen, view.window, foot);
                if (!shown || (mustFit && !screen.contains(*shown))) return Layout::OffScreen;
                if (i > 0 && left.right() + kGapPixels > shown->left()) return Layout::TooClose;
                rankShown = rankShown.isNull() ? *shown : rankShown.united(*shown);
                left = *shown;
                feet.push_back(foot);
            }
            if (rank > 0 && rankShown.bottom() + kGapPixels > rankBelow.top())
                return Layout::TooClose;
            rankBelow = rankShown;
            const float nextDepth = depth + 1.5f;
            height = eye.y() + (height + 1.0f - eye.y()) * nextDepth / depth + 0.05f * nextDepth;
            depth = nextDepth;
        }
        return Layout::Fits;
    };
    // The nearest that shows them all, spaced as narrowly as keeps them apart; when none shows
    // them all, the nearest that keeps them apart. As far as the projection draws, with room to
    // spare: a long row on the usual stage only shows whole past 60 units.
    const float farthestFront = 0.9f * kFarPlane - 1.5f * static_cast<float>(ranks - 1);
    for (const bool mustFit : {true, false}) {
        for (float distance = 2.5f; distance <= farthestFront; distance += 0.5f) {
            for (float spacing = 1.1f; spacing <= 4.0f; spacing += 0.1f) {
                const Layout tried = layout(distance, spacing, mustFit);
                if (tried == Layout::Fits) return feet;
                if (tried == Layout::OffScreen) break;  // wider only leaves more out
            }
        }
    }
    return std::nullopt;
}

}  // namespace loopstage::stage
