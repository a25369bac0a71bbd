/*
 * Hands a fixed set of RGBA slots between the decode worker and the render thread under one mutex.
 * The worker acquires a free slot, fills its buffer through prepare and publishes it to the tail
 * of a time-ordered ring. The render thread takes the newest due frame, returns every older due
 * one to the free stack, and lends the taken slot out through a FrameRef that gives it back on
 * reset. restart empties the ring and bumps the generation, so slots the worker still holds are
 * refused at publish. Each change that can free room or end a wait notifies the one condition
 * variable the worker waits on.
 */
#include "media/FramePool.h"

#include <algorithm>
#include <utility>

namespace loopstage::media {
namespace {

// swscale's SIMD writes whole vectors: rows start on 64-byte boundaries and the buffer keeps a
// spare tail so the last row may be overrun by up to one vector.
constexpr int kAlign = 64;
constexpr size_t kTailPadding = 64;

// Four bytes per RGBA pixel, rounded up to a multiple of kAlign: width 100 gives 400 bytes,
// rounded up to 448.
int alignedStride(int width) { return (width * 4 + kAlign - 1) / kAlign * kAlign; }

}  // namespace

FramePool::FramePool(int maxWidth, int maxHeight, int slotCount, int maxQueued, int queueLimit)
    : width_(maxWidth),
      height_(maxHeight),
      slotCount_(slotCount),
      maxQueued_(maxQueued < slotCount ? maxQueued : slotCount),
      slots_(static_cast<size_t>(slotCount)),
      free_(static_cast<size_t>(slotCount)),
      queue_(static_cast<size_t>(slotCount)) {
    // Every slot starts on the free stack. The queue limit is clamped after maxQueued_ has been
    // capped at slotCount, so it exceeds neither.
    for (int i = 0; i < slotCount_; ++i) pushFreeLocked(i);
    queueLimit_ = std::clamp(queueLimit, 1, maxQueued_);
}

void FramePool::setQueueLimit(int limit) {
    std::lock_guard lock(mutex_);
    const int before = queueLimit_;
    queueLimit_ = std::clamp(limit, 1, maxQueued_);
    // Only a raised limit can end the worker's wait for room, so waiters are woken only then.
    if (queueLimit_ > before) cv_.notify_all();
}

int FramePool::queueLimit() const {
    std::lock_guard lock(mutex_);
    return queueLimit_;
}

int FramePool::strideFor(int width) { return alignedStride(width); }

uint8_t* FramePool::prepare(int slot, int width, int height) {
    // The slot is in the worker's hands: nobody else reads its buffer until it is published.
    Slot& s = slots_[static_cast<size_t>(slot)];
    // Sized for the stride of the requested width, not the pool's, plus the tail. A buffer that is
    // already large enough is reused, so a slot's buffer only grows.
    const size_t bytes =
        static_cast<size_t>(alignedStride(width)) * static_cast<size_t>(height) + kTailPadding;
    if (bytes > s.capacity) {
        // The old buffer is dropped and capacity zeroed before allocating, so a throwing
        // allocation leaves the slot empty rather than claiming room it lacks.
        s.buffer.reset();
        s.capacity = 0;
        s.buffer.reset(static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{kAlign})));
        s.capacity = bytes;
    }
    return s.buffer.get();
}

FramePool::~FramePool() = default;

FramePool::Control FramePool::control() const {
    std::lock_guard lock(mutex_);
    return control_;
}

int FramePool::acquire(uint64_t generation) {
    std::lock_guard lock(mutex_);
    // Hands out the top of the free stack; -1 also covers a stop request and a full queue.
    if (control_.generation != generation || control_.stop || !hasRoomLocked()) return -1;
    return free_[static_cast<size_t>(--freeCount_)];
}

bool FramePool::publish(int slot, int64_t timeNs, int64_t loopIteration, uint64_t generation,
                        int width, int height) {
    std::lock_guard lock(mutex_);
    // A restart since the slot was acquired voids its picture: the slot goes back free and waiters
    // are woken, since the room it frees may end their wait.
    if (control_.generation != generation) {
        pushFreeLocked(slot);
        cv_.notify_all();
        return false;
    }
    Slot& s = slots_[static_cast<size_t>(slot)];
    DecodedFrame& f = s.frame;
    f.width = width;
    f.height = height;
    f.strideBytes = alignedStride(width);
    f.pixels = s.buffer.get();
    f.timeNs = timeNs;
    f.loopIteration = loopIteration;
    // Serials count up over the pool's whole life, restarts included, so a serial that differs
    // from the last one seen marks a new picture.
    f.serial = ++lastSerial_;
    // Appended at the ring's tail, so the ring's oldest-first time order rests on publishes
    // arriving in time order.
    queue_[static_cast<size_t>((queueHead_ + queueCount_) % slotCount_)] = slot;
    ++queueCount_;
    return true;
}

