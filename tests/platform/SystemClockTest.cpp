// Sync mode's arithmetic: a loop's phase from UTC, the host-to-UTC mapping following the
// system clock, and the movie time a clip is set to.
#include <gtest/gtest.h>

#include <vector>

#include "platform/HostTime.h"
#include "platform/SystemClock.h"

namespace loopstage::platform {
namespace {

// Nanoseconds in a second, from the clock header, so every table below is in whole nanoseconds.
constexpr int64_t kS = kNsPerSecond;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kDay = 86'400 * kS;

// One row of the phase table: a UTC instant, the loop's epoch, the clip's length and the phase
// expected, all in nanoseconds.
struct PhaseCase {
    const char* what;
    int64_t utcNs, epochNs, durationNs, phaseNs;
};

class LoopPhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(LoopPhase, IsTheTimeSinceTheEpochModuloTheDuration) {
    const PhaseCase& c = GetParam();
    EXPECT_EQ(loopPhase(c.utcNs, c.epochNs, c.durationNs), c.phaseNs) << c.what;
}

// 29.97 frames a second: 1001/30000 s a frame, so a 10-frame clip lasts 333666666.67 ns and no
// duration in whole nanoseconds is a whole number of frames.
constexpr int64_t kNtscTenFrames = 333'666'667;

// Traced rows: 5 s past the epoch with a 2 s clip is 1 s in; 9 s against an epoch of 10 s is -1 s,
// which counts back to 2 s of a 3 s clip; 1 s over the NTSC clip is 1,000,000,000 - 2 ×
// 333,666,667 = 332,666,666; INT64_MAX - INT64_MIN is 2^64 - 1 ns, which does not fit in int64_t,
// and modulo 10 s it leaves 3.709551615 s; a zero duration gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LoopPhase,
    testing::Values(
        PhaseCase{"at the epoch", 0, 0, 2 * kS, 0},
        PhaseCase{"half way into the third pass", 5 * kS, 0, 2 * kS, kS},
        PhaseCase{"one nanosecond before a pass ends", 6 * kS - 1, 0, 2 * kS, 2 * kS - 1},
        PhaseCase{"an epoch after 1970", 1'000 * kS + 250 * kMs, 997 * kS, 2 * kS, 1'250 * kMs},
        PhaseCase{"before the epoch: counted back from it, never negative", 9 * kS, 10 * kS, 3 * kS,
                  2 * kS},
        PhaseCase{"a duration of no whole frames", 1 * kS, 0, kNtscTenFrames, 332'666'666},
        PhaseCase{"a 7 s clip at 2^31 s (2038 for 32-bit time)", 2'147'483'648 * kS, 0, 7 * kS,
                  2 * kS},
        PhaseCase{"a 7 s clip one ns before 2^31 s", 2'147'483'648 * kS - 1, 0, 7 * kS, 2 * kS - 1},
        PhaseCase{"a 7 s clip at 2^32 s (2106 for unsigned 32-bit time)", 4'294'967'296 * kS, 0,
                  7 * kS, 4 * kS},
        PhaseCase{"a 3 s clip at 2^32 s", 4'294'967'296 * kS, 0, 3 * kS, 1 * kS},
        PhaseCase{"times whose difference leaves 64 bits", INT64_MAX, INT64_MIN, 10 * kS,
                  // 2^64 - 1 ns = 18446744073.709551615 s
                  3 * kS + 709'551'615},
        PhaseCase{"no duration yet", 5 * kS, 0, 0, 0}));

// Checks that moving on by `later` moves the phase by `later` modulo the length. Each term stays
// below the length, so the expected sum stays below twice the length.
TEST(LoopPhase, ClipsOfDifferentLengthsEachKeepTheirOwnLoopAcrossADayAndThe32BitEdges) {
    // One clock, four clip lengths: whatever the instant, each clip's phase moves by exactly
    // the time passed (modulo its length), so clips never slide against each other.
    const std::vector<int64_t> durations = {2 * kS, 7 * kS, kNtscTenFrames, 4'004 * kMs};
    // The last two instants sit 3 ns before 2^31 s and 2^32 s, so the 6 ns step crosses each edge.
    const std::vector<int64_t> instants = {0, 1'715'000'000 * kS, 2'147'483'648 * kS - 3,
                                           4'294'967'296 * kS - 3};
    for (int64_t d : durations) {
        for (int64_t t : instants) {
            const int64_t now = loopPhase(t, 0, d);
            for (int64_t later : {int64_t{1}, int64_t{6}, 40 * kMs, kDay, 365 * kDay}) {
                EXPECT_EQ(loopPhase(t + later, 0, d), (now + later % d) % d)
                    << "duration " << d << " at " << t << " plus " << later;
            }
        }
    }
}

// One row for setting a clip: its movie time now, the phase it should be on, its length, and the
// movie time expected back.
struct AlignCase {
    const char* what;
    int64_t movieNs, phaseNs, durationNs, expectedNs;
};

class MovieTimeForPhase : public testing::TestWithParam<AlignCase> {};

// Besides the exact value, the phase of the time set must lie within the tolerance of the wanted
// phase, on either side of the loop point (`off` near 0 or near the duration).
TEST_P(MovieTimeForPhase, SetsTheClipOnItsPhaseTheShortWaySafe) {
    const AlignCase& c = GetParam();
    // 4 ms is less than a frame, so the 3 ms row is left untouched while the 40 ms and 80 ms rows
    // are moved.
    constexpr int64_t kTolerance = 4 * kMs;
    const int64_t set = movieTimeForPhase(c.movieNs, c.phaseNs, c.durationNs, kTolerance);
    EXPECT_EQ(set, c.expectedNs) << c.what;
    if (c.durationNs > 0) {
        const int64_t off = loopPhase(set, c.phaseNs, c.durationNs);
        EXPECT_TRUE(off <= kTolerance || c.durationNs - off <= kTolerance) << c.what;
    }
}

// Traced rows: 52.08 s with phase 2 s goes to 52 s, not back to 2 s; 19.9 s with phase 0.1 s goes
// forward 0.2 s to 20.1 s; 5 s with phase 2 s goes seven seconds forward to 12 s, not three back;
// 0 with phase 1.9 s of a 2 s clip gives -0.1 s.
INSTANTIATE_TEST_SUITE_P(
    Table, MovieTimeForPhase,
    testing::Values(
        AlignCase{"on its phase: untouched", 3 * kS, 3 * kS, 10 * kS, 3 * kS},
        AlignCase{"within a fraction of a frame: untouched", 3 * kS + 3 * kMs, 3 * kS, 10 * kS,
                  3 * kS + 3 * kMs},
        AlignCase{"a frame behind: forward a frame", 3 * kS - 40 * kMs, 3 * kS, 10 * kS, 3 * kS},
        AlignCase{"two frames ahead: held back", 3 * kS + 80 * kMs, 3 * kS, 10 * kS, 3 * kS},
        AlignCase{"in a later pass: stays in it", 52 * kS + 80 * kMs, 2 * kS, 10 * kS, 52 * kS},
        AlignCase{"behind across the loop point: into the next pass", 19'900 * kMs, 100 * kMs,
                  10 * kS, 20'100 * kMs},
        AlignCase{"clock stepped back 3 s: forward to the next pass's moment", 5 * kS, 2 * kS,
                  10 * kS, 12 * kS},
        AlignCase{"clock stepped forward 4 s", 5 * kS, 9 * kS, 10 * kS, 9 * kS},
        AlignCase{"a clip just started, clock half way round", 0, 5 * kS, 10 * kS, 5 * kS},
        AlignCase{"a clip just started, clock far round", 0, 8 * kS, 10 * kS, 8 * kS},
        AlignCase{"a short clip started just before its loop point: waits for it", 0, 1'900 * kMs,
                  2 * kS, -100 * kMs},
        AlignCase{"no duration yet: untouched", 5 * kS, 2 * kS, 0, 5 * kS}));

// A system clock a test moves: host time runs as the test says, UTC is host time plus an
// offset the test steps.
struct ScriptedSystemClock {
    int64_t hostNs = 1'000 * kS;
    // UTC minus host time; each step in the test adds its size here.
    int64_t utcMinusHost = 1'700'000'000 * kS;
    // Counts reads of the clock so the resampling test can bound them.
    int samples = 0;
    ClockSample operator()() {
        ++samples;
        return {hostNs, hostNs + utcMinusHost, 100};
    }
};

TEST(LoopClock, FollowsStepsOfTheSystemClockWithinAResamplingInterval) {
    ScriptedSystemClock scripted;
    // The lambda captures `scripted` by reference, so changes the test makes between calls reach
    // the clock.
    LoopClock clock([&] { return scripted(); });
    // With UTC at host plus 1,700,000,000 s and the epoch at that same amount, time since the
    // epoch equals host time, which is why the phase below is loopPhase(h0, 0, d).
    clock.setEpoch(1'700'000'000 * kS);
    const int64_t d = 10 * kS;
    const int64_t h0 = scripted.hostNs;

    // 1,000.016 s of host time maps to 1,700,001,000.016 s UTC.
    EXPECT_EQ(clock.utcAt(h0 + 16 * kMs), h0 + scripted.utcMinusHost + 16 * kMs);
    EXPECT_EQ(clock.phaseAt(h0, d), loopPhase(h0, 0, d));

    struct Step {
        const char* what;
        int64_t byNs;
    };
    for (const Step step : {Step{"forward 1.5 s", 1'500 * kMs}, Step{"back 3 s", -3 * kS},
                            Step{"a leap of a day", kDay}, Step{"back a day", -kDay},
                            Step{"a slew's 2 ms", 2 * kMs}}) {
        const int64_t host = scripted.hostNs;
        // Both readings ask for a moment 17 ms past their host time, so their difference is the
        // host advance plus the step.
        const int64_t before = clock.utcAt(host + 17 * kMs);
        scripted.utcMinusHost += step.byNs;
        // Asked again within the interval the old mapping may stand; past it, the new one
        // must.
        scripted.hostNs = host + LoopClock::kResampleNs + 1;
        const int64_t after = clock.utcAt(scripted.hostNs + 17 * kMs);
        EXPECT_EQ(after - before, step.byNs + LoopClock::kResampleNs + 1) << step.what;
        EXPECT_EQ(clock.phaseAt(scripted.hostNs, d),
                  loopPhase(scripted.hostNs + scripted.utcMinusHost, clock.epoch(), d))
            << step.what;
    }
    // Each of the five steps moves the mapping once and only once.
    EXPECT_EQ(clock.mappingMoves(), 5);
}

TEST(LoopClock, MeasuresAtLeastFourTimesASecondOfTicksAndNoMore) {
    ScriptedSystemClock scripted;
    LoopClock clock([&] { return scripted(); });
    // 60 ticks a second for ten seconds.
    for (int tick = 0; tick < 600; ++tick) {
        // 16,666,667 ns is one sixtieth of a second, rounded up.
        scripted.hostNs += 16'666'667;
        clock.utcAt(scripted.hostNs + 16'666'667);
    }
    // Ten seconds of ticks should need about one sample per resampling interval; up to ten extra
    // samples are allowed.
    EXPECT_GE(scripted.samples, 10 * kS / LoopClock::kResampleNs);
    EXPECT_LE(scripted.samples, 10 * kS / LoopClock::kResampleNs + 10);
}

TEST(LoopClock, TheRealSystemClockPairsTightlyWithHostTime) {
    // Reads the real host and UTC clocks together. The gap between the two reads must be under 5
    // ms.
    const ClockSample s = sampleSystemClock();
    EXPECT_GE(s.spreadNs, 0);
    EXPECT_LT(s.spreadNs, 5 * kMs);
    // Host time read right after lies after the sample's.
    EXPECT_GT(hostTimeNow(), s.hostNs);
    // This machine's clock is somewhere after 2020.
    EXPECT_GT(s.utcNs, 1'577'836'800 * kS);
}

// Parses ISO 8601 text into nanoseconds since 1970 UTC. Text that is no time, empty text, and
// years such as 1600 and 2300 give no value.
TEST(ClockEpoch, ReadsIso8601InUtcAndRefusesWhatIsNoTimeOrOutOfRange) {
    EXPECT_EQ(epochFromIso8601(QStringLiteral("1970-01-01T00:00:00Z")), 0);
    // The fraction of a second is kept: .250 gives 1,250 ms.
    EXPECT_EQ(epochFromIso8601(QStringLiteral("1970-01-01T00:00:01.250Z")), 1'250 * kMs);
    // 2024-05-01 is day 19844 since 1970.
    EXPECT_EQ(epochFromIso8601(QStringLiteral("2024-05-01T20:00:00+02:00")),
              (19'844 * 86'400 + 18 * 3'600) * kS);
    // No offset: UTC, whatever this machine's zone.
    EXPECT_EQ(epochFromIso8601(QStringLiteral("2024-05-01T18:00:00")),
              (19'844 * 86'400 + 18 * 3'600) * kS);
    EXPECT_FALSE(epochFromIso8601(QStringLiteral("tomorrow")));
    EXPECT_FALSE(epochFromIso8601(QStringLiteral("")));
    EXPECT_FALSE(epochFromIso8601(QStringLiteral("2300-01-01T00:00:00Z")));
    EXPECT_FALSE(epochFromIso8601(QStringLiteral("1600-01-01T00:00:00Z")));

    // Round trip through text: a negative epoch of -5.5 s and one at 2^31 s come back unchanged.
    for (int64_t t : {int64_t{0}, 1'250 * kMs, 2'147'483'648 * kS, -5 * kS - 500 * kMs})
        EXPECT_EQ(epochFromIso8601(iso8601OfEpoch(t)), t) << iso8601OfEpoch(t).toStdString();
}

// Reading the clock state twice must agree, and its description is never empty.
TEST(ClockState, IsReadWithoutSettingAnything) {
    const ClockState first = readClockState();
    const ClockState second = readClockState();
    EXPECT_EQ(first.known, second.known);
    EXPECT_EQ(first.synchronised, second.synchronised);
    EXPECT_FALSE(describeClockState(first).isEmpty());
    // Only `known` is set here, so the description of an unsynchronised clock must say so.
    ClockState unsynced;
    unsynced.known = true;
    EXPECT_TRUE(describeClockState(unsynced).contains(QStringLiteral("not synchronised")));
}

}  // namespace
}  // namespace loopstage::platform
