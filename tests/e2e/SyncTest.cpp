// Two real instances of the program on one X display, in sync mode: this machine has one
// system clock, so they stand for two machines whose clocks are in step. Each plays a clip
// whose pictures carry their frame number; one screenshot of both windows says which frame
// each shows.
#include <gtest/gtest.h>
#include <time.h>

#include <QtTest>
#include <QtWidgets>
#include <map>
#include <optional>

#include "orchestra/ShowFile.h"
#include "platform/SystemClock.h"
#include "support/Support.h"

namespace {

using loopstage::platform::kNsPerSecond;

constexpr int kFrames = 90;  // 3 s at 30 frames a second
constexpr int kFps = 30;
const QString kEpoch = QStringLiteral("2024-05-01T20:00:00.250Z");

int64_t utcNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// The frame the clock names at `utcNs`.
int clockFrame(int64_t utcNs) {
    const int64_t epoch = *loopstage::platform::epochFromIso8601(kEpoch);
    const int64_t phase =
        loopstage::platform::loopPhase(utcNs, epoch, int64_t{kFrames} * kNsPerSecond / kFps);
    return static_cast<int>(phase * kFps / kNsPerSecond);
}

// How far apart two frames of the loop are, the short way round.
int framesApart(int a, int b) {
    const int d = std::abs(a - b) % kFrames;
    return std::min(d, kFrames - d);
}

// The frame shown most in one part of the screen: every fourth pixel whose colour names a
// frame of the clip votes; a part where fewer than a few hundred do shows none (-1).
int frameShownIn(const QImage& screen, const QRect& part) {
    std::map<int, int> votes;
    for (int y = part.top(); y < part.bottom(); y += 4) {
        const QRgb* row = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = part.left(); x < part.right(); x += 4) {
            const QRgb p = row[x];
            const int f = loopstage::clips::frameIndexOfColour(
                {static_cast<uint8_t>(qRed(p)), static_cast<uint8_t>(qGreen(p)),
                 static_cast<uint8_t>(qBlue(p))},
                10);
            if (f >= 0 && f < kFrames) ++votes[f];
        }
    }
    int best = -1, most = 300;
    for (const auto& [frame, count] : votes)
        if (count > most) best = frame, most = count;
    return best;
}

struct Look {
    int left = -1, right = -1;
    int clockBefore = 0, clockAfter = 0;  // the clock's frame when the grab began and ended
};

Look look() {
    Look l;
    const int64_t before = utcNow();
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
    const int64_t after = utcNow();
    l.clockBefore = clockFrame(before);
    l.clockAfter = clockFrame(after);
    const int half = screen.width() / 2;
    l.left = frameShownIn(screen, QRect(0, 0, half, screen.height()));
    l.right = frameShownIn(screen, QRect(half, 0, screen.width() - half, screen.height()));
    return l;
}

// Off the clock by no more than `most` frames: the grab takes a moment, and a window shows
// the frame for its next refresh.
bool onTheClock(int shown, const Look& l, int most) {
    const int span = framesApart(l.clockBefore, l.clockAfter);
    return framesApart(shown, l.clockBefore) <= most + span &&
           framesApart(shown, l.clockAfter) <= most + span;
}

class Instance {
public:
    Instance(const QString& show, const QString& geometry) {
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(
            QStringLiteral(LOOPSTAGE_BINARY),
            {QStringLiteral("--play"), QStringLiteral("-qwindowgeometry"), geometry, show});
    }
    ~Instance() { stop(); }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(20000);
    }

private:
    QProcess process_;
};

TEST(SyncMode, TwoInstancesStartedApartShowTheClocksFrameAndOneRestartedIsInStepAtOnce) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_GE(screen.width(), 1000);
    loopstage::test::ClipSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.frames = kFrames;
    spec.fpsNum = kFps;
    spec.gop = 15;
    loopstage::orchestra::Show show;
    show.sync = true;
    show.epochNs = *loopstage::platform::epochFromIso8601(kEpoch);
    // Close enough that the clip fills most of the stage.
    show.camera = {0, 0.5f, 1.6f, 0};
    show.musicians.append(
        {"counter", loopstage::test::qclip("sync-counter.mp4", spec), true, 0, 0, 0});
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("wall.loopstage"));
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(path, show, &error)) << error.toStdString();

    const int width = screen.width() / 2 - 20;
    const QString leftPlace = QStringLiteral("%1x%2+0+0").arg(width).arg(screen.height() - 80);
    const QString rightPlace =
        QStringLiteral("%1x%2+%3+0").arg(width).arg(screen.height() - 80).arg(screen.width() / 2);

    Instance left(path, leftPlace);
    ASSERT_TRUE(QTest::qWaitFor([] { return look().left >= 0; }, 30000));
    QTest::qWait(2300);  // seconds apart: a machine that joins late
    std::optional<Instance> right(std::in_place, path, rightPlace);

    // In step: the same frame, or its neighbour (the two windows' refreshes are not aligned),
    // and no more than a few frames off the clock.
    auto inStep = [](const Look& l) {
        return l.left >= 0 && l.right >= 0 && framesApart(l.left, l.right) <= 1 &&
               onTheClock(l.left, l, 3) && onTheClock(l.right, l, 3);
    };
    auto print = [](const char* when, const Look& l) {
        std::printf("%s: left %d, right %d, clock %d..%d\n", when, l.left, l.right, l.clockBefore,
                    l.clockAfter);
    };
    // The newcomer's first picture may be the clip's first frame; it must be in step within a
    // second or so (a loaded machine gets longer), and stay so. A machine this busy (other
    // builds, a sanitizer) may drop a frame now and then: nearly every look, not every one.
    auto expectInStep = [&](const char* when) {
        ASSERT_TRUE(QTest::qWaitFor([] { return look().right >= 0; }, 30000)) << when;
        QElapsedTimer sinceFirstPicture;
        sinceFirstPicture.start();
        const bool caughtUp = QTest::qWaitFor([&] { return inStep(look()); }, 4000);
        std::printf("%s: in step %lld ms after its first picture\n", when,
                    static_cast<long long>(sinceFirstPicture.elapsed()));
        EXPECT_TRUE(caughtUp) << when;
        constexpr int kLooks = 15;
        int good = 0;
        for (int i = 0; i < kLooks; ++i) {
            const Look l = look();
            print(when, l);
            good += inStep(l);
            QTest::qWait(230);
        }
        EXPECT_GE(good, kLooks * 4 / 5) << when;
    };

    expectInStep("joined late");
    right->stop();
    right.reset();
    right.emplace(path, rightPlace);
    expectInStep("restarted");
}

}  // namespace
