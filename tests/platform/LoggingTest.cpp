// Log lines stay single lines whatever a peer sent or a file is called.
#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include "platform/Logging.h"

namespace loopstage::platform {
namespace {

QStringList gSeen;
void seeMessage(QtMsgType, const QMessageLogContext&, const QString& message) { gSeen << message; }

TEST(Logging, ControlCharactersFromPeersAndFileNamesCannotForgeLines) {
    const QtMessageHandler before = qInstallMessageHandler(seeMessage);
    installLogFormat();
    const QByteArray address("/loopstage/x\n2026-12-13 09:00:00.000 loopstage[1] Starting");
    qInfo("OSC message from %s ignored", address.constData());
    qInfo("movie %s: not a movie", "caf\xc3\xa9\r\x1b[2Jclip\xe2\x80\xa8.mp4");
    qInstallMessageHandler(before);
    ASSERT_EQ(gSeen.size(), 2);
    EXPECT_EQ(gSeen[0],
              "OSC message from /loopstage/x\\x0a2026-12-13 09:00:00.000 loopstage[1] Starting "
              "ignored");
    EXPECT_EQ(gSeen[1], QString::fromUtf8("movie café\\x0d\\x1b[2Jclip\\x2028.mp4: not a movie"));
    // Text without control characters is left as it is.
    EXPECT_EQ(printableLogText(QStringLiteral("Taking OSC messages on 127.0.0.1 port 9000")),
              QStringLiteral("Taking OSC messages on 127.0.0.1 port 9000"));
}

}  // namespace
}  // namespace loopstage::platform
