#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace loopstage::orchestra {
class Orchestra;
}
namespace loopstage::stage {
class OpenGLView;
}

namespace loopstage::app {

// Figures the status bar shows, read a few times a second on the main thread from counters
// the render tick keeps without locks.
struct ReadoutSample {
    int64_t hostNs = 0;
    int64_t ticks = 0;
    int64_t framesOutput = 0;
    struct Musician {
        int64_t framesTaken = 0;
        int64_t late = 0;   // frames the decoder finished after they were due
        int64_t loops = 0;  // loop wraps that reached the screen
        uint64_t serial = 0;
        QString clip;             // the file's name
        bool fromMemory = false;  // its loop is kept whole: nothing is decoded any more
    };
    std::vector<Musician> musicians;
};

ReadoutSample sampleReadout(const orchestra::Orchestra& orchestra, const stage::OpenGLView& view);

// "Playing · 60.0 ticks/s · 3 clips, 30.0 frames/s each · 0 late · 2 loops · 1234 frames output",
// with " · 2 from memory" when clips play their kept loops,
// with " · cockatoo.mp4: 34 % late" when a clip fell behind since `previous`: the one with the
// most late frames, its share of late frames since `atPlay`. Late frames count from `atPlay`
// (the sample when playing last began), or from the clips' start without it.
QString readoutText(const ReadoutSample& previous, const ReadoutSample& now, bool playing,
                    const ReadoutSample* atPlay = nullptr);

}  // namespace loopstage::app
