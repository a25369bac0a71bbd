/*
 * Collects one line per clip per tick from the tick's thread into a bounded buffer and writes them
 * out as text on the main thread. record() appends under mutex_, or only counts a drop once
 * kCapacity lines wait. flush() runs from the timer that open() starts and from the destructor: it
 * swaps the buffer out under the lock, then formats and writes it with no lock held. Host times
 * become UTC at flush time, through the loop clock.
 */
#include "orchestra/FrameLog.h"

#include "platform/SystemClock.h"

namespace loopstage::orchestra {

FrameLog::FrameLog(platform::LoopClock& clock) : clock_(clock) {
    // Both vectors are reserved in full, and flush() trades their storage back and forth, so
    // record()'s push_back never allocates.
    waiting_.reserve(kCapacity);
    writing_.reserve(kCapacity);
    QObject::connect(&timer_, &QTimer::timeout, [this] { flush(); });
}

FrameLog::~FrameLog() { flush(); }

bool FrameLog::open(const QString& path, QString* error) {
    file_.setFileName(path);
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        *error = file_.errorString();
        return false;
    }
    // 250 ms gives four flushes a second; before open() no timer runs.
    timer_.start(250);
    return true;
}

void FrameLog::record(int64_t outputHostNs, int row, int64_t movieTimeNs) {
    std::lock_guard lock(mutex_);
    if (waiting_.size() == kCapacity) {
        ++dropped_;
        return;
    }
    waiting_.push_back({outputHostNs, row, movieTimeNs});
}

void FrameLog::flush() {
    int64_t dropped = 0;
    {
        // Swapped, not copied: the tick waits for no file and no allocation.
        std::lock_guard lock(mutex_);
        writing_.swap(waiting_);
        dropped = std::exchange(dropped_, 0);
    }
    // With no file open, the waiting lines and the drop count are thrown away.
    if (!file_.isOpen()) return writing_.clear();
    QByteArray text;
    // About 40 bytes per line, so most flushes build the text without growing it.
    text.reserve(static_cast<qsizetype>(writing_.size()) * 40);
    // Host time to UTC as the clock maps it now: it is measured again within a quarter second.
    for (const Line& l : writing_) {
        text += QByteArray::number(static_cast<qlonglong>(clock_.utcAt(l.outputHostNs)));
        text += ' ';
        text += QByteArray::number(l.row);
        text += ' ';
        text += QByteArray::number(static_cast<qlonglong>(l.movieTimeNs));
        text += '\n';
    }
    // The drop count written here is reset to 0 under the lock, so each drop is reported once.
    if (dropped) text += "# dropped " + QByteArray::number(static_cast<qlonglong>(dropped)) + '\n';
    writing_.clear();
    file_.write(text);
    file_.flush();
}

}  // namespace loopstage::orchestra
