#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QRect>

class QMainWindow;
class QWidget;

namespace loopstage::app {

// The stage alone on the screen that shows the window (the show output), or the whole window
// back as it was. Without a window manager (kiosks, Xvfb) nobody acts on a full-screen request,
// so the window is given the screen's geometry too.
//
// Threads: main thread.
class FullScreenStage final : public QObject {
    Q_OBJECT

public:
    // `chrome`: every widget but the stage, hidden while full screen; `focusBack` gets the focus
    // when the window comes back.
    FullScreenStage(QMainWindow& window, QList<QWidget*> chrome, QWidget& focusBack,
                    QObject* parent = nullptr);

    void set(bool on);
    bool isOn() const { return on_; }

signals:
    void changed(bool on);

private:
    QMainWindow& window_;
    QList<QWidget*> chrome_;
    QWidget& focusBack_;
    bool on_ = false;
    QRect normalGeometry_;
    Qt::WindowStates statesBefore_;
    QMargins normalMargins_;
};

}  // namespace loopstage::app
