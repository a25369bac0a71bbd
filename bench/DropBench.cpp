// Drops while clips play: how long a drop holds the window's thread (a 720p clip, a 4K clip, a
// file that stops answering), and what a one-frame 16000 x 8000 picture costs the clips that
// play meanwhile (memory, late ticks).
//   loopstage_drop_bench [--clips N] [--repeats R] [--clip-dir DIR]
// Prints its figures, then one JSON line.

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/Application.h"
#include "app/ClipIntake.h"
#include "app/MainWindow.h"
#include "musician/Musician.h"
#include "orchestra/Orchestra.h"
#include "platform/HostTime.h"
#include "stage/OpenGLView.h"
#include "stallfs/StalledShare.h"

using namespace loopstage;

namespace {

// The defaults are eight clips playing, three timed drops for each kind of measurement, and
// generated clips kept in bench-clips under the working directory.
struct Options {
    int clips = 8;
    int repeats = 3;
    std::string clipDir = "bench-clips";
};

// Reads flag and value pairs. The loop steps by two and stops before the last argument, so a
// trailing flag with no value is ignored, and an unknown flag is skipped together with its value.
// Because atoi returns 0 for text, "--clips x" gives zero clips.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--clips")) o.clips = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--repeats")) o.repeats = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--clip-dir")) o.clipDir = argv[i + 1];
    }
    return o;
}

// Host time is in nanoseconds, so a difference of 2,500,000 ns becomes 2.5 ms.
double msSince(int64_t startNs) {
    return static_cast<double>(platform::hostTimeNow() - startNs) / 1e6;
}

// Milliseconds the drop of `path` held the calling (window's) thread.
double timedDrop(orchestra::Orchestra& orchestra, const std::string& path, int row,
                 orchestra::DropOperation operation, bool* accepted) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    // The clock starts only after the mime data is built, so only acceptDrop is timed.
    const int64_t start = platform::hostTimeNow();
    *accepted = orchestra.acceptDrop(&data, row, operation);
    return msSince(start);
}

