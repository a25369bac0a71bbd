#include "app/StageMouse.h"

#include <QMouseEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "app/MusicianTable.h"
#include "app/UndoRecorder.h"
#include "orchestra/MusicianTableModel.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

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
    view_.installEventFilter(this);
}

int StageMouse::heldRow() const { return drag_ ? orchestra_.rowOfSerial(drag_->serial) : -1; }

bool StageMouse::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (watched != &view_ || (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
                              type != QEvent::MouseButtonRelease))
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const bool shift = mouse->modifiers() & Qt::ShiftModifier;
    if (type == QEvent::MouseMove) {
        if (!drag_ || !(mouse->buttons() & Qt::LeftButton)) return false;
        // The musician went meanwhile (an undo from the keyboard): nothing is held any more.
        if (heldRow() < 0) {
            drag_.reset();
            emit holdingChanged(false);
            return false;
        }
        dragTo(mouse->position(), shift);
        return true;
    }
    if (mouse->button() != Qt::LeftButton) return false;
    if (type == QEvent::MouseButtonRelease) {
        if (!drag_) return false;
        endDrag(true);
        return true;
    }
    stageContainer_.setFocus(Qt::MouseFocusReason);
    const int row = orchestra_.musicianAt(mouse->position());
    if (row < 0) {
        table_.clearSelection();
        return false;
    }
    table_.selectionModel()->setCurrentIndex(
        table_.model()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    const orchestra::MusicianRecord r = orchestra_.recordOf(row);
    QVector3D grab;
    if (!view_.hitOnPlane(mouse->position(), {r.x, r.y, r.z}, {0, 0, 1}, &grab)) return true;
    drag_ = Drag{orchestra_.serialAt(row), r, r, grab, shift};
    emit holdingChanged(true);
    return true;
}

// The billboard follows the pointer: across the screen exactly (the point taken stays under
// it), up the screen away over the ground as far as the ground under it would go, or with
// Shift up and down in height. Changes show in the table and on the stage at once and join the
// undo history only when the button is let go.
void StageMouse::dragTo(const QPointF& windowPos, bool height) {
    Drag& d = *drag_;
    const int row = heldRow();
    QVector3D eye, ahead;
    view_.rayAt(QPointF(view_.width() / 2.0, view_.height() / 2.0), &eye, &ahead);
    const QVector3D forward = QVector3D(ahead.x(), 0, ahead.z()).normalized();
    if (forward.isNull()) return;
    const QVector3D right = QVector3D::crossProduct(forward, {0, 1, 0});
    if (height != d.height) {
        // A new kind of move starts from where the billboard and the pointer are now.
        d.start = orchestra_.recordOf(row);
        if (!view_.hitOnPlane(windowPos, {d.start.x, d.start.y, d.start.z}, {0, 0, 1}, &d.grab))
            return;
        d.height = height;
    }
    QVector3D hit;
    if (!view_.hitOnPlane(windowPos, d.grab, forward, &hit)) return;
    const QVector3D moved = hit - d.grab;
    QVector3D to(d.start.x, d.start.y, d.start.z);
    if (height) {
        to.setY(to.y() + moved.y());
    } else {
        // Feet that show higher on the screen stand farther away: by the ground's slope as seen
        // from the eye, kept from running off where the eye is level with the feet.
        const float depth = QVector3D::dotProduct(d.grab - eye, forward);
        const float eyeAboveFeet = std::max(eye.y() - d.start.y, 0.25f);
        const float away = std::max(moved.y() * depth / eyeAboveFeet, 0.5f - depth);
        to += right * QVector3D::dotProduct(moved, right) + forward * std::min(away, 50.0f);
    }
    const orchestra::MusicianRecord now = orchestra_.recordOf(row);
    const std::pair<QString, float> cells[] = {{orchestra::ID_COL_X, tidyCoordinate(to.x())},
                                               {orchestra::ID_COL_Y, tidyCoordinate(to.y())},
                                               {orchestra::ID_COL_Z, tidyCoordinate(to.z())}};
    const float was[] = {now.x, now.y, now.z};
    for (int i = 0; i < 3; ++i)
        if (cells[i].second != was[i])
            undo_.setCellUnrecorded(cells[i].second, cells[i].first, row);
}

void StageMouse::endDrag(bool keep) {
    if (!drag_) return;
    const Drag d = *drag_;
    const int row = heldRow();
    drag_.reset();
    emit holdingChanged(false);
    if (row < 0) return;
    if (keep) {
        undo_.recordMoves(tr("moving %1").arg(d.origin.name), {d.origin}, {row});
        return;
    }
    undo_.setCellUnrecorded(d.origin.x, orchestra::ID_COL_X, row);
    undo_.setCellUnrecorded(d.origin.y, orchestra::ID_COL_Y, row);
    undo_.setCellUnrecorded(d.origin.z, orchestra::ID_COL_Z, row);
}

}  // namespace loopstage::app
