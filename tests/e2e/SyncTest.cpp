// Two real instances of the program on one X display, in sync mode: this machine has one
// system clock, so they stand for two machines whose clocks are in step. Each plays a clip
// whose pictures carry their frame number; one screenshot of both windows says which frame
// each shows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QtTest>
#include <QtWidgets>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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

// In step: the same frame, or its neighbour (the two windows' refreshes are not aligned),
// and no more than a few frames off the clock.
bool inStep(const Look& l) {
    return l.left >= 0 && l.right >= 0 && framesApart(l.left, l.right) <= 1 &&
           onTheClock(l.left, l, 3) && onTheClock(l.right, l, 3);
}

class Instance {
public:
    Instance(const QString& show, const QString& geometry, const QStringList& more = {}) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead, [this] {
            const QByteArray out = process_.readAll();
            log_ += out;
            std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stderr);
        });
        process_.start(QStringLiteral(LOOPSTAGE_BINARY),
                       QStringList{QStringLiteral("--play"), QStringLiteral("-qwindowgeometry"),
                                   geometry, show} +
                           more);
    }
    ~Instance() { stop(); }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(20000);
    }
    // What it has logged so far (the window's events are answered meanwhile by the caller).
    const QByteArray& log() const { return log_; }

private:
    QProcess process_;
    QByteArray log_;
};

// A show of one clip whose pictures carry their frame number, in sync mode, close enough to
// the camera that it fills most of the stage.
QString writeCounterShow(const QTemporaryDir& folder) {
    loopstage::test::ClipSpec recipe;
    recipe.width = 160;
    recipe.height = 120;
    recipe.frames = kFrames;
    recipe.fpsNum = kFps;
    recipe.gop = 15;
    loopstage::orchestra::Show show;
    show.sync = true;
    show.epochNs = *loopstage::platform::epochFromIso8601(kEpoch);
    show.camera = {0, 0.5f, 1.6f, 0};
    show.musicians.append(
        {"counter", loopstage::test::qclip("sync-counter.mp4", recipe), true, 0, 0, 0});
    const QString path = folder.filePath(QStringLiteral("wall.loopstage"));
    QString error;
    EXPECT_TRUE(loopstage::orchestra::writeShow(path, show, &error)) << error.toStdString();
    return path;
}

// The two halves of the screen, less a margin between them.
QString placeOnScreen(bool right) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    return QStringLiteral("%1x%2+%3+0")
        .arg(screen.width() / 2 - 20)
        .arg(screen.height() - 80)
        .arg(right ? screen.width() / 2 : 0);
}

TEST(SyncMode, TwoInstancesStartedApartShowTheClocksFrameAndOneRestartedIsInStepAtOnce) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_GE(screen.width(), 1000);
    QTemporaryDir folder;
    const QString path = writeCounterShow(folder);
    const QString leftPlace = placeOnScreen(false);
    const QString rightPlace = placeOnScreen(true);

    Instance left(path, leftPlace);
    ASSERT_TRUE(QTest::qWaitFor([] { return look().left >= 0; }, 30000));
    QTest::qWait(2300);  // seconds apart: a machine that joins late
    auto right = std::make_unique<Instance>(path, rightPlace);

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
    right = std::make_unique<Instance>(path, rightPlace);
    expectInStep("restarted");
}

// The tag and the output time of the tick a time-tagged stop landed on, as the instance logged
// them; nullopt until it has.
struct Landing {
    int64_t tagNs = 0, outputNs = 0;
};
std::optional<Landing> landingIn(const QByteArray& log) {
    static const QRegularExpression line(QStringLiteral(
        "acted on the tick for output at .*\\(UTC ns: tag (\\d+), output (\\d+)\\)"));
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(log));
    if (!m.hasMatch()) return std::nullopt;
    return Landing{m.captured(1).toLongLong(), m.captured(2).toLongLong()};
}

