// The decode worker behind a movie: catching up with its clock, stopped and started at any
// moment, ending when it cannot decode, and giving up on a clip that never gives a picture.
#include <gtest/gtest.h>

#include <QTest>
#include <thread>

#include "MovieTestSupport.h"
#include "media/DecodeWorker.h"
#include "media/FramePool.h"
#include "media/Movie.h"
#include "media/MovieProbe.h"
#include "media/MovieShared.h"

namespace loopstage::media {
using platform::hostTimeNow;
namespace {

using clips::ClipSpec;
using std::chrono::milliseconds;

// The render thread took nothing while the clock ran on (clips dropped before Play, a stall).
// Far behind, the decoder seeks to the key frame before the clock instead of decoding every
// picture it missed; a little behind, it decodes on but converts only what is still due.
TEST(MovieBehind, CatchesUpWithTheClock) {
    const NoPreload decoded;  // a pass being kept is decoded whole
    for (const bool far : {true, false}) {
        SCOPED_TRACE(far ? "far behind" : "a little behind");
        ClipSpec recipe = clipRecipe(far ? 240 : 60);
        recipe.gop = far ? 15 : 60;
        auto movie = openClip(far ? "far-behind" : "a-little-behind", recipe);
        ASSERT_TRUE(movie);
        startClock(*movie, kFixed1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return movie->decodedAheadUntilNs() != INT64_MIN; }));
        // The clock at its own rate, so the decoder knows it can outrun it: behind only for
        // the pictures nobody took meanwhile.
        std::this_thread::sleep_for(milliseconds(far ? 3000 : 900));
        movie->setRate(0);
        const double clock = static_cast<double>(movie->movieTimeAt(hostTimeNow())) / 1e9;
        const int due = clips::expectedFrameAt(recipe, clock);
        int shown = -1;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            if (FrameRef f = movie->takeNewestFrameAt(hostTimeNow())) shown = indexOf(*f);
            return shown == due;
        })) << shown;
        const MovieCounters c = movie->counters();
        if (far) {
            EXPECT_GE(c.catchUpSeeks, 1);
            EXPECT_LT(c.framesDecoded, due / 2) << "decoded its way through the missed pictures";
        } else {
            EXPECT_GE(c.framesSkippedLate, 10) << "late pictures should not be converted";
        }
    }
}

