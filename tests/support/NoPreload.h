#pragma once

#include <cstdint>

#include "media/Movie.h"

namespace loopstage::test {

// Clips decoded on every pass, for tests about decoding: short loops otherwise play from
// memory after their first pass, and from memory they keep up at any speed.
struct NoPreload {
    const int64_t budget = media::MovieEngine::preloadBudget();
    NoPreload() { media::MovieEngine::setPreloadBudget(0); }
    ~NoPreload() { media::MovieEngine::setPreloadBudget(budget); }
};

}  // namespace loopstage::test