// Sends one OSC datagram to a multicast group from the loopback interface, as a remote in the
// room would from its own.
void sendToGroup(const QByteArray& datagram, const char* group, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    const unsigned char ttl = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::inet_pton(AF_INET, group, &to.sin_addr), 1);
    EXPECT_EQ(::sendto(fd, datagram.constData(), static_cast<size_t>(datagram.size()), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to),
              datagram.size());
    ::close(fd);
}

// Whether a datagram sent to `group` on the loopback interface comes back to a member there:
// some kernels and containers route no multicast over lo at all.
bool loopbackCarriesMulticast(const char* group, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ip_mreq membership{};
    ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    bool carried = false;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) {
        sendToGroup("probe", group, port);
        char byte[8];
        carried = QTest::qWaitFor([&] { return ::recv(fd, byte, sizeof byte, 0) > 0; }, 1000);
    }
    ::close(fd);
    return carried;
}

// One remote for all: a stop time-tagged a second ahead, sent once to a multicast group that
// two instances joined on the loopback interface, freezes both on the first refresh at or after
// the tag, that is on the same refresh, and their pictures stay on the same frame.
TEST(SyncMode, AStopTaggedAheadAndSentOnceToTheGroupLandsOnTheSameRefreshOnBoth) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_GE(screen.width(), 1000);
    QTemporaryDir folder;
    const QString path = writeCounterShow(folder);
    const char* group = "239.255.28.1";
    const int port = 47000 + static_cast<int>(QCoreApplication::applicationPid() % 2000);
    if (!loopbackCarriesMulticast(group, port))
        GTEST_SKIP() << "this machine's loopback interface carries no multicast";
    const QStringList remote{QStringLiteral("--osc-group"),
                             QStringLiteral("%1:%2").arg(QLatin1String(group)).arg(port)};
    Instance left(path, placeOnScreen(false), remote);
    Instance right(path, placeOnScreen(true), remote);
    // Both in step before the stop is sent, so that what each shows when it stops is the
    // clock's frame rather than a decoder still catching up from its start.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return left.log().contains("sent to group") && right.log().contains("sent to group") &&
                   inStep(look());
        },
        30000));

    lo_timetag tag;
    lo_timetag_now(&tag);
    tag.sec += 1;
    lo_bundle bundle = lo_bundle_new(tag);
    lo_bundle_add_message(bundle, "/loopstage/stop", lo_message_new());
    size_t size = lo_bundle_length(bundle);
    QByteArray datagram(static_cast<qsizetype>(size), Qt::Uninitialized);
    lo_bundle_serialise(bundle, datagram.data(), &size);
    lo_bundle_free_recursive(bundle);
    sendToGroup(datagram, group, port);

    std::optional<Landing> onLeft, onRight;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            onLeft = landingIn(left.log());
            onRight = landingIn(right.log());
            return onLeft && onRight;
        },
        10000));
    const int64_t tagNs = (int64_t{tag.sec} - 2'208'988'800) * kNsPerSecond +
                          static_cast<int64_t>((uint64_t{tag.frac} * kNsPerSecond) >> 32);
    const double rate = QGuiApplication::primaryScreen()->refreshRate();
    const auto refreshNs = static_cast<int64_t>(kNsPerSecond / (rate > 0 ? rate : 60));
    std::printf("tag %lld: left's tick %+.3f ms, right's %+.3f ms, a refresh %.3f ms\n",
                static_cast<long long>(tagNs), (onLeft->outputNs - tagNs) / 1e6,
                (onRight->outputNs - tagNs) / 1e6, refreshNs / 1e6);
    for (const Landing* l : {&*onLeft, &*onRight}) {
        EXPECT_LE(std::abs(l->tagNs - tagNs), 1);
        EXPECT_GE(l->outputNs, tagNs) << "stopped before its time";
        EXPECT_LT(l->outputNs, tagNs + refreshNs) << "not the first refresh at or after the tag";
    }
    EXPECT_LT(std::abs(onLeft->outputNs - onRight->outputNs), refreshNs);

    // Stopped, on one frame: what each shows no longer moves. The stop's line is logged before
    // its refresh is drawn, and a busy machine may draw it later still, so the pictures are
    // given a moment to settle first.
    Look first;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            first = look();
            QTest::qWait(300);
            const Look again = look();
            return again.left == first.left && again.right == first.right;
        },
        8000))
        << "the pictures never stood still";
    QTest::qWait(400);
    const Look later = look();
    EXPECT_EQ(later.left, first.left);
    EXPECT_EQ(later.right, first.right);
    EXPECT_LE(framesApart(first.left, first.right), 1);
}

