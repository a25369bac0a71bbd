/*
 * Takes snapshots of the render counters and turns two or three of them into the status bar's
 * line. sampleReadout copies the tick count, the view's output frames and each clip's counters
 * into a ReadoutSample. readoutText then turns the difference between an earlier and a later
 * sample into rates over the host time between them, matching clips by serial. It counts late
 * frames from a third sample when one is given, and names the clip furthest behind.
 */
#include "app/StatusReadout.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/Orchestra.h"
#include "platform/FileNames.h"
#include "platform/HostTime.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

ReadoutSample sampleReadout(const orchestra::Orchestra& orchestra, const stage::OpenGLView& view) {
    ReadoutSample sample;
    // Taken first: the time between two samples divides every rate that readoutText works out.
    sample.hostNs = platform::hostTimeNow();
    sample.ticks = orchestra.tickStats().ticks();
    sample.framesOutput = view.framesOutput();
    const orchestra::MusicianList* list = orchestra.musicianList();
    // Without a musician list the sample holds no clips, and the readout asks for clips to be
    // added.
    const std::size_t count = list ? list->count() : 0;
    sample.musicians.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const musician::Musician* m = list->at(i);
        // Clips without a channel movie count no late frames and are not from memory; the name is
        // only the file's last part.
        sample.musicians.push_back(
            {m->stats().framesTaken.load(std::memory_order_relaxed),
             m->channelMovie() ? m->channelMovie()->counters().framesSkippedLate : 0,
             m->stats().wraps.load(std::memory_order_relaxed), m->serial(),
             platform::readableFileName(QFileInfo(m->videoFilename()).fileName()),
             m->channelMovie() && m->channelMovie()->counters().fromMemory});
    }
    return sample;
}

namespace {

// Translations for this file use the context "StatusReadout".
QString tr(const char* text) { return QCoreApplication::translate("StatusReadout", text); }

// The same clip in another sample (matched by serial, so rows that moved still match); a clip
// not there yet counts from zero.
ReadoutSample::Musician sameClip(const ReadoutSample* sample, const ReadoutSample::Musician& m) {
    // With no sample, or no row of that serial, a default Musician with all counters at zero comes
    // back. The first row with a matching serial wins.
    if (sample)
        for (const ReadoutSample::Musician& other : sample->musicians)
            if (other.serial == m.serial) return other;
    return {};
}

}  // namespace

QString readoutText(const ReadoutSample& previous, const ReadoutSample& now, bool playing,
                    const ReadoutSample* atPlay) {
    // Samples 500 ms apart give 0.5 s, so 30 frames taken become 60 frames/s; equal or reversed
    // times give rates of 0.
    const double seconds = static_cast<double>(now.hostNs - previous.hostNs) / 1e9;
    auto perSecond = [seconds](int64_t delta) {
        return seconds > 0 ? static_cast<double>(delta) / seconds : 0.0;
    };
    int64_t taken = 0, late = 0, loops = 0, fromMemory = 0;
    const ReadoutSample::Musician* behind = nullptr;
    int64_t behindLate = 0, behindShown = 0;
    for (const ReadoutSample::Musician& m : now.musicians) {
        // `before` gives the change since the last sample, and `base` the change since play began.
        // A null atPlay makes `base` all zero, so late frames count from the clip's start.
        const ReadoutSample::Musician before = sameClip(&previous, m);
        const ReadoutSample::Musician base = sameClip(atPlay, m);
        taken += m.framesTaken - before.framesTaken;
        const int64_t lateSincePlay = m.late - base.late;
        late += lateSincePlay;
        // Loops and clips from memory are totals as they stand, not changes between samples.
        loops += m.loops;
        fromMemory += m.fromMemory;
        // A clip is named only if it got later since `previous`; among those, the one with the
        // most late frames since play, and the first of any tie.
        if (m.late > before.late && lateSincePlay > behindLate) {
            behind = &m;
            behindLate = lateSincePlay;
            // Frames shown since play make the share: 17 late and 33 shown give 17 / (17 + 33) =
            // 34 % late. A negative count is taken as 0.
            behindShown = m.framesTaken - base.framesTaken;
        }
    }
    const auto clips = static_cast<qlonglong>(now.musicians.size());
    const QString state = playing ? tr("Playing") : tr("Stopped");
    // The frames taken by all clips over the interval, per second, shared among the clips: 3 clips
    // taking 90 frames in one second give 30.0 each.
    const QString perClip =
        clips ? tr("%1 frames/s each").arg(perSecond(taken) / static_cast<double>(clips), 0, 'f', 1)
              : tr("add clips with Ctrl+O or drop movie files");
    QString text =
        QStringLiteral("%1 · %2 ticks/s · %3 clips, %4 · %5 late · %6 loops · %7 frames output")
            .arg(state)
            .arg(perSecond(now.ticks - previous.ticks), 0, 'f', 1)
            .arg(clips)
            .arg(perClip)
            .arg(static_cast<qlonglong>(late))
            .arg(static_cast<qlonglong>(loops))
            .arg(static_cast<qlonglong>(now.framesOutput));
    if (fromMemory > 0) text += tr(" · %1 from memory").arg(static_cast<qlonglong>(fromMemory));
    // An average hides one clip that cannot keep up: name the one furthest behind.
    if (behind)
        text += tr(" · %1: %2 % late")
                    .arg(behind->clip)
                    .arg(static_cast<qlonglong>(std::llround(
                        100.0 * static_cast<double>(behindLate) /
                        static_cast<double>(behindLate + std::max<int64_t>(behindShown, 0)))));
    return text;
}

}  // namespace loopstage::app
