// The real program started as a service manager starts it, on the test's own X display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <QtWidgets>
#include <filesystem>
#include <map>

#include "orchestra/ShowFile.h"
#include "support/NotifySocket.h"
#include "support/OscController.h"
#include "support/Support.h"

namespace {

struct Outcome {
    int status = -1;
    QString out, err;
};

Outcome runToEnd(const QStringList& arguments, const QProcessEnvironment& environment =
                                                   QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(QStringLiteral(LOOPSTAGE_BINARY), arguments);
    Outcome r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The generated frame at the centre of the whole screen, or -1.
int frameAtScreenCentre() {
    QImage s = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    s.convertTo(QImage::Format_RGBA8888);
    return loopstage::test::frameAtCentre(s.constBits(), s.width(), s.height(),
                                          static_cast<int>(s.bytesPerLine()));
}

TEST(CommandLine, AnswersHelpAndRefusesWhatItCannotDoWithAStatus) {
    const Outcome help = runToEnd({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.contains(QLatin1String("--osc-port"))) << help.out.toStdString();

    QTemporaryDir folder;
    const QString foreign = folder.filePath("foreign.json");
    QFile f(foreign);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("{\"format\": \"other\"}") > 0);
    f.close();
    // Shows without the view asked for: one with none, one with others.
    loopstage::orchestra::Show show;
    const QString plain = folder.filePath("plain.loopstage");
    const QString wall = folder.filePath("wall.loopstage");
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(plain, show, &error));
    show.views.append({QStringLiteral("left"), {}, true, {2, 1, 0, 0, 0}});
    show.views.append({QStringLiteral("right"), {}, true, {2, 1, 1, 0, 0}});
    ASSERT_TRUE(loopstage::orchestra::writeShow(wall, show, &error));
    struct Case {
        QStringList arguments;
        const char* saying;
    };
    const Case refused[] = {
        {{QStringLiteral("--bogus")}, "bogus"},
        {{QStringLiteral("--screen"), QStringLiteral("9")}, "--screen 9"},
        {{QStringLiteral("--osc-port"), QStringLiteral("0")}, "--osc-port"},
        {{QStringLiteral("--osc-bind"), QStringLiteral("nowhere"), QStringLiteral("--osc-port"),
          QStringLiteral("9000")},
         "--osc-bind"},
        {{QStringLiteral("--osc-port"), QStringLiteral("9000"), QStringLiteral("--osc-reply"),
          QStringLiteral("tablet:9001")},
         "--osc-reply: an IP address"},
        {{QStringLiteral("--osc-reply"), QStringLiteral("127.0.0.1:9001")}, "needs --osc-port"},
        {{QStringLiteral("--osc-group"), QStringLiteral("127.0.0.1:9000")},
         "--osc-group: an IPv4 multicast group"},
        {{QStringLiteral("--osc-group"), QStringLiteral("239.255.0.1")}, "--osc-group"},
        {{QStringLiteral("--osc-bind"), QStringLiteral("::1"), QStringLiteral("--osc-group"),
          QStringLiteral("239.255.0.1:9000")},
         "IPv4 interface"},
        {{QStringLiteral("--status-file"), QString()}, "--status-file"},
        {{QStringLiteral("--view"), QStringLiteral("left"), QStringLiteral("a.mp4")},
         "--view needs a show"},
        {{QStringLiteral("--view"), QStringLiteral("left"), plain}, "the show has no views"},
        {{QStringLiteral("--view"), QStringLiteral("middle"), wall},
         "no view named middle (its views: left, right)"},
        {{QStringLiteral("a.loopstage"), QStringLiteral("b.mp4")}, "not both"},
        {{QStringLiteral("/nowhere/a.loopstage")}, "a.loopstage"},
        {{foreign}, "not a show of this program"},
    };
    for (const Case& c : refused) {
        const Outcome r = runToEnd(c.arguments);
        EXPECT_EQ(r.status, 2) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.saying))) << r.err.toStdString();
    }
}

