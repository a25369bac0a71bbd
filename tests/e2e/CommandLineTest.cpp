// The real program started as a service manager starts it, on the test's own X display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtTest>
#include <QtWidgets>
#include <map>

#include "orchestra/ShowFile.h"
#include "support/Support.h"

namespace {

struct Outcome {
    int status = -1;
    QString out, err;
};

Outcome runToEnd(const QStringList& arguments) {
    QProcess p;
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
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(LOOPSTAGE_BINARY), movies);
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
