/*
 * Shows the orchestra's musicians as a flat table of seven columns, each known by an ID_COL_
 * identifier. Every read and write goes through the Orchestra, keyed by identifier and row. The
 * visible column works as a check box only, the video column takes no edits, and numbers are
 * checked before they are stored. Dropped uri lists pass to the orchestra with a row and an
 * On/Above operation. The orchestra brackets its own list changes with the single-row insert and
 * remove calls, and detachOrchestra() empties the model.
 */
#include "orchestra/MusicianTableModel.h"

#include <QApplication>
#include <QLocale>
#include <QMimeData>
#include <QStyle>
#include <cmath>

#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/Orchestra.h"

namespace loopstage::orchestra {

namespace {

// Empty for an unknown identifier; the coordinate titles stay untranslated.
QString titleOf(const QString& identifier) {
    if (identifier == ID_COL_NAME) return MusicianTableModel::tr("Name");
    if (identifier == ID_COL_VISIBLE) return MusicianTableModel::tr("Visible");
    if (identifier == ID_COL_VIDEO) return MusicianTableModel::tr("Video file");
    if (identifier == ID_COL_X) return QStringLiteral("x");
    if (identifier == ID_COL_Y) return QStringLiteral("y");
    if (identifier == ID_COL_Z) return QStringLiteral("z");
    if (identifier == ID_COL_SIZE) return MusicianTableModel::tr("Size");
    return {};
}

bool isCoordinate(const QString& identifier) {
    return identifier == ID_COL_X || identifier == ID_COL_Y || identifier == ID_COL_Z;
}

// The columns whose text must read as a finite float: x, y, z and size.
bool isNumber(const QString& identifier) {
    return isCoordinate(identifier) || identifier == ID_COL_SIZE;
}

// Qt says where a drop lands as (row, parent): a valid parent is the item dropped on; otherwise
// the row the drop goes above, or -1 below the last row.
int dropRow(int row, const QModelIndex& parent) { return parent.isValid() ? parent.row() : row; }
// A valid parent means the drop landed on an existing row.
DropOperation dropOperation(const QModelIndex& parent) {
    return parent.isValid() ? DropOperation::On : DropOperation::Above;
}

}  // namespace

// Empty unless the movie gave up; otherwise it says whether any picture was ever decoded (none:
// nothing shows) or decoding stopped later (the last picture stays).
QString gaveUpText(const musician::Musician& m) {
    const media::MovieCounters counters = m.channelMovie()->counters();
    if (!counters.gaveUp) return {};
    if (counters.framesDecoded == 0) {
        return MusicianTableModel::tr("no picture could be decoded; it shows nothing");
    }
    return MusicianTableModel::tr("stopped: no more pictures could be read; the last one stays");
}

QString musicianToolTip(const musician::Musician& m) {
    if (!m.channelMovie()) return m.videoFilename() + QLatin1Char('\n') + m.problem();
    const media::Movie& movie = *m.channelMovie();
    QString facts;
    if (movie.hasVideo()) {
        // For example, a 12 500 000 000 ns clip at 29.97 frames/s reads "1920 x 1080, 29.97
        // frames/s, …, 12.50 s".
        facts = MusicianTableModel::tr("%1 x %2, %3 frames/s, %4, %5 s")
                    .arg(movie.width())
                    .arg(movie.height())
                    .arg(movie.frameRate(), 0, 'f', 2)
                    .arg(QString::fromStdString(movie.codecName()))
                    .arg(static_cast<double>(movie.durationNs()) / 1e9, 0, 'f', 2);
        if (movie.rotationDegrees() != 0) {
            facts += MusicianTableModel::tr(", turned %1 degrees").arg(movie.rotationDegrees());
        }
    } else {
        facts = MusicianTableModel::tr("no video track");
    }
    if (const QString gaveUp = gaveUpText(m); !gaveUp.isEmpty()) facts += '\n' + gaveUp;
    const media::MovieCounters counters = movie.counters();
    // Short loops kept decoded: what this one holds, and the budget all clips share.
    const qlonglong budgetMiB = media::MovieEngine::preloadBudget() >> 20;
    const QString preload =
        counters.fromMemory
            ? MusicianTableModel::tr("played from memory: %1 MiB of the %2 MiB for short loops")
                  .arg(static_cast<qlonglong>(counters.preloadBytes >> 20))
                  .arg(budgetMiB)
            : MusicianTableModel::tr("decoded every pass (memory for short loops: %1 MiB)")
                  .arg(budgetMiB);
    // The first arg() fills both %1 and %2 in one call; the following calls fill %3 to %6 in
    // order.
    return MusicianTableModel::tr("%1\n%2\nframes shown: %3, late: %4, loops: %5\n%6")
        .arg(m.videoFilename(), facts)
        .arg(static_cast<qlonglong>(m.stats().framesTaken.load(std::memory_order_relaxed)))
        .arg(static_cast<qlonglong>(counters.framesSkippedLate))
        .arg(static_cast<qlonglong>(m.stats().wraps.load(std::memory_order_relaxed)))
        .arg(preload);
}

MusicianTableModel::MusicianTableModel(Orchestra* orchestra, QObject* parent)
    : QAbstractTableModel(parent), orchestra_(orchestra) {}

// The list's order is the column order, so a column number indexes it directly.
const QStringList& MusicianTableModel::columnIdentifiers() {
    static const QStringList identifiers{ID_COL_NAME, ID_COL_VISIBLE, ID_COL_VIDEO, ID_COL_X,
                                         ID_COL_Y,    ID_COL_Z,       ID_COL_SIZE};
    return identifiers;
}

// -1 for an identifier not in the list.
int MusicianTableModel::columnOfIdentifier(const QString& identifier) const {
    return static_cast<int>(columnIdentifiers().indexOf(identifier));
}

int MusicianTableModel::rowCount(const QModelIndex& parent) const {
    // After detachOrchestra() there are no rows, so checkIndex() rejects every index and nothing
    // else reads orchestra_.
    if (parent.isValid() || !orchestra_) return 0;
    return orchestra_->numberOfRowsInTableView();
}

int MusicianTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columnIdentifiers().size());
}

