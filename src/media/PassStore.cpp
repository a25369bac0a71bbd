/*
 * Keeps one pass of pictures in memory against the engine's preload budget: reserve claims the
 * bytes from movieRegistry before anything is kept, keep copies each picture until the reserved
 * count is reached, and clear gives the bytes back.
 */
#include "media/PassStore.h"

#include <cstring>
#include <new>

#include "media/MovieRegistry.h"

namespace loopstage::media {

bool PassStore::reserve(int pictures, int width, int height, int strideBytes) {
    // Same size with enough room: the reservation stays and only the pictures go, so the budget is
    // not released and asked again.
    if (reserved() && width == width_ && height == height_ &&
        static_cast<size_t>(pictures) <= capacity_) {
        forgetPictures();
        return true;
    }
    // Clearing first returns any earlier reservation before a new one is asked.
    clear();
    if (pictures <= 0 || width <= 0 || height <= 0) return false;
    // Counted in int64: 60 pictures of 7680-byte rows by 1080 make 497,664,000 bytes.
    const int64_t bytes = int64_t{pictures} * strideBytes * height;
    if (!movieRegistry::reservePreload(bytes)) return false;
    reservedBytes_ = bytes;
    capacity_ = static_cast<size_t>(pictures);
    width_ = width, height_ = height, stride_ = strideBytes;
    try {
        pictures_.reserve(capacity_);
    } catch (const std::bad_alloc&) {
        // clear also hands back the budget just granted.
        clear();
        return false;
    }
    return true;
}

bool PassStore::keep(int64_t relativeNs, const uint8_t* pixels) {
    // A completed pass, or one that has reached its reserved count, takes nothing more.
    if (!reserved() || complete_ || pictures_.size() >= capacity_) return false;
    const size_t bytes = static_cast<size_t>(stride_) * static_cast<size_t>(height_);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[bytes]);
    if (!copy) return false;
    std::memcpy(copy.get(), pixels, bytes);
    pictures_.push_back({relativeNs, std::move(copy)});
    return true;
}

void PassStore::forgetPictures() {
    pictures_.clear();
    complete_ = false;
}

void PassStore::clear() {
    forgetPictures();
    pictures_.shrink_to_fit();
    if (reservedBytes_ > 0) movieRegistry::releasePreload(reservedBytes_);
    reservedBytes_ = 0;
    capacity_ = 0;
    width_ = height_ = stride_ = 0;
}

}  // namespace loopstage::media
