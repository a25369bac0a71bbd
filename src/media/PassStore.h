#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace loopstage::media {

// The pictures of one whole pass of a short loop, as RGBA at the size they were shown, so that
// the loop plays on from memory once it has been decoded: no decoding after the first pass, and
// a wrap that costs what any other picture costs. Its memory comes from the engine's preload
// budget (movieRegistry::reservePreload), reserved before the first picture is kept and given
// back when the store is cleared or destroyed.
//
// Threads: one owner (a movie's decode worker); not shared.
class PassStore {
public:
    struct Picture {
        int64_t relativeNs = 0;  // from the start of the pass
        std::unique_ptr<uint8_t[]> pixels;
    };

    PassStore() = default;
    ~PassStore() { clear(); }
    PassStore(const PassStore&) = delete;
    PassStore& operator=(const PassStore&) = delete;

    // Reserves room for a pass of `pictures` pictures of width x height (rows of `strideBytes`);
    // false when the budget has no room for it. A store reserved for that size already keeps its
    // reservation and starts again empty.
    bool reserve(int pictures, int width, int height, int strideBytes);
    // Keeps a copy of the next picture of the pass; false when it does not fit what was reserved
    // (the pass is longer than its estimate) or memory cannot be had.
    bool keep(int64_t relativeNs, const uint8_t* pixels);
    // The pictures go, the reservation stays: a pass that left one out is kept again whole.
    void forgetPictures();
    // Everything goes, the reservation too.
    void clear();
    void markComplete() { complete_ = !pictures_.empty(); }

    bool reserved() const { return reservedBytes_ > 0; }
    bool complete() const { return complete_; }
    int64_t reservedBytes() const { return reservedBytes_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int strideBytes() const { return stride_; }
    size_t size() const { return pictures_.size(); }
    const Picture& at(size_t i) const { return pictures_[i]; }

private:
    std::vector<Picture> pictures_;
    int64_t reservedBytes_ = 0;
    size_t capacity_ = 0;
    int width_ = 0, height_ = 0, stride_ = 0;
    bool complete_ = false;
};

}  // namespace loopstage::media
