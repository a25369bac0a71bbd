// Soak: looping clips for a long while at the display's rate, sampling resident memory, GL
// textures held and decoded frames queued every few seconds. Prints every sample, the growth
// and one JSON summary line; exits 1 when memory grew by more than 5 % after the first minute
// or a count went past its bound.
//   loopstage_soak [--clips 8] [--minutes 10] [--every 10] [--clip-dir DIR]
#include <QApplication>
#include <QMimeData>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/MusicianTable.h"
#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/Orchestra.h"
#include "textures/TextureVisualContext.h"

using namespace loopstage;

int main(int argc, char** argv) {
    int clips = 8;
    double minutes = 10, every = 10;
    std::string clipDir = "/tmp/loopstage-bench-clips";
    // Options are read as key and value pairs, so a last key with no value is ignored and an
    // unknown key skips its value too.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--clips")
            clips = std::atoi(argv[i + 1]);
        else if (key == "--minutes")
            minutes = std::atof(argv[i + 1]);
        else if (key == "--every")
            every = std::atof(argv[i + 1]);
        else if (key == "--clip-dir")
            clipDir = argv[i + 1];
    }
    app::prepareApplication();
    QApplication application(argc, argv);
    // Short clips loop often: a leak per loop shows within minutes.
    const std::string clip = bench::ensureClip(clipDir, 1280, 720, 30, 2.0);
    // An empty path means no clip could be had, so the soak ends with 1 before any window opens.
    if (clip.empty()) return 1;
    app::MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    orchestra::Orchestra& orchestra = *window.orchestra();
    // Each clip is dropped as a new row, and its x and y are set through row i of the table, so
    // the rows must match the drop order. The clips form a grid four wide: x = (i % 4) * 1.1 -
    // 1.65 gives -1.65, -0.55, 0.55 and 1.65, and y is -0.6 for the first four and 0.5 for the
    // next four.
    for (int i = 0; i < clips; ++i) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(clip))});
        if (!orchestra.acceptDrop(&data, -1, orchestra::DropOperation::Above)) return 1;
        window.musicianView()->model()->setData(window.musicianView()->model()->index(i, 3),
                                                (i % 4) * 1.1 - 1.65, Qt::EditRole);
        window.musicianView()->model()->setData(window.musicianView()->model()->index(i, 4),
                                                (i / 4) * 1.1 - 0.6, Qt::EditRole);
    }
    orchestra.togglePlayback();

    struct Sample {
        double seconds;
        long residentKiB;
        int textures;
        int frames;
        int64_t loops;
    };
    std::vector<Sample> samples;
    // Samples start at 0 s and there are count + 1 of them: 10 minutes every 10 s gives 600 / 10 =
    // 60 waits and 61 samples.
    const int count = static_cast<int>(minutes * 60 / every);
    int texturesBound = 0, framesBound = 0;
    // The bounds are summed once before sampling: a fixed number of textures per visual context,
    // plus each musician's movie pool size as the most decoded frames it may hold.
    for (size_t m = 0; m < orchestra.musicianCount(); ++m) {
        texturesBound += textures::TextureVisualContext::kTexturesPerContext;
        framesBound += orchestra.musicianList()->at(m)->channelMovie()->poolSize();
    }
    for (int i = 0; i <= count; ++i) {
        if (i > 0) QTest::qWait(static_cast<int>(every * 1000));
        // Each sample adds up every musician's textures held, frames in use and loop wraps at that
        // moment.
        Sample s{i * every, bench::residentKiB(), 0, 0, 0};
        for (size_t m = 0; m < orchestra.musicianCount(); ++m) {
            const musician::Musician* musician = orchestra.musicianList()->at(m);
            s.textures += musician->visualContext()->texturesInUse();
            s.frames += musician->channelMovie()->framesInUse();
            s.loops += musician->stats().wraps.load();
        }
        samples.push_back(s);
        std::printf("%6.0f s: resident %.1f MiB, textures held %d, decoded frames %d, loops %lld\n",
                    s.seconds, s.residentKiB / 1024.0, s.textures, s.frames,
                    static_cast<long long>(s.loops));
        std::fflush(stdout);
    }
    orchestra.togglePlayback();

    // Growth is judged from the first minute on: caches and pools fill during it.
    const auto afterMinute = std::find_if(samples.begin(), samples.end(),
                                          [](const Sample& s) { return s.seconds >= 60; });
    // A run shorter than a minute has no sample at 60 s or later, so the 0 s sample becomes the
    // base.
    const Sample& base = afterMinute != samples.end() ? *afterMinute : samples.front();
    const Sample& last = samples.back();
    // For example, a base of 400000 KiB and a last sample of 420000 KiB give 5.00 %, which still
    // passes because the limit is inclusive.
    const double growthPct = 100.0 * static_cast<double>(last.residentKiB - base.residentKiB) /
                             static_cast<double>(base.residentKiB);
    int maxTextures = 0, maxFrames = 0;
    for (const Sample& s : samples) {
        maxTextures = std::max(maxTextures, s.textures);
        maxFrames = std::max(maxFrames, s.frames);
    }
    // The counts are judged by their highest sample over the whole run, including the first
    // minute, not by the last sample.
    const bool ok = growthPct <= 5.0 && maxTextures <= texturesBound && maxFrames <= framesBound;
    std::printf(
        "{\"clips\": %d, \"minutes\": %.1f, \"loops\": %lld, \"resident_mib_after_first_minute\": "
        "%.1f, "
        "\"resident_mib_at_end\": %.1f, \"growth_pct\": %.2f, \"textures_max\": %d, "
        "\"textures_bound\": %d, \"decoded_frames_max\": %d, \"decoded_frames_bound\": %d, "
        "\"ok\": %s}\n",
        clips, minutes, static_cast<long long>(last.loops), base.residentKiB / 1024.0,
        last.residentKiB / 1024.0, growthPct, maxTextures, texturesBound, maxFrames, framesBound,
        ok ? "true" : "false");
    // The exit code follows the JSON's ok field, so a script can read either one.
    return ok ? 0 : 1;
}
