// OSC remote control of the real window, with real UDP packets sent by liblo's client to the
// loopback address only.
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <QtWidgets>

#include "app/Application.h"
#include "app/ClipIntake.h"
#include "app/MainWindow.h"
#include "app/OscControl.h"
#include "app/ShowDocument.h"
#include "app/ShowStatus.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"
#include "support/LogCapture.h"
#include "support/OscController.h"
#include "support/Support.h"

namespace loopstage::app {
namespace {

struct Remote {
    MainWindow window;
    ShowStatusSampler status{*window.orchestra(), *window.openGLView()};
    OscControl osc{[this](const OscCommand& c) { return applyRemoteCommand(window, c, &status); }};
    lo_address to = nullptr;

    Remote() {
        QString error;
        EXPECT_TRUE(osc.start(QHostAddress(QHostAddress::LocalHost), 0, &error))
            << error.toStdString();
        to = lo_address_new("127.0.0.1", std::to_string(osc.port()).c_str());
    }
    ~Remote() { lo_address_free(to); }

    // Waits until every datagram that arrived has been dealt with.
    bool settled(int64_t atLeast) {
        return QTest::qWaitFor([&] {
            const OscControl::Counts c = osc.counts();
            return c.received >= atLeast && c.received == c.applied + c.ignored + c.dropped;
        });
    }
    QVariant cell(const QString& column, int role = Qt::DisplayRole) {
        orchestra::MusicianTableModel& m = *window.tableModel();
        return m.index(0, m.columnOfIdentifier(column)).data(role);
    }
};

void sendRaw(int port, const QByteArray& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// Every address acts as the window's own controls do; what is malformed, unknown or out of
// range changes nothing and is logged once for its sender.
TEST(RemoteControl, MessagesSteerTheShowAndBadOnesAreCountedAndLoggedOnce) {
    Remote r;
    r.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&r.window));
    ASSERT_TRUE(r.window.orchestra()->acceptDrop(test::filesDrag({test::qclip("osc.mp4")}).get(),
                                                 -1, orchestra::DropOperation::Above));
    stage::OpenGLView& view = *r.window.openGLView();
    test::LogCapture log;

    lo_send(r.to, "/loopstage/play", "");
    lo_send(r.to, "/loopstage/camera/forward", "");
    lo_send(r.to, "/loopstage/camera/turnleft", "");
    lo_send(r.to, "/loopstage/camera/height", "f", 2.5f);
    lo_send(r.to, "/loopstage/musician/position", "ifdi", 0, 1.5f, -0.25, 3);
    lo_send(r.to, "/loopstage/musician/visible", "iF", 0);
    lo_send(r.to, "/loopstage/musician/size", "id", 0, 2.5);
    ASSERT_TRUE(r.settled(7));
    EXPECT_TRUE(r.window.orchestra()->isPlaying());
    EXPECT_NE(view.cameraPosAt(2), -5.0f);
    EXPECT_NE(view.cameraDirAt(1), 0.0f);
    EXPECT_FLOAT_EQ(r.window.cameraHeightSlider()->floatValue(), 2.5f);
    EXPECT_EQ(r.cell(orchestra::ID_COL_X).toFloat(), 1.5f);
    EXPECT_EQ(r.cell(orchestra::ID_COL_Y).toFloat(), -0.25f);
    EXPECT_EQ(r.cell(orchestra::ID_COL_Z).toFloat(), 3.0f);
    EXPECT_EQ(r.cell(orchestra::ID_COL_VISIBLE, Qt::CheckStateRole), Qt::Unchecked);
    EXPECT_EQ(r.cell(orchestra::ID_COL_SIZE).toFloat(), 2.5f);
    EXPECT_EQ(r.osc.counts().ignored, 0);

