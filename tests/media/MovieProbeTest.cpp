// Probing and opening: what is refused, why, and at once; probe and open agree.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "MovieTestSupport.h"
#include "media/Movie.h"
#include "media/MovieProbe.h"
#include "support/BadInputs.h"

namespace loopstage::media {
using platform::hostTimeNow;
namespace {

// Over every broken input, each opened with its worker and a render thread while the one before
// goes (destroyed mid-decode, blocked or given up): probe and open agree, a refused open leaves
// `out` empty even when it held a movie, the sink hears only of movies that opened, and the
// inputs whose trouble is plain are refused for that reason. A pipe or a device must be refused
// without being opened: reading one may never end.
TEST(MovieOpen, BrokenFilesAreRefusedForTheirReasonAndProbeAgreesWithOpen) {
    const std::map<std::string, ProbeRefusal> reasons = {
        {"missing file", ProbeRefusal::NotFound},
        {"a folder", ProbeRefusal::Folder},
        {"a named pipe", ProbeRefusal::NotRegularFile},
        {"a device that never ends", ProbeRefusal::NotRegularFile},
        {"empty file", ProbeRefusal::Empty},
        {"text with a movie extension", ProbeRefusal::NotAMovie},
        {"claims 17000x2", ProbeRefusal::PictureTooLarge},
        {"decoder set-up data corrupt", ProbeRefusal::CannotDecode},
        {"sound only", ProbeRefusal::None},
        {"spaces and non-ASCII in the path", ProbeRefusal::None},
    };
    size_t withReason = 0, opened = 0;
    RenderThreadSink sink;
    std::unique_ptr<Movie> movie;
    for (const test::BadInput& input : test::makeBadInputs(clips::tempClipPath("bad-inputs"))) {
        SCOPED_TRACE(input.name);
        const ProbeResult probe = probeMovie(QString::fromStdString(input.path));
        const int status = Movie::open({input.path, true, &sink}, movie);
        EXPECT_EQ(status == 0, probe.status == 0);
        EXPECT_EQ(status == 0, movie != nullptr);
        opened += status == 0;
        if (const auto reason = reasons.find(input.name); reason != reasons.end()) {
            EXPECT_EQ(probe.refusal, reason->second);
            ++withReason;
        }
        if (input.name == "sound only" && movie) {
            EXPECT_FALSE(movie->hasVideo());
            EXPECT_EQ(movie->trackMediaType(1), kSoundMediaType);
        }
    }
    movie.reset();
    EXPECT_EQ(withReason, reasons.size());
    EXPECT_EQ(sink.attached, opened);
    EXPECT_EQ(sink.detached, opened);
}

// Playlists, lists of files and picture sequences name other things to open: a pipe that would
// never answer, an address on the network. Each is refused at once for what it is, and nothing
// it names is opened: the pipe never had a reader, the listening socket no connection.
TEST(MovieOpen, ListsOfFilesAreRefusedWithoutOpeningWhatTheyName) {
    const std::string dir = clips::tempClipPath("lists");
    std::filesystem::create_directories(dir);
    const std::string pipe = dir + "/named.ts";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string http =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.ts";
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n";
    const std::pair<const char*, std::string> lists[] = {
        {"pipe.m3u8", hls + pipe + "\n#EXT-X-ENDLIST\n"},
        {"address.m3u8", hls + http + "\n#EXT-X-ENDLIST\n"},
        {"pipe.ffconcat", "ffconcat version 1.0\nfile named.ts\n"},
        {"picture%03d.png", "a name that numbers pictures"},
    };
    for (const auto& [name, text] : lists) {
        SCOPED_TRACE(name);
        std::ofstream(dir + "/" + name) << text;
        const int64_t start = hostTimeNow();
        EXPECT_EQ(probeMovie(dir + "/" + name).refusal, ProbeRefusal::ListOfFiles);
        EXPECT_LT(hostTimeNow() - start, kSecond / 2);
        // Opening a pipe's writing end fails while it has no reader (one would wait for it).
        EXPECT_LT(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK), 0) << "the pipe was opened";
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the address was connected to";
    }
    ::close(listener);
}

}  // namespace
}  // namespace loopstage::media
