/*
 * Finds and sets where musicians stand on the stage. musicianAt() and placesSeen() walk the
 * musician list by row and turn each shown musician's stored position and size into a billboard
 * place with placeOf(). Alongside, they keep a list of rows, so an index into the places maps back
 * to a table row. place() writes a new foot position into one musician, either given outright or
 * found clear of the others in the current view, and then tells the table model that the row
 * changed.
 */
#include <QVector3D>
#include <cmath>

#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "stage/Arrangement.h"
#include "stage/Billboards.h"
#include "stage/OpenGLView.h"

// Where the musicians stand on the stage: which one is seen under the pointer, the places of
// those seen, and where a new one stands.
namespace loopstage::orchestra {

namespace {

// Stored coordinates are read back through loadCoordinate(); the billboard's size is the
// musician's width and height.
stage::BillboardPlace placeOf(const musician::Musician& m) {
    const graphics::Vector4* p = m.position();
    return {QVector3D(musician::Musician::loadCoordinate(p->x),
                      musician::Musician::loadCoordinate(p->y),
                      musician::Musician::loadCoordinate(p->z)),
            QSizeF(m.width(), m.height())};
}

}  // namespace

int Orchestra::musicianAt(const QPointF& windowPos) const {
    // Without a view there is no ray to cast, so nothing is under the pointer.
    if (!openGLView) return -1;
    // Only those showing a picture can be seen, so only they can be picked.
    std::vector<stage::BillboardPlace> shown;
    std::vector<int> rows;
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        const musician::Musician* m = musicianList_->at(static_cast<std::size_t>(row));
        if (!m->visible() || !m->currentTexture()) continue;
        shown.push_back(placeOf(*m));
        rows.push_back(row);
    }
    const int at = stage::billboardAt(openGLView->stageView().rayAt(windowPos), shown);
    // billboardAt() returns an index into `shown`, and `rows` holds the table row for the same
    // index; e.g. index 1 with rows {0, 3} gives row 3.
    return at < 0 ? -1 : rows[static_cast<std::size_t>(at)];
}

std::vector<stage::BillboardPlace> Orchestra::placesSeen(std::vector<int>* rows) const {
    std::vector<stage::BillboardPlace> places;
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        const musician::Musician* m = musicianList_->at(static_cast<std::size_t>(row));
        // Unlike musicianAt(), which asks for a current texture, this counts a musician as seen
        // when its channel movie has video.
        if (!m->visible() || !m->channelMovie() || !m->channelMovie()->hasVideo()) continue;
        places.push_back(placeOf(*m));
        // Rows are appended to what the caller passed in; the vector is not cleared first.
        if (rows) rows->push_back(row);
    }
    return places;
}

QSizeF Orchestra::billboardSizeOf(int row) const {
    // A row outside the list gets a 1 by 1 size.
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return {1, 1};
    const musician::Musician* m = musicianList_->at(static_cast<std::size_t>(row));
    return {m->width(), m->height()};
}

void Orchestra::place(int row, const ClipPlacement& placement) {
    musician::Musician* placed = musicianList_->at(static_cast<std::size_t>(row));
    std::optional<QVector3D> foot;
    if (placement.kind == ClipPlacement::At) foot = placement.foot;
    if (placement.kind == ClipPlacement::FreeInView && openGLView) {
        // Clear of every other one that is seen, or will be once its picture comes.
        std::vector<stage::BillboardPlace> others;
        for (std::size_t i = 0; i < musicianCount(); ++i) {
            const musician::Musician* m = musicianList_->at(i);
            if (m != placed && m->visible()) others.push_back(placeOf(*m));
        }
        foot = stage::freePlace(stage::ArrangeView::of(openGLView->stageView()), others,
                                QSizeF(placed->width(), placed->height()));
    }
    // Any other kind, FreeInView with no view, or a non-finite result leaves the musician where it
    // was, and the model is not told.
    if (!foot || !std::isfinite(foot->x()) || !std::isfinite(foot->y()) ||
        !std::isfinite(foot->z()))
        return;
    graphics::Vector4* position = placed->position();
    musician::Musician::storeCoordinate(position->x, foot->x());
    musician::Musician::storeCoordinate(position->y, foot->y());
    musician::Musician::storeCoordinate(position->z, foot->z());
    if (MusicianTableModel* model = tableModel()) model->rowReplaced(row);
}

}  // namespace loopstage::orchestra
