#pragma once

#include <QObject>
#include <vector>

#include "app/UndoCommands.h"

class QUndoStack;

namespace loopstage::orchestra {
class MusicianTableModel;
}

namespace loopstage::app {

class ClipIntake;
class Notices;

// Turns the table's changes into undo steps on the window's stack: drops and edits as the
// orchestra tells them, removals and moves as the window makes them. Changes that undo and redo
// make are not recorded again.
//
// Threads: main thread, like the stack.
class UndoRecorder final : public QObject {
    Q_OBJECT

public:
    // Steps kept; older ones are forgotten.
    static constexpr int kUndoLimit = 1000;

    UndoRecorder(orchestra::Orchestra& orchestra, orchestra::MusicianTableModel& model,
                 ClipIntake& intake, Notices& notices, QObject* parent = nullptr);

    QUndoStack* stack() const { return stack_; }
    // The context commands act through: cells set through the model (so the table shows them)
    // without being recorded again.
    UndoContext context();
    // The flag set on every row given where it differs, as one step.
    void setVisible(const std::vector<int>& rows, bool visible);
    // Musicians taken out, as one step.
    void remove(std::vector<int> rows);
    // Musicians moved already (`before`: where they stood) become one step.
    void recordMoves(const QString& text, const std::vector<orchestra::MusicianRecord>& before,
                     const std::vector<int>& rows);
    // Sets a cell as a user's edit would, but records nothing: the caller records the step, or
    // none is wanted (a remote's change: a sender may send thousands). False when the table
    // refuses the value.
    bool setCellUnrecorded(const QVariant& value, const QString& column, int row);

private:
    void record(const orchestra::TableChange& change);
    void failed(const QString& what);

    orchestra::Orchestra& orchestra_;
    orchestra::MusicianTableModel& model_;
    ClipIntake& intake_;
    Notices& notices_;
    QUndoStack* stack_;
    bool replaying_ = false;
};

}  // namespace loopstage::app
