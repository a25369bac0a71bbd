// The picture converter's reductions.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "media/FFmpegHandles.h"
#include "media/PictureConverter.h"

namespace loopstage::media {
namespace {

// Pictures shown far smaller than they are skip source rows before swscale scales down. The
// picture must stay where it was: a white top half over a black bottom half, in odd heights
// (where a 4:2:0 plane's last chroma row is half used) and with rows kept 2 and 4 apart, meets
// at the middle of the result, as it does converted from every row; nothing is read past a
// plane (ASan).
TEST(PictureConverterRows, LargeReductionsKeepThePictureInPlace) {
    for (const int sourceHeight : {1081, 1080, 541, 300}) {
        SCOPED_TRACE(sourceHeight);
        ffmpeg::FramePtr frame(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P, frame->width = 640, frame->height = sourceHeight;
        frame->color_range = AVCOL_RANGE_MPEG, frame->colorspace = AVCOL_SPC_BT709;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 1), 0);
        for (int y = 0; y < sourceHeight; ++y)
            std::fill_n(frame->data[0] + y * frame->linesize[0], 640,
                        y < sourceHeight / 2 ? 235 : 16);
        for (int plane : {1, 2})
            for (int y = 0; y < (sourceHeight + 1) / 2; ++y)
                std::fill_n(frame->data[plane] + y * frame->linesize[plane], 320, 128);
        for (const int height : {135, 270}) {
            std::vector<uint8_t> pixels(static_cast<size_t>(160 * 4 * height));
            PictureConverter converter;
            ASSERT_EQ(converter.convert(frame.get(), pixels.data(), 160 * 4, 160, height), 0);
            int firstDark = height;
            for (int y = 0; y < height && firstDark == height; ++y)
                if (pixels[static_cast<size_t>(y * 160 * 4 + 80 * 4)] < 128) firstDark = y;
            const double middle = height * (sourceHeight / 2) / static_cast<double>(sourceHeight);
            EXPECT_NEAR(firstDark, middle, 1.5) << height;
            EXPECT_GE(pixels[0], 250) << height;
            EXPECT_LE(pixels[pixels.size() - 4], 5) << height;
        }
    }
}

}  // namespace
}  // namespace loopstage::media
