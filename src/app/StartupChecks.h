#pragma once

#include <QString>

namespace loopstage::app {

// Qt ends a program that finds no display with abort() and a paragraph of its own; a service
// manager (and a person at a terminal) should read one line and status 2 instead, like any
// other reason the show cannot start.
//
// Lives around the construction of the QApplication (one at a time, on the main thread): while
// it does, Qt's messages are held back, and a fatal one prints `loopstage: <why>` and ends the
// process with status 2. Once the application stands, the held messages go out as they would
// have.
class DisplayGuard {
public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;

    // The first warning Qt gave since, or empty.
    QString firstComplaint() const;
    // What was held goes nowhere: the one line said it.
    void forget();
};

// Whether the display gives an OpenGL context in the program's pixel format that can be made
// current; false with why in `error`. Needs the QGuiApplication; main thread.
bool openGLAvailable(QString* error);

}  // namespace loopstage::app
