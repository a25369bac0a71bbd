/*
 * Starts and runs the program, and turns remote-control commands into the same actions the
 * window's own controls take. applicationMain reads the command line before any display is
 * reached. It then creates the QApplication, checks the screen and OpenGL, builds the main window,
 * opens the show and frame log, adds movies and starts OSC control. Any failure during setup
 * prints to stderr and returns 2 before the event loop runs. applyRemoteCommand serves both the
 * OSC receiver and --play, and the receiver shares the live status sampler with the status file.
 */
#include "app/Application.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "app/ClipIntake.h"
#include "app/ClockWatch.h"
#include "app/CommandLine.h"
#include "app/FullScreenStage.h"
#include "app/MainWindow.h"
#include "app/OscBundle.h"
#include "app/OscControl.h"
#include "app/ServiceNotifier.h"
#include "app/ShowDocument.h"
#include "app/ShowStatus.h"
#include "app/StartupChecks.h"
#include "app/StatusFile.h"
#include "app/TestSeams.h"
#include "app/UndoRecorder.h"
#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "platform/FileNames.h"
#include "platform/Logging.h"
#include "platform/SystemClock.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

void prepareApplication() {
    // These attributes only take effect when set before the QApplication exists, which is why
    // applicationMain calls this before constructing one.
    QCoreApplication::setAttribute(Qt::AA_DontCheckOpenGLContextThreadAffinity);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, false);
    platform::installLogFormat();
}

namespace {

// A stop with a time lands on the first tick whose output is at or after it (the orchestra
// holds the picture from there); the log names that tick, so machines can be held side by side.
void stopOnTime(MainWindow& window, const OscCommand& command) {
    orchestra::Orchestra& controller = *window.orchestra();
    const int64_t tagUtc = utcOfTimeTag(command.timeTag);
    // The callback receives the host time of the chosen tick's output and converts it to UTC with
    // the loop clock for the log line. It holds the window and orchestra by reference, so they
    // must outlive a pending stop, as the window in applicationMain does until exec returns.
    controller.stopAt(command.dueHostNs, [&window, &controller, tagUtc,
                                          path = command.path](int64_t outputHostNs) {
        const int64_t outputUtc = controller.loopClock().utcAt(outputHostNs);
        qInfo("OSC %s tagged %s acted on the tick for output at %s (UTC ns: tag %lld, output %lld)",
              path.constData(), qUtf8Printable(platform::iso8601OfEpoch(tagUtc)),
              qUtf8Printable(platform::iso8601OfEpoch(outputUtc)), static_cast<long long>(tagUtc),
              static_cast<long long>(outputUtc));
        // Stops only if still playing: triggering the toggle when playback was already stopped by
        // then would start it again.
        if (controller.isPlaying()) window.action(QStringLiteral("togglePlayback"))->trigger();
    });
}

}  // namespace

