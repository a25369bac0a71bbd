// Short loops played from memory: a pass kept whole while it is decoded, then queued from the
// kept pictures with no decoding, until the clip is shown larger than it was kept.
#include <cstring>
#include <new>
#include <utility>

#include "media/DecodeWorker.h"
#include "media/LoopRules.h"
#include "media/MovieRegistry.h"
#include "media/MovieShared.h"
#include "platform/HostTime.h"

namespace loopstage::media {
namespace {

// Passes in a row that may fail to be kept whole before a clip is played decoded at that size.
constexpr int kStoreTries = 3;

}  // namespace

// At the first picture of a pass: a looping clip whose whole pass, at the size shown now, fits
// its share of the preload budget is kept while this pass is decoded.
void DecodeWorker::preparePreload() {
    MovieShared& s = *shared_;
    storing_ = false;
    if (store_.complete()) return;
    const int64_t frameNs = s.facts.frameIntervalNs, durationNs = s.durationNs.load();
    if (!s.looping() || frameNs <= 0 || durationNs <= 0 || MovieEngine::preloadBudget() <= 0) {
        store_.clear();
    } else {
        const int width =
            limitedSide(pool_.width(), s.sizeLimitWidth.load(std::memory_order_relaxed));
        const int height =
            limitedSide(pool_.height(), s.sizeLimitHeight.load(std::memory_order_relaxed));
        // A pass that could not be kept whole, a few times in a row at one size (timestamps
        // with holes, pictures that change size): tried again only at another size.
        if (store_.reserved() && width == store_.width() && height == store_.height()) {
            if (++failedStores_ >= kStoreTries) {
                store_.clear();
                refusedWidth_ = width, refusedHeight_ = height;
            }
        } else {
            failedStores_ = 0;
        }
        if (width == refusedWidth_ && height == refusedHeight_) {
            s.counters.preloadBytes.store(0);
            return;
        }
        // The container's estimate of a pass may be short by a frame or two.
        const int64_t frames = durationNs / frameNs + 1;
        const int64_t pictures = frames + frames / 16 + 2;
        if (pictures < (int64_t{1} << 20))
            storing_ = store_.reserve(static_cast<int>(pictures), width, height,
                                      FramePool::strideFor(width));
        else
            store_.clear();
        if (storing_ && discard_.level > 0) {
            discard_ = {};
            applyDiscardLevel();
        }
    }
    s.counters.preloadBytes.store(store_.reservedBytes());
}

void DecodeWorker::keepForPreload(int width, int height, const uint8_t* pixels) {
    if (!storing_) return;
    // Only every picture of the pass, whole (no work left out) and at one size, is kept. Frame
    // threads still busy with packets handed over before the pass began may leave pictures out
    // (the level they were given): a picture that does not follow the last one kept shows it.
    const int64_t expectedNs = store_.size() == 0 ? 0 : keptUntilNs_;
    if (discard_.level > 0 || width != store_.width() || height != store_.height() ||
        static_cast<int64_t>(store_.size()) != passFrames_ - 1 ||
        relativeNs_ > expectedNs + durationOfPictureNs_ / 2 || !store_.keep(relativeNs_, pixels)) {
        storing_ = false;
        store_.forgetPictures();
        return;
    }
    keptUntilNs_ = relativeNs_ + durationOfPictureNs_;
}

void DecodeWorker::leaveMemory() {
    store_.clear();
    memoryIndex_ = 0;
    shared_->counters.fromMemory.store(false);
    shared_->counters.preloadBytes.store(0);
    resetPass();
}

// One pass from the pictures kept: queued at their times as decoded ones are, late ones left
// out, and no decoding at all. Shown larger than they were kept, the clip is decoded again.
DecodeWorker::Step DecodeWorker::playFromMemory() {
    MovieShared& s = *shared_;
    const size_t count = store_.size();
    while (memoryIndex_ < count) {
        if (const Step step = checkControl(); step != Step::Continue) return step;
        const int width =
            limitedSide(pool_.width(), s.sizeLimitWidth.load(std::memory_order_relaxed));
        const int height =
            limitedSide(pool_.height(), s.sizeLimitHeight.load(std::memory_order_relaxed));
        if (width > store_.width() || height > store_.height()) {
            leaveMemory();
            return Step::Continue;
        }
        const int64_t durationNs = s.durationNs.load();
        const PassStore::Picture& picture = store_.at(memoryIndex_);
        const int64_t timeNs = unwrappedFrameTime(iteration_, durationNs, picture.relativeNs);
        const int64_t nextNs =
            memoryIndex_ + 1 < count
                ? unwrappedFrameTime(iteration_, durationNs, store_.at(memoryIndex_ + 1).relativeNs)
                : unwrappedFrameTime(iteration_ + 1, durationNs, store_.at(0).relativeNs);
        sizeQueue(nextNs - timeNs, store_.width(), store_.height());
        const FramePool::Control c = waitForRoom();
        if (c.stop) return Step::Stopped;
        if (c.generation != generation_) return Step::Restarted;
        ++memoryIndex_;
        // The next one is due already: this one would never be seen.
        const bool lastOfPass = memoryIndex_ == count;
        if (publishedSinceStart_ && !(lastOfPass && !s.looping()) &&
            nextNs <= s.clock.timeAt(platform::hostTimeNow())) {
            s.counters.skippedLate.fetch_add(1);
            continue;
        }
        const int slot = pool_.acquire(generation_);
        if (slot < 0) {
            --memoryIndex_;
            continue;
        }
        uint8_t* pixels = nullptr;
        try {
            pixels = pool_.prepare(slot, width, height);
        } catch (const std::bad_alloc&) {
            MovieShared::post(s.posted.convert, AVERROR(ENOMEM));
            pool_.abandon(slot);
            continue;
        }
        if (width == store_.width() && height == store_.height()) {
            std::memcpy(
                pixels, picture.pixels.get(),
                static_cast<size_t>(store_.strideBytes()) * static_cast<size_t>(store_.height()));
        } else {
            // Shown smaller than kept: scaled down from the kept picture, as no picture is
            // queued larger than it is shown.
            AVFrame kept{};
            kept.data[0] = picture.pixels.get();
            kept.linesize[0] = store_.strideBytes();
            kept.width = store_.width(), kept.height = store_.height();
            kept.format = AV_PIX_FMT_RGBA;
            if (const int ret = memoryScaler_.convert(&kept, pixels, FramePool::strideFor(width),
                                                      width, height);
                ret < 0) {
                MovieShared::post(s.posted.convert, ret);
                pool_.abandon(slot);
                continue;
            }
        }
        s.counters.converted.fetch_add(1);
        const bool first = !std::exchange(publishedSinceStart_, true);
        if (!pool_.publish(slot, timeNs, iteration_, generation_, width, height))
            return Step::Restarted;
        lastPublishedTimeNs_ = timeNs;
        if (first && s.firstPictureQueued) s.firstPictureQueued();
    }
    // The end of the kept pass: round again once the movie loops.
    const FramePool::Control c = pool_.waitUntil([&](const FramePool::Control& ctl, bool) {
        return ctl.stop || ctl.generation != generation_ || s.looping();
    });
    if (c.stop) return Step::Stopped;
    if (c.generation != generation_) return Step::Restarted;
    memoryIndex_ = 0;
    iteration_ = loopRules::nextPass(s.clock.timeAt(platform::hostTimeNow()), position());
    s.counters.wraps.fetch_add(1);
    return Step::Continue;
}

}  // namespace loopstage::media
