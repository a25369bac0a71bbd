#pragma once

// What the movie engine's tests share: clips opened and clocks started the same way, frames
// told apart by the colour code the clip writer paints, and a render thread as the GL side
// runs one.
//
// Most tests run the clock slowly (rate 1/16) and compute host times from it: the worker is
// never late then, so the frame chosen at a host time depends only on correctness, not on how
// fast this machine (or a sanitizer build) is. Tests about lateness use the real clock.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "media/DecodedFrame.h"
#include "media/Movie.h"
#include "platform/HostTime.h"
#include "support/LogCapture.h"
#include "support/NoPreload.h"
#include "support/Support.h"

namespace loopstage::media {

inline constexpr int32_t kSlowRate = kFixed1 / 16;
inline constexpr int64_t kSecond = 1'000'000'000;

inline clips::ClipSpec clipRecipe(int frames,
                                  clips::ClipSpec::Codec codec = clips::ClipSpec::Codec::H264,
                                  const char* container = "mp4") {
    clips::ClipSpec s;
    s.frames = frames, s.codec = codec, s.container = container;
    return s;
}

// Opens a clip (written once per process), looping unless told otherwise.
inline std::unique_ptr<Movie> openClip(const std::string& name, const clips::ClipSpec& recipe,
                                       FrameSink* sink = nullptr, bool loop = true) {
    std::unique_ptr<Movie> movie;
    const std::string path = test::clip(name + "." + recipe.container, recipe);
    EXPECT_EQ(Movie::open({path, true, sink}, movie), 0) << name;
    if (movie && loop) movie->setTimeBaseFlags(kLoopTimeBase);
    return movie;
}

// Starts the clock at movie time 0 with `rate`; returns the host time of movie time 0 (or a
// moment after it).
inline int64_t startClock(Movie& movie, int32_t rate) {
    movie.setRate(rate);
    movie.goToBeginning();
    return platform::hostTimeNow();
}

inline int indexOf(const DecodedFrame& f) {
    return test::frameAtCentre(f.pixels, f.width, f.height, f.strideBytes);
}

inline int64_t toNs(double seconds) { return std::llround(seconds * 1e9); }

// The movie's own reports, which are off unless a developer asks for them.
struct MovieReports : test::LogCapture {
    MovieReports() { QLoggingCategory::setFilterRules("loopstage.movie.info=true"); }
    ~MovieReports() { QLoggingCategory::setFilterRules(QString()); }
};

using test::NoPreload;

// Mirrors the GL side: a render thread takes frames from attachment until detachment, which
// comes while the movie still works.
struct RenderThreadSink : FrameSink {
    std::thread render;
    std::atomic<bool> running{false};
    size_t attached = 0, detached = 0;
    void attachMovie(Movie* m) override {
        ++attached;
        running = true;
        render = std::thread([this, m] {
            FrameRef onScreen;
            while (running.load()) {
                if (FrameRef f = m->takeNewestFrameAt(platform::hostTimeNow()))
                    onScreen = std::move(f);
                (void)m->newestSerialAt(platform::hostTimeNow() + 5'000'000);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void detachMovie(Movie* m) override {
        ++detached;
        EXPECT_EQ(m->isActive(), m->hasVideo()) << "detached after its worker stopped";
        running = false;
        render.join();
    }
};

}  // namespace loopstage::media
