// The Movie facade with real clips: every frame at its time across wraps, the end of a clip
// that does not loop, a clip of one frame, and tracks and rates changed while it plays.
// Frames are identified by the colour code the clip writer paints, so checks are about pixels.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "MovieTestSupport.h"
#include "media/Movie.h"

namespace loopstage::media {
using platform::hostTimeNow;
namespace {

using clips::ClipSpec;
using std::chrono::milliseconds;

struct SequenceCase {
    const char* name;
    ClipSpec recipe;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

std::vector<SequenceCase> sequenceCases() {
    using C = ClipSpec::Codec;
    using PF = ClipSpec::PixelFormat;
    using Tweak = std::function<void(ClipSpec&)>;
    std::vector<SequenceCase> cases;
    auto add = [&](const char* name, C codec, const char* container, int frames,
                   const Tweak& tweak = {}) {
        ClipSpec s = clipRecipe(frames, codec, container);
        if (tweak) tweak(s);
        cases.push_back({name, s});
    };
    add("H264LongGopBFrames", C::H264, "mp4", 24, [](ClipSpec& s) { s.gop = 24; });
    add("H264StartOffsetMkv", C::H264, "mkv", 24, [](ClipSpec& s) { s.startTimeSeconds = 1.5; });
    add("H264StartOffsetMp4", C::H264, "mp4", 24, [](ClipSpec& s) { s.startTimeSeconds = 0.5; });
    add("H264VariableFrameRate", C::H264, "mp4", 21,
        [](ClipSpec& s) { s.variableFrameRate = true; });
    add("Mpeg4BFramesAviTimestampsMissing", C::Mpeg4, "avi", 24);
    // Broadcast recordings: 33-bit timestamps of 90 kHz that wrap during the clip (36 frames
    // so that it does, muxer delay or not), start hours from zero, or jump where it was cut.
    add("H264TsAcrossTheTimestampWrap", C::H264, "mpegts", 36, [](ClipSpec& s) {
        s.startTimeSeconds = static_cast<double>(int64_t{1} << 33) / 90000.0 - 0.6;
    });
    add("H264TsTenHoursFromZero", C::H264, "mpegts", 24,
        [](ClipSpec& s) { s.startTimeSeconds = 36000; });
    add("H264TsClockJumpsMidway", C::H264, "mpegts", 24, [](ClipSpec& s) {
        s.bFrames = false, s.timestampJumpAtFrame = 12, s.timestampJumpSeconds = 300;
    });
    // A raw stream has no index to seek back by: each wrap reopens the file.
    add("H264RawStreamThatCannotSeek", C::H264, "h264", 24, [](ClipSpec& s) { s.bFrames = false; });
    add("MjpegCorruptFrames", C::Mjpeg, "avi", 16, [](ClipSpec& s) {
        s.corruptFrames = {5, 6, 7};
    });
    // Pixel formats and sizes: cropping, chroma layouts, depth, alpha.
    auto format = [&](const char* name, C codec, const char* container, int w, int h, PF pf) {
        add(name, codec, container, 6,
            [=](ClipSpec& s) { s.width = w, s.height = h, s.pixelFormat = pf; });
    };
    format("H264CroppedHeight", C::H264, "mp4", 100, 60, PF::Yuv420p);
    format("H264Yuv444", C::H264, "mp4", 64, 48, PF::Yuv444p);
    format("H264TenBit", C::H264, "mkv", 64, 48, PF::Yuv420p10);
    format("MjpegYuv422", C::Mjpeg, "avi", 64, 48, PF::Yuv422p);
    format("Ffv1TenBitOdd", C::Ffv1, "mkv", 65, 49, PF::Yuv420p10);
    format("Ffv1Alpha", C::Ffv1, "mkv", 64, 48, PF::Yuva420p);
    format("PngRgbaMov", C::Png, "mov", 37, 29, PF::Rgba);
    return cases;
}

class MovieFrameSequence : public ::testing::TestWithParam<SequenceCase> {};

// Every frame is taken at its time, upright, uncropped and with its alpha, in four passes, while
// the frame before is still held as a sink holds it; the pass is measured at the end of the
// first; going back to the beginning starts from the first frame again; every frame goes back to
// the pool, and one may outlive its movie.
TEST_P(MovieFrameSequence, EveryFrameAtItsTimeAcrossThreeWraps) {
    const ClipSpec& recipe = GetParam().recipe;
    const MovieReports log;
    auto movie = openClip(std::string("seq-") + GetParam().name, recipe);
    ASSERT_TRUE(movie);
    const int64_t zero = startClock(*movie, kSlowRate);
    const std::vector<double> times = clips::framePresentationSeconds(recipe);
    const int64_t clipNs = toNs(clips::clipDurationSeconds(recipe));
    const bool alpha = recipe.pixelFormat == ClipSpec::PixelFormat::Yuva420p ||
                       recipe.pixelFormat == ClipSpec::PixelFormat::Rgba;
    int64_t lastSerial = 0;
    FrameRef previous;  // a sink holds the frame on screen while it takes the next
    for (int pass = 0; pass < 4; ++pass) {
        for (int i = 0; i < recipe.frames; ++i) {
            if (std::ranges::count(recipe.corruptFrames, i)) continue;
            SCOPED_TRACE(testing::Message() << "pass " << pass << " frame " << i);
            const int64_t startNs = pass * clipNs + toNs(times[static_cast<size_t>(i)]);
            ASSERT_TRUE(QTest::qWaitFor([&] {
                return movie->decodedAheadUntilNs() >= startNs - 1'000'000;
            })) << movie->framesInUse()
                << " frames out";
            FrameRef f =
                movie->takeNewestFrameAt(zero + (startNs + 1'000'000) * (kFixed1 / kSlowRate));
            ASSERT_TRUE(f);
            EXPECT_GT(f->serial, lastSerial);
            lastSerial = f->serial;
            EXPECT_EQ(indexOf(*f), i);
            EXPECT_EQ(f->loopIteration, pass);
            EXPECT_NEAR(static_cast<double>(f->timeNs), static_cast<double>(startNs), 1e6);
            ASSERT_EQ(std::pair(f->width, f->height), std::pair(recipe.width, recipe.height));
            EXPECT_NEAR(clips::centreColour(f->pixels, f->width, f->height, f->strideBytes).a,
                        alpha ? clips::kClipBodyAlpha : 255, 2);
            const clips::Rgba top = clips::topRowColour(f->pixels, f->width, f->strideBytes);
            EXPECT_GE(std::min({top.r, top.g, top.b}), 235) << "the white band must be on top";
            // The bottom right is picture, not decoder padding. One pixel in from the corner: the
            // last row and column of an odd-sized 4:2:0 picture have chroma of their own, which
            // the clip writer's conversion does not always fill.
            const uint8_t* end = f->pixels + (f->height - 2) * f->strideBytes + (f->width - 2) * 4;
            EXPECT_EQ(clips::frameIndexOfColour({end[0], end[1], end[2]}, 20), i);
            if (pass == 0 && i == recipe.frames - 1) {
                // Measured before any frame of the second pass exists.
                ASSERT_TRUE(QTest::qWaitFor([&] { return movie->durationIsMeasured(); }));
                EXPECT_NEAR(static_cast<double>(movie->durationNs()), static_cast<double>(clipNs),
                            1e6);
            }
            movie->task();
            previous = std::move(f);
        }
    }
    const MovieCounters c = movie->counters();
    EXPECT_EQ(c.framesSkippedLate, 0);
    // A raw stream cannot seek back: each wrap reopens it. Troubles are reported once a movie.
    const bool raw = recipe.container == "h264", corrupt = !recipe.corruptFrames.empty();
    EXPECT_EQ(c.reopens > 0, raw) << c.reopens;
    EXPECT_EQ(c.decodeErrors > 0, corrupt) << c.decodeErrors;
    const QStringList reported = log.startingWith(QStringLiteral("movie "));
    EXPECT_EQ(reported.size(), raw + corrupt) << reported.join('\n').toStdString();
    EXPECT_EQ(reported.filter("cannot seek back to the start").size(), raw);
    EXPECT_EQ(reported.filter("corrupt video data").size(), corrupt);

    const int64_t zero2 = startClock(*movie, kSlowRate);
    FrameRef first;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return bool(first = movie->takeNewestFrameAt(zero2 + 1'000'000)); }));
    EXPECT_EQ(indexOf(*first), 0);
    EXPECT_GT(first->serial, lastSerial);
    previous.reset();
    movie->setActive(false);
    EXPECT_LE(movie->framesInUse(), 4) << "only the queue and the frame held may be out";
    movie.reset();
    EXPECT_EQ(indexOf(*first), 0) << "a frame may outlive its movie";
}