// --frame-log: a line per clip per refresh, output times a refresh apart on the system clock,
// and in sync mode the frame each line names is the one the clock names at that output time.
TEST(SyncMode, TheFrameLogRecordsEveryRefreshOnTheSystemClockWithTheClocksFrame) {
    QTemporaryDir folder;
    const QString path = writeCounterShow(folder);
    const QString log = folder.filePath(QStringLiteral("frames.log"));
    Instance one(path, placeOnScreen(false), {QStringLiteral("--frame-log"), log});
    struct Line {
        int64_t utcNs, movieNs;
    };
    std::vector<Line> lines;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            lines.clear();
            QFile f(log);
            if (!f.open(QIODevice::ReadOnly)) return false;
            for (const QByteArray& l : f.readAll().split('\n')) {
                const QList<QByteArray> fields = l.split(' ');
                if (fields.size() == 3 && fields[1] == "0")
                    lines.push_back({fields[0].toLongLong(), fields[2].toLongLong()});
            }
            return lines.size() >= 180;
        },
        30000));
    const double rate = QGuiApplication::primaryScreen()->refreshRate();
    const int64_t refreshNs = static_cast<int64_t>(kNsPerSecond / (rate > 0 ? rate : 60));
    std::vector<int64_t> steps;
    for (size_t i = 1; i < lines.size(); ++i) steps.push_back(lines[i].utcNs - lines[i - 1].utcNs);
    std::sort(steps.begin(), steps.end());
    EXPECT_GT(steps.front(), 0) << "output times go back";
    EXPECT_NEAR(steps[steps.size() / 2], refreshNs, refreshNs / 20);
    // From a second after the first picture: in step with the clock, nearly always.
    const int64_t duration = int64_t{kFrames} * kNsPerSecond / kFps;
    int compared = 0, onClock = 0;
    for (const Line& l : lines) {
        if (l.utcNs < lines.front().utcNs + kNsPerSecond) continue;
        const int shown =
            static_cast<int>(((l.movieNs % duration) + duration) % duration * kFps / kNsPerSecond);
        ++compared;
        onClock += framesApart(shown, clockFrame(l.utcNs)) <= 1;
    }
    ASSERT_GT(compared, 60);
    EXPECT_GE(onClock, compared * 9 / 10) << onClock << " of " << compared;
}

// The stage's part of a window: where the clear colour runs on along a row for longer than any
// text or frame of the window's other parts does.
QRect stageIn(const QImage& screen, const QRect& window) {
    QRect stage;
    for (int y = window.top(); y <= window.bottom(); ++y) {
        int start = window.left();
        for (int x = window.left(); x <= window.right() + 1; ++x) {
            if (x <= window.right() && (screen.pixel(x, y) & 0xffffff) == 0) continue;
            if (x - start >= 150) stage |= QRect(start, y, x - start, 1);
            start = x + 1;
        }
    }
    return stage;
}

// The top edge of the white band of the picture within a stage: its height in the stage (from
// the stage's top) fitted as a straight line of x (from the stage's left), y = a + b x, over
// the columns where the band shows; false when fewer than 40 do.
bool bandTop(const QImage& screen, const QRect& stage, double* a, double* b, int* columns) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int x = stage.left() + 2; x <= stage.right() - 2; ++x) {
        for (int y = stage.top() + 2; y <= stage.bottom() - 2; ++y) {
            const QRgb p = screen.pixel(x, y);
            if (qRed(p) < 200 || qGreen(p) < 200 || qBlue(p) < 200) continue;
            const double u = x - stage.left(), v = y - stage.top();
            n += 1, sx += u, sy += v, sxx += u * u, sxy += u * v;
            break;
        }
    }
    *columns = static_cast<int>(n);
    if (n < 40) return false;
    *b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    *a = (sy - *b * sx) / n;
    return true;
}

