/*
 * Feeds the table's changes into a QUndoStack this object owns. The orchestra's onTableChange
 * calls record, which pushes Add, Replace and Edit commands marked as done already. setVisible,
 * remove and recordMoves build the steps the window asks for. Commands act back through context():
 * its setCell goes through setCellUnrecorded, whose replaying_ flag keeps a replayed edit out of
 * record. A failed step is reported, and the whole stack is cleared afterwards.
 */
#include "app/UndoRecorder.h"

#include <QTimer>
#include <QUndoStack>
#include <tuple>

#include "app/Notices.h"
#include "orchestra/MusicianTableModel.h"

namespace loopstage::app {

UndoRecorder::UndoRecorder(orchestra::Orchestra& orchestra, orchestra::MusicianTableModel& model,
                           ClipIntake& intake, Notices& notices, QObject* parent)
    : QObject(parent),
      orchestra_(orchestra),
      model_(model),
      intake_(intake),
      notices_(notices),
      stack_(new QUndoStack(this)) {
    // Past 1000 steps the oldest are dropped.
    stack_->setUndoLimit(kUndoLimit);
    // Assigning replaces any handler set before.
    orchestra_.onTableChange = [this](const orchestra::TableChange& c) { record(c); };
}

bool UndoRecorder::setCellUnrecorded(const QVariant& value, const QString& column, int row) {
    const QModelIndex cell = model_.index(row, model_.columnOfIdentifier(column));
    // Raised only around setData: a change the model reports back while it is set is skipped by
    // record rather than pushed again.
    replaying_ = true;
    const bool set =
        column == orchestra::ID_COL_VISIBLE
            ? model_.setData(cell, value.toBool() ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole)
            : model_.setData(cell, value, Qt::EditRole);
    replaying_ = false;
    return set;
}

UndoContext UndoRecorder::context() {
    // The lambdas capture `this`, so every command calls back into this recorder.
    return {&orchestra_, &intake_,
            [this](const QVariant& value, const QString& column, int row) {
                setCellUnrecorded(value, column, row);
            },
            [this](const QString& what) { failed(what); }};
}

void UndoRecorder::record(const orchestra::TableChange& change) {
    if (replaying_) return;
    switch (change.kind) {
        case orchestra::TableChange::Added:
            stack_->push(
                new AddCommand(context(), change.row, orchestra_.recordOf(change.row), true));
            break;
        case orchestra::TableChange::Replaced:
            stack_->push(new ReplaceCommand(context(), change.row, change.before.toString(),
                                            change.after.toString()));
            break;
        case orchestra::TableChange::Edited:
            stack_->push(new EditCommand(context(), change));
            break;
    }
}

void UndoRecorder::setVisible(const std::vector<int>& rows, bool visible) {
    std::vector<int> changing;
    for (const int row : rows)
        if (orchestra_.recordOf(row).visible != visible) changing.push_back(row);
    if (changing.empty()) return;
    // Each change is recorded as the table tells it, inside the one step.
    stack_->beginMacro(visible ? tr("showing musicians") : tr("hiding musicians"));
    // Each setData reaches record with replaying_ false, so every EditCommand it pushes joins the
    // macro, marked done.
    for (const int row : changing)
        model_.setData(model_.index(row, model_.columnOfIdentifier(orchestra::ID_COL_VISIBLE)),
                       visible ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    stack_->endMacro();
}

void UndoRecorder::remove(std::vector<int> rows) {
    // An empty list makes no step. Pushing calls redo, which removes the rows.
    if (!rows.empty()) stack_->push(new RemoveCommand(context(), std::move(rows)));
}

void UndoRecorder::recordMoves(const QString& text,
                               const std::vector<orchestra::MusicianRecord>& before,
                               const std::vector<int>& rows) {
    std::vector<orchestra::TableChange> changes;
    // `before[i]` belongs to `rows[i]`. Each axis is compared, and only changed ones become edits:
    // a musician moved only along x gives one.
    for (size_t i = 0; i < rows.size(); ++i) {
        const orchestra::MusicianRecord now = orchestra_.recordOf(rows[i]);
        const std::tuple<QString, float, float> cells[] = {
            {orchestra::ID_COL_X, before[i].x, now.x},
            {orchestra::ID_COL_Y, before[i].y, now.y},
            {orchestra::ID_COL_Z, before[i].z, now.z}};
        for (const auto& [column, was, is] : cells)
            if (was != is)
                changes.push_back({orchestra::TableChange::Edited, rows[i], column, was, is});
    }
    if (changes.empty()) return;
    stack_->beginMacro(text);
    for (const orchestra::TableChange& change : changes)
        stack_->push(new EditCommand(context(), change));
    stack_->endMacro();
}

void UndoRecorder::failed(const QString& what) {
    notices_.tell(what + tr("; the undo history is cleared"));
    // The rows no longer match what the history remembers. Not from inside the command that
    // is running now: the stack would delete it under itself.
    QTimer::singleShot(0, stack_, &QUndoStack::clear);
}

}  // namespace loopstage::app
