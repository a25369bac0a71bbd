/*
 * Carries out the commands that put table changes on the undo stack. TableCommand's undo and redo
 * call the subclass's undoChange or redoChange; a false result goes to the context's `failed` with
 * the command's text. Each subclass first checks that its row is still in range, then acts through
 * the orchestra, the intake or the context's setCell.
 */
#include "app/UndoCommands.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>

#include "app/ClipIntake.h"

namespace loopstage::app {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("UndoCommands", text); }

}  // namespace

void TableCommand::undo() {
    if (!undoChange()) c_.failed(tr("cannot undo %1").arg(text()));
}

void TableCommand::redo() {
    // A command pushed for a change already made skips only the first redo, which QUndoStack::push
    // calls; the flag is cleared, so later redos act.
    if (std::exchange(skipRedo_, false)) return;
    if (!redoChange()) c_.failed(tr("cannot redo %1").arg(text()));
}

AddCommand::AddCommand(UndoContext c, int row, orchestra::MusicianRecord record, bool done)
    : TableCommand(std::move(c), tr("adding %1").arg(record.name), done),
      row_(row),
      record_(std::move(record)) {}

bool AddCommand::undoChange() {
    // Whatever was edited on the row since goes back with it when the add is redone.
    record_ = c_.orchestra->recordOf(row_);
    return c_.orchestra->removeMusician(row_);
}

bool AddCommand::redoChange() {
    // A row equal to the count is allowed, so an add at the end can be redone; anything past it
    // fails.
    if (row_ > c_.orchestra->numberOfRowsInTableView()) return false;
    c_.intake->insertRows({row_}, {record_});
    return true;
}

RemoveCommand::RemoveCommand(UndoContext c, std::vector<int> rows)
    : TableCommand(std::move(c),
                   rows.size() == 1 ? tr("removing a musician") : tr("removing musicians"), false),
      rows_(std::move(rows)) {
    // Sorted, with duplicates dropped: {4, 1, 4} becomes {1, 4}, as undoChange and the removal
    // order expect.
    std::sort(rows_.begin(), rows_.end());
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
}

bool RemoveCommand::redoChange() {
    records_.clear();
    // Records are read before anything is removed, while every row still has its number.
    for (const int row : rows_) records_.push_back(c_.orchestra->recordOf(row));
    // From the last row up, so the rows still to go keep their numbers.
    bool all = true;
    for (auto row = rows_.rbegin(); row != rows_.rend(); ++row)
        all = c_.orchestra->removeMusician(*row) && all;
    return all;
}

bool RemoveCommand::undoChange() {
    c_.intake->insertRows(rows_, records_);
    return true;
}

ReplaceCommand::ReplaceCommand(UndoContext c, int row, QString before, QString after)
    : TableCommand(std::move(c), tr("replacing a clip"), true),
      row_(row),
      before_(std::move(before)),
      after_(std::move(after)) {}

bool ReplaceCommand::undoChange() { return replaceWith(before_); }
bool ReplaceCommand::redoChange() { return replaceWith(after_); }

bool ReplaceCommand::replaceWith(const QString& path) {
    // Unlike an add, a replace needs a row that exists, so a row equal to the count fails.
    if (row_ >= c_.orchestra->numberOfRowsInTableView()) return false;
    c_.intake->replace(row_, path);
    return true;
}

EditCommand::EditCommand(UndoContext c, const orchestra::TableChange& change)
    : TableCommand(std::move(c), tr("editing a cell"), true), change_(change) {}

bool EditCommand::undoChange() {
    // Both directions refuse a row past the end; the cell is set through the context, so it is not
    // recorded again.
    if (change_.row >= c_.orchestra->numberOfRowsInTableView()) return false;
    c_.setCell(change_.before, change_.column, change_.row);
    return true;
}

bool EditCommand::redoChange() {
    if (change_.row >= c_.orchestra->numberOfRowsInTableView()) return false;
    c_.setCell(change_.after, change_.column, change_.row);
    return true;
}

}  // namespace loopstage::app
