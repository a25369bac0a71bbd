#pragma once

#include <QObject>
#include <QVector3D>
#include <optional>

#include "orchestra/Orchestra.h"

class QWidget;

namespace loopstage::stage {
class OpenGLView;
}

namespace loopstage::app {

class MusicianTable;
class UndoRecorder;

// Setting up a stage by eye: a click on a billboard selects its row, a drag moves it over the
// ground (with Shift up and down, with Ctrl nearer and farther: up the screen is away), letting
// go keeps the move as one undo step, Esc puts it back. The wheel over a chosen billboard steps
// it nearer or farther, a step per notch, each one undo step. A click beside every billboard
// clears the selection.
//
// The musician held is known by its serial, not its row: rows that an undo takes out or puts
// back meanwhile do not hand the drag to another musician.
//
// Threads: main thread; it filters the stage view's mouse events.
class StageMouse final : public QObject {
    Q_OBJECT

public:
    StageMouse(orchestra::Orchestra& orchestra, stage::OpenGLView& view, MusicianTable& table,
               QWidget& stageContainer, UndoRecorder& undo, QObject* parent = nullptr);

    // How a drag moves the billboard: by the keys held.
    enum class Move { Ground, Height, Depth };
    // A billboard taken with the pointer; nullopt when none is.
    struct Drag {
        uint64_t serial = 0;
        orchestra::MusicianRecord origin;  // where it stood when taken: Esc and undo go back
        orchestra::MusicianRecord start;   // where it stood when this kind of move began
        QVector3D grab;                    // the point taken, where this kind of move began
        QPointF pointer;                   // the pointer, where this kind of move began
        QPointF footFromPointer;           // its foot on the screen, from the pointer
        QPointF last;                      // the pointer at the move before
        double travel = 0;                 // pointer travel in pixels in this kind of move
        Move kind = Move::Ground;
    };
    bool holding() const { return drag_.has_value(); }
    // Esc: the billboard held goes back where it was taken; nothing is recorded.
    void putBack() { endDrag(false); }

signals:
    void holdingChanged(bool holding);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void dragTo(const QPointF& windowPos, Move kind);
    // Starts a kind of move from where the billboard at `row` and the pointer are now.
    bool beginMove(int row, const QPointF& windowPos, Move kind);
    bool wheel(const QPointF& windowPos, double notches);
    void moveTo(int row, const QVector3D& foot);
    void endDrag(bool keep);
    int heldRow() const;

    orchestra::Orchestra& orchestra_;
    stage::OpenGLView& view_;
    MusicianTable& table_;
    QWidget& stageContainer_;
    UndoRecorder& undo_;
    std::optional<Drag> drag_;
};

// Positions set by hand are kept to a thousandth (a fraction of a pixel), so the table shows
// what a person would type.
float tidyCoordinate(float coordinate);

}  // namespace loopstage::app
