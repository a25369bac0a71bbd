#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace loopstage::platform {

// The system clock (CLOCK_REALTIME: UTC, kept in step across machines by chrony or linuxptp,
// never by us) read against host time. Host time stays the one clock everything runs on; the
// system clock only says where on it a loop's phase lies, so a clip shows the same frame at the
// same moment on every machine whose system clock is in step.

constexpr int64_t kNsPerSecond = 1'000'000'000;

// One reading of the system clock, bracketed by two readings of host time.
struct ClockSample {
    int64_t hostNs = 0;    // halfway between the two host readings
    int64_t utcNs = 0;     // nanoseconds since 1970-01-01T00:00:00Z
    int64_t spreadNs = 0;  // between the two host readings: how far off the pairing may be
};

// The tightest of a few readings: a reading interrupted by the scheduler pairs badly.
ClockSample sampleSystemClock();

// Where a loop of `durationNs` stands at `utcNs` when its first pass began at `epochNs`:
// (utc - epoch) mod duration, never negative, exact for every pair of 64-bit times (the
// difference is taken in 128 bits, so no year and no epoch makes it wrap). 0 for a duration of
// 0 or less.
int64_t loopPhase(int64_t utcNs, int64_t epochNs, int64_t durationNs);

// The movie time a clip whose (unwrapped) clock reads `movieNs` is set to, so that its place in
// the loop is `phaseNs`; `movieNs` itself while it is off by no more than `toleranceNs`. A clip
// a little ahead is held back (its picture waits a moment); one further ahead than
// kMostHeldBackNs goes forward to the next pass's moment instead, as after a stall, rather
// than freezing on a picture for that long.
constexpr int64_t kMostHeldBackNs = kNsPerSecond / 4;
int64_t movieTimeForPhase(int64_t movieNs, int64_t phaseNs, int64_t durationNs,
                          int64_t toleranceNs);

// An ISO 8601 date and time ("2024-05-01T20:00:00Z", "...+02:00", fractions of a second)
// as nanoseconds since 1970 UTC. A time without an offset is UTC: a show copied to machines in
// other time zones must name the same moment on all. Empty when it is no such time, or lies
// outside what 64-bit nanoseconds hold (years 1678 to 2261).
std::optional<int64_t> epochFromIso8601(const QString& text);
// The same time as ISO 8601 in UTC, with milliseconds when it has any.
QString iso8601OfEpoch(int64_t epochNs);

// The system clock's discipline as the kernel reports it (ntp_adjtime, read only).
struct ClockState {
    bool known = false;         // the kernel answered
    bool synchronised = false;  // no STA_UNSYNC, and no TIME_ERROR
    int64_t estimatedErrorUs = 0;
    int64_t maximumErrorUs = 0;
    bool operator==(const ClockState&) const = default;
};
ClockState readClockState();
// One line for the log: "system clock synchronised, estimated error 120 us" and the like.
QString describeClockState(const ClockState& state);

// Sync mode's time source: UTC of host times, and the phase a loop has at one.
//
// The mapping from host time to UTC is measured again whenever a host time asked about lies
// more than kResampleNs after the last measurement, so a stepped or slewed system clock is
// followed within that (the steady clock is slewed with the system clock, so between steps the
// mapping holds).
//
// Threads: any thread, at any time; a short internal mutex. setEnabled and setEpoch belong to
// the main thread by convention, but are safe anywhere.
class LoopClock {
public:
    static constexpr int64_t kResampleNs = kNsPerSecond / 4;
    // `sampler` reads the system clock against host time; tests script it.
    explicit LoopClock(std::function<ClockSample()> sampler = sampleSystemClock);

    void setEnabled(bool enabled);
    bool enabled() const;
    // UTC nanoseconds at which every loop began its first pass (default 1970).
    void setEpoch(int64_t epochNs);
    int64_t epoch() const;

    // UTC at a host time.
    int64_t utcAt(int64_t hostNs);
    // Where a loop of `durationNs` stands at a host time.
    int64_t phaseAt(int64_t hostNs, int64_t durationNs);
    // Times the mapping moved by more than a microsecond since this clock was made.
    int64_t mappingMoves() const;

private:
    std::function<ClockSample()> sampler_;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int64_t epochNs_ = 0;
    bool sampled_ = false;
    int64_t sampleHostNs_ = 0;
    int64_t utcMinusHostNs_ = 0;
    int64_t moves_ = 0;
};

}  // namespace loopstage::platform
