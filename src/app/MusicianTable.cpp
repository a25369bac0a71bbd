/*
 * Builds the musician table view on top of an orchestra's table model, sets its column widths and
 * the delegates for the video and coordinate columns, and tells actions which rows they should act
 * on. The video column's delegate shortens each path with elidePath, so the file name stays whole
 * while the folder is cut in its middle. Drops are turned on only when registerForFileDrops is
 * called, separately from construction.
 */
#include "app/MusicianTable.h"

#include <QApplication>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/CoordinateEditor.h"
#include "orchestra/MusicianTableModel.h"
#include "platform/FileNames.h"

namespace loopstage::app {

QString elidePath(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const int nameWidth = metrics.horizontalAdvance(name);
    // With no slash the path is just a name, and a name at least as wide as the cell leaves no
    // room for any folder, so the name alone is cut in its middle.
    if (slash < 0 || nameWidth >= width) return metrics.elidedText(name, Qt::ElideMiddle, width);
    // The folder keeps its trailing slash and gets the width the name leaves: in 200 px with a 60
    // px name, the folder is elided into 140 px and the name is appended.
    const QString shortened =
        metrics.elidedText(path.left(slash + 1), Qt::ElideMiddle, width - nameWidth) + name;
    // If the joined text still measures wider than the cell, the bare name is shown instead; it is
    // known to fit, because nameWidth < width here.
    return metrics.horizontalAdvance(shortened) <= width ? shortened : name;
}

namespace {

// The video column: the file's name always seen, the folder giving way (the tool tip has the
// whole path).
class FileColumnDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Runs Qt's usual setup first, then replaces the text with the readable, elided path. It also
    // turns off Qt's own eliding, so the text it has already shortened is not cut a second time.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QStyle* style = option->widget ? option->widget->style() : QApplication::style();
        const int margin =
            style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
        // The text gets the cell minus a focus-frame margin on each side, and minus the icon and
        // its margins when there is one. The result is clamped at zero for very narrow cells.
        int width = option->rect.width() - 2 * margin;
        if (option->features & QStyleOptionViewItem::HasDecoration)
            width -= option->decorationSize.width() + 2 * margin;
        option->text = elidePath(platform::readableFileName(option->text), option->fontMetrics,
                                 std::max(width, 0));
        option->textElideMode = Qt::ElideNone;
    }
};

}  // namespace

// The model is parented to the table, so it is deleted with the table. Columns are looked up by
// identifier, not by position, so widths and delegates follow the columns wherever the model
// places them.
MusicianTable::MusicianTable(orchestra::Orchestra& orchestra, QWidget* parent)
    : QTableView(parent), model_(new orchestra::MusicianTableModel(&orchestra, this)) {
    setObjectName(QStringLiteral("musicianTable"));
    setModel(model_);
    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(36);
    header->setDefaultSectionSize(48);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Only the video column stretches to take the width the others leave; the other columns keep
    // their default or set widths and can still be dragged.
    header->setSectionResizeMode(model_->columnOfIdentifier(orchestra::ID_COL_VIDEO),
                                 QHeaderView::Stretch);
    header->resizeSection(model_->columnOfIdentifier(orchestra::ID_COL_NAME), 110);
    header->resizeSection(model_->columnOfIdentifier(orchestra::ID_COL_VISIBLE), 56);
    verticalHeader()->setVisible(false);
    setWordWrap(false);
    setItemDelegateForColumn(model_->columnOfIdentifier(orchestra::ID_COL_VIDEO),
                             new FileColumnDelegate(this));
    setMinimumWidth(480);
    setAccessibleName(tr("Musicians"));
    // Tab leaves the table for the buttons and the stage; the arrows move between cells.
    setTabKeyNavigation(false);
    // One coordinate editor serves the X, Y and Z columns; it is parented to the table, which
    // deletes it.
    auto* coordinates = new CoordinateEditor(this);
    for (const QString& column : {orchestra::ID_COL_X, orchestra::ID_COL_Y, orchestra::ID_COL_Z})
        setItemDelegateForColumn(model_->columnOfIdentifier(column), coordinates);
}

// Both the view and its viewport must accept drops, because item views receive drop events on the
// viewport. DropOnly keeps rows from being dragged out of the table.
void MusicianTable::registerForFileDrops() {
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(true);
}

// Selected indexes come one per cell, so a row with several selected cells appears several times;
// sorting and then unique leaves each row once, ascending. For example, cells in rows 3, 1 and 3
// give {1, 3}.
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
    // The viewport itself holding the focus means no editor is open, so it is excluded.
    return focus && focus != viewport() && viewport()->isAncestorOf(focus);
}

}  // namespace loopstage::app
