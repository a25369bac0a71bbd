// A decoder slower than its clock leaves work out (the loop filter first, then pictures nothing
// refers to) rather than falling behind, and takes it back once it has room.
#include "media/DecodeWorker.h"
#include "media/MovieShared.h"

namespace loopstage::media {

void DecodeWorker::followLoad(int64_t lateNs, int64_t frameNs, double load) {
    const int before = discard_.level;
    discard_ = loopRules::nextDiscard(discard_, lateNs, frameNs, load);
    if (discard_.level != before) applyDiscardLevel();
}

void DecodeWorker::applyDiscardLevel() {
    if (!decoder_) return;
    // Frame threads take these from here with their next packet.
    decoder_->skip_loop_filter = discard_.level >= 1 ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
    decoder_->skip_frame = discard_.level >= 2 ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    shared_->counters.discardLevel.store(discard_.level);
}

}  // namespace loopstage::media
