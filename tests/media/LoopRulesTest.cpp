// When a decoder behind its clock seeks, and to which pass.
#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <vector>

#include "media/LoopRules.h"

namespace loopstage::media {
namespace {

// A decoder in pass 2 of 2-second passes, far enough behind (over a second, and over one and
// a half key intervals), seeks into the clock's pass at its time; never from the drain at a
// pass's end, where the wrap would throw the seek away and start the pass after.
TEST(LoopRules, CatchUpsGoToTheClocksPassButNotFromTheDrain) {
    constexpr int64_t s = 1'000'000'000;
    // clock, frame, key interval, draining; seek, pass, time in the pass
    for (const auto& [clock, frame, key, draining, seek, pass, relative] :
         std::vector<std::array<int64_t, 7>>{{15 * s / 2, 4 * s, 0, 0, 1, 3, 3 * s / 2},
                                             {15 * s / 2, 4 * s, 0, 1, 0, 0, 0},
                                             {7 * s, 13 * s / 2, 0, 0, 0, 0, 0},
                                             {7 * s, 21 * s / 4, s, 0, 1, 3, s},
                                             {7 * s, 21 * s / 4, 2 * s, 0, 0, 0, 0}}) {
        const loopRules::CatchUp c =
            loopRules::catchUp(clock, frame, key, {2, 2 * s, true, true, draining != 0});
        EXPECT_EQ(std::tuple(c.seek, c.pass, c.relativeNs), std::tuple(seek != 0, pass, relative));
    }
}

}  // namespace
}  // namespace loopstage::media