// A wall of two screens side by side, each drawn by its own instance (--view left, --view
// right): the top edge of one wide picture, turned away so that it slants, runs on from the
// left screen into the right one as one straight line, behind a bezel of a tenth of a screen.
TEST(Views, AStraightLineRunsOnFromTheLeftScreenOfAWallIntoTheRight) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_GE(screen.width(), 1000);
    loopstage::test::ClipSpec recipe;
    recipe.width = 160;
    recipe.height = 120;
    loopstage::orchestra::Show show;
    constexpr float kBezel = 0.1f;
    const loopstage::orchestra::ShowCamera eye{-1, 2.5f, 5, 20};
    show.camera = {0, 0.5f, 8, 0};  // the show's own camera: neither screen draws it
    show.views.append({QStringLiteral("left"), eye, true, {2, 1, 0, 0, kBezel}});
    show.views.append({QStringLiteral("right"), eye, true, {2, 1, 1, 0, kBezel}});
    show.musicians.append(
        {"wide", loopstage::test::qclip("wall-picture.mp4", recipe), true, 0, 0, 0, 4});
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("wall.loopstage"));
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(path, show, &error)) << error.toStdString();

    // One above the other, each as wide as the screen: the stages' own pictures are compared,
    // not where they stand.
    const QRect upper(0, 0, screen.width(), screen.height() / 2 - 16);
    const QRect lower(0, screen.height() / 2, screen.width(), screen.height() / 2 - 16);
    auto place = [](const QRect& r) {
        return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    };
    Instance left(path, place(upper), {QStringLiteral("--view"), QStringLiteral("left")});
    Instance right(path, place(lower), {QStringLiteral("--view"), QStringLiteral("right")});
    QImage shot;
    QRect leftStage, rightStage;
    double a[2] = {}, b[2] = {};
    int columns[2] = {};
    const bool seen = QTest::qWaitFor(
        [&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
                QImage::Format_RGB32);
            leftStage = stageIn(shot, upper);
            rightStage = stageIn(shot, lower);
            return leftStage.isValid() && rightStage.isValid() &&
                   leftStage.size() == rightStage.size() &&
                   bandTop(shot, leftStage, &a[0], &b[0], &columns[0]) &&
                   bandTop(shot, rightStage, &a[1], &b[1], &columns[1]);
        },
        30000);
    shot.save(QDir::temp().filePath(QStringLiteral("loopstage-wall.png")));
    ASSERT_TRUE(seen) << "stages " << leftStage.width() << "x" << leftStage.height() << ", "
                      << rightStage.width() << "x" << rightStage.height() << "; band columns "
                      << columns[0] << ", " << columns[1];
    // On the wall the right screen's left edge stands a screen and a bezel right of the left
    // screen's: the left screen's line, run on that far, meets the right screen's there.
    const double width = leftStage.width();
    const double across = width * (1 + kBezel);
    std::printf(
        "left: y = %.2f + %.4f x over %d columns; right: y = %.2f + %.4f x over %d; "
        "run on %.0f px: %.2f, right starts at %.2f\n",
        a[0], b[0], columns[0], a[1], b[1], columns[1], across, a[0] + b[0] * across, a[1]);
    EXPECT_GT(std::abs(b[0]), 0.05) << "the line does not slant: nothing to run on";
    EXPECT_NEAR(b[1], b[0], 0.01 + std::abs(b[0]) * 0.03);
    EXPECT_NEAR(a[1], a[0] + b[0] * across, 3.0);
}

}  // namespace