// An existing file is reused on its name alone, without checking its contents. On a write failure
// the empty path makes main exit with 1.
std::string ensureHugePicture(const std::string& directory) {
    const std::string path = directory + "/huge_16000x8000_gray_ffv1.mkv";
    if (std::filesystem::exists(path)) return path;
    clips::ClipSpec recipe;
    recipe.codec = clips::ClipSpec::Codec::Ffv1;
    recipe.container = "mkv";
    recipe.pixelFormat = clips::ClipSpec::PixelFormat::Gray;
    recipe.width = 16000;
    recipe.height = 8000;
    recipe.frames = 1;
    std::string error;
    if (!clips::writeClip(path, recipe, &error)) {
        std::fprintf(stderr, "cannot write the huge picture: %s\n", error.c_str());
        return {};
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    app::prepareApplication();
    QApplication application(argc, argv);
    const std::string hd = bench::ensureClip(o.clipDir, 1280, 720, 30, 2.0);
    const std::string uhd = bench::ensureClip(o.clipDir, 3840, 2160, 30, 1.0);
    const std::string huge = ensureHugePicture(o.clipDir);
    if (hd.empty() || uhd.empty() || huge.empty()) return 1;

    app::MainWindow window;
    window.resize(1180, 640);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    orchestra::Orchestra& orchestra = *window.orchestra();
    // Playback starts before the setup drops, so each drop lands while the earlier clips play.
    orchestra.togglePlayback();
    bool accepted = false;
    // Setup drops are appended after the last row, 100 ms apart. A refused one ends the run,
    // because later measurements assume o.clips rows.
    for (int i = 0; i < o.clips; ++i) {
        timedDrop(orchestra, hd, -1, orchestra::DropOperation::Above, &accepted);
        if (!accepted) return 1;
        QTest::qWait(100);
    }
    QTest::qWait(1000);

    // Each measured drop on the table replaces the last clip, so the number playing stays the
    // same. A file that does not answer is taken too, and refused once its probe gives up.
    auto blocks = [&](const char* what, const std::function<double()>& drop) {
        // One timing per repeat. With --repeats 0 the median is taken over an empty list.
        std::vector<double> ms;
        for (int r = 0; r < o.repeats; ++r) {
            // From an idle intake, so each drop waits for its own probe as long as it may.
            while (window.intake().pending() > 0) QTest::qWait(20);
            ms.push_back(drop());
            // The lambda that ran the drop sets accepted. A refused drop's time is still counted,
            // because a refusal of the stalled file is expected.
            if (!accepted) std::fprintf(stderr, "a drop (%s) was refused\n", what);
            // The 700 ms gap lets the clip that replaced the last one start before the next drop.
            QTest::qWait(700);
        }
        return bench::percentile(ms, 0.5);
    };
    auto onTable = [&](const std::string& path) {
        // path is captured by value because the argument is a temporary reference; orchestra,
        // accepted and o outlive every use. Dropping On row o.clips - 1 replaces the last clip.
        return [&orchestra, &accepted, &o, path] {
            return timedDrop(orchestra, path, o.clips - 1, orchestra::DropOperation::On, &accepted);
        };
    };
    const double hdBlock = blocks("720p", onTable(hd));
    const double uhdBlock = blocks("4K", onTable(uhd));
    // A value of -1 is printed as-is when the share could not be mounted.
    double stalledBlock = -1, stalledStageBlock = -1, stalledAddBlock = -1;
    {
        // Scoped to this block so the share is destroyed only after the wait for pending probes
        // below.
        clips::StalledShare share;
        if (share.mounted()) {
            const QString file = QString::fromStdString(share.file());
            stalledBlock = blocks("stalled, table", onTable(share.file()));
            // Dropped on the stage, through the same event a file manager's drop arrives as.
            stalledStageBlock = blocks("stalled, stage", [&] {
                QMimeData data;
                data.setUrls({QUrl::fromLocalFile(file)});
                // The point is in stageContainer's own coordinates. Acceptance is read from the
                // event after sendEvent returns.
                QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton,
                                Qt::NoModifier);
                const int64_t start = platform::hostTimeNow();
                QCoreApplication::sendEvent(window.stageContainer(), &drop);
                accepted = drop.isAccepted();
                return msSince(start);
            });
            stalledAddBlock = blocks("stalled, Add clips", [&] {
                const int64_t start = platform::hostTimeNow();
                // add returns without a result, so the drop is counted as accepted.
                window.intake().add({file});
                accepted = true;
                return msSince(start);
            });
        }
        // The share goes only once its probes have given up.
        while (window.intake().pending() > 0) QTest::qWait(50);
    }
    std::printf(
        "main thread blocked per drop (median of %d): 720p %.1f ms, 4K %.1f ms; stalled share: "
        "table %.1f ms, stage %.1f ms, Add clips %.1f ms\n",
        o.repeats, hdBlock, uhdBlock, stalledBlock, stalledStageBlock, stalledAddBlock);

    // The huge picture as a new clip beside the others, memory sampled all along.
    const long residentBefore = bench::residentKiB();
    // Only the sampler thread writes peak. Main reads it after join, so the separate load and
    // store cannot race with another writer.
    std::atomic<long> peak{residentBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const long now = bench::residentKiB();
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Counters are read before the drop so that only ticks from this drop onward are compared.
    const int64_t ticksBefore = orchestra.tickStats().ticks();
    const int64_t lateBefore = orchestra.tickStats().lateTicks();
    const int64_t dropStart = platform::hostTimeNow();
    const double hugeBlock =
        timedDrop(orchestra, huge, -1, orchestra::DropOperation::Above, &accepted);
    double hugeFirstFrameMs = -1;
    // The count exceeds o.clips only once the huge picture joins, because the table drops replaced
    // rows instead of adding them. The wait gives up 60 s after the drop.
    while (accepted && orchestra.musicianCount() <= static_cast<size_t>(o.clips) &&
           msSince(dropStart) < 60000)
        QTest::qWait(5);
    if (accepted && orchestra.musicianCount() > static_cast<size_t>(o.clips)) {
        // Index o.clips is the new clip, appended after rows 0 to o.clips - 1.
        const musician::Musician* big = orchestra.musicianList()->at(static_cast<size_t>(o.clips));
        while (!big->currentTexture() && msSince(dropStart) < 60000) QTest::qWait(5);
        if (big->currentTexture()) hugeFirstFrameMs = msSince(dropStart);
    }
    // Two more seconds of playback are included in the tick counts and the memory peak.
    QTest::qWait(2000);
    sampling.store(false);
    sampler.join();
    const int64_t ticks = orchestra.tickStats().ticks() - ticksBefore;
    const int64_t late = orchestra.tickStats().lateTicks() - lateBefore;
    double maxWorkMs = 0;
    // The longest tick is searched for only when the stretch has fewer ticks than kWorkSamples.
    // Otherwise maxWorkMs stays 0.
    for (int64_t t = ticksBefore;
         t < ticksBefore + ticks && ticks < orchestra::TickStats::kWorkSamples; ++t)
        maxWorkMs = std::max(maxWorkMs, orchestra.tickStats().workUs(t) / 1000.0);
    // Resident size is in KiB, so a growth of 512,000 KiB reads as 500 MiB.
    const double extraMiB = static_cast<double>(peak.load() - residentBefore) / 1024.0;
    std::printf(
        "16000x8000 picture beside %d clips: taken %s, first frame after %.0f ms, window held "
        "%.1f ms, %lld of %lld ticks late, longest tick %.1f ms, memory peak +%.0f MiB\n",
        o.clips, accepted ? "yes" : "no", hugeFirstFrameMs, hugeBlock, static_cast<long long>(late),
        static_cast<long long>(ticks), maxWorkMs, extraMiB);
    // This second toggle stops the playback that was started before the setup drops.
    orchestra.togglePlayback();

    // The JSON summary is printed last, after both human-readable lines, with the same figures.
    std::printf(
        "{\"main_thread_block_p50_ms\": %.1f, \"main_thread_block_4k_p50_ms\": %.1f, "
        "\"main_thread_block_stalled_p50_ms\": %.1f, "
        "\"main_thread_block_stalled_stage_p50_ms\": %.1f, "
        "\"main_thread_block_stalled_add_p50_ms\": %.1f, \"huge_picture_first_frame_ms\": %.0f, "
        "\"huge_picture_late_ticks\": %lld, \"huge_picture_ticks\": %lld, "
        "\"huge_picture_longest_tick_ms\": %.1f, \"huge_picture_extra_mib\": %.0f}\n",
        hdBlock, uhdBlock, stalledBlock, stalledStageBlock, stalledAddBlock, hugeFirstFrameMs,
        static_cast<long long>(late), static_cast<long long>(ticks), maxWorkMs, extraMiB);
    return 0;
}
