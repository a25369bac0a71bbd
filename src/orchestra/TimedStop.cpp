/*
 * Freezes playback at a preset host time across threads. arm() sets the moment, holds() tells each
 * tick whether to freeze and posts `acted` once to the main thread, and settle() clears the stop.
 */
#include "orchestra/TimedStop.h"

#include <QMetaObject>

namespace loopstage::orchestra {

TimedStop::TimedStop() : mainThread_(std::make_unique<QObject>()) {}

// Queued calls die with their receiver: none reaches a destroyed stop.
TimedStop::~TimedStop() = default;

void TimedStop::arm(int64_t hostNs, Acted acted) {
    acted_ = std::move(acted);
    held_.store(false, std::memory_order_relaxed);
    // atNs_ is stored last with release, so a tick that sees the new moment also sees held_ reset.
    atNs_.store(hostNs, std::memory_order_release);
}

void TimedStop::settle(int64_t nowNs) {
    const int64_t at = atNs_.load(std::memory_order_acquire);
    if (at == 0 || (!held_.load(std::memory_order_acquire) && at > nowNs)) return;
    atNs_.store(0, std::memory_order_relaxed);
    held_.store(false, std::memory_order_relaxed);
}

bool TimedStop::holds(int64_t outputHostNs) {
    const int64_t at = atNs_.load(std::memory_order_acquire);
    if (at == 0 || outputHostNs < at) return false;
    // Only the first tick that holds flips held_, so `acted` is posted once; later ticks still
    // hold.
    if (!held_.exchange(true, std::memory_order_acq_rel)) {
        QMetaObject::invokeMethod(
            mainThread_.get(),
            [this, outputHostNs] {
                if (acted_) acted_(outputHostNs);
            },
            Qt::QueuedConnection);
    }
    return true;
}

}  // namespace loopstage::orchestra
