#pragma once

#include <QStringList>

class QStatusBar;

namespace loopstage::orchestra {
class Orchestra;
}

namespace loopstage::app {

// The status bar's passing messages: what went wrong with a clip, what was saved. Several
// troubles of one user action (ten files chosen at once) make one message.
//
// Threads: main thread, like the status bar it writes to, which outlives it.
class Notices {
public:
    static constexpr int kMessageMs = 6000;

    explicit Notices(QStatusBar& bar) : bar_(bar) {}

    // Shown for a while on the left of the status bar.
    void tell(const QString& text);
    // One message, longer on screen the more it holds; nothing for none.
    void tellTogether(const QStringList& texts);
    // Every clip whose decoder gave up since the last look.
    void tellClipsThatGaveUp(const orchestra::Orchestra& orchestra);

private:
    QStatusBar& bar_;
};

}  // namespace loopstage::app