// A UDP port nothing listens on just now.
int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// The addresses UDP sockets of this machine listen on at `port`, as the kernel lists them
// (IPv6 ones by their hex digits).
QStringList udpListeners(int port) {
    QStringList found;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // "  sl  local_address rem_address ...": the local one as ADDRESS:PORT in hex, the
            // address as the kernel holds it (network order) printed as a number.
            const QList<QByteArray> fields = line.simplified().split(' ');
            const QList<QByteArray> local = fields.value(1).split(':');
            bool ok = false;
            if (local.size() != 2 || local[1].toInt(&ok, 16) != port || !ok) continue;
            if (local[0].size() != 8) {
                found << QString::fromLatin1(local[0]);
                continue;
            }
            const in_addr address{static_cast<in_addr_t>(local[0].toUInt(nullptr, 16))};
            char text[INET_ADDRSTRLEN] = {};
            found << QString::fromLatin1(::inet_ntop(AF_INET, &address, text, sizeof text));
        }
    }
    return found;
}

// Started for an installation from a saved show: the stage alone fills the screen and the
// show's clip plays, with no one at the keyboard. How soon is left to benchmarks: a loaded
// machine can take seconds just to start a process. Remote control asked for with no address
// listens on this machine's loopback address alone, out of reach of the network.
TEST(CommandLine, PlayFullScreenShowsTheClipPlayingOnTheWholeScreen) {
    loopstage::orchestra::Show show;
    show.musicians.append({"cli", loopstage::test::qclip("cli.mp4"), true, 0, 0, 0});
    QTemporaryDir folder;
    const QString path = folder.filePath("installation.loopstage");
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(path, show, &error)) << error.toStdString();
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(LOOPSTAGE_BINARY),
                  {QStringLiteral("--play"), QStringLiteral("--fullscreen"),
                   QStringLiteral("--osc-port"), QString::number(port), path});
    int first = -1;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (first = frameAtScreenCentre()) >= 0; }, 30000));
    EXPECT_TRUE(first >= 0 && QTest::qWaitFor(
                                  [&] {
                                      const int now = frameAtScreenCentre();
                                      return now >= 0 && now != first;
                                  },
                                  10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !udpListeners(port).isEmpty(); }, 5000));
    EXPECT_EQ(udpListeners(port), QStringList{QStringLiteral("127.0.0.1")});
    program.terminate();
    // Generous: a sanitizer build on a busy machine was seen to take over 5 s to tear down.
    EXPECT_TRUE(program.waitForFinished(20000));
}

// Started where no window can be had: one line that says why, and the status a service
// manager is told not to retry, instead of Qt's abort.
TEST(CommandLine, WithoutADisplayOrOpenGLItSaysSoInOneLineWithStatusTwo) {
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        noDisplay.remove(QString::fromLatin1(name));
    // Qt's X11 plug-in with no OpenGL to offer, as on a display whose driver has none.
    QProcessEnvironment noOpenGL = QProcessEnvironment::systemEnvironment();
    noOpenGL.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    const struct {
        QProcessEnvironment environment;
        const char* saying;
    } cases[] = {{noDisplay, "no display"}, {noOpenGL, "OpenGL"}};
    for (const auto& c : cases) {
        const Outcome r = runToEnd({}, c.environment);
        EXPECT_EQ(r.status, 2) << r.err.toStdString();
        // Log lines of the start (stamped, as every log line) may come before it.
        const QStringList said = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                     .filter(QRegularExpression(QStringLiteral("^loopstage: ")));
        ASSERT_EQ(said.size(), 1) << r.err.toStdString();
        EXPECT_TRUE(said[0].contains(QLatin1String(c.saying))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QLatin1String("plugin"))) << r.err.toStdString();
    }
}