INSTANTIATE_TEST_SUITE_P(Clips, MovieFrameSequence, ::testing::ValuesIn(sequenceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MovieNoLoop, StopsAtTheEndShowingTheLastFrameAndLoopingLaterFollowsTheClock) {
    const ClipSpec recipe = clipRecipe(10);
    auto movie = openClip("noloop", recipe, nullptr, false);
    ASSERT_TRUE(movie);
    const int64_t zero = startClock(*movie, kFixed1);
    const int64_t clipNs = toNs(clips::clipDurationSeconds(recipe));
    // Nothing taken until well past the end: every frame but the first few is late.
    std::this_thread::sleep_for(std::chrono::nanoseconds(clipNs * 3 / 2));
    FrameRef last;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        if (FrameRef f = movie->takeNewestFrameAt(hostTimeNow())) last = std::move(f);
        return last && indexOf(*last) == recipe.frames - 1;
    })) << "the last frame must be shown at the end";
    EXPECT_EQ(last->loopIteration, 0);
    QTest::qWait(100);
    EXPECT_EQ(movie->newestSerialAt(hostTimeNow() + 10 * kSecond), 0) << "nothing after the end";
    // Looping turned on later resumes at the clock's pass, not at pass 1.
    movie->setTimeBaseFlags(kLoopTimeBase);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        FrameRef f = movie->takeNewestFrameAt(hostTimeNow());
        return f && f->loopIteration >= (hostTimeNow() - zero) / clipNs - 1;
    }));
}

