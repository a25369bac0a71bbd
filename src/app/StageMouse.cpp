/*
 * Turns presses, drags and wheel turns on the stage view into position changes of musicians. A
 * press selects the row under the pointer and opens a Drag through beginMove. Each move goes
 * through dragTo to moveTo, which writes the changed x, y and z cells without recording them. A
 * release or putBack goes through endDrag, which either records one undo step from the origin or
 * writes the origin back. Every step looks up the held musician by serial through heldRow, so a
 * drag whose musician has gone ends without a change.
 */
#include "app/StageMouse.h"

#include <QLineF>
#include <QMouseEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "app/MusicianTable.h"
#include "app/UndoRecorder.h"
#include "orchestra/MusicianTableModel.h"
#include "stage/Framing.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

// Rounds to three decimals: 1.23456 becomes 1.235.
float tidyCoordinate(float coordinate) { return std::round(coordinate * 1000.0f) / 1000.0f; }

StageMouse::StageMouse(orchestra::Orchestra& orchestra, stage::OpenGLView& view,
                       MusicianTable& table, QWidget& stageContainer, UndoRecorder& undo,
                       QObject* parent)
    : QObject(parent),
      orchestra_(orchestra),
      view_(view),
      table_(table),
      stageContainer_(stageContainer),
      undo_(undo) {
    // Watching the view's events lets this object consume presses and moves before the view sees
    // them; returning false passes an event on.
    view_.installEventFilter(this);
}

namespace {

// Shift is checked first, so Shift with Ctrl drags in height.
StageMouse::Move moveOf(Qt::KeyboardModifiers keys) {
    if (keys & Qt::ShiftModifier) return StageMouse::Move::Height;
    if (keys & Qt::ControlModifier) return StageMouse::Move::Depth;
    return StageMouse::Move::Ground;
}

}  // namespace

// Negative when nothing is held or the serial no longer names a row.
int StageMouse::heldRow() const { return drag_ ? orchestra_.rowOfSerial(drag_->serial) : -1; }

bool StageMouse::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched == &view_ && type == QEvent::Wheel) {
        const auto* turn = static_cast<QWheelEvent*>(event);
        // An angleDelta of 120 is one wheel notch, so 240 gives 2 steps and 60 gives 0.5.
        return wheel(turn->position(), turn->angleDelta().y() / 120.0);
    }
    if (watched != &view_ || (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
                              type != QEvent::MouseButtonRelease))
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseMove) {
        // Moves without a drag or without the left button held go on to the view.
        if (!drag_ || !(mouse->buttons() & Qt::LeftButton)) return false;
        // The musician went meanwhile (an undo from the keyboard): nothing is held any more.
        if (heldRow() < 0) {
            drag_.reset();
            emit holdingChanged(false);
            return false;
        }
        dragTo(mouse->position(), moveOf(mouse->modifiers()));
        return true;
    }
    if (mouse->button() != Qt::LeftButton) return false;
    if (type == QEvent::MouseButtonRelease) {
        if (!drag_) return false;
        endDrag(true);
        return true;
    }
    // Focus is taken before the hit test, so a click on empty ground focuses the container too.
    stageContainer_.setFocus(Qt::MouseFocusReason);
    const int row = orchestra_.musicianAt(mouse->position());
    // Empty ground clears the selection but returns false, so the view still gets the press.
    if (row < 0) {
        table_.clearSelection();
        return false;
    }
    table_.selectionModel()->setCurrentIndex(
        table_.model()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // origin is taken once per drag; start is taken again by each beginMove.
    const orchestra::MusicianRecord r = orchestra_.recordOf(row);
    drag_.emplace();
    drag_->serial = orchestra_.serialAt(row);
    drag_->origin = r;
    // When the pointer's ray misses the plane through the foot, the drag is dropped and the press
    // is still consumed; holdingChanged is not emitted because holding never began.
    if (!beginMove(row, mouse->position(), moveOf(mouse->modifiers()))) {
        drag_.reset();
        return true;
    }
    emit holdingChanged(true);
    return true;
}

bool StageMouse::beginMove(int row, const QPointF& windowPos, Move kind) {
    Drag& d = *drag_;
    d.start = orchestra_.recordOf(row);
    const QVector3D foot(d.start.x, d.start.y, d.start.z);
    if (!view_.hitOnPlane(windowPos, foot, {0, 0, 1}, &d.grab)) return false;
    QPointF footShown;
    // The offset keeps the foot where it was on screen relative to the pointer instead of jumping
    // to it; it is zero when the foot does not project.
    d.footFromPointer = view_.project(foot, &footShown) ? footShown - windowPos : QPointF();
    d.pointer = d.last = windowPos;
    d.travel = 0;
    d.kind = kind;
    return true;
}

