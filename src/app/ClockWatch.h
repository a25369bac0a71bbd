#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>

#include "platform/SystemClock.h"

class QLabel;
class QStatusBar;

namespace loopstage::app {

// Sync mode's word on the system clock, which the program reads and never sets: at the start of
// sync mode and whenever the clock's state changes, one log line saying whether it is
// synchronised and its estimated error; a label in the status bar says "sync: clock not
// synchronised" while it is not, and how close it is while it is.
//
// Threads: main thread; the loop clock and the status bar outlive it.
class ClockWatch final : public QObject {
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 2000;

    ClockWatch(platform::LoopClock& clock, QStatusBar& bar,
               std::function<platform::ClockState()> read = platform::readClockState,
               QObject* parent = nullptr);

    // Looks now (the timer looks every kIntervalMs).
    void check();
    // What the status bar shows; empty outside sync mode.
    QString text() const;

private:
    platform::LoopClock& clock_;
    std::function<platform::ClockState()> read_;
    QLabel* label_ = nullptr;  // owned by the status bar
    QTimer timer_;
    bool wasEnabled_ = false;
    std::optional<platform::ClockState> logged_;
};

}  // namespace loopstage::app
