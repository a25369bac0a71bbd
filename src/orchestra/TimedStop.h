#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace loopstage::orchestra {

// A stop named in advance for a moment of host time (a remote's time-tagged stop): the first
// tick whose output time is at or after it leaves the picture as the tick before left it, and
// so does every later tick until playback has stopped. Machines whose clocks are in step so
// freeze on the same refresh, whenever their window's thread gets round to stopping the link.
//
// Threads: arm() and settle() on the main thread; holds() on the tick's thread; `acted` runs
// on the main thread (queued) with the output time of the first tick held.
class TimedStop {
public:
    using Acted = std::function<void(int64_t outputHostNs)>;
    TimedStop();
    ~TimedStop();

    void arm(int64_t hostNs, Acted acted);
    // Playback started or stopped at host time `nowNs`: a stop that has acted, or whose moment
    // passed while nothing played, is done.
    void settle(int64_t nowNs);
    // The tick for `outputHostNs`: true when it must leave the picture as it is.
    bool holds(int64_t outputHostNs);

private:
    std::atomic<int64_t> atNs_{0};  // 0: none
    std::atomic<bool> held_{false};
    Acted acted_;  // main thread
    std::unique_ptr<QObject> mainThread_;
};

}  // namespace loopstage::orchestra
