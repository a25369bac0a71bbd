#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>

namespace loopstage::app {

// Tells a service manager (systemd, Type=notify) that the show is up, and keeps its watchdog
// fed while the show is alive, so that a program that hangs is restarted as one that exits
// is. Outside a service manager (no NOTIFY_SOCKET) it does nothing.
//
// The keep-alive goes out only while both the event loop runs (it is sent from a timer on
// it) and, while the show plays, the render tick advances: a hang of either stops it, and the
// manager restarts the program after its WatchdogSec.
//
// NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are read and taken out of the environment
// when it is made: processes the program starts (a D-Bus daemon that Qt's accessibility
// brings up) would otherwise inherit them and could tell the manager that the show is ready
// on its behalf. That is also why the datagrams go out on a socket of its own rather than
// through sd_notify(), which reads the variable at every call.
//
// Threads: made before any other thread or child process starts (first in main), then used on
// the main thread only.
class ServiceNotifier final : public QObject {
    Q_OBJECT

public:
    // The render tick's count, or -1 while the show does not play (no tick is then due).
    using TickCount = std::function<int64_t()>;

    ServiceNotifier();
    ~ServiceNotifier() override;

    bool isActive() const { return socket_ >= 0; }
    // 0 when the manager asked for no watchdog.
    int64_t watchdogUs() const { return watchdogUs_; }

    // READY=1 once `ready` holds (checked on the event loop, so the window is up by then),
    // then the keep-alives, judged by `ticks`.
    void start(std::function<bool()> ready, TickCount ticks);

private:
    void check();
    bool send(const QByteArray& message);

    int socket_ = -1;
    QByteArray address_;  // the manager's sockaddr_un
    int64_t watchdogUs_ = 0;
    std::function<bool()> ready_;
    TickCount ticks_;
    bool readySent_ = false;
    int64_t lastTicks_ = INT64_MIN;
    int64_t lastProgressNs_ = 0;
    bool heldBack_ = false;  // the keep-alive is held back, and the log said so
    QTimer timer_;
};

}  // namespace loopstage::app
