#include "platform/Logging.h"

#include <QString>
#include <QtGlobal>

#include "platform/FileNames.h"

namespace loopstage::platform {
namespace {

QtMessageHandler gWritten = nullptr;

// A line is one line: what a peer sent or a file is named may hold a newline or an escape
// sequence, which would forge lines of its own or drive the terminal.
void escapeControls(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (gWritten) gWritten(type, context, printableLogText(message));
}

}  // namespace

QString printableLogText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
        else if (isStrayByte(u))  // a byte of a file name that is not UTF-8
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u - 0xdc00), 2, 16);
        else
            out += c;
    }
    return out;
}

void installLogFormat() {
    qSetMessagePattern(
        QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{appname}[%{pid}] %{message}"));
    if (!gWritten) gWritten = qInstallMessageHandler(escapeControls);
}

}  // namespace loopstage::platform
