/*
 * Arranges musicians for the Edit menu. It takes the chosen rows, or every row when none is
 * chosen, and asks the stage arrangement for one foot position per billboard size. Each position
 * is written into the table without an undo step, and afterwards one undo step is recorded from
 * the records saved before any change.
 */
#include "app/Arranger.h"

#include "app/MusicianTable.h"
#include "app/StageMouse.h"
#include "app/UndoRecorder.h"
#include "orchestra/Orchestra.h"
#include "stage/Arrangement.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

Arranger::Arranger(orchestra::Orchestra& orchestra, stage::OpenGLView& view, MusicianTable& table,
                   UndoRecorder& undo, QObject* parent)
    : QObject(parent), orchestra_(orchestra), view_(view), table_(table), undo_(undo) {}

void Arranger::arrange(bool grid) {
    std::vector<int> rows = table_.chosenRows(false);
    if (rows.empty())
        for (int row = 0; row < orchestra_.numberOfRowsInTableView(); ++row) rows.push_back(row);
    // An empty orchestra returns here, before anything changes.
    if (rows.empty()) return;
    std::vector<QSizeF> sizes;
    for (const int row : rows) sizes.push_back(orchestra_.billboardSizeOf(row));
    const auto feet = stage::arrangeFeet(stage::ArrangeView::of(view_.stageView()), sizes,
                                         grid ? stage::Arrangement::Grid : stage::Arrangement::Row);
    // Without positions from the arrangement nothing moves and no undo step is recorded.
    if (!feet) return;
    std::vector<orchestra::MusicianRecord> before;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Saved before its cells change, so undo restores the old position.
        before.push_back(orchestra_.recordOf(rows[i]));
        const QVector3D& foot = (*feet)[i];
        undo_.setCellUnrecorded(tidyCoordinate(foot.x()), orchestra::ID_COL_X, rows[i]);
        undo_.setCellUnrecorded(tidyCoordinate(foot.y()), orchestra::ID_COL_Y, rows[i]);
        undo_.setCellUnrecorded(tidyCoordinate(foot.z()), orchestra::ID_COL_Z, rows[i]);
    }
    undo_.recordMoves(grid ? tr("arranging in a grid") : tr("arranging in a row"), before, rows);
}

}  // namespace loopstage::app
