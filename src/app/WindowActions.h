#pragma once

#include <QList>
#include <QObject>

class QAbstractItemView;
class QAction;
class QGridLayout;
class QMainWindow;
class QMenu;
class QUndoStack;
class QWidget;

namespace loopstage::orchestra {
class Orchestra;
}
namespace loopstage::stage {
class OpenGLView;
class HeightSlider;
}  // namespace loopstage::stage

namespace loopstage::app {

class KeyRouting;

// Every action of the window with its keys, the menus and the control buttons. The play and
// camera actions act on the controller and the stage view themselves; the others are wired by
// the window to the part that carries them out. Each action is the window's child, named, so
// its keys hold while the menu bar is hidden (full screen).
//
// Threads: main thread.
class WindowActions final : public QObject {
    Q_OBJECT

public:
    WindowActions(QMainWindow& window, orchestra::Orchestra& orchestra, stage::OpenGLView& view,
                  stage::HeightSlider& slider, QUndoStack& undoStack, QAbstractItemView& table);

    // The buttons of play and the camera, each taking the focus when clicked and routed by
    // `keys`.
    QGridLayout* buildControls(KeyRouting& keys) const;
    // The actions whose keys widgets use too (play and the camera).
    QList<QAction*> stageActions() const;

    QAction* play;
    QAction* forward;
    QAction* backward;
    QAction* left;
    QAction* right;
    QAction* turnLeft;
    QAction* turnRight;
    QAction* home;
    QAction* frameAll;
    QAction* newShow;
    QAction* openShow;
    QAction* saveShow;
    QAction* saveShowAs;
    QAction* addClips;
    QAction* quit;
    QAction* undo;
    QAction* redo;
    QAction* remove;
    QAction* toggleVisible;
    QAction* arrangeRow;
    QAction* arrangeGrid;
    QAction* fullScreen;
    QAction* leaveFullScreen;
    QAction* help;
    QMenu* recentShows;

private:
    QAction* windowAction(const QString& objectName, const QString& text,
                          const QList<QKeySequence>& keys);

    QMainWindow& window_;
};

}  // namespace loopstage::app
