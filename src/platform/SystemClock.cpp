/*
 * Pairs CLOCK_REALTIME with host time and derives loop phases, phase-aligned movie times and ISO
 * 8601 text from it. LoopClock keeps under its mutex the UTC-minus-host offset of one
 * tightest-of-five sample. It takes a fresh sample when asked about a host time well past the last
 * one, then feeds the resulting UTC and its epoch into loopPhase. readClockState only reads the
 * kernel's discipline state.
 */
#include "platform/SystemClock.h"

#include <sys/timex.h>
#include <time.h>

#include <QDateTime>
#include <QTimeZone>
#include <cstdlib>

#include "platform/HostTime.h"

namespace loopstage::platform {

namespace {

// A 128-bit integer, so the difference of any two 64-bit times cannot overflow.
__extension__ typedef __int128 Wide;

int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

}  // namespace

ClockSample sampleSystemClock() {
    ClockSample best;
    // -1 marks that no reading is kept yet, so the first of the five always wins.
    best.spreadNs = -1;
    for (int i = 0; i < 5; ++i) {
        const int64_t before = hostTimeNow();
        const int64_t utc = realtimeNs();
        const int64_t after = hostTimeNow();
        const int64_t spread = after - before;
        // UTC is paired with the midpoint of its host bracket; only a strictly smaller spread
        // replaces the kept reading, so ties keep the earlier one.
        if (best.spreadNs < 0 || spread < best.spreadNs) best = {before + spread / 2, utc, spread};
    }
    return best;
}

int64_t loopPhase(int64_t utcNs, int64_t epochNs, int64_t durationNs) {
    if (durationNs <= 0) return 0;
    Wide r = (static_cast<Wide>(utcNs) - epochNs) % durationNs;
    // C++ remainder takes the dividend's sign: utc 1 s, epoch 3 s, duration 4 s gives -2 s, moved
    // up to 2 s.
    if (r < 0) r += durationNs;
    return static_cast<int64_t>(r);
}

int64_t movieTimeForPhase(int64_t movieNs, int64_t phaseNs, int64_t durationNs,
                          int64_t toleranceNs) {
    if (durationNs <= 0) return movieNs;
    // How far the clip is behind its phase, the shorter way round the loop.
    int64_t behind = loopPhase(phaseNs, loopPhase(movieNs, 0, durationNs), durationNs);
    if (behind > durationNs / 2) behind -= durationNs;
    if (std::llabs(behind) <= toleranceNs) return movieNs;
    // Behind is folded into (-d/2, d/2], negative meaning the clip is ahead. Example: duration 10
    // s, movie 12 s, phase 1.5 s gives behind 9.5 s, folded to -0.5 s; that is past the 0.25 s
    // limit, so 10 s is added back and the clip goes to 21.5 s.
    if (behind < 0 && -behind > kMostHeldBackNs) behind += durationNs;
    int64_t moved = 0;
    // On overflow the clip is left where it is.
    if (__builtin_add_overflow(movieNs, behind, &moved)) return movieNs;
    return moved;
}

std::optional<int64_t> epochFromIso8601(const QString& text) {
    QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    // Text with no offset parses as local time; setting the UTC zone keeps the written fields and
    // reads them as UTC.
    if (time.timeSpec() == Qt::LocalTime) time.setTimeZone(QTimeZone::utc());
    const qint64 ms = time.toMSecsSinceEpoch();
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(ms), int64_t{1'000'000}, &ns))
        return std::nullopt;
    return ns;
}

QString iso8601OfEpoch(int64_t epochNs) {
    // Floor division, so a time just before 1970 rounds down: -1 ns gives -1 ms, not 0.
    const int64_t ms = epochNs / 1'000'000 - (epochNs % 1'000'000 < 0 ? 1 : 0);
    // toUTC(): a time in the zone named UTC is written with "+00:00"; in UTC itself, with "Z".
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toUTC();
    return time.toString(ms % 1000 != 0 ? Qt::ISODateWithMs : Qt::ISODate);
}

ClockState readClockState() {
    // modes 0 only reads: the program never disciplines the clock.
    timex tx{};
    tx.modes = 0;
    const int state = ntp_adjtime(&tx);
    ClockState out;
    // ntp_adjtime returns -1 on failure, which leaves known false.
    if (state < 0) return out;
    out.known = true;
    out.synchronised = state != TIME_ERROR && !(tx.status & STA_UNSYNC);
    out.estimatedErrorUs = tx.esterror;
    out.maximumErrorUs = tx.maxerror;
    return out;
}

QString describeClockState(const ClockState& state) {
    if (!state.known) return QStringLiteral("system clock state unknown (ntp_adjtime failed)");
    if (!state.synchronised) {
        return QStringLiteral("system clock not synchronised (maximum error %1 us)")
            .arg(state.maximumErrorUs);
    }
    return QStringLiteral("system clock synchronised, estimated error %1 us, maximum %2 us")
        .arg(state.estimatedErrorUs)
        .arg(state.maximumErrorUs);
}

LoopClock::LoopClock(std::function<ClockSample()> sampler) : sampler_(std::move(sampler)) {}

void LoopClock::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

bool LoopClock::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void LoopClock::setEpoch(int64_t epochNs) {
    std::lock_guard lock(mutex_);
    epochNs_ = epochNs;
}

int64_t LoopClock::epoch() const {
    std::lock_guard lock(mutex_);
    return epochNs_;
}

int64_t LoopClock::utcAt(int64_t hostNs) {
    std::lock_guard lock(mutex_);
    // Only a host time more than kResampleNs after the last sample takes a new reading; an earlier
    // host time reuses the mapping.
    if (!sampled_ || hostNs - sampleHostNs_ > kResampleNs) {
        const ClockSample s = sampler_();
        const int64_t offset = s.utcNs - s.hostNs;
        if (sampled_ && std::llabs(offset - utcMinusHostNs_) > 1'000) ++moves_;
        utcMinusHostNs_ = offset;
        sampleHostNs_ = s.hostNs;
        sampled_ = true;
    }
    return hostNs + utcMinusHostNs_;
}

int64_t LoopClock::phaseAt(int64_t hostNs, int64_t durationNs) {
    const int64_t utc = utcAt(hostNs);
    return loopPhase(utc, epoch(), durationNs);
}

int64_t LoopClock::mappingMoves() const {
    std::lock_guard lock(mutex_);
    return moves_;
}

}  // namespace loopstage::platform
