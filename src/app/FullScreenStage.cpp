#include "app/FullScreenStage.h"

#include <QLayout>
#include <QMainWindow>
#include <QScreen>

namespace loopstage::app {

FullScreenStage::FullScreenStage(QMainWindow& window, QList<QWidget*> chrome, QWidget& focusBack,
                                 QObject* parent)
    : QObject(parent), window_(window), chrome_(std::move(chrome)), focusBack_(focusBack) {}

void FullScreenStage::set(bool on) {
    if (on == on_) return;
    on_ = on;
    QLayout* layout = window_.centralWidget()->layout();
    if (on) {
        normalGeometry_ = window_.geometry();
        statesBefore_ = window_.windowState();
        normalMargins_ = layout->contentsMargins();
    }
    for (QWidget* widget : std::as_const(chrome_)) widget->setVisible(!on);
    layout->setContentsMargins(on ? QMargins() : normalMargins_);
    if (on) {
        // A window manager sets its own geometry anyway. Set first: a new geometry ends a
        // full-screen state.
        window_.setGeometry(window_.screen()->geometry());
        window_.setWindowState(window_.windowState() | Qt::WindowFullScreen);
    } else {
        window_.setWindowState(statesBefore_ & ~Qt::WindowFullScreen);
        if (!(statesBefore_ & Qt::WindowMaximized)) window_.setGeometry(normalGeometry_);
        // The table had the focus before and is where hands go back to; hidden, it lost it.
        focusBack_.setFocus(Qt::OtherFocusReason);
    }
    emit changed(on);
}

}  // namespace loopstage::app
