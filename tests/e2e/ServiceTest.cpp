// The service manager's side of the program, in this process: what it takes from the
// environment and what it sends, against a stand-in notification socket.
#include <gtest/gtest.h>

#include <QtTest>

#include "app/ServiceNotifier.h"
#include "support/NotifySocket.h"

namespace loopstage::app {
namespace {

// Waits, answering events meanwhile, for a datagram saying `text`; others are passed over.
bool told(test::NotifySocket& manager, const QByteArray& text, int ms) {
    return QTest::qWaitFor([&] { return manager.next(0).text == text; }, ms);
}

// Processes started after it see neither the socket nor the watchdog's settings (a child that
// did could tell the manager the show is ready on its behalf), yet the program still reaches
// the manager; READY waits for the show, and a stalled tick stops the keep-alive only until it
// moves again.
TEST(Service, TheManagersVariablesStayWithTheProgramAndTheKeepAliveFollowsTheTick) {
    test::NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    qputenv("NOTIFY_SOCKET", QFile::encodeName(manager.path));
    qputenv("WATCHDOG_USEC", "400000");
    ServiceNotifier service;
    EXPECT_TRUE(service.isActive());
    EXPECT_EQ(service.watchdogUs(), 400000);
    QProcess child;
    child.start(QStringLiteral("/usr/bin/env"), {});
    ASSERT_TRUE(child.waitForFinished(10000));
    const QByteArray seen = child.readAllStandardOutput();
    EXPECT_FALSE(seen.contains("NOTIFY_SOCKET")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("WATCHDOG_")) << seen.toStdString();

    bool ready = false;
    int64_t ticks = -1;
    service.start([&] { return ready; }, [&] { return ticks; });
    QTest::qWait(300);
    EXPECT_TRUE(manager.next(0).text.isEmpty()) << "told before the show was up";
    ready = true;
    ASSERT_TRUE(told(manager, "READY=1", 5000));
    EXPECT_TRUE(told(manager, "WATCHDOG=1", 2000)) << "stopped: nothing to wait for";

    ticks = 7;  // playing, and no tick comes
    QTest::qWait(400);
    while (!manager.next(0).text.isEmpty()) {
    }
    EXPECT_FALSE(told(manager, "WATCHDOG=1", 600)) << "fed while the tick stood still";
    QTimer moving;
    QObject::connect(&moving, &QTimer::timeout, [&] { ++ticks; });
    moving.start(16);
    EXPECT_TRUE(told(manager, "WATCHDOG=1", 2000)) << "not fed again once the tick moved";
    qunsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace loopstage::app
