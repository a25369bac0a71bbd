// Files on a share that stopped answering: probes give up at their deadline, and nothing waits
// for a read that never returns, neither a probe, nor a movie's freeing, nor quitting.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <iostream>
#include <optional>

#include "MovieTestSupport.h"
#include "media/Movie.h"
#include "media/MovieProbe.h"
#include "stallfs/StalledShare.h"

namespace loopstage::media {
using platform::hostTimeNow;
namespace {

using clips::ClipSpec;

// Played from the share: pictures like a camera's, so every one takes reads of its own.
std::string sharedClip() {
    ClipSpec recipe = clipRecipe(30, ClipSpec::Codec::Ffv1, "mkv");
    recipe.width = 320, recipe.height = 240, recipe.cameraLike = true;
    return test::clip("from a share.mkv", recipe);
}

// Plays `path` looping, at its rate; null unless it decodes.
std::unique_ptr<Movie> playing(const std::string& path, FrameSink* sink) {
    std::unique_ptr<Movie> movie;
    if (Movie::open({path, true, sink}, movie) != 0) return nullptr;
    movie->setTimeBaseFlags(kLoopTimeBase);
    startClock(*movie, kFixed1);
    return QTest::qWaitFor([&] { return movie->counters().framesDecoded > 5; }) ? std::move(movie)
                                                                                : nullptr;
}

// Waits until `movie`'s worker, playing at its rate, decodes nothing for a while, as when it
// is blocked in a read.
bool blocksInARead(const Movie& movie) {
    return QTest::qWaitFor([&] {
        const int64_t before = movie.counters().framesDecoded;
        QTest::qWait(300);
        return movie.counters().framesDecoded == before;
    });
}

// A share that stops answering. Reads that answer slowly give up at the probe's deadline, on
// the probing thread itself with nobody waiting for it (as a worker reopens a file), and its
// thread returns then. Probes blocked in the kernel are left, but only a few: past them a file on
// that share is refused at once until they return, and a file elsewhere is not. A worker blocked
// in a read when its movie closes holds up no other worker's freeing, and is freed itself once
// the read returns.
TEST(StalledShare, NothingWaitsForAReadThatNeverReturns) {
    auto share = std::make_optional<clips::StalledShare>(sharedClip());
    if (!share->mounted()) GTEST_SKIP() << "no FUSE here";
    // Each read of the slow file takes 0.4 s, and reading all it offers over two seconds: the
    // probe stops at the first read after its deadline.
    const int64_t deadline = hostTimeNow() + kSecond / 2;
    MovieProbe alone;
    ProbeRefusal why = ProbeRefusal::None;
    EXPECT_LT(MovieProbe::openOnThisThread(share->slowFile(), deadline, nullptr, alone, &why), 0);
    EXPECT_EQ(why, ProbeRefusal::NotAnswering);
    EXPECT_LT(hostTimeNow() - deadline, kSecond) << "reads went on past the probe's deadline";

    const int probes = MovieEngine::probesRunning();
    EXPECT_EQ(probeMovie(share->slowFile()).refusal, ProbeRefusal::NotAnswering);
    EXPECT_TRUE(QTest::qWaitFor([&] { return MovieEngine::probesRunning() == probes; }, 1000))
        << "reads went on past the deadline";

    RenderThreadSink sink;
    std::unique_ptr<Movie> stuck = playing(share->playing(), &sink);
    ASSERT_TRUE(stuck);
    share->stallNow();
    ASSERT_TRUE(blocksInARead(*stuck));
    stuck.reset();
    (void)openClip("good", clipRecipe(30));  // opened and closed
    EXPECT_TRUE(QTest::qWaitFor([] { return MovieEngine::workersBeingDisposed() == 1; }, 2000));

    int left = 0;
    ProbeRefusal refusal;
    while ((refusal = probeMovie(share->file()).refusal) == ProbeRefusal::NotAnswering)
        ASSERT_LT(++left, 20) << "stalled probes are left without bound";
    EXPECT_EQ(refusal, ProbeRefusal::StillWaiting);
    EXPECT_GT(left, 0);
    const int64_t start = hostTimeNow();
    EXPECT_EQ(probeMovie(share->file()).refusal, ProbeRefusal::StillWaiting);
    EXPECT_LT(hostTimeNow() - start, kSecond / 10) << "refused at once";
    EXPECT_EQ(probeMovie(test::clip("good.mp4", clipRecipe(30))).status, 0)
        << "a file elsewhere waited for the share";
    share.reset();  // the reads fail now, so every thread returns
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return MovieEngine::workersBeingDisposed() == 0 && MovieEngine::probesRunning() == probes;
    }));
    EXPECT_EQ(probeMovie(test::clip("good.mp4", clipRecipe(30))).status, 0);
}

// Quitting while a worker is blocked in a read of a share that stopped answering ends the
// process at once: nothing waits for a thread stuck in the kernel. The program is this test
// binary, run again below on a movie it plays from the share.
TEST(StalledShare, DISABLED_PlaysUntilToldThenQuits) {
    RenderThreadSink sink;
    const auto movie = playing(qEnvironmentVariable("LOOPSTAGE_PLAYING").toStdString(), &sink);
    ASSERT_TRUE(movie);
    std::cout << "playing" << std::endl;
    std::cin.get();
    ASSERT_TRUE(blocksInARead(*movie));
    std::cout << "stuck" << std::endl;
}

TEST(StalledShare, QuittingWithAWorkerStuckInAReadEndsAtOnce) {
    clips::StalledShare share(sharedClip());
    if (!share.mounted()) GTEST_SKIP() << "no FUSE here";
    QProcess program;
    qputenv("LOOPSTAGE_PLAYING", share.playing().c_str());
    program.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_also_run_disabled_tests",
                   "--gtest_filter=StalledShare.DISABLED_PlaysUntilToldThenQuits"});
    QByteArray said;
    auto says = [&](const char* what) {
        return QTest::qWaitFor(
            [&] { return (said += program.readAllStandardOutput()).contains(what); }, 20000);
    };
    ASSERT_TRUE(says("playing"));
    share.stallNow();
    program.write("quit\n");
    ASSERT_TRUE(says("stuck"));
    EXPECT_TRUE(program.waitForFinished(2000)) << "quitting waited for the stuck worker";
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace loopstage::media
