// Two instances of the program in sync mode on one X display for a while (this machine has one
// system clock: they stand for two machines whose clocks are in step), the second started two
// seconds after the first, each keeping its own record of every refresh's output time and the
// frame it showed (--frame-log). Afterwards the records are held side by side: at each of the
// first instance's refreshes, the frame the second showed at that moment; and for each frame
// the first began to show, when the second began to show the same one. One JSON line: how far
// apart the shown frames ever were, in frames, how often they were apart at all, and how far
// apart in milliseconds two instances began to show one frame (the most, and the mean).
//   loopstage_sync_bench CLIP_FOLDER [SECONDS (60)]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "clips/Clips.h"
#include "orchestra/ShowFile.h"

using namespace loopstage;

namespace {

constexpr int kFrames = 90, kFps = 30;
constexpr int64_t kDurationNs = int64_t{kFrames} * 1'000'000'000 / kFps;

struct Shown {
    int64_t utcNs, movieNs;
};

// Row 0's records, in output order.
std::vector<Shown> readLog(const QString& path, int64_t* dropped) {
    std::vector<Shown> shown;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return shown;
    while (!file.atEnd()) {
        const QList<QByteArray> f = file.readLine().trimmed().split(' ');
        if (f.size() == 3 && f[0] == "#") *dropped += f[2].toLongLong();
        if (f.size() != 3 || f[0] == "#" || f[1] != "0") continue;
        shown.push_back({f[0].toLongLong(), f[2].toLongLong()});
    }
    std::sort(shown.begin(), shown.end(), [](auto& a, auto& b) { return a.utcNs < b.utcNs; });
    return shown;
}

int64_t phase(int64_t movieNs) { return ((movieNs % kDurationNs) + kDurationNs) % kDurationNs; }

// The short way round the loop.
int64_t apart(int64_t a, int64_t b, int64_t round) {
    const int64_t d = std::llabs(a - b) % round;
    return std::min(d, round - d);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CLIP_FOLDER [SECONDS]\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const int seconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 60;
    const QString clip = folder.filePath(QStringLiteral("sync-bench.mp4"));
    clips::ClipSpec recipe;
    recipe.width = 320;
    recipe.height = 240;
    recipe.frames = kFrames;
    recipe.fpsNum = kFps;
    if (!QFile::exists(clip) && !clips::writeClip(clip.toStdString(), recipe)) return 3;
    orchestra::Show show;
    show.sync = true;
    show.camera = {0, 0.5f, 2, 0};
    show.musicians.append({QStringLiteral("counter"), clip, true, 0, 0, 0});
    const QString path = folder.filePath(QStringLiteral("sync-bench.loopstage"));
    QString error;
    if (!orchestra::writeShow(path, show, &error)) return 4;

    QProcess instances[2];
    const QString logs[2] = {folder.filePath(QStringLiteral("sync-bench-a.log")),
                             folder.filePath(QStringLiteral("sync-bench-b.log"))};
    const char* places[2] = {"620x500+0+0", "620x500+640+0"};
    for (int i = 0; i < 2; ++i) {
        QFile::remove(logs[i]);
        instances[i].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        instances[i].start(
            QStringLiteral(LOOPSTAGE_BINARY),
            {QStringLiteral("--play"), QStringLiteral("--frame-log"), logs[i],
             QStringLiteral("-qwindowgeometry"), QString::fromLatin1(places[i]), path});
        if (!instances[i].waitForStarted()) return 5;
        if (i == 0) QThread::sleep(2);  // a machine that joins late
    }
    QThread::sleep(static_cast<unsigned long>(seconds));
    for (QProcess& p : instances) {
        p.terminate();
        p.waitForFinished(10000);
    }

    int64_t dropped = 0;
    const std::vector<Shown> a = readLog(logs[0], &dropped);
    const std::vector<Shown> b = readLog(logs[1], &dropped);
    if (a.empty() || b.empty()) {
        std::fprintf(stderr, "no frames recorded\n");
        return 6;
    }
    // From a second after the late one's first picture, the time it may take to fall in step,
    // to the end of the shorter record.
    const int64_t from = b.front().utcNs + 1'000'000'000;
    const int64_t to = std::min(a.back().utcNs, b.back().utcNs);
    constexpr int64_t kFrameNs = 1'000'000'000 / kFps;
    int64_t compared = 0, framesApartMost = 0, nsApartMost = 0, apartCount = 0;
    size_t j = 0;
    for (const Shown& s : a) {
        if (s.utcNs < from || s.utcNs > to) continue;
        while (j + 1 < b.size() && b[j + 1].utcNs <= s.utcNs) ++j;
        if (b[j].utcNs > s.utcNs) continue;
        const int64_t frameA = phase(s.movieNs) / kFrameNs, frameB = phase(b[j].movieNs) / kFrameNs;
        const int64_t frames = apart(frameA, frameB, kFrames);
        framesApartMost = std::max(framesApartMost, frames);
        nsApartMost =
            std::max(nsApartMost, apart(phase(s.movieNs), phase(b[j].movieNs), kDurationNs));
        apartCount += frames != 0;
        ++compared;
    }
    // Frame starts: the output time of the first refresh that showed each frame.
    auto starts = [&](const std::vector<Shown>& shown) {
        std::vector<Shown> out;
        for (size_t i = 1; i < shown.size(); ++i)
            if (shown[i].movieNs != shown[i - 1].movieNs && shown[i].utcNs >= from &&
                shown[i].utcNs <= to)
                out.push_back({shown[i].utcNs, phase(shown[i].movieNs) / kFrameNs});
        return out;
    };
    const std::vector<Shown> startsA = starts(a), startsB = starts(b);
    int64_t skewMost = 0, skewSum = 0, skews = 0;
    size_t k = 0;
    for (const Shown& s : startsA) {
        while (k < startsB.size() && startsB[k].utcNs < s.utcNs - kDurationNs / 2) ++k;
        for (size_t m = k; m < startsB.size() && startsB[m].utcNs < s.utcNs + kDurationNs / 2;
             ++m) {
            if (startsB[m].movieNs != s.movieNs) continue;
            const int64_t skew = std::llabs(startsB[m].utcNs - s.utcNs);
            skewMost = std::max(skewMost, skew);
            skewSum += skew;
            ++skews;
            break;
        }
    }
    std::printf(
        "{\"sync_seconds\":%d,\"refreshes_compared\":%lld,\"frames_apart_max\":%lld,"
        "\"movie_ms_apart_max\":%.3f,\"refreshes_apart_share\":%.4f,"
        "\"frame_starts_compared\":%lld,\"start_ms_apart_max\":%.3f,"
        "\"start_ms_apart_mean\":%.3f,\"records_dropped\":%lld}\n",
        seconds, static_cast<long long>(compared), static_cast<long long>(framesApartMost),
        nsApartMost / 1e6, compared ? double(apartCount) / double(compared) : 0.0,
        static_cast<long long>(skews), skewMost / 1e6,
        skews ? double(skewSum) / double(skews) / 1e6 : 0.0, static_cast<long long>(dropped));
    return compared > 0 ? 0 : 7;
}
