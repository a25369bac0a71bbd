/*
 * Turns the program's arguments into a CommandLine, or into a message and an exit outcome. Every
 * option is declared on a QCommandLineParser, along with hidden Qt window-system options so they
 * do not fail parsing. The values are checked one by one, and the first bad value returns
 * ExitFailure. The output is written only when every check passes. Cross-option rules are checked
 * after the values they depend on: the OSC reply, bind and group options, --view with a show, and
 * a show against movies.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace loopstage::app {
namespace {

// Gives the messages in this file the translation context "CommandLine", since this file has no
// QObject.
QString tr(const char* text) { return QCoreApplication::translate("CommandLine", text); }

}  // namespace

// Matches on the suffix alone, ignoring case, so "Show.LOOPSTAGE" counts and the file is never
// opened to check.
bool looksLikeShowFile(const QString& path) {
    return path.endsWith(QLatin1String(".loopstage"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
}

CommandLineOutcome parseCommandLine(const QStringList& arguments, CommandLine* out,
                                    QString* message) {
    QCommandLineParser parser;
    parser.setApplicationDescription(tr("Plays looping video clips side by side on one 3D stage."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption play(QStringLiteral("play"), tr("Start playing at once."));
    const QCommandLineOption fullScreen(QStringLiteral("fullscreen"),
                                        tr("Show the stage alone, full screen."));
    const QCommandLineOption screen(QStringLiteral("screen"),
                                    tr("Open the window on screen <n>, counted from 0."),
                                    QStringLiteral("n"));
    const QCommandLineOption oscPort(
        QStringLiteral("osc-port"),
        tr("Take OSC remote control messages on UDP port <port> (off unless given)."),
        QStringLiteral("port"));
    const QCommandLineOption oscBind(
        QStringLiteral("osc-bind"),
        tr("Take OSC messages on address <address> only (default 127.0.0.1)."),
        QStringLiteral("address"));
    const QCommandLineOption oscReply(
        QStringLiteral("osc-reply"),
        tr("Send every OSC reply to <host:port> (an IP address) instead of the sender."),
        QStringLiteral("host:port"));
    const QCommandLineOption oscGroup(
        QStringLiteral("osc-group"),
        tr("Take OSC messages sent to the multicast group <group:port> too, on the interface of "
           "--osc-bind; never forwarded past the local network."),
        QStringLiteral("group:port"));
    const QCommandLineOption statusFile(
        QStringLiteral("status-file"),
        tr("Keep the show's status in <path> as JSON, rewritten whole once a second."),
        QStringLiteral("path"));
    const QCommandLineOption sync(
        QStringLiteral("sync"),
        tr("Every clip's loop follows the system clock, so machines whose clocks are in step "
           "show the same frames."));

    const QCommandLineOption view(
        QStringLiteral("view"),
        tr("Draw the show's view <name>: its camera, and its screen of a wall when it is a tile."),
        QStringLiteral("name"));
    const QCommandLineOption frameLog(
        QStringLiteral("frame-log"),
        tr("Write the output time of every refresh and the frame each clip showed on it to "
           "<path>, to hold machines side by side."),
        QStringLiteral("path"));
    const QCommandLineOption preloadBudget(
        QStringLiteral("preload-budget"),
        tr("Keep short loops decoded in up to <MiB> of memory, all clips together (default: a "
           "quarter of the machine's memory; 0: decode every pass)."),
        QStringLiteral("MiB"));
    parser.addOptions({play, fullScreen, screen, oscPort, oscBind, oscReply, oscGroup, statusFile,
                       preloadBudget, sync, view, frameLog});
    // Qt's own window-system options (-platform offscreen, -display :1, ...) are the
    // application's to take; they pass through here unnamed in the help.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Qt options that take a value must be declared with one. Otherwise "-platform offscreen"
    // would leave "offscreen" as a positional argument, which would be read as a movie.
    for (const char* name :
         {"platform", "platformpluginpath", "platformtheme", "plugin", "display", "geometry",
          "qwindowgeometry", "qwindowicon", "qwindowtitle", "style", "stylesheet", "session"}) {
        QCommandLineOption qtOption(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    // These Qt options are flags with no value.
    for (const char* name : {"reverse", "nograb", "dograb", "widgetcount"}) {
        QCommandLineOption qtOption(QString::fromLatin1(name));
        qtOption.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qtOption);
    }
    parser.addPositionalArgument(QStringLiteral("show-or-movies"),
                                 tr("A show file (.loopstage), or movie files to add."),
                                 QStringLiteral("[SHOW | MOVIE...]"));

    // Every error message ends with a pointer to --help, and every error gives ExitFailure.
    auto fail = [&](const QString& what) {
        *message = what + QLatin1Char('\n') +
                   tr("Try '%1 --help'.").arg(QCoreApplication::applicationName());
        return CommandLineOutcome::ExitFailure;
    };
    // Parsing fails on an unknown option or a missing value, and parser.errorText() says which.
    if (!parser.parse(arguments)) return fail(parser.errorText());
    if (parser.isSet(help)) {
        *message = parser.helpText();
        return CommandLineOutcome::ExitSuccess;
    }
    if (parser.isSet(version)) {
        *message = QCoreApplication::applicationName() + QLatin1Char(' ') +
                   QCoreApplication::applicationVersion();
        return CommandLineOutcome::ExitSuccess;
    }

    CommandLine line;
    line.play = parser.isSet(play);
    line.fullScreen = parser.isSet(fullScreen);
    line.sync = parser.isSet(sync);
    bool ok = true;
    if (parser.isSet(screen)) {
        // toInt fails on any non-number, so "--screen one" and "--screen -1" both fail.
        line.screen = parser.value(screen).toInt(&ok);
        if (!ok || line.screen < 0) return fail(tr("--screen: a screen number from 0 is expected"));
    }
    if (parser.isSet(oscPort)) {
        line.oscPort = parser.value(oscPort).toInt(&ok);
        if (!ok || line.oscPort < 1 || line.oscPort > 65535)
            return fail(tr("--osc-port: a port from 1 to 65535 is expected"));
    }
    if (parser.isSet(oscBind)) {
        if (!line.oscBind.setAddress(parser.value(oscBind)))
            return fail(tr("--osc-bind: an IP address is expected"));
    }
    // No name lookup: it could wait on the network, and the answer could change.
    auto hostAndPort = [&](const QString& value, QHostAddress* host, int* port) {
        // The last colon splits off the port, so "[::1]:9000" gives "[::1]" and port 9000. The
        // brackets are then stripped to "::1". A value with no colon fails the colon >= 0 test
        // even when it parses as a port.
        const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
        QString name = value.left(colon);
        if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
            name = name.mid(1, name.size() - 2);
        *port = value.mid(colon + 1).toInt(&ok);
        return colon >= 0 && ok && *port >= 1 && *port <= 65535 && host->setAddress(name);
    };
    if (parser.isSet(oscGroup)) {
        if (!hostAndPort(parser.value(oscGroup), &line.oscGroup, &line.oscGroupPort) ||
            line.oscGroup.protocol() != QAbstractSocket::IPv4Protocol ||
            !line.oscGroup.isMulticast())
            return fail(
                tr("--osc-group: an IPv4 multicast group and a port are expected, as "
                   "239.255.0.1:9000"));
        if (line.oscBind.protocol() != QAbstractSocket::IPv4Protocol)
            return fail(tr("--osc-group: --osc-bind must name an IPv4 interface address"));
    }
    // A nonzero port means the option was given, because both checks above reject 0.
    const bool remote = line.oscPort || line.oscGroupPort;
    if (parser.isSet(oscReply)) {
        if (!hostAndPort(parser.value(oscReply), &line.oscReplyHost, &line.oscReplyPort))
            return fail(
                tr("--osc-reply: an IP address and a port are expected, as 127.0.0.1:9001"));
        // This check follows the format check, so a malformed value is reported as malformed
        // first.
        if (!remote) return fail(tr("--osc-reply needs --osc-port or --osc-group"));
    }
    if (parser.isSet(statusFile)) {
        line.statusFile = parser.value(statusFile);
        if (line.statusFile.isEmpty()) return fail(tr("--status-file: a file name is expected"));
    }
    if (parser.isSet(preloadBudget)) {
        line.preloadBudgetMiB = parser.value(preloadBudget).toLongLong(&ok);
        // The upper bound, 2^40 MiB, is 2^60 bytes, which still fits an int64_t. A budget of 0 is
        // allowed.
        if (!ok || line.preloadBudgetMiB < 0 || line.preloadBudgetMiB > (int64_t{1} << 40))
            return fail(tr("--preload-budget: a size in MiB from 0 is expected"));
    }
    // This is checked after the group is parsed, since either a port or a group justifies
    // --osc-bind.
    if (parser.isSet(oscBind) && !line.oscPort && !line.oscGroupPort)
        return fail(tr("--osc-bind needs --osc-port or --osc-group"));
    // value() is empty when the option is absent. isSet below tells an absent option from an
    // explicit empty value such as --view "".
    line.view = parser.value(view);
    line.frameLog = parser.value(frameLog);
    if (parser.isSet(frameLog) && line.frameLog.isEmpty())
        return fail(tr("--frame-log: a file name is expected"));
    if (parser.isSet(view) && line.view.isEmpty()) return fail(tr("--view: a name is expected"));
    const QStringList files = parser.positionalArguments();
    // The first positional argument decides the mode. "a.loopstage b.mov" fails here, and "a.mov
    // b.json" fails in the loop at b.json.
    if (!files.isEmpty() && looksLikeShowFile(files.first())) {
        if (files.size() > 1) return fail(tr("give one show, or movies, not both"));
        line.show = files.first();
    } else {
        for (const QString& file : files) {
            if (looksLikeShowFile(file)) return fail(tr("give one show, or movies, not both"));
            line.movies.append(file);
        }
    }
    // A view names a part of a show, so it is meaningless with movies alone or with nothing.
    if (!line.view.isEmpty() && line.show.isEmpty()) return fail(tr("--view needs a show"));
    *out = std::move(line);
    return CommandLineOutcome::Run;
}

}  // namespace loopstage::app