TEST(MovieOneFrame, ShowsItsOnlyFrameWithoutDecodingItAgain) {
    auto movie = openClip("one-frame", clipRecipe(1));
    ASSERT_TRUE(movie);
    for (int start = 1; start <= 2; ++start) {  // and again after going back to the beginning
        const int64_t zero = startClock(*movie, kFixed1);
        FrameRef f;
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return bool(f = movie->takeNewestFrameAt(zero + 1'000'000)); }));
        QTest::qWait(300);  // passes go by
        const int64_t decoded = movie->counters().framesDecoded;
        QTest::qWait(200);
        EXPECT_EQ(movie->counters().framesDecoded, decoded) << "the worker must idle";
        EXPECT_LE(decoded, 2 * start);
        EXPECT_EQ(indexOf(*f), 0) << "the frame held on screen stays valid";
    }
}

TEST(MovieThreads, TracksAreListedAndChangeWithTheRateWhileRunning) {
    const NoPreload decoded;
    ClipSpec recipe = clipRecipe(15);
    recipe.audioStream = true, recipe.dataStream = true;
    RenderThreadSink sink;
    auto movie = openClip("tracks", recipe, &sink);
    ASSERT_TRUE(movie);
    const std::vector<uint32_t> types = {0, kVideoMediaType, kSoundMediaType, kDataMediaType, 0};
    for (int track = 0; track <= 4; ++track)
        EXPECT_EQ(movie->trackMediaType(track), types[static_cast<size_t>(track)]) << track;
    movie->setRate(kFixed1 * 4);
    auto passes = [&](int64_t n) {
        const int64_t wraps = movie->counters().loopWraps + n;
        return QTest::qWaitFor([&] { return movie->counters().loopWraps >= wraps; });
    };
    ASSERT_TRUE(passes(1));
    EXPECT_GT(movie->trackPacketsRead(2), 0);
    movie->setTrackEnabled(2, false);
    ASSERT_TRUE(passes(2));  // a whole pass since the change
    const int64_t audio = movie->trackPacketsRead(2), video = movie->trackPacketsRead(1);
    for (int i = 0; i < 20; ++i) {
        movie->setRate(i % 2 ? kFixed1 * 4 : kFixed1 * 3);  // clock changes race the worker
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(movie->trackPacketsRead(2), audio) << "disabled audio must not be demuxed";
    EXPECT_GT(movie->trackPacketsRead(1), video);

    // Disabling video parks the worker; enabling it resumes.
    movie->setTrackEnabled(1, false);
    QTest::qWait(50);
    const int64_t parked = movie->counters().framesDecoded;
    QTest::qWait(100);
    EXPECT_EQ(movie->counters().framesDecoded, parked);
    movie->setTrackEnabled(1, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return movie->counters().framesDecoded > parked; }));
    movie->setRate(0);
    QTest::qWait(50);  // the worker blocks on a full queue: the movie goes while it waits
}

}  // namespace
}  // namespace loopstage::media
