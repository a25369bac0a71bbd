// The queue ahead of the clock: sized in time within a memory bound, filled with converted
// pictures as room frees.
#include <algorithm>
#include <new>
#include <utility>

#include "media/DecodeWorker.h"
#include "media/MovieShared.h"
#include "platform/HostTime.h"

namespace loopstage::media {
namespace {

// Host time the queue ahead of the clock covers at least: more than a wrap's seek and the
// refill of the frame threads (measured at each wrap; the queue covers twice that when it is
// longer), so a decoder that keeps up on average reaches the seam with the queue full.
constexpr int64_t kAheadNs = 200'000'000;
// Bytes of pictures, at the size shown, that may wait ahead of one clip's clock.
constexpr int64_t kQueueBytes = int64_t{64} << 20;
constexpr int kMinQueued = 3;

}  // namespace

// Time spent here is time ahead of the clock, not work: it is kept out of the load.
FramePool::Control DecodeWorker::waitForRoom() {
    const int64_t start = platform::hostTimeNow();
    const FramePool::Control c = pool_.waitUntil([&](const FramePool::Control& ctl, bool room) {
        return ctl.stop || ctl.generation != generation_ || room;
    });
    waitedNs_ += platform::hostTimeNow() - start;
    return c;
}

DecodeWorker::Step DecodeWorker::convertAndPublish(AVFrame* frame, int64_t timeNs,
                                                   int64_t iteration) {
    MovieShared& s = *shared_;
    int slot = -1;
    while (slot < 0) {
        const FramePool::Control c = waitForRoom();
        if (c.stop) return Step::Stopped;
        if (c.generation != generation_) return Step::Restarted;
        slot = pool_.acquire(generation_);
    }
    // A picture whose size changed mid-stream is scaled to the size announced at open (or the
    // limit below it), so every frame of a clip has one size.
    const int width = limitedSide(pool_.width(), s.sizeLimitWidth.load(std::memory_order_relaxed));
    const int height =
        limitedSide(pool_.height(), s.sizeLimitHeight.load(std::memory_order_relaxed));
    uint8_t* pixels = nullptr;
    try {
        pixels = pool_.prepare(slot, width, height);
    } catch (const std::bad_alloc&) {
        MovieShared::post(s.posted.convert, AVERROR(ENOMEM));
    }
    const int64_t convertStart = platform::hostTimeNow();
    const int ret =
        pixels ? converter_.convert(frame, pixels, FramePool::strideFor(width), width, height)
               : AVERROR(ENOMEM);
    const int64_t spent = platform::hostTimeNow() - convertStart;
    convertEmaNs_ = convertEmaNs_ > 0 ? convertEmaNs_ + (spent - convertEmaNs_) / 8 : spent;
    s.counters.convertNs.store(convertEmaNs_, std::memory_order_relaxed);
    if (ret < 0) {
        if (pixels) MovieShared::post(s.posted.convert, ret);
        pool_.abandon(slot);
        return Step::Continue;
    }
    s.counters.converted.fetch_add(1);
    const bool first = !std::exchange(publishedSinceStart_, true);
    if (!pool_.publish(slot, timeNs, iteration, generation_, width, height)) return Step::Restarted;
    lastPublishedTimeNs_ = timeNs;
    if (first && s.firstPictureQueued) s.firstPictureQueued();
    // Only the worker writes slots: the picture stays as it is while it is copied.
    keepForPreload(width, height, pixels);
    return Step::Continue;
}

void DecodeWorker::sizeQueue(int64_t frameNs, int width, int height) {
    const double rate = static_cast<double>(shared_->clock.rate()) / kFixed1;
    const int64_t aheadNs = std::max(kAheadNs, 2 * wrapRefillEmaNs_);
    const int64_t byTime =
        frameNs > 0 ? static_cast<int64_t>(static_cast<double>(aheadNs) * rate / frameNs) + 1 : 0;
    const int64_t pictureBytes =
        std::max<int64_t>(1, int64_t{FramePool::strideFor(width)} * std::max(height, 1));
    const int limit = static_cast<int>(std::clamp<int64_t>(
        std::min(byTime, kQueueBytes / pictureBytes), kMinQueued, pool_.maxQueued()));
    if (limit == queueLimit_) return;
    queueLimit_ = limit;
    pool_.setQueueLimit(limit);
}

}  // namespace loopstage::media
