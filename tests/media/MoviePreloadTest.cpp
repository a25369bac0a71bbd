// Ahead of the clock and from memory: the queue sized in time across a wrap, and short loops
// decoded once and then played from the kept pictures within the preload budget.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <thread>
#include <vector>

#include "MovieTestSupport.h"
#include "media/FramePool.h"
#include "media/Movie.h"

namespace loopstage::media {
using platform::hostTimeNow;
namespace {

using clips::ClipSpec;
using std::chrono::milliseconds;

// A clip the decoder outruns keeps more than a wrap's seek and refill queued ahead of its clock
// (at least 150 ms, in time rather than a fixed count of pictures), and the seam is covered:
// the first picture of each pass is queued before the pass before it ends.
TEST(MovieAhead, QueueCoversTimeAndTheSeam) {
    const NoPreload decoded;
    ClipSpec recipe = clipRecipe(30);
    recipe.fpsNum = 60;
    auto movie = openClip("ahead", recipe);
    ASSERT_TRUE(movie);
    const int64_t clipNs = toNs(clips::clipDurationSeconds(recipe));
    startClock(*movie, kFixed1);
    int64_t aheadMaxNs = 0, seamsCovered = 0, seams = 0;
    FrameRef shown;
    const int64_t until = hostTimeNow() + toNs(2.2);
    while (hostTimeNow() < until) {
        const int64_t now = hostTimeNow();
        const int64_t clock = movie->movieTimeAt(now);
        if (const int64_t ahead = movie->decodedAheadUntilNs(); ahead != INT64_MIN)
            aheadMaxNs = std::max(aheadMaxNs, ahead - clock);
        // In the last 50 ms of a pass: is the next pass's first picture there yet?
        if (clock % clipNs > clipNs - toNs(0.05) && clock / clipNs > 0) {
            ++seams;
            if (movie->decodedAheadUntilNs() >= (clock / clipNs + 1) * clipNs) ++seamsCovered;
            std::this_thread::sleep_for(std::chrono::nanoseconds(toNs(0.06)));
        }
        if (FrameRef f = movie->takeNewestFrameAt(now)) shown = std::move(f);
        std::this_thread::sleep_for(milliseconds(4));
    }
    EXPECT_GE(aheadMaxNs, toNs(0.15)) << "queue limit " << movie->counters().queueLimit;
    EXPECT_GE(seams, 2);
    EXPECT_EQ(seamsCovered, seams);
}

// A short loop is decoded once and then played from memory, every picture at its time and
// pixel for pixel, with no decoding; shown larger than it was kept, it is decoded again at the
// new size, and then kept at that size.
TEST(MoviePreload, ShortLoopPlaysFromMemoryUntilShownLarger) {
    const ClipSpec recipe = clipRecipe(12);
    std::unique_ptr<Movie> movie;
    MovieOpenProperties properties(test::clip("preload.mp4", recipe));
    properties.initialMaxWidth = 32, properties.initialMaxHeight = 24;
    ASSERT_EQ(Movie::open(properties, movie), 0);
    movie->setTimeBaseFlags(kLoopTimeBase);
    const int64_t zero = startClock(*movie, kSlowRate);
    const std::vector<double> times = clips::framePresentationSeconds(recipe);
    const int64_t clipNs = toNs(clips::clipDurationSeconds(recipe));
    int64_t decodedBefore = -1;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2) decodedBefore = movie->counters().framesDecoded;
        for (int i = 0; i < recipe.frames; ++i) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " frame " << i);
            const int64_t startNs = pass * clipNs + toNs(times[static_cast<size_t>(i)]);
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return movie->decodedAheadUntilNs() >= startNs - 1'000'000; }));
            FrameRef f =
                movie->takeNewestFrameAt(zero + (startNs + 1'000'000) * (kFixed1 / kSlowRate));
            ASSERT_TRUE(f);
            EXPECT_EQ(indexOf(*f), i);
            EXPECT_EQ(f->loopIteration, pass);
            EXPECT_EQ(std::pair(f->width, f->height), std::pair(32, 24));
        }
        if (pass == 0) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return movie->counters().fromMemory; }));
        }
    }
    EXPECT_EQ(movie->counters().framesDecoded, decodedBefore) << "a pass from memory decoded";
    EXPECT_GT(MovieEngine::preloadedBytes(), 0);

    movie->setPictureSizeLimit(0, 0);  // shown at full size now
    startClock(*movie, kFixed1 * 2);
    FrameRef f;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        if (FrameRef g = movie->takeNewestFrameAt(hostTimeNow())) f = std::move(g);
        return f && f->width == recipe.width;
    })) << "still the small pictures";
    EXPECT_GT(movie->counters().framesDecoded, decodedBefore);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        movie->takeNewestFrameAt(hostTimeNow());
        return movie->counters().fromMemory;
    })) << "kept again at the larger size";
    EXPECT_GE(movie->counters().preloadBytes,
              int64_t{FramePool::strideFor(recipe.width)} * recipe.height * recipe.frames);
    movie.reset();
    // Its worker is freed on a thread of its own.
    EXPECT_TRUE(QTest::qWaitFor([] { return MovieEngine::preloadedBytes() == 0; }))
        << "a closed clip gives its memory back";
}