OscReply applyRemoteCommand(MainWindow& window, const OscCommand& command,
                            ShowStatusSampler* status) {
    orchestra::Orchestra& controller = *window.orchestra();
    stage::OpenGLView& view = *window.openGLView();
    orchestra::MusicianTableModel& model = *window.tableModel();
    // A remote's changes change the show but are no undo steps: a sender may send thousands.
    UndoRecorder& undo = window.undoRecorder();
    // Read once; eachRow, the musician list and its clamping all work against this count.
    const int rowCount = model.rowCount({});
    // A default reply is the success answer for every command that has nothing to report.
    const OscReply ok;
    // Triggers the toggle action only when the state differs, so Play while playing changes
    // nothing and still answers ok; going through the action keeps the window's controls in step,
    // as a click would.
    auto playing = [&](bool on) {
        if (controller.isPlaying() != on)
            window.action(QStringLiteral("togglePlayback"))->trigger();
        return ok;
    };
    // A musician's command goes to its row, or to every row of its name.
    auto eachRow = [&](const auto& set) {
        // With no name, the row number selects; with a name, every row whose record carries it,
        // e.g. two rows named the same are both set. All matches are found before any change, so
        // an unknown name or row changes nothing.
        QList<int> rows;
        for (int row = 0; row < rowCount; ++row) {
            if (command.name.isEmpty() ? row == command.row
                                       : controller.recordOf(row).name == command.name)
                rows.append(row);
        }
        if (rows.isEmpty())
            return OscReply::error(command.name.isEmpty()
                                       ? QStringLiteral("no row %1").arg(command.row)
                                       : QStringLiteral("no musician named %1").arg(command.name));
        for (int row : rows) {
            auto cell = [&](const QString& column, const QVariant& value) {
                return undo.setCellUnrecorded(value, column, row);
            };
            // The first refusing row ends the command with an error; rows before it keep the
            // values already written.
            if (!set(cell)) return OscReply::error(QStringLiteral("refused by row %1").arg(row));
        }
        return ok;
    };
    // A list from the row asked for, as long as a reply holds.
    const int first = std::min(command.row, rowCount);
    const int listed = std::min(rowCount - first, OscControl::kRowsPerReply);
    switch (command.kind) {
        case OscCommand::Play:
            return playing(true);
        case OscCommand::Stop:
            // A stop carrying a due time is left to stopOnTime and answered ok at once, before the
            // stop actually happens; the comma operator runs the call and then yields ok.
            if (command.dueHostNs > 0) return stopOnTime(window, command), ok;
            return playing(false);
        case OscCommand::Toggle:
            return playing(!controller.isPlaying());
        case OscCommand::Forward:
            // The view's moves return nothing, so each is run and ok returned through the comma
            // operator.
            return view.goForward(), ok;
        case OscCommand::Backward:
            return view.goBackward(), ok;
        case OscCommand::Left:
            return view.goLeft(), ok;
        case OscCommand::Right:
            return view.goRight(), ok;
        case OscCommand::TurnLeft:
            return view.turnLeft(), ok;
        case OscCommand::TurnRight:
            return view.turnRight(), ok;
        case OscCommand::Height: {
            const float h = command.values[0];
            // Written as a negated range test so that NaN, which fails every comparison, is
            // refused too.
            if (!(h >= stage::HeightSlider::kMinimumHeight &&
                  h <= stage::HeightSlider::kMaximumHeight))
                return OscReply::error(QStringLiteral("height out of range"));
            // Set through the window's height slider, the same control a person would use.
            window.cameraHeightSlider()->setFloatValue(h);
            return ok;
        }
        case OscCommand::Position:
            return eachRow([&](const auto& cell) {
                // The && chain stops at the first refused cell, so a row can be left with X
                // written but not Y or Z.
                return cell(orchestra::ID_COL_X, command.values[0]) &&
                       cell(orchestra::ID_COL_Y, command.values[1]) &&
                       cell(orchestra::ID_COL_Z, command.values[2]);
            });
        case OscCommand::Visible:
            return eachRow(
                [&](const auto& cell) { return cell(orchestra::ID_COL_VISIBLE, command.flag); });
        case OscCommand::Status: {
            // Figures over the last second; without a sampler, as they stand (no rates).
            std::optional<ShowStatusSampler> now;
            // Without a sampler, a temporary one is built in `now` for this reply only; the
            // reference stays valid because `now` lives until the end of this case block.
            const ShowStatus& s = (status ? *status : now.emplace(controller, view)).latest();
            const int clips = static_cast<int>(s.clips.size());
            // Layout: playing, ticks per second, late ticks, clip count; then the first clip index
            // and the count listed; then four values per clip.
            OscReply reply{true, {}, {s.playing, s.ticksPerSecond, s.lateTicks, clips}};
            // Same clamping as the musician list, against the number of clips instead of rows.
            const int from = std::min(command.row, clips);
            const int count = std::min(clips - from, OscControl::kRowsPerReply);
            reply.values << from << count;
            for (int row = from; row < from + count; ++row) {
                const ShowStatus::Clip& c = s.clips[static_cast<std::size_t>(row)];
                reply.values << c.name << c.framesShown << c.framesPerSecond << c.late;
            }
            return reply;
        }
        case OscCommand::Musicians: {
            // Layout: total rows, first row, rows listed, then eight values per musician.
            OscReply reply{true, {}, {rowCount, first, listed}};
            for (int row = first; row < first + listed; ++row) {
                const orchestra::MusicianRecord r = controller.recordOf(row);
                // The file's name only: a path would tell the network about the machine.
                reply.values << row << r.name << QFileInfo(r.file).fileName() << r.visible << r.x
                             << r.y << r.z << r.size;
            }
            return reply;
        }
        // Refused leaves the switch and gets the "not a command" error below, as does any kind the
        // switch does not handle.
        case OscCommand::Refused:
            break;
        case OscCommand::Size:
            return eachRow(
                [&](const auto& cell) { return cell(orchestra::ID_COL_SIZE, command.values[0]); });
    }
    return OscReply::error(QStringLiteral("not a command"));
}

