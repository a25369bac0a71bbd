#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace loopstage::app {

// What the program was asked to do when started:
//   loopstage [--play] [--fullscreen] [--screen N] [--osc-port PORT] [--osc-bind ADDR]
//             [--osc-reply HOST:PORT] [--osc-group GROUP:PORT]
//             [--status-file PATH] [--preload-budget MIB] [--sync] [--view NAME]
//             [--frame-log PATH]
//             [SHOW | MOVIE...]
struct CommandLine {
    bool play = false;
    bool fullScreen = false;
    int screen = -1;  // -1: wherever the window system puts the window
    int oscPort = 0;  // 0: no remote control
    QHostAddress oscBind{QHostAddress::LocalHost};
    QHostAddress oscReplyHost;  // replies go here when oscReplyPort is set, else to the sender
    int oscReplyPort = 0;
    QHostAddress oscGroup;  // a multicast group joined on oscBind's interface, when oscGroupPort
    int oscGroupPort = 0;
    QString statusFile;             // a file to keep the show's status in, or empty
    int64_t preloadBudgetMiB = -1;  // memory for short loops played from memory; -1: the default
    bool sync = false;              // loops follow the system clock, whatever the show says
    QString view;                   // the show's view this machine draws, or empty
    QString frameLog;               // a file to record every refresh's frames in, or empty
    QString show;                   // a show file to open, or empty
    QStringList movies;             // movie files to add, in order
};

enum class CommandLineOutcome { Run, ExitSuccess, ExitFailure };

// Reads the arguments (the program's name first). --help and --version put their text in
// `message` and ask for a successful exit; a bad option or value puts what is wrong there and
// asks for a failed exit, so a service manager sees it. Needs a QCoreApplication.
CommandLineOutcome parseCommandLine(const QStringList& arguments, CommandLine* out,
                                    QString* message);

// A show file rather than a movie: by its name, as the Save show dialog names them.
bool looksLikeShowFile(const QString& path);

}  // namespace loopstage::app