QVariant MusicianTableModel::data(const QModelIndex& index, int role) const {
    // Rejects an invalid index, a child index, and a row or column outside the counts.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const QString& column = columnIdentifiers().at(index.column());
    const QVariant value = orchestra_->objectValueForTableColumn(column, index.row());
    // The tooltip role is let through, so the visible cell still shows the musician's tooltip.
    if (column == ID_COL_VISIBLE && role != Qt::ToolTipRole) {
        // Shown as a check box only, never as the words "true" or "false".
        if (role == Qt::CheckStateRole) return value.toBool() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    // Other columns show and edit the orchestra's value as it is.
    if (role == Qt::DisplayRole || role == Qt::EditRole) return value;
    if (role == Qt::AccessibleTextRole && isNumber(column)) {
        // Read out as the cell shows it (the delegate's float text), not as the double nearest
        // to the float.
        return QLocale().toString(value.toFloat());
    }
    // Roles past this point need the musician itself, found at the same row in the orchestra's
    // list.
    const musician::Musician& m =
        *orchestra_->musicianList()->at(static_cast<std::size_t>(index.row()));
    if (role == Qt::ToolTipRole) return musicianToolTip(m);
    // A row whose clip could not be opened is marked where the file is named.
    if (column == ID_COL_VIDEO && !m.channelMovie()) {
        if (role == Qt::DecorationRole)
            return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        if (role == Qt::ForegroundRole)
            return QApplication::palette().brush(QPalette::PlaceholderText);
    }
    // Every other role and column: no value.
    return {};
}

bool MusicianTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return false;
    }
    const QString& column = columnIdentifiers().at(index.column());
    QVariant edited = value;
    if (column == ID_COL_VISIBLE) {
        if (role != Qt::CheckStateRole) return false;
        // Qt::Checked becomes true; Unchecked and PartiallyChecked both become false.
        edited = value.toInt() == Qt::Checked;
    } else if (role != Qt::EditRole || column == ID_COL_VIDEO) {
        return false;
    }
    // For example, "abc" fails to read, and a size of 0 or -2 is refused; x = -2 is accepted.
    if (isNumber(column)) {
        // A cell typed into with no number keeps its coordinate instead of jumping to 0; "inf"
        // and "nan" read as numbers but place a billboard nowhere. A billboard of no size, or
        // of less than none, is none to see.
        bool read = false;
        const float number = value.toFloat(&read);
        if (!read || !std::isfinite(number)) return false;
        if (column == ID_COL_SIZE && !(number > 0)) return false;
    }
    // A number goes to the orchestra as the value given, not as the float parsed above.
    orchestra_->setObjectValue(edited, column, index.row());
    // The orchestra does not reload after an edit; only the edited cell is shown anew.
    emit dataChanged(index, index, {role, Qt::DisplayRole});
    return true;
}

QVariant MusicianTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers and sections out of range get the base class's answer.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnIdentifiers().size()) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    const QString& identifier = columnIdentifiers().at(section);
    // Lets a view find a column's identifier from its header, whatever its title.
    if (role == IdentifierRole) return identifier;
    if (role == Qt::DisplayRole) return titleOf(identifier);
    return {};
}

Qt::ItemFlags MusicianTableModel::flags(const QModelIndex& index) const {
    // Drop-enabled even for the invalid index, so a drop between rows or below the last row is
    // offered too.
    Qt::ItemFlags flags = QAbstractTableModel::flags(index) | Qt::ItemIsDropEnabled;
    if (!index.isValid()) return flags;
    const QString& column = columnIdentifiers().at(index.column());
    // Toggled as a check box only, never opened in an editor.
    if (column == ID_COL_VISIBLE) return flags | Qt::ItemIsUserCheckable;
    if (column != ID_COL_VIDEO) flags |= Qt::ItemIsEditable;
    return flags;
}

// Only file lists are accepted as drops.
QStringList MusicianTableModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

Qt::DropActions MusicianTableModel::supportedDropActions() const { return Qt::CopyAction; }

// A drop is allowed only when the orchestra answers Copy for that row and operation.
bool MusicianTableModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                         const QModelIndex& parent) const {
    return orchestra_ && orchestra_->validateDrop(data, dropRow(row, parent),
                                                  dropOperation(parent)) == DragOperation::Copy;
}

// Refused with no orchestra; otherwise the orchestra decides and acts.
bool MusicianTableModel::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int,
                                      const QModelIndex& parent) {
    return orchestra_ && orchestra_->acceptDrop(data, dropRow(row, parent), dropOperation(parent));
}

// The reset makes views drop every index before the orchestra is gone.
void MusicianTableModel::detachOrchestra() {
    beginResetModel();
    orchestra_ = nullptr;
    endResetModel();
}

// Single-row wrappers: each begin must be paired with its end around the orchestra's own list
// change.
void MusicianTableModel::beginInsertRow(int row) { beginInsertRows({}, row, row); }

void MusicianTableModel::endInsertRow() { endInsertRows(); }

void MusicianTableModel::beginRemoveRow(int row) { beginRemoveRows({}, row, row); }

void MusicianTableModel::endRemoveRow() { endRemoveRows(); }

void MusicianTableModel::rowReplaced(int row) {
    // The whole row in one range: a view refreshes an open editor only for a single-cell
    // change, so a half-typed name survives the drop.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

}  // namespace loopstage::orchestra