int applicationMain(int argc, char** argv) {
    ServiceNotifier service;  // first: it takes the manager's variables out of the environment
    prepareApplication();
    CommandLine line;
    {
        // Read before any window system is reached: --help, --version and a bad option answer
        // on a machine without a display too.
        QCoreApplication reading(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("loopstage"));
        QCoreApplication::setApplicationVersion(QStringLiteral(LOOPSTAGE_VERSION));
        QString message;
        // Help and version print to stdout and return 0; a bad option prints to stderr and returns
        // 2.
        switch (parseCommandLine(platform::argumentsAsFileNames(argc, argv), &line, &message)) {
            case CommandLineOutcome::ExitSuccess:
                std::fprintf(stdout, "%s\n", qUtf8Printable(message));
                return 0;
            case CommandLineOutcome::ExitFailure:
                std::fprintf(stderr, "loopstage: %s\n", qUtf8Printable(message));
                return 2;
            case CommandLineOutcome::Run:
                break;
        }
    }
    // The guard exists only while the QApplication is constructed, where the window system is
    // first reached, and is destroyed right after it.
    std::optional<DisplayGuard> displayGuard(std::in_place);
    QApplication application(argc, argv);
    displayGuard.reset();
    QApplication::setApplicationName(QStringLiteral("loopstage"));
    QApplication::setApplicationVersion(QStringLiteral(LOOPSTAGE_VERSION));
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Screens are counted from 0, so with two screens --screen 2 is refused; a negative value
    // means no screen was asked for.
    if (line.screen >= static_cast<int>(screens.size())) {
        std::fprintf(stderr, "loopstage: --screen %d: there are %d screens, counted from 0\n",
                     line.screen, static_cast<int>(screens.size()));
        return 2;
    }
    if (QString why; !openGLAvailable(&why)) {
        std::fprintf(stderr, "loopstage: %s\n", qUtf8Printable(why));
        return 2;
    }

    installTestSeams();
    // A negative budget keeps the engine's default; the shift turns MiB into bytes, e.g. 64
    // becomes 67108864.
    if (line.preloadBudgetMiB >= 0)
        media::MovieEngine::setPreloadBudget(line.preloadBudgetMiB << 20);
    MainWindow window;
    if (line.screen >= 0) {
        // The window moves to the screen's available area and is shrunk to fit it, never grown.
        const QRect area = screens[line.screen]->availableGeometry();
        window.move(area.topLeft());
        window.resize(window.size().boundedTo(area.size()));
    }
    window.showDocument().setSyncAlways(line.sync);
    window.showDocument().setViewName(line.view);
    ClockWatch clockWatch(window.orchestra()->loopClock(), *window.statusBar());
    if (!line.show.isEmpty()) {
        QString error;
        if (!window.showDocument().open(line.show, &error)) {
            std::fprintf(stderr, "loopstage: %s: %s\n", qUtf8Printable(line.show),
                         qUtf8Printable(error));
            return 2;
        }
    }
    clockWatch.check();
    // Before the window and playback start: the first tick is recorded too.
    if (!line.frameLog.isEmpty()) {
        QString error;
        auto frameLog = std::make_unique<orchestra::FrameLog>(window.orchestra()->loopClock());
        if (!frameLog->open(line.frameLog, &error)) {
            std::fprintf(stderr, "loopstage: --frame-log %s: %s\n", qUtf8Printable(line.frameLog),
                         qUtf8Printable(error));
            return 2;
        }
        // The orchestra takes ownership of the opened log.
        window.orchestra()->setFrameLog(std::move(frameLog));
    }
    window.show();
    if (!line.movies.isEmpty()) window.intake().add(line.movies);
    if (line.fullScreen) window.fullScreen().set(true);
    // --play takes the same path as a remote Play, with no status sampler.
    if (line.play) applyRemoteCommand(window, {OscCommand::Play});
    // The first callback reports readiness once the window is visible and no clip request is still
    // pending; the second gives the tick count while playing, or -1 when stopped.
    service.start(
        [&] { return window.isVisible() && window.intake().pending() == 0; },
        [&] {
            return window.orchestra()->isPlaying() ? window.orchestra()->tickStats().ticks() : -1;
        });

    // One sampler feeds both the status file and the OSC status replies.
    ShowStatusSampler status(*window.orchestra(), *window.openGLView());
    std::optional<StatusFile> statusFile;
    if (!line.statusFile.isEmpty()) statusFile.emplace(line.statusFile, status);

    // The handler captures the window and sampler by reference; both are locals that outlive the
    // event loop below.
    OscControl remote([&](const OscCommand& c) { return applyRemoteCommand(window, c, &status); });
    if (line.oscReplyPort) remote.setReplyAddress(line.oscReplyHost, line.oscReplyPort);
    // A zero port leaves that way of receiving off; a start failure ends the program before the
    // loop.
    if (line.oscPort) {
        QString error;
        if (!remote.start(line.oscBind, line.oscPort, &error)) {
            std::fprintf(stderr, "loopstage: --osc-port %d on %s: %s\n", line.oscPort,
                         qUtf8Printable(line.oscBind.toString()), qUtf8Printable(error));
            return 2;
        }
        qInfo("Taking OSC messages on %s port %d", qUtf8Printable(line.oscBind.toString()),
              remote.port());
    }
    if (line.oscGroupPort) {
        QString error;
        if (!remote.joinGroup(line.oscGroup, line.oscGroupPort, line.oscBind, &error)) {
            std::fprintf(stderr, "loopstage: --osc-group %s:%d on %s: %s\n",
                         qUtf8Printable(line.oscGroup.toString()), line.oscGroupPort,
                         qUtf8Printable(line.oscBind.toString()), qUtf8Printable(error));
            return 2;
        }
        qInfo("Taking OSC messages sent to group %s port %d on %s",
              qUtf8Printable(line.oscGroup.toString()), line.oscGroupPort,
              qUtf8Printable(line.oscBind.toString()));
    }
    // Every local above outlives exec, so the callbacks referencing them stay valid while events
    // run.
    return QApplication::exec();
}

}  // namespace loopstage::app