    lo_send(r.to, "/loopstage/stop", "");
    lo_send(r.to, "/loopstage/musician/position", "ifff", 7, 1.f, 1.f, 1.f);  // no such row
    lo_send(r.to, "/loopstage/camera/height", "f", 50.f);                     // beyond the slider
    lo_send(r.to, "/loopstage/musician/visible", "is", 0, "yes");
    lo_send(r.to, "/loopstage/open", "s", "/etc/passwd");
    lo_send(r.to, "/loopstage/play", "i", 1);
    sendRaw(r.osc.port(), QByteArray("\x01\x02garbage", 9));
    sendRaw(r.osc.port(), QByteArray("/loopstage/play\0,i\0\0", 20));  // argument missing
    lo_send(r.to, "/loopstage/musician/size", "if", 0, 0.f);           // a billboard of no size
    lo_send(r.to, "/loopstage/musician/size", "if", 9, 1.f);           // no such row
    ASSERT_TRUE(r.settled(17));
    const OscControl::Counts c = r.osc.counts();
    EXPECT_EQ(c.applied, 8);
    EXPECT_EQ(c.ignored, 9);
    EXPECT_EQ(r.cell(orchestra::ID_COL_SIZE).toFloat(), 2.5f);
    EXPECT_FALSE(r.window.orchestra()->isPlaying());
    EXPECT_EQ(r.cell(orchestra::ID_COL_X).toFloat(), 1.5f);
    EXPECT_FLOAT_EQ(r.window.cameraHeightSlider()->floatValue(), 2.5f);
    // liblo's client sends every message from one socket: one sender, one line; the raw
    // packets came from two more.
    EXPECT_EQ(log.startingWith(QStringLiteral("OSC message from")).size(), 3)
        << log.lines().join('\n').toStdString();

    // What a remote changes is the show's (it is to be saved) but no undo step, however many
    // messages come: the history holds the drop alone.
    const int steps = r.window.undoStack()->count();
    for (int i = 0; i < 300; ++i) {
        lo_send(r.to, "/loopstage/musician/position", "ifff", 0, float(i % 7), 0.f, 0.f);
        if (i % 50 == 49) {
            ASSERT_TRUE(r.settled(17 + i + 1));  // no more than a socket holds at once
        }
    }
    lo_send(r.to, "/loopstage/musician/visible", "iT", 0);
    ASSERT_TRUE(r.settled(17 + 301));
    EXPECT_EQ(r.cell(orchestra::ID_COL_X).toFloat(), float(299 % 7));
    EXPECT_EQ(r.cell(orchestra::ID_COL_VISIBLE, Qt::CheckStateRole), Qt::Checked);
    EXPECT_EQ(r.window.undoStack()->count(), steps);
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(r.window.showDocument().isModified());
}

// A flood neither grows the queue nor loses track: every packet that arrived was applied,
// ignored or dropped, and the camera turned exactly as often as turns were applied. The
// server listens on 127.0.0.1 alone: another loopback address reaches nothing.
TEST(RemoteControl, FloodStaysBoundedAndOnlyTheBoundAddressListens) {
    Remote r;
    stage::OpenGLView& view = *r.window.openGLView();
    constexpr int kPackets = 20000;
    QElapsedTimer sending;
    sending.start();
    for (int i = 0; i < kPackets && sending.elapsed() < 5000; ++i)
        lo_send(r.to, "/loopstage/camera/turnleft", "");
    // Settled: everything that arrived dealt with, and nothing more arriving (the socket may
    // still hold packets after the counts first add up).
    OscControl::Counts last = r.osc.counts();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTest::qWait(200);
            const OscControl::Counts c = r.osc.counts();
            const bool settled = c.received > 0 && c.received == last.received &&
                                 c.received == c.applied + c.ignored + c.dropped;
            last = c;
            return settled;
        },
        15000));
    const OscControl::Counts c = r.osc.counts();
    EXPECT_LE(c.received, kPackets);
    EXPECT_EQ(c.ignored, 0);
    // Turns add up in float: the same number of turns on a fresh camera gives the same sum.
    stage::OpenGLView fresh;
    fresh.awakeFromNib();
    for (int64_t i = 0; i < c.applied; ++i) fresh.turnLeft();
    EXPECT_EQ(view.cameraDirAt(1), fresh.cameraDirAt(1));

    lo_address other = lo_address_new("127.0.0.2", std::to_string(r.osc.port()).c_str());
    lo_send(other, "/loopstage/play", "");
    lo_address_free(other);
    QTest::qWait(300);
    EXPECT_EQ(r.osc.counts().received, c.received);
    EXPECT_FALSE(r.window.orchestra()->isPlaying());
}

lo_message numbers(std::initializer_list<float> values) {
    lo_message m = lo_message_new();
    for (float v : values) lo_message_add_float(m, v);
    return m;
}

