#include "app/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/HostTime.h"

namespace loopstage::app {
namespace {

// Before READY the timer only looks for the window; after it, a keep-alive goes out four times
// per watchdog period, so one late timer never costs a restart.
constexpr int kReadyPollMs = 50;

}  // namespace

ServiceNotifier::ServiceNotifier() {
    uint64_t usec = 0;
    // Takes WATCHDOG_USEC and WATCHDOG_PID out of the environment too.
    if (sd_watchdog_enabled(1, &usec) > 0) watchdogUs_ = static_cast<int64_t>(usec);
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name) return;
    const std::string path(name);
    unsetenv("NOTIFY_SOCKET");
    // A file system path, or an abstract one ('@' for its leading zero byte).
    if ((path.front() != '/' && path.front() != '@') ||
        path.size() >= sizeof(sockaddr_un::sun_path)) {
        qWarning("NOTIFY_SOCKET=%s is not a socket this program can tell: no notifications",
                 path.c_str());
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (path.front() == '@') address.sun_path[0] = '\0';
    // An abstract name is as long as it is; a path counts its terminating zero.
    address_ = QByteArray(reinterpret_cast<const char*>(&address),
                          static_cast<qsizetype>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                 (path.front() == '/')));
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &ServiceNotifier::check);
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) {
        send("STOPPING=1");
        ::close(socket_);
    }
}

void ServiceNotifier::start(std::function<bool()> ready, TickCount ticks) {
    if (!isActive()) return;
    ready_ = std::move(ready);
    ticks_ = std::move(ticks);
    timer_.start(kReadyPollMs);
}

bool ServiceNotifier::send(const QByteArray& message) {
    // The manager's socket may be gone for a moment (it re-executes itself); the next one counts.
    return ::sendto(socket_, message.constData(), static_cast<size_t>(message.size()), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(address_.constData()),
                    static_cast<socklen_t>(address_.size())) == message.size();
}

void ServiceNotifier::check() {
    if (!readySent_) {
        if (ready_ && !ready_()) return;
        readySent_ = send("READY=1");
        if (!readySent_) return;
        qInfo("Told the service manager the show is ready%s",
              watchdogUs_ ? qPrintable(QStringLiteral(", watchdog %1 ms").arg(watchdogUs_ / 1000))
                          : "");
        if (!watchdogUs_) return timer_.stop();
        timer_.setInterval(static_cast<int>(std::max<int64_t>(watchdogUs_ / 4000, 1)));
    }
    const int64_t now = platform::hostTimeNow();
    const int64_t ticks = ticks_ ? ticks_() : -1;
    if (ticks < 0 || ticks != lastTicks_) {
        lastTicks_ = ticks;
        lastProgressNs_ = now;
    }
    // Half the period: the manager still has the other half of a keep-alive in flight.
    const int64_t stalledNs = now - lastProgressNs_;
    if (stalledNs < watchdogUs_ * 1000 / 2) {
        if (send("WATCHDOG=1") && heldBack_) {
            heldBack_ = false;
            qInfo("The render tick advances again: the watchdog is fed again");
        }
        return;
    }
    if (heldBack_) return;
    heldBack_ = true;
    qWarning(
        "The render tick has not advanced for %lld ms while playing: the watchdog is no "
        "longer fed, and the service manager will restart the program",
        static_cast<long long>(stalledNs / 1'000'000));
}

}  // namespace loopstage::app
