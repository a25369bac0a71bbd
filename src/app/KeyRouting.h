#pragma once

#include <QList>
#include <QObject>

class QAction;
class QWidget;

namespace loopstage::stage {
class HeightSlider;
}

namespace loopstage::app {

class MusicianTable;
class StageMouse;

// Which part of the window a key goes to. The play and camera keys are the window's, except
// where the focused widget has a use for them (the table its arrows and letters, but not Space,
// the slider its arrows, a focused button its Space; an open cell editor every key); Esc in the
// table hands the keys to the stage; Esc while a billboard is held puts it back, whichever part has
// the focus.
//
// Threads: main thread. Install it on the window and on each widget it names.
class KeyRouting final : public QObject {
    Q_OBJECT

public:
    KeyRouting(MusicianTable& table, stage::HeightSlider& slider, QWidget& stageContainer,
               StageMouse& mouse, QObject* parent = nullptr);

    // The actions whose keys widgets use too.
    void setStageActions(QList<QAction*> actions) { stageActions_ = std::move(actions); }
    // Routes this widget's keys too (a control button).
    void watch(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool usesKey(const QObject* widget, QKeyCombination key) const;

    MusicianTable& table_;
    stage::HeightSlider& slider_;
    QWidget& stageContainer_;
    StageMouse& mouse_;
    QList<QAction*> stageActions_;
};

}  // namespace loopstage::app
