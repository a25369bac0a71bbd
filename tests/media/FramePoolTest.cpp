// The frame pool's choice of a tick's frame, with the real clock arithmetic.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "MovieTestSupport.h"
#include "media/FramePool.h"
#include "media/MovieClock.h"

namespace loopstage::media {
namespace {

// A tick's frame, chosen with the real clock arithmetic and frame pool from a queue that a
// stand-in decoder keeps full as the worker does. Over three passes of a two-second clip every
// tick shows the frame due at its output time (the last one whose start has come), of the pass
// the clock is in; a tick that finds no new frame is one where none was due. Ticks the display
// link skipped lose nothing up to the queue's depth (three frames ahead).
TEST(FrameChoice, EveryTickShowsTheFrameDueAtItsOutputTime) {
    struct Cadence {
        int fps, refreshHz;
        std::vector<int> lateTicks;  // ticks whose refresh the display link skipped
    };
    std::vector<Cadence> cadences = {{30, 60, {5, 6, 119, 120, 121, 239}}, {60, 60, {59, 60, 300}}};
    for (int fps : {24, 25, 30, 50, 60})
        for (int refreshHz : {60, 75}) cadences.push_back({fps, refreshHz, {}});
    for (const Cadence& c : cadences) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps on " << c.refreshHz << " Hz");
        const int frames = 2 * c.fps;
        const int64_t durationNs = 2 * kSecond;
        auto frameTime = [&](int64_t i) { return i * kSecond / c.fps; };
        auto pool = std::make_shared<FramePool>(4, 4, 6, 3, 3);
        const uint64_t generation = pool->control().generation;
        int64_t pass = 0, next = 0;
        auto decodeAhead = [&] {
            for (int slot; (slot = pool->acquire(generation)) >= 0;) {
                const int64_t time = unwrappedFrameTime(pass, durationNs, frameTime(next));
                ASSERT_TRUE(pool->publish(slot, time, pass, generation, 4, 4));
                if (++next == frames) next = 0, ++pass;
            }
        };

        int64_t shownIndex = -1;
        size_t late = 0;
        for (int tick = 0; tick < 6 * c.refreshHz + 7; ++tick) {
            if (late < c.lateTicks.size() && c.lateTicks[late] == tick) {
                ++late;  // this refresh never got a tick
                continue;
            }
            SCOPED_TRACE(tick);
            decodeAhead();
            const int64_t movieTime =
                movieTimeAfter(0, (tick + 1) * kSecond / c.refreshHz, kFixed1);
            const int64_t wrapped = wrappedMovieTime(movieTime, durationNs);
            int64_t due = 0;
            while (due + 1 < frames && frameTime(due + 1) <= wrapped) ++due;
            if (pool->newestSerial(movieTime) == 0) {
                ASSERT_EQ(due, shownIndex) << "no new frame although one was due";
                continue;
            }
            FrameRef frame = pool->takeNewest(movieTime);
            ASSERT_TRUE(frame);
            const int64_t relative = frame->timeNs - frame->loopIteration * durationNs;
            shownIndex = (relative * c.fps + kSecond / 2) / kSecond;
            ASSERT_EQ(shownIndex, due);
            ASSERT_EQ(frame->loopIteration, movieTime / durationNs);
        }
    }
}

}  // namespace
}  // namespace loopstage::media
