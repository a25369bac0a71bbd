// FFmpeg's own log lines, routed into the program's logging.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "media/FFmpegLog.h"
#include "support/LogCapture.h"

namespace loopstage::media {
namespace {

TEST(FFmpegLogging, SilentByDefaultAndWhenAskedErrorsOnlyWithFloodsCut) {
    installFFmpegLogging();
    test::LogCapture log;
    av_log(nullptr, AV_LOG_ERROR, "loopstage-test unasked error\n");
    EXPECT_TRUE(log.lines().filter("unasked error").isEmpty()) << "users see the program's lines";
    QLoggingCategory::setFilterRules(QStringLiteral("loopstage.ffmpeg.info=true"));
    // A fresh one-second window, so that earlier lines do not count against this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log.clear();
    av_log(nullptr, AV_LOG_WARNING, "loopstage-test warning line\n");
    av_log(nullptr, AV_LOG_ERROR, "loopstage-test error %d\n", 42);
    EXPECT_TRUE(log.lines().filter("warning line").isEmpty());
    EXPECT_EQ(log.lines().filter("loopstage-test error 42").size(), 1);
    // A flood from several threads at once, as decode workers log.
    std::thread threads[4];
    for (auto& t : threads)
        t = std::thread([] {
            for (int i = 0; i < 100; ++i) av_log(nullptr, AV_LOG_ERROR, "loopstage-test flood\n");
        });
    for (auto& t : threads) t.join();
    const auto flood = log.lines().filter("loopstage-test flood").size();
    // At most a burst a second, and the flood may straddle two seconds.
    EXPECT_TRUE(flood >= 1 && flood <= 20) << flood;
    QLoggingCategory::setFilterRules(QString());
}

}  // namespace
}  // namespace loopstage::media