void FramePool::abandon(int slot) {
    std::lock_guard lock(mutex_);
    pushFreeLocked(slot);
    cv_.notify_all();
}

void FramePool::requestStop() {
    std::lock_guard lock(mutex_);
    control_.stop = true;
    cv_.notify_all();
}

uint64_t FramePool::restart() {
    std::lock_guard lock(mutex_);
    // Queued frames go back to the free stack. Slots lent through FrameRefs or held by the worker
    // stay where they are and come back through release or publish.
    while (queueCount_ > 0) {
        pushFreeLocked(queueAt(0));
        popQueueFrontLocked();
    }
    ++control_.generation;
    cv_.notify_all();
    return control_.generation;
}

void FramePool::clearStop() {
    std::lock_guard lock(mutex_);
    control_.stop = false;
}

void FramePool::poke() {
    // Taking the mutex orders the caller's earlier atomic stores before the worker's next check
    // of its wait predicate, so the wake-up cannot be lost.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

int64_t FramePool::newestSerial(int64_t movieTimeNs) const {
    std::lock_guard lock(mutex_);
    int64_t serial = 0;
    // The ring is in time order, so the scan stops at the first frame not yet due; serial 0 means
    // nothing is due.
    for (int i = 0; i < queueCount_; ++i) {
        const DecodedFrame& f = slots_[static_cast<size_t>(queueAt(i))].frame;
        if (f.timeNs > movieTimeNs) break;
        serial = f.serial;
    }
    return serial;
}

bool FramePool::peekNewest(int64_t movieTimeNs, DecodedFrame& out) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (int i = 0; i < queueCount_; ++i) {
        const DecodedFrame& f = slots_[static_cast<size_t>(queueAt(i))].frame;
        if (f.timeNs > movieTimeNs) break;
        out = f;
        found = true;
    }
    return found;
}

int64_t FramePool::newestQueuedTimeNs() const {
    std::lock_guard lock(mutex_);
    if (queueCount_ == 0) return INT64_MIN;
    return slots_[static_cast<size_t>(queueAt(queueCount_ - 1))].frame.timeNs;
}

FrameRef FramePool::takeNewest(int64_t movieTimeNs) {
    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        // Counts the leading frames already due at movieTimeNs.
        int due = 0;
        while (due < queueCount_ &&
               slots_[static_cast<size_t>(queueAt(due))].frame.timeNs <= movieTimeNs)
            ++due;
        if (due == 0) return FrameRef();
        // Every due frame but the newest is recycled unseen: with times 10, 20 and 30 and
        // movieTimeNs 25, the frame at 10 is freed, 20 is taken and 30 stays queued.
        for (int i = 0; i < due - 1; ++i) {
            pushFreeLocked(queueAt(0));
            popQueueFrontLocked();
        }
        slot = queueAt(0);
        popQueueFrontLocked();
        cv_.notify_all();
    }
    // The FrameRef shares ownership of the pool, so its slot can still be given back after every
    // other owner has gone.
    return FrameRef(shared_from_this(), slot, &slots_[static_cast<size_t>(slot)].frame);
}

void FramePool::release(int slot) noexcept {
    std::lock_guard lock(mutex_);
    pushFreeLocked(slot);
    cv_.notify_all();
}

int FramePool::inUse() const {
    std::lock_guard lock(mutex_);
    return slotCount_ - freeCount_;
}

int FramePool::queued() const {
    std::lock_guard lock(mutex_);
    return queueCount_;
}

// ---- FrameRef

FrameRef::FrameRef(FrameRef&& other) noexcept
    : pool_(std::move(other.pool_)),
      slot_(std::exchange(other.slot_, -1)),
      frame_(std::exchange(other.frame_, nullptr)) {}

// The slot this ref held is given back before it takes over the other's; the moved-from ref ends
// empty, with slot -1.
FrameRef& FrameRef::operator=(FrameRef&& other) noexcept {
    if (this != &other) {
        reset();
        pool_ = std::move(other.pool_);
        slot_ = std::exchange(other.slot_, -1);
        frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
}

FrameRef::~FrameRef() { reset(); }

void FrameRef::reset() {
    // An empty or moved-from ref has slot -1 and releases nothing, so calling reset twice is
    // harmless.
    if (pool_ && slot_ >= 0) pool_->release(slot_);
    slot_ = -1;
    frame_ = nullptr;
    pool_.reset();
}

}  // namespace loopstage::media
