#pragma once

#include <QFile>
#include <QTimer>
#include <cstdint>
#include <mutex>
#include <vector>

namespace loopstage::platform {
class LoopClock;
}  // namespace loopstage::platform

namespace loopstage::orchestra {

// --frame-log: what every refresh showed, clip by clip, for holding two machines' records side
// by side afterwards. One line per clip per tick:
//   OUTPUT_UTC_NS ROW MOVIE_TIME_NS
// the refresh's output time on the system clock (UTC nanoseconds since 1970), the clip's row,
// and the unwrapped movie time of the frame it showed then.
//
// Threads: record() on the tick's thread (a short lock, no file work); the file is written on
// the main thread four times a second and at destruction. At most kCapacity lines wait; more
// are dropped and counted in the file as "# dropped N".
class FrameLog {
public:
    static constexpr size_t kCapacity = size_t{1} << 16;

    explicit FrameLog(platform::LoopClock& clock);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // Main thread. False, with why, when the file cannot be made.
    bool open(const QString& path, QString* error);
    void record(int64_t outputHostNs, int row, int64_t movieTimeNs);
    void flush();

private:
    struct Line {
        int64_t outputHostNs;
        int row;
        int64_t movieTimeNs;
    };
    platform::LoopClock& clock_;
    QFile file_;
    QTimer timer_;
    std::mutex mutex_;
    std::vector<Line> waiting_;  // guarded by mutex_
    int64_t dropped_ = 0;        // guarded by mutex_
    std::vector<Line> writing_;  // main thread
};

}  // namespace loopstage::orchestra
