// What sync mode says about the system clock: in the log once per change, in the status bar
// while it matters. The kernel's answer is scripted; the status bar is a real one.
#include <gtest/gtest.h>

#include <QStatusBar>

#include "app/ClockWatch.h"
#include "support/LogCapture.h"

namespace loopstage::app {
namespace {

TEST(ClockWatch, SaysOncePerChangeWhetherTheClockIsSynchronisedAndNothingOutsideSyncMode) {
    platform::LoopClock clock;
    QStatusBar bar;
    platform::ClockState kernel;
    kernel.known = true;
    kernel.maximumErrorUs = 16'000'000;
    test::LogCapture log;
    ClockWatch watch(clock, bar, [&] { return kernel; });
    const QString said = QStringLiteral("Sync mode: ");

    watch.check();
    EXPECT_TRUE(watch.text().isEmpty());
    EXPECT_TRUE(log.startingWith(said).isEmpty());

    clock.setEnabled(true);
    watch.check();
    watch.check();
    EXPECT_EQ(watch.text(), QStringLiteral("sync: clock not synchronised"));
    ASSERT_EQ(log.startingWith(said).size(), 1);
    EXPECT_TRUE(log.startingWith(said)[0].contains(QLatin1String("not synchronised")));

    kernel.synchronised = true;
    kernel.estimatedErrorUs = 120;
    watch.check();
    EXPECT_EQ(watch.text(), QStringLiteral("sync: clock within 0.12 ms"));
    ASSERT_EQ(log.startingWith(said).size(), 2);
    EXPECT_TRUE(log.startingWith(said)[1].contains(QLatin1String("estimated error 120 us")));

    // Wandering by microseconds is no news; ten times worse is.
    kernel.estimatedErrorUs = 150;
    watch.check();
    EXPECT_EQ(log.startingWith(said).size(), 2);
    kernel.estimatedErrorUs = 1'500;
    watch.check();
    EXPECT_EQ(log.startingWith(said).size(), 3);

    clock.setEnabled(false);
    watch.check();
    EXPECT_TRUE(watch.text().isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("Sync mode off: every clip on its own clock")), 1);
}

}  // namespace
}  // namespace loopstage::app
