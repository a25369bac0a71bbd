// What the probe tells of a clip without decoding it: the frame rate a person would quote and
// the shape the pictures are to be shown in, for every container and codec kind the program
// meets, including those whose container names no frame rate (Ogg) or whose pixels are not
// square (PAL DVD, anamorphic) or that a phone recorded standing up.
#include <gtest/gtest.h>

#include <cmath>

#include "clips/Clips.h"
#include "media/Movie.h"
#include "support/Support.h"

namespace loopstage::media {
namespace {

struct FactsCase {
    const char* name;
    clips::ClipSpec recipe;
    double frameRate;      // what a person would quote
    double displayAspect;  // width over height as shown
};
void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

std::vector<FactsCase> factsCases() {
    using C = clips::ClipSpec::Codec;
    auto clip = [](C codec, const char* container, int w, int h, int fpsNum, int fpsDen) {
        clips::ClipSpec s;
        s.codec = codec, s.container = container, s.width = w, s.height = h;
        s.fpsNum = fpsNum, s.fpsDen = fpsDen, s.frames = 12;
        return s;
    };
    std::vector<FactsCase> cases;
    cases.push_back({"H264Mp4At25", clip(C::H264, "mp4", 64, 36, 25, 1), 25, 64.0 / 36});
    cases.push_back({"H264MkvAtNtsc", clip(C::H264, "mkv", 64, 48, 30000, 1001), 29.97, 4.0 / 3});
    cases.push_back({"TheoraOggAt25", clip(C::Theora, "ogg", 64, 48, 25, 1), 25, 4.0 / 3});
    cases.push_back({"Mpeg4AviAt24", clip(C::Mpeg4, "avi", 64, 48, 24, 1), 24, 4.0 / 3});
    cases.push_back({"MjpegMovAt50", clip(C::Mjpeg, "mov", 48, 64, 50, 1), 50, 48.0 / 64});
    {
        // PAL 16:9: 720 x 576 stored, pixels 64:45 wide.
        clips::ClipSpec pal = clip(C::H264, "mkv", 720, 576, 25, 1);
        pal.frames = 2, pal.sampleAspectNum = 64, pal.sampleAspectDen = 45;
        cases.push_back({"AnamorphicPalMkv", pal, 25, 16.0 / 9});
        pal.container = "mp4";
        cases.push_back({"AnamorphicPalMp4", pal, 25, 16.0 / 9});
    }
    {
        // A phone held upright: stored landscape, to be turned a quarter.
        clips::ClipSpec phone = clip(C::H264, "mp4", 64, 36, 30, 1);
        phone.rotationDegrees = 90;
        cases.push_back({"PhoneStandingUp", phone, 30, 36.0 / 64});
    }
    {
        // Frames lasting one and two periods in turn: on average two thirds of the nominal rate.
        clips::ClipSpec vfr = clip(C::H264, "mp4", 64, 48, 30, 1);
        vfr.variableFrameRate = true;
        cases.push_back({"VariableFrameRateMp4", vfr, 20, 4.0 / 3});
    }
    return cases;
}

class MovieFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(MovieFacts, FrameRateAndShapeAsAPersonWouldQuoteThem) {
    const FactsCase& c = GetParam();
    const std::string path =
        test::clip(std::string("facts-") + c.name + "." + c.recipe.container, c.recipe);
    const ProbeResult probe = probeMovie(path);
    ASSERT_EQ(probe.status, 0);
    MovieOpenProperties properties(path, false);
    properties.probe = probe.probe;
    std::unique_ptr<Movie> movie;
    ASSERT_EQ(Movie::open(properties, movie), 0);
    EXPECT_NEAR(movie->frameRate(), c.frameRate, 0.05);
    EXPECT_NEAR(movie->displayAspect(), c.displayAspect, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Clips, MovieFacts, ::testing::ValuesIn(factsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace loopstage::media