// A show controller asks and is answered at /loopstage/reply/...: what it changed, by row or by
// a musician's name, what is wrong with what it sent, which musicians there are and how the
// show plays; with --osc-reply the answers go to the one address named instead.
TEST(RemoteControl, EveryRequestIsAnsweredToItsSenderWithAStatus) {
    Remote r;
    r.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&r.window));
    orchestra::Orchestra& o = *r.window.orchestra();
    r.window.intake().insertRows({0, 1}, {{"violin", test::qclip("violin.mp4"), true, -1, 0, 0},
                                          {"cello", test::qclip("cello.mp4"), true, 1, 0, 0}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.window.intake().pending() == 0; }));
    ASSERT_EQ(o.recordOf(1).name, "cello");
    test::OscController tablet;
    const int to = r.osc.port();

    tablet.send(to, "/loopstage/play");
    test::OscController::Reply reply = tablet.next();
    EXPECT_EQ(reply.path, "/loopstage/reply/play");
    EXPECT_EQ(reply.values, QVariantList{QStringLiteral("ok")});
    tablet.send(to, "/loopstage/musician/cello/position", numbers({2, 0.5f, -3}));
    reply = tablet.next();
    EXPECT_EQ(reply.path, "/loopstage/reply/musician/cello/position");
    EXPECT_EQ(reply.values, QVariantList{QStringLiteral("ok")});
    EXPECT_EQ(o.recordOf(1).x, 2.0f);
    EXPECT_EQ(o.recordOf(1).z, -3.0f);
    EXPECT_EQ(o.recordOf(0).x, -1.0f);
    lo_message hide = lo_message_new();
    lo_message_add_false(hide);
    tablet.send(to, "/loopstage/musician/violin/visible", hide);
    EXPECT_EQ(tablet.next().values, QVariantList{QStringLiteral("ok")});
    EXPECT_FALSE(o.recordOf(0).visible);

    const struct {
        const char* path;
        lo_message arguments;
        const char* why;
    } wrong[] = {
        {"/loopstage/musician/nobody/position", numbers({0, 0, 0}), "no musician named nobody"},
        {"/loopstage/musician/position", numbers({5, 0, 0, 0}), "no row 5"},
        {"/loopstage/camera/height", numbers({50}), "height out of range"},
        {"/loopstage/play", numbers({1}), "takes no arguments"},
        {"/loopstage/open", nullptr, "unknown address"}};
    for (const auto& w : wrong) {
        tablet.send(to, w.path, w.arguments);
        reply = tablet.next();
        EXPECT_EQ(reply.path, QByteArray("/loopstage/reply/") + (w.path + 11)) << w.path;
        EXPECT_EQ(reply.values, (QVariantList{QStringLiteral("error"), QString::fromLatin1(w.why)}))
            << w.path;
    }

    tablet.send(to, "/loopstage/musicians");
    reply = tablet.next();
    EXPECT_EQ(reply.path, "/loopstage/reply/musicians");
    const QVariantList musicians{QStringLiteral("ok"), 2, 0, 2,
                                 // row, name, file, visible, x, y, z, size
                                 0, QStringLiteral("violin"), QStringLiteral("violin.mp4"), false,
                                 -1.0, 0.0, 0.0, 1.0, 1, QStringLiteral("cello"),
                                 QStringLiteral("cello.mp4"), true, 2.0, 0.5, -3.0, 1.0};
    ASSERT_EQ(reply.values.size(), musicians.size());
    for (qsizetype i = 0; i < musicians.size(); ++i)
        EXPECT_EQ(reply.values[i].toString(), musicians[i].toString()) << "argument " << i;
    tablet.send(to, "/loopstage/musicians", numbers({1}));
    reply = tablet.next();
    EXPECT_EQ(reply.values.mid(0, 6),
              (QVariantList{QStringLiteral("ok"), qint64{2}, qint64{1}, qint64{1}, qint64{1},
                            QStringLiteral("cello")}));

    // Two samples after the start of play, the status has its rate and both clips' frames.
    QSignalSpy samples(&r.status, &ShowStatusSampler::sampled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return samples.size() >= 2; }, 10000));
    tablet.send(to, "/loopstage/status");
    reply = tablet.next();
    EXPECT_EQ(reply.path, "/loopstage/reply/status");
    // "ok", playing, ticks/s, late ticks, clips, first, listed, then name, shown, frames/s, late
    ASSERT_EQ(reply.values.size(), 7 + 2 * 4) << reply.values.size();
    EXPECT_EQ(reply.values[0], QStringLiteral("ok"));
    EXPECT_EQ(reply.values[1], true);
    EXPECT_GT(reply.values[2].toDouble(), 0);
    EXPECT_EQ(reply.values.mid(4, 3), (QVariantList{qint64{2}, qint64{0}, qint64{2}}));
    EXPECT_EQ(reply.values[7], QStringLiteral("violin"));
    EXPECT_GT(reply.values[8].toLongLong(), 0);
    EXPECT_EQ(reply.values[11], QStringLiteral("cello"));
    EXPECT_GT(reply.values[12].toLongLong(), 0);
    EXPECT_GT(reply.values[13].toDouble(), 0);

    test::OscController monitor;
    r.osc.setReplyAddress(QHostAddress(QHostAddress::LocalHost), monitor.port);
    tablet.send(to, "/loopstage/stop");
    EXPECT_EQ(monitor.next().path, "/loopstage/reply/stop");
    EXPECT_TRUE(tablet.next(300).path.isEmpty()) << "answered the sender too";
}

