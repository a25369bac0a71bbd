/*
 * Takes the show's status from a readout of the orchestra and view, and turns it into one JSON
 * line. sample reads fresh counters and derives rates by comparing them with the readout kept from
 * the sample before. It then stores the result as latest_, re-arms the single-shot timer and emits
 * sampled. latest() takes a first sample on demand, so a caller never gets the default-constructed
 * status.
 */
#include "app/ShowStatus.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "app/StatusReadout.h"
#include "musician/Musician.h"
#include "orchestra/Orchestra.h"

namespace loopstage::app {

QByteArray ShowStatus::toJson() const {
    QJsonArray list;
    // Rows are numbered by position in clips, which sample fills in musician-list order.
    for (std::size_t row = 0; row < clips.size(); ++row) {
        const Clip& c = clips[row];
        QJsonObject clip{{QStringLiteral("row"), static_cast<qint64>(row)},
                         {QStringLiteral("name"), c.name},
                         {QStringLiteral("frames_shown"), c.framesShown},
                         {QStringLiteral("frames_per_second"), c.framesPerSecond},
                         {QStringLiteral("late"), c.late},
                         {QStringLiteral("loops"), c.loops}};
        // The key is left out when there is no problem, rather than written as an empty string.
        if (!c.problem.isEmpty()) clip.insert(QStringLiteral("problem"), c.problem);
        list.append(clip);
    }
    // The time goes out in UTC with milliseconds; unixMs 0 would read 1970-01-01T00:00:00.000Z.
    const QJsonObject root{
        {QStringLiteral("updated"),
         QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC).toString(Qt::ISODateWithMs)},
        {QStringLiteral("playing"), playing},
        {QStringLiteral("ticks_per_second"), ticksPerSecond},
        {QStringLiteral("ticks"), ticks},
        {QStringLiteral("late_ticks"), lateTicks},
        {QStringLiteral("frames_output"), framesOutput},
        {QStringLiteral("clips"), list}};
    // Compact output plus the newline keeps each status on a single line.
    return QJsonDocument(root).toJson(QJsonDocument::Compact) + '\n';
}

ShowStatusSampler::ShowStatusSampler(const orchestra::Orchestra& orchestra,
                                     const stage::OpenGLView& view, QObject* parent)
    : QObject(parent), orchestra_(orchestra), view_(view) {
    // Started again after each sample, and never early: a second at least between two, however
    // late one came.
    timer_.setSingleShot(true);
    // The timer is single-shot, so it fires again only after sample restarts it at its end.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &ShowStatusSampler::sample);
    timer_.start();
}

ShowStatusSampler::~ShowStatusSampler() = default;

const ShowStatus& ShowStatusSampler::latest() {
    // A call before the first timer tick samples at once.
    if (!taken_) sample();
    return latest_;
}

void ShowStatusSampler::sample() {
    const orchestra::Orchestra& orchestra = orchestra_;
    auto now = std::make_unique<ReadoutSample>(sampleReadout(orchestra, view_));
    // On the first sample there is no earlier readout, so before equals now, seconds is 0 and
    // every rate comes out 0.
    const ReadoutSample before = previous_ ? *previous_ : *now;
    const double seconds = static_cast<double>(now->hostNs - before.hostNs) / 1e9;
    // Divides a counter's change by the elapsed host seconds: 120 frames over 2.0 s gives 60.0. A
    // zero or negative interval gives 0.
    auto perSecond = [seconds](int64_t delta) {
        return seconds > 0 ? static_cast<double>(delta) / seconds : 0.0;
    };
    ShowStatus s;
    s.unixMs = QDateTime::currentMSecsSinceEpoch();
    s.playing = orchestra.isPlaying();
    s.ticks = now->ticks;
    s.ticksPerSecond = perSecond(now->ticks - before.ticks);
    s.lateTicks = orchestra.tickStats().lateTicks();
    s.framesOutput = now->framesOutput;
    const orchestra::MusicianList* list = orchestra.musicianList();
    for (std::size_t row = 0; row < now->musicians.size(); ++row) {
        const ReadoutSample::Musician& m = now->musicians[row];
        // A row added since the last sample counts from zero.
        const int64_t taken =
            row < before.musicians.size() ? before.musicians[row].framesTaken : m.framesTaken;
        // The name and problem come from the live musician at the same row as the readout's entry.
        const musician::Musician* musician = list->at(row);
        // A count lower than the earlier sample's is clamped to a change of 0, so a rate is never
        // negative.
        s.clips.push_back({musician->musicianName(), m.framesTaken,
                           perSecond(std::max<int64_t>(m.framesTaken - taken, 0)), m.late, m.loops,
                           musician->problem()});
    }
    latest_ = std::move(s);
    // Kept so the next sample derives its rates from this readout.
    previous_ = std::move(now);
    taken_ = true;
    // Re-armed before emitting, so a slot that calls latest() gets this status and the next sample
    // is already scheduled.
    timer_.start();
    emit sampled(latest_);
}

}  // namespace loopstage::app
