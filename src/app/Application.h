#pragma once

namespace loopstage::app {

class MainWindow;
class ShowStatusSampler;
struct OscCommand;
struct OscReply;

// Process-wide settings every QApplication of the program needs, set before it is created:
// the drawing context moves between the main thread and the display link's thread.
void prepareApplication();

// The application entry: creates the application and the main window, runs the event loop and
// returns its result.
int applicationMain(int argc, char** argv);

// A remote-control request carried out on the window's thread, as the window's own controls
// would, or a query answered; an error when it names a row, a name or a height that does not
// exist. The status query answers from `status` (figures of the last second) when given.
OscReply applyRemoteCommand(MainWindow& window, const OscCommand& command,
                            ShowStatusSampler* status = nullptr);

}  // namespace loopstage::app
