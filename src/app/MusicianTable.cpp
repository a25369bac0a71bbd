#include "app/MusicianTable.h"

#include <QApplication>
#include <QHeaderView>
#include <algorithm>

#include "app/CoordinateEditor.h"
#include "orchestra/MusicianTableModel.h"

namespace loopstage::app {

MusicianTable::MusicianTable(orchestra::Orchestra& orchestra, QWidget* parent)
    : QTableView(parent), model_(new orchestra::MusicianTableModel(&orchestra, this)) {
    setObjectName(QStringLiteral("musicianTable"));
    setModel(model_);
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(36);
    header->setDefaultSectionSize(52);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(model_->columnOfIdentifier(orchestra::ID_COL_VIDEO),
                                 QHeaderView::Stretch);
    header->resizeSection(model_->columnOfIdentifier(orchestra::ID_COL_NAME), 110);
    header->resizeSection(model_->columnOfIdentifier(orchestra::ID_COL_VISIBLE), 56);
    verticalHeader()->setVisible(false);
    setWordWrap(false);
    // The end of a path names the file; the middle is the part to give up.
    setTextElideMode(Qt::ElideMiddle);
    setMinimumWidth(420);
    setAccessibleName(tr("Musicians"));
    // Tab leaves the table for the buttons and the stage; the arrows move between cells.
    setTabKeyNavigation(false);
    auto* coordinates = new CoordinateEditor(this);
    for (const QString& column : {orchestra::ID_COL_X, orchestra::ID_COL_Y, orchestra::ID_COL_Z})
        setItemDelegateForColumn(model_->columnOfIdentifier(column), coordinates);
}

void MusicianTable::registerForFileDrops() {
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(true);
}

std::vector<int> MusicianTable::chosenRows(bool orCurrent) const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        rows.push_back(index.row());
    if (rows.empty() && orCurrent && currentIndex().isValid()) rows.push_back(currentIndex().row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

bool MusicianTable::isEditingCell() const {
    // Cell editors live inside the viewport and take the focus while open.
    const QWidget* focus = QApplication::focusWidget();
    return focus && focus != viewport() && viewport()->isAncestorOf(focus);
}

}  // namespace loopstage::app
