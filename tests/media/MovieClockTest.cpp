// The movie clock's arithmetic at its edges.
#include <gtest/gtest.h>

#include "MovieTestSupport.h"
#include "media/MovieClock.h"

namespace loopstage::media {
namespace {

TEST(MovieClock, RatesDoNotOverflowAndWrappingHandlesNegativeTimes) {
    const int64_t day = 86'400 * kSecond;
    EXPECT_EQ(movieTimeAfter(500, day, 2 * kFixed1), 500 + 2 * day);
    EXPECT_EQ(wrappedMovieTime(-1, 1'000), 999);
    EXPECT_EQ(wrappedMovieTime(42, 0), 42);
}

}  // namespace
}  // namespace loopstage::media
