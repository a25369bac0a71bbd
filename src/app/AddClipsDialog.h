#pragma once

#include <QStringList>
#include <functional>

class QWidget;

namespace loopstage::app {

// File > Add clips...: a window-modal dialog for movie files that never blocks the show. It
// opens where clips were last chosen (the movies folder at first) and hands the files chosen,
// in order, to `chosen`.
//
// Threads: main thread.
void askForClips(QWidget& parent, std::function<void(const QStringList&)> chosen);

}  // namespace loopstage::app