// A flood of queries from one sender is answered at a bounded rate, the rest counted; another
// sender is still answered meanwhile.
TEST(RemoteControl, RepliesAreRateLimitedPerSender) {
    Remote r;
    test::OscController flood, other;
    constexpr int kQueries = 200;
    for (int i = 0; i < kQueries; ++i) flood.send(r.osc.port(), "/loopstage/musicians");
    ASSERT_TRUE(r.settled(kQueries));
    other.send(r.osc.port(), "/loopstage/status");
    EXPECT_EQ(other.next().path, "/loopstage/reply/status");
    int answered = 0;
    while (!flood.next(300).path.isEmpty()) ++answered;
    // The queries may straddle two of the limiter's seconds.
    EXPECT_GE(answered, OscControl::kRepliesPerSecond);
    EXPECT_LE(answered, 2 * OscControl::kRepliesPerSecond);
    const OscControl::Counts c = r.osc.counts();
    EXPECT_EQ(c.replied, answered + 1);
    EXPECT_EQ(c.unanswered, kQueries - answered);
}

// Bundles are unpacked, nested ones too: one for now acts at once, one time-tagged for a later
// moment of the system clock acts then and not before, and a malformed one is ignored.
TEST(RemoteControl, BundlesActAtTheirTimeTags) {
    Remote r;
    lo_timetag now;
    lo_timetag_now(&now);
    lo_bundle atOnce = lo_bundle_new(LO_TT_IMMEDIATE);
    lo_message height = lo_message_new();
    lo_message_add_float(height, 1.5f);
    lo_bundle_add_message(atOnce, "/loopstage/camera/height", height);
    lo_bundle inner = lo_bundle_new(LO_TT_IMMEDIATE);
    lo_bundle_add_message(inner, "/loopstage/camera/turnleft", lo_message_new());
    lo_bundle_add_bundle(atOnce, inner);
    lo_send_bundle(r.to, atOnce);
    lo_bundle_free_recursive(atOnce);
    ASSERT_TRUE(r.settled(2));
    EXPECT_FLOAT_EQ(r.window.cameraHeightSlider()->floatValue(), 1.5f);
    EXPECT_NE(r.window.openGLView()->cameraDirAt(1), 0.0f);

    // Play, 600 ms from now by the system clock.
    lo_timetag later = now;
    const uint64_t fraction = later.frac + uint64_t{0x100000000} * 6 / 10;
    later.sec += static_cast<uint32_t>(fraction >> 32);
    later.frac = static_cast<uint32_t>(fraction);
    lo_bundle timed = lo_bundle_new(later);
    lo_bundle_add_message(timed, "/loopstage/play", lo_message_new());
    QElapsedTimer sent;
    sent.start();
    lo_send_bundle(r.to, timed);
    lo_bundle_free_recursive(timed);
    QTest::qWait(200);
    EXPECT_FALSE(r.window.orchestra()->isPlaying()) << "acted before its time";
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.window.orchestra()->isPlaying(); }, 3000));
    EXPECT_GE(sent.elapsed(), 500);
    EXPECT_TRUE(r.settled(3));

    const OscControl::Counts before = r.osc.counts();
    sendRaw(r.osc.port(), QByteArray("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\x40", 20));
    EXPECT_TRUE(QTest::qWaitFor([&] { return r.osc.counts().ignored == before.ignored + 1; }));
    r.window.orchestra()->togglePlayback();
}

}  // namespace
}  // namespace loopstage::app