// The test plays the service manager with WatchdogSec=2: the program says it is ready, feeds
// the watchdog while it plays, and stops feeding it when its render thread hangs (while its
// window's thread goes on, and its remote still answers); the manager then ends it with
// SIGABRT, as systemd does, and starts it again. Nothing but the program itself speaks on the
// socket: the processes it starts do not inherit it.
TEST(CommandLine, UnderAServiceManagerTheWatchdogStarvesWhenTheRenderThreadHangs) {
    constexpr int kWatchdogMs = 2000;
    loopstage::orchestra::Show show;
    show.musicians.append({"dog", loopstage::test::qclip("dog.mp4"), true, 0, 0, 0});
    loopstage::test::NotifySocket manager;
    ASSERT_TRUE(manager.bound);
    const QString showPath = manager.folder.filePath(QStringLiteral("watched.loopstage"));
    const QString hang = manager.folder.filePath(QStringLiteral("hang"));
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(showPath, show, &error)) << error.toStdString();

    for (int run = 0; run < 2; ++run) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), manager.path);
        environment.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(kWatchdogMs * 1000));
        environment.insert(QStringLiteral("LOOPSTAGE_TEST_HANG_RENDER_WHEN"), hang);
        QProcess program;
        program.setProcessEnvironment(environment);
        const int oscPort = freeUdpPort();
        program.start(QStringLiteral(LOOPSTAGE_BINARY),
                      {QStringLiteral("--play"), QStringLiteral("--osc-port"),
                       QString::number(oscPort), showPath});
        ASSERT_TRUE(program.waitForStarted(10000));
        const pid_t pid = static_cast<pid_t>(program.processId());
        auto expectFromProgram = [&](const loopstage::test::NotifySocket::Message& m) {
            EXPECT_EQ(m.pid, pid) << "'" << m.text.toStdString() << "' from another process";
        };

        loopstage::test::NotifySocket::Message m = manager.next(30000);
        expectFromProgram(m);
        ASSERT_EQ(m.text, QByteArray("READY=1")) << "run " << run;
        std::printf("run %d: READY=1 from pid %d\n", run, static_cast<int>(pid));
        int keepAlives = 0;
        for (QElapsedTimer waited; keepAlives < 3 && waited.elapsed() < 30000;) {
            m = manager.next(kWatchdogMs * 5);
            if (m.text.isEmpty()) continue;
            expectFromProgram(m);
            keepAlives += m.text == "WATCHDOG=1";
        }
        ASSERT_EQ(keepAlives, 3) << "run " << run;
        std::printf("run %d: %d keep-alives while playing\n", run, keepAlives);
        if (run == 1) {
            program.terminate();
            EXPECT_TRUE(program.waitForFinished(10000));
            break;
        }

        QFile(hang).open(QIODevice::WriteOnly);
        QElapsedTimer sinceHang;
        sinceHang.start();
        // Keep-alives in flight may still come; then none for a whole watchdog period.
        int64_t lastKeepAliveMs = -1;
        while (sinceHang.elapsed() < 30000) {
            m = manager.next(kWatchdogMs);
            if (m.text.isEmpty()) break;
            expectFromProgram(m);
            if (m.text == "WATCHDOG=1") lastKeepAliveMs = sinceHang.elapsed();
        }
        ASSERT_LT(sinceHang.elapsed(), 30000) << "the watchdog is still fed";
        std::printf("run %d: render thread hung; last keep-alive %lld ms after, none for %d ms\n",
                    run, static_cast<long long>(lastKeepAliveMs), kWatchdogMs);
        EXPECT_EQ(program.state(), QProcess::Running);
        loopstage::test::OscController remote;
        remote.send(oscPort, "/loopstage/status");
        const loopstage::test::OscController::Reply status = remote.next(10000);
        // "ok", playing, ticks/s, late ticks, clips, first, listed, then the clip's figures.
        ASSERT_EQ(status.values.size(), 11) << status.path.toStdString();
        EXPECT_EQ(status.values[0], QStringLiteral("ok"));
        EXPECT_EQ(status.values[1], true);
        EXPECT_EQ(status.values[7], QStringLiteral("dog"));
        std::printf("run %d: %s", run, status.path.constData());
        for (const QVariant& v : status.values) std::printf(" %s", qUtf8Printable(v.toString()));
        std::printf("\n");
        ::kill(pid, SIGABRT);
        EXPECT_TRUE(program.waitForFinished(10000));
        // The window's thread lived on: it is what said so.
        const QString log = QString::fromUtf8(program.readAllStandardError());
        const qsizetype said = log.indexOf(QLatin1String("the watchdog is no longer fed"));
        EXPECT_GE(said, 0) << log.toStdString();
        std::printf("run %d: ended with SIGABRT by the stand-in manager; it had logged: %s\n", run,
                    qUtf8Printable(
                        log.mid(log.lastIndexOf('\n', said) + 1).section(QLatin1Char('\n'), 0, 0)));
        QFile::remove(hang);
    }
}