// A clock far faster than the decoder: the pass being kept is decoded whole all the same (every
// picture, none thinned out), so even a clip the machine cannot decode at its rate plays every
// picture from memory after it.
TEST(MoviePreload, AClipTooSlowForItsClockIsKeptWhole) {
    ClipSpec recipe = clipRecipe(90);
    recipe.width = 640, recipe.height = 360, recipe.gop = 30;
    auto movie = openClip("preload-too-slow", recipe);
    ASSERT_TRUE(movie);
    startClock(*movie, 400 * kFixed1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            movie->takeNewestFrameAt(hostTimeNow());
            return movie->counters().fromMemory;
        },
        30'000));
    const int64_t decoded = movie->counters().framesDecoded;
    const int64_t zero = startClock(*movie, kSlowRate);
    const std::vector<double> times = clips::framePresentationSeconds(recipe);
    for (int i = 0; i < recipe.frames; ++i) {
        SCOPED_TRACE(i);
        const int64_t startNs = toNs(times[static_cast<size_t>(i)]);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return movie->decodedAheadUntilNs() >= startNs - 1'000'000; }));
        FrameRef f = movie->takeNewestFrameAt(zero + (startNs + 1'000'000) * (kFixed1 / kSlowRate));
        ASSERT_TRUE(f);
        EXPECT_EQ(indexOf(*f), i);
    }
    EXPECT_EQ(movie->counters().framesDecoded, decoded);
    EXPECT_EQ(movie->counters().discardLevel, 0);
}

// The budget is never exceeded: a clip whose pass fits its fair share (the budget over the clips
// that play) is still refused while what the others hold leaves too little, and plays on,
// decoded every pass.
TEST(MoviePreload, BudgetIsNeverExceededAndARefusedClipPlaysOn) {
    const int64_t before = MovieEngine::preloadBudget();
    auto kept = [](const ClipSpec& recipe, const char* name) {
        auto movie = openClip(name, recipe);
        startClock(*movie, kFixed1 * 4);
        EXPECT_TRUE(QTest::qWaitFor([&] {
            movie->takeNewestFrameAt(hostTimeNow());
            return movie->counters().fromMemory;
        }));
        return movie;
    };
    const ClipSpec longer = clipRecipe(24), shorter = clipRecipe(12);
    const int64_t needShorter = kept(shorter, "budget-shorter")->counters().preloadBytes;
    ASSERT_GT(needShorter, 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return MovieEngine::preloadedBytes() == 0; }));
    auto first = kept(longer, "budget-longer");
    const int64_t needLonger = first->counters().preloadBytes;
    ASSERT_GT(needLonger, needShorter);
    // Room for the longer alone; the shorter's need is within half of it, its fair share.
    MovieEngine::setPreloadBudget(needLonger * 11 / 10);
    ASSERT_LE(needShorter, needLonger * 11 / 20);
    auto second = openClip("budget-shorter", shorter);
    startClock(*second, kFixed1 * 4);
    int64_t most = 0;
    const int64_t until = hostTimeNow() + toNs(1.5);
    while (hostTimeNow() < until) {
        first->takeNewestFrameAt(hostTimeNow());
        second->takeNewestFrameAt(hostTimeNow());
        most = std::max(most, MovieEngine::preloadedBytes());
        QTest::qWait(5);
    }
    EXPECT_TRUE(first->counters().fromMemory);
    EXPECT_FALSE(second->counters().fromMemory);
    EXPECT_GE(second->counters().loopWraps, 3) << "the refused clip must play on";
    EXPECT_LE(most, needLonger * 11 / 10);
    second.reset();
    first.reset();
    MovieEngine::setPreloadBudget(before);
}

}  // namespace
}  // namespace loopstage::media