// A clock far faster than the decoder (as a 4K clip is on a small machine): the decoder leaves
// out the loop filter, and then pictures nothing refers to, and the pictures keep coming; none
// holds while it catches up. Back at a rate it can keep up with, it decodes everything again.
TEST(MovieBehind, TooSlowForItsClockLeavesWorkOutAndTakesItBack) {
    const NoPreload decoded;  // a pass being kept is decoded whole
    ClipSpec recipe = clipRecipe(240);
    recipe.width = 640, recipe.height = 360, recipe.gop = 24;
    auto movie = openClip("too-slow", recipe);
    ASSERT_TRUE(movie);
    startClock(*movie, 200 * kFixed1);
    int64_t lastChange = hostTimeNow(), longestHoldNs = 0;
    int shown = -1, changes = 0;
    const int64_t until = hostTimeNow() + toNs(3.0);
    while (hostTimeNow() < until) {
        if (FrameRef f = movie->takeNewestFrameAt(hostTimeNow())) {
            if (const int index = indexOf(*f); index != shown) {
                const int64_t now = hostTimeNow();
                if (shown >= 0) longestHoldNs = std::max(longestHoldNs, now - lastChange);
                shown = index, lastChange = now, ++changes;
            }
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(movie->counters().discardLevel, 1);
    EXPECT_GE(changes, 20);
    // A seek ahead and the decoding up to the clock from a key frame would hold the picture.
    EXPECT_LT(longestHoldNs, toNs(0.5)) << "a picture held while the decoder caught up";

    movie->setRate(kFixed1);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            movie->takeNewestFrameAt(hostTimeNow());
            return movie->counters().discardLevel == 0;
        },
        20'000))
        << "still leaving work out at a rate it keeps up with";
}

// The worker stopped (setActive(false)) in the last frames of a pass while the clock runs on
// for longer than a catch-up needs: whatever it was doing (decoding, draining the decoder,
// wrapping), after the restart the clock's pass shows, and no pass is skipped for the next.
TEST(MovieSeam, StoppedInTheLastFramesThenStartedSkipsNoPass) {
    const ClipSpec recipe = clipRecipe(60);
    auto movie = openClip("seam", recipe);
    ASSERT_TRUE(movie);
    startClock(*movie, kFixed1);
    const int64_t clipNs = toNs(clips::clipDurationSeconds(recipe));
    FrameRef shown;
    auto take = [&] {
        FrameRef f = movie->takeNewestFrameAt(hostTimeNow());
        if (!f) return false;
        const int64_t before = shown ? shown->loopIteration : f->loopIteration;
        EXPECT_LE(f->loopIteration, before + 1) << "a pass was skipped";
        shown = std::move(f);
        return true;
    };
    for (int stopAt = recipe.frames - 8; stopAt < recipe.frames; stopAt += 2) {
        SCOPED_TRACE(stopAt);
        ASSERT_TRUE(QTest::qWaitFor([&] { return take() && indexOf(*shown) >= stopAt; }, 10000));
        const int64_t stoppedIn = shown->loopIteration;
        movie->setActive(false);
        QTest::qWait(1400);
        movie->setActive(true);
        const int64_t clockPass = movie->movieTimeAt(hostTimeNow()) / clipNs;
        ASSERT_TRUE(QTest::qWaitFor([&] { return take() && shown->loopIteration > stoppedIn; }));
        EXPECT_EQ(shown->loopIteration, clockPass);
    }
}

// Pauses (setActive(false)) at any moment, also while a wrap reopens a file that cannot seek
// back, are no failures: each start plays on.
TEST(MoviePause, PausesAtAnyMomentOfWrapsAreNoFailure) {
    ClipSpec recipe = clipRecipe(6, ClipSpec::Codec::H264, "h264");
    recipe.bFrames = false;
    RenderThreadSink sink;
    auto movie = openClip("pause-raw", recipe, &sink);
    ASSERT_TRUE(movie);
    movie->setRate(kFixed1 * 8);
    for (int i = 0; i < 150; ++i) {
        movie->setActive(false);
        movie->setActive(true);
        std::this_thread::sleep_for(milliseconds(i % 5));
    }
    const int64_t wraps = movie->counters().loopWraps;
    EXPECT_TRUE(QTest::qWaitFor([&] { return movie->counters().loopWraps > wraps + 2; }));
    EXPECT_FALSE(movie->counters().gaveUp);
}

// A worker whose decoder cannot be opened ends by itself and says so (its movie is no longer
// active); a later start tries again.
TEST(DecodeWorkerAlone, EndsByItselfWhenNoDecoderOpens) {
    const std::string path = test::clip("no-decoder.mp4", clipRecipe(6));
    const ProbeResult probed = probeMovie(path);
    ASSERT_EQ(probed.status, 0);
    auto shared = std::make_shared<MovieShared>(probed.probe->facts(), hostTimeNow());
    shared->pool = std::make_shared<FramePool>(64, 48, 6, 3, 3);
    Demuxer demuxer = probed.probe->takeDemuxer();
    demuxer.format->streams[shared->facts.videoStream]->codecpar->codec_id = AV_CODEC_ID_NONE;
    DecodeWorker worker(shared, std::move(demuxer), path);
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(worker.start());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !worker.running(); }));
        EXPECT_TRUE(shared->counters.gaveUp.load());
    }
}

// Three passes in a row without a picture give up: the worker idles, and says so once.
TEST(MovieCorrupt, ClipThatNeverDecodesGivesUpAndGoesIdle) {
    ClipSpec recipe = clipRecipe(8, ClipSpec::Codec::Mjpeg, "avi");
    for (int i = 0; i < recipe.frames; ++i) recipe.corruptFrames.push_back(i);
    const MovieReports log;
    auto movie = openClip("all-corrupt", recipe);
    ASSERT_TRUE(movie) << "the container is fine, so it opens";
    ASSERT_TRUE(QTest::qWaitFor([&] { return movie->counters().gaveUp; }));
    const MovieCounters a = movie->counters();
    EXPECT_EQ(a.failedPasses, 3);
    EXPECT_EQ(a.framesDecoded, 0);
    QTest::qWait(200);
    EXPECT_EQ(movie->counters().decodeErrors, a.decodeErrors) << "idle after giving up";
    MovieEngine::task();
    MovieEngine::task();
    EXPECT_EQ(log.lines().filter("no picture could be decoded").size(), 1);
}

}  // namespace
}  // namespace loopstage::media