// For monitoring without the network: a reader polling the file always finds it whole, sees the
// clip play, and a new version no more than once a second.
TEST(CommandLine, TheStatusFileIsRewrittenWholeAtMostOnceASecond) {
    loopstage::orchestra::Show show;
    show.musicians.append({"monitored", loopstage::test::qclip("monitored.mp4"), true, 0, 0, 0});
    QTemporaryDir folder;
    const QString showPath = folder.filePath(QStringLiteral("monitored.loopstage"));
    const QString statusPath = folder.filePath(QStringLiteral("status.json"));
    QString error;
    ASSERT_TRUE(loopstage::orchestra::writeShow(showPath, show, &error)) << error.toStdString();
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(
        QStringLiteral(LOOPSTAGE_BINARY),
        {QStringLiteral("--play"), QStringLiteral("--status-file"), statusPath, showPath});

    std::vector<QJsonObject> versions;
    // A reader that keeps the file open: written in place, it would see the later versions (and,
    // at the wrong moment, half of one) through it.
    QFile held(statusPath);
    int reads = 0;
    for (QElapsedTimer waited; versions.size() < 4 && waited.elapsed() < 40000; ++reads) {
        QTest::qWait(5);
        QFile file(statusPath);
        if (!file.open(QIODevice::ReadOnly)) continue;
        QJsonParseError parsed;
        const QJsonObject status = QJsonDocument::fromJson(file.readAll(), &parsed).object();
        ASSERT_EQ(parsed.error, QJsonParseError::NoError) << "read half-written, read " << reads;
        if (versions.empty() || versions.back() != status) versions.push_back(status);
        if (!held.isOpen()) {
            ASSERT_TRUE(held.open(QIODevice::ReadOnly));
        }
    }
    ASSERT_TRUE(held.seek(0));
    EXPECT_EQ(QJsonDocument::fromJson(held.readAll()).object(), versions.front())
        << "rewritten in place";
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
    ASSERT_EQ(versions.size(), 4u);
    auto updated = [](const QJsonObject& o) {
        return QDateTime::fromString(o[QLatin1String("updated")].toString(), Qt::ISODateWithMs);
    };
    for (std::size_t i = 1; i < versions.size(); ++i)
        EXPECT_GE(updated(versions[i - 1]).msecsTo(updated(versions[i])), 990);
    const QJsonObject last = versions.back();
    EXPECT_TRUE(last[QLatin1String("playing")].toBool());
    EXPECT_GT(last[QLatin1String("ticks_per_second")].toDouble(), 0);
    const QJsonArray clips = last[QLatin1String("clips")].toArray();
    ASSERT_EQ(clips.size(), 1);
    EXPECT_EQ(clips[0][QLatin1String("name")].toString(), QStringLiteral("monitored"));
    const QJsonArray firstClips = versions[1][QLatin1String("clips")].toArray();
    ASSERT_EQ(firstClips.size(), 1);
    EXPECT_GT(clips[0][QLatin1String("frames_shown")].toInteger(),
              firstClips[0][QLatin1String("frames_shown")].toInteger());
}

// Movies named on the command line each stand in free space in view: three clips, each all in
// a colour of its own, are all seen on the screen, apart, none covering another.
TEST(CommandLine, MoviesGivenAreAllSeenApart) {
    QStringList movies;
    const int colours[] = {2, 5, 7};
    for (const int colour : colours) {
        loopstage::clips::ClipSpec recipe;
        recipe.flatColour = loopstage::clips::colourOfFrame(colour);
        movies << loopstage::test::qclip("apart-" + std::to_string(colour) + ".mp4", recipe);
    }
    // The last one's name is not UTF-8: the shell spells its Latin-1 byte, as no QString can.
    const QByteArray latin1 = QFile::encodeName(movies.last()).replace("apart-7", "apart-\xe9");
    std::filesystem::copy_file(movies.last().toStdString(), latin1.toStdString(),
                               std::filesystem::copy_options::overwrite_existing);
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral("/bin/sh"),
                  {"-c", R"sh(exec "$0" "$1" "$2" "$(printf "$3")")sh", LOOPSTAGE_BINARY, movies[0],
                   movies[1], QString(movies[2]).replace("apart-7", "apart-\\351")});
    // Where each colour shows on the screen.
    std::map<int, QRect> seen;
    auto look = [&] {
        seen.clear();
        QImage s = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = 0; y < s.height(); y += 2)
            for (int x = 0; x < s.width(); x += 2) {
                const QColor c = s.pixelColor(x, y);
                const int frame = loopstage::clips::frameIndexOfColour(
                    {uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue())}, 6);
                if (frame == 2 || frame == 5 || frame == 7) seen[frame] |= QRect(x, y, 2, 2);
            }
        return seen.size() == 3;
    };
    EXPECT_TRUE(QTest::qWaitFor(look, 30000)) << seen.size() << " of 3 seen";
    for (const auto& [colour, where] : seen) {
        EXPECT_GT(where.width(), 20) << colour;
        for (const auto& [other, there] : seen)
            if (other != colour) {
                EXPECT_FALSE(where.intersects(there)) << colour << " " << other;
            }
    }
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(20000));
}

}  // namespace
