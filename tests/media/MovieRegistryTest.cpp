// The registry of open movies: the one budget of decoding threads they share.
#include <gtest/gtest.h>

#include <QTest>
#include <thread>

#include "MovieTestSupport.h"
#include "media/Movie.h"

namespace loopstage::media {
namespace {

// Clips coming and going (a drop that replaces one changes the thread budget twice) leave a
// playing clip's decoder alone; a new share that holds still is taken once, at a wrap.
TEST(MovieBudget, ChurnLeavesDecodersAloneAndASettledShareIsTakenOnce) {
    const NoPreload decoded;
    RenderThreadSink sink;
    auto playing = openClip("budget-playing", clipRecipe(15), &sink);
    ASSERT_TRUE(playing);
    playing->setRate(kFixed1 * 4);
    for (int i = 0; i < 12; ++i) {
        auto other = openClip("budget-other", clipRecipe(15));
        QTest::qWait(80);
        other.reset();
        QTest::qWait(80);
    }
    EXPECT_EQ(playing->counters().decoderRebuilds, 0);
    auto other = openClip("budget-other", clipRecipe(15));
    playing->setRate(kFixed1);  // well ahead of its clock, even on a busy machine
    const bool halves = std::thread::hardware_concurrency() >= 2;
    // A starved machine (builds beside the tests) may reach the settled share's wrap late.
    EXPECT_EQ(QTest::qWaitFor([&] { return playing->counters().decoderRebuilds == 1; }, 15000),
              halves);
}

}  // namespace
}  // namespace loopstage::media