// Across the screen the billboard follows the pointer exactly; up and down the screen over
// the ground as the ground allows, at most its own height per few pixels of travel; with Shift
// up and down in height; with Ctrl a step nearer or farther per few pixels. Changes show in the
// table and on the stage at once and join the undo history only when the button is let go.
void StageMouse::dragTo(const QPointF& windowPos, Move kind) {
    Drag& d = *drag_;
    const int row = heldRow();
    // A change of keys mid-drag restarts from the current position, so the new kind of move starts
    // from where the billboard stands; if that restart fails, the event changes nothing.
    if (kind != d.kind && !beginMove(row, windowPos, kind)) return;
    // Counts path length, not displacement: 30 px right and then 30 px back add 60.
    d.travel += QLineF(d.last, windowPos).length();
    d.last = windowPos;
    const stage::StageView view = view_.stageView();
    const QVector3D start(d.start.x, d.start.y, d.start.z);
    QVector3D to = start;
    if (kind == Move::Ground) {
        to = stage::draggedOverGround(view, start, orchestra_.billboardSizeOf(row).height(),
                                      windowPos + d.footFromPointer, d.travel);
    } else if (kind == Move::Depth) {
        // Counted from the pointer where this kind of move began, up the screen positive; trunc
        // drops partial steps, so 2.7 gives 2 and -2.7 gives -2.
        const double steps = (d.pointer.y() - windowPos.y()) / stage::kPixelsPerHeight;
        to = stage::steppedInDepth(view, start, std::trunc(steps));
    } else {
        QVector3D eye, ahead;
        // The ray through the view's centre gives the camera's heading, flattened by dropping y.
        // The pointer is hit on the plane through the grab point facing that heading, and only the
        // hit's change in y moves the foot.
        view_.rayAt(QPointF(view_.width() / 2.0, view_.height() / 2.0), &eye, &ahead);
        const QVector3D forward = QVector3D(ahead.x(), 0, ahead.z()).normalized();
        QVector3D hit;
        // A camera looking straight up or down leaves forward null, and the move is skipped.
        if (forward.isNull() || !view_.hitOnPlane(windowPos, d.grab, forward, &hit)) return;
        to.setY(to.y() + (hit - d.grab).y());
    }
    moveTo(row, to);
}

void StageMouse::moveTo(int row, const QVector3D& foot) {
    const orchestra::MusicianRecord now = orchestra_.recordOf(row);
    const std::pair<QString, float> cells[] = {{orchestra::ID_COL_X, tidyCoordinate(foot.x())},
                                               {orchestra::ID_COL_Y, tidyCoordinate(foot.y())},
                                               {orchestra::ID_COL_Z, tidyCoordinate(foot.z())}};
    // Only axes whose tidied value differs are written, so a small jitter below a thousandth
    // writes nothing.
    const float was[] = {now.x, now.y, now.z};
    for (int i = 0; i < 3; ++i)
        if (cells[i].second != was[i])
            undo_.setCellUnrecorded(cells[i].second, cells[i].first, row);
}

bool StageMouse::wheel(const QPointF& windowPos, double notches) {
    const int row = orchestra_.musicianAt(windowPos);
    // Returning false hands the wheel to the view during a drag, off a billboard, at zero notches
    // or over an unselected row.
    if (drag_ || row < 0 || notches == 0 || !table_.selectionModel()->isRowSelected(row))
        return false;
    const orchestra::MusicianRecord before = orchestra_.recordOf(row);
    // Notches go in untruncated here, unlike the drag's steps.
    moveTo(row, stage::steppedInDepth(view_.stageView(), {before.x, before.y, before.z}, notches));
    // Each wheel event is its own undo step, with before as the state it returns to.
    undo_.recordMoves(notches > 0 ? tr("moving %1 away").arg(before.name)
                                  : tr("moving %1 nearer").arg(before.name),
                      {before}, {row});
    return true;
}

void StageMouse::endDrag(bool keep) {
    if (!drag_) return;
    // Copied and reset before emitting, so a slot reacting to holdingChanged sees holding() false.
    const Drag d = *drag_;
    const int row = heldRow();
    drag_.reset();
    emit holdingChanged(false);
    if (row < 0) return;
    if (keep) {
        // The cells were already written during the drag; this records the whole drag as one step
        // from origin.
        undo_.recordMoves(tr("moving %1").arg(d.origin.name), {d.origin}, {row});
        return;
    }
    // Writes origin back unrecorded, so Esc leaves nothing in the undo history.
    undo_.setCellUnrecorded(d.origin.x, orchestra::ID_COL_X, row);
    undo_.setCellUnrecorded(d.origin.y, orchestra::ID_COL_Y, row);
    undo_.setCellUnrecorded(d.origin.z, orchestra::ID_COL_Z, row);
}

}  // namespace loopstage::app
