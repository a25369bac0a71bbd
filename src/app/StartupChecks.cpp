/*
 * Holds Qt's log messages back while the application is built, so a missing display ends with one
 * line on stderr and status 2. It also checks whether the display gives an OpenGL context that can
 * be made current. DisplayGuard installs holdMessage as the handler and, on destruction, restores
 * the previous handler and replays what was held. The held list is a file-scope pointer that is
 * valid only while a guard lives. openGLAvailable wraps its check in a guard and puts Qt's first
 * complaint into its error.
 */
#include "app/StartupChecks.h"

#include <unistd.h>

#include <QList>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QtGlobal>
#include <cstdio>

#include "platform/Displays.h"

namespace loopstage::app {
namespace {

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

// At file scope so the free handler function can reach them; this is why only one guard may live
// at a time.
QtMessageHandler previousHandler = nullptr;
QList<HeldMessage>* held = nullptr;

QString displayNames() {
    const QByteArray x = qgetenv("DISPLAY"), wayland = qgetenv("WAYLAND_DISPLAY");
    if (x.isEmpty() && wayland.isEmpty())
        return QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    QStringList names;
    if (!x.isEmpty()) names << QStringLiteral("DISPLAY=") + QString::fromLocal8Bit(x);
    if (!wayland.isEmpty())
        names << QStringLiteral("WAYLAND_DISPLAY=") + QString::fromLocal8Bit(wayland);
    return names.join(QStringLiteral(", "));
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        // The category is copied, because only the text and type would otherwise outlive this
        // call.
        held->append({type, QByteArray(context.category ? context.category : ""), text});
        return;
    }
    // Qt's own words name the plug-in it tried; the first thing it complained of before that
    // says what went wrong with the display.
    QString why = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    // The first warning or critical held replaces the first line of Qt's fatal text.
    for (const HeldMessage& m : *held) {
        if (m.type == QtWarningMsg || m.type == QtCriticalMsg) {
            why = m.text.trimmed();
            break;
        }
    }
    std::fprintf(stderr, "loopstage: no display to show the stage on (%s): %s\n",
                 qUtf8Printable(displayNames()), qUtf8Printable(why));
    // Flushed by hand because _exit skips the flushing of stdio buffers.
    std::fflush(stderr);
    // Qt is half-way through building its application: nothing of ours is worth unwinding.
    _exit(2);
}

}  // namespace

DisplayGuard::DisplayGuard() {
    held = new QList<HeldMessage>;
    previousHandler = qInstallMessageHandler(&holdMessage);
}

DisplayGuard::~DisplayGuard() {
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& m : *held) {
        // Replayed with only the category; file, line and function are not kept.
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.constData());
        // With no earlier handler, the message is formatted as Qt's default would be and goes to
        // stderr.
        if (previousHandler)
            previousHandler(m.type, context, m.text);
        else
            std::fprintf(stderr, "%s\n",
                         qUtf8Printable(qFormatLogMessage(m.type, context, m.text)));
    }
    delete held;
    held = nullptr;
}

QString DisplayGuard::firstComplaint() const {
    for (const HeldMessage& m : *held)
        if (m.type == QtWarningMsg || m.type == QtCriticalMsg) return m.text.trimmed();
    return {};
}

void DisplayGuard::forget() { held->clear(); }

bool openGLAvailable(QString* error) {
    // Qt says why in a warning of its own; it belongs in the one line.
    DisplayGuard qtSays;
    // Appends Qt's first complaint in parentheses after the fixed reason, then drops what was held
    // so it is not replayed after that line.
    auto refuse = [&](const char* what) {
        const QString why = qtSays.firstComplaint();
        *error = QString::fromLatin1(what) +
                 (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
        qtSays.forget();
        return false;
    };
    QOpenGLContext context;
    context.setFormat(platform::defaultPixelFormat());
    if (!context.create()) return refuse("the display gives no OpenGL context");
    QOffscreenSurface surface;
    // The surface takes the format the context actually got, not the one requested.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return refuse("an OpenGL context of this display cannot be made current");
    // Released so the check leaves no context current; context and surface are destroyed before
    // the guard replays messages.
    context.doneCurrent();
    return true;
}

}  // namespace loopstage::app
