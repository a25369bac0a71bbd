/*
 * Opens a movie, shares its facts, clock, counters and frame pool with a decode worker, and
 * answers the program's playback calls against that shared state. open probes the file unless it
 * is given a matching probe with a demuxer, and makes the pool and worker only when there is a
 * video stream. It then registers the movie, may start the worker and attaches the movie to a
 * visual context; the destructor undoes these steps in reverse. Time calls go to the shared clock,
 * frame calls turn host time into movie time and ask the pool, and each change the worker may be
 * waiting on is followed by a poke. task logs each posted error at most once per movie.
 */
#include "media/Movie.h"

#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <climits>
#include <new>

#include "media/DecodeWorker.h"
#include "media/FFmpegHandles.h"
#include "media/FramePool.h"
#include "media/MovieProbe.h"
#include "media/MovieRegistry.h"
#include "media/MovieShared.h"
#include "platform/HostTime.h"

// Details of why a file does not open or play are for developers
// (QT_LOGGING_RULES="loopstage.movie.info=true"); users get the program's documented lines.
Q_LOGGING_CATEGORY(lcMovie, "loopstage.movie", QtWarningMsg)

namespace loopstage::media {
namespace {

// Frames per movie: up to kMaxQueued decoded ahead of the clock (the worker sizes the queue in
// time, within a memory bound, from kFirstQueued on), up to two lent to the sink (the one on
// screen and the one replacing it) and one being written by the worker. Slots hold no memory
// until a picture needs one.
constexpr int kMaxQueued = 48;
constexpr int kFirstQueued = 3;
// 48 queued, 2 lent to the sink and 1 being written makes 51 slots.
constexpr int kPoolSlots = kMaxQueued + 3;

}  // namespace

// State owned by the Movie; its shared part is also held by the worker.
struct Movie::Impl {
    std::string path;
    FrameSink* sink = nullptr;
    std::shared_ptr<MovieShared> shared;
    std::unique_ptr<DecodeWorker> worker;  // null without video

    struct Logged {
        bool decode = false, read = false, seek = false, convert = false, open = false,
             gaveUp = false;
        bool gaveUpNoticed = false;  // takeGaveUpNotice has said so
    } logged;                        // main thread only
};

// -------------------------------------------------------------------- Movie

Movie::Movie(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

// Returns 0 with out set, or a negative AVERROR code with out left empty; any exception thrown
// while opening becomes ENOMEM or AVERROR_UNKNOWN.
int Movie::open(const MovieOpenProperties& properties, std::unique_ptr<Movie>& out) {
    out.reset();
    try {
        std::shared_ptr<MovieProbe> probe = properties.probe;
        // A given probe is reused only when it names the same path and still has a demuxer.
        // Otherwise the file is probed again here, and a failed probe's status is returned.
        if (!probe || probe->path() != properties.path || !probe->hasDemuxer()) {
            ProbeResult probed = probeMovie(properties.path);
            if (probed.status < 0) return probed.status;
            probe = std::move(probed.probe);
        }
        auto impl = std::make_unique<Impl>();
        impl->path = properties.path;
        impl->shared = std::make_shared<MovieShared>(probe->facts(), platform::hostTimeNow());
        MovieShared& shared = *impl->shared;
        // Negative limits are clamped to 0 before the worker can read them.
        shared.sizeLimitWidth.store(std::max(0, properties.initialMaxWidth));
        shared.sizeLimitHeight.store(std::max(0, properties.initialMaxHeight));
        shared.firstPictureQueued = properties.firstPictureQueued;
        // Without a video stream there is neither pool nor worker, and every frame call below
        // answers as if nothing were queued.
        if (shared.facts.videoStream >= 0) {
            shared.pool = std::make_shared<FramePool>(shared.facts.width, shared.facts.height,
                                                      kPoolSlots, kMaxQueued, kFirstQueued);
            impl->worker =
                std::make_unique<DecodeWorker>(impl->shared, probe->takeDemuxer(), impl->path);
        }
        std::unique_ptr<Movie> movie(new Movie(std::move(impl)));
        // Counted before its worker reads the thread budget; the destructor uncounts it.
        movieRegistry::add(movie.get(), movie->d_->worker != nullptr);
        // When the worker cannot start, returning drops movie, whose destructor unregisters it;
        // out stays empty.
        if (properties.active && movie->d_->worker && !movie->d_->worker->start())
            return AVERROR(EAGAIN);
        if (properties.visualContext) {
            // Set only once attached: the destructor detaches exactly what was attached.
            properties.visualContext->attachMovie(movie.get());
            movie->d_->sink = properties.visualContext;
        }
        out = std::move(movie);
        return 0;
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    } catch (...) {
        return AVERROR_UNKNOWN;
    }
}

Movie::~Movie() {
    // Undone in the reverse order of open: detach, unregister, then hand the worker to dispose.
    if (d_->sink) d_->sink->detachMovie(this);
    movieRegistry::remove(this);
    DecodeWorker::dispose(std::move(d_->worker));
}

const std::string& Movie::path() const { return d_->path; }

void Movie::goToBeginning() {
    d_->shared->clock.goToBeginning(platform::hostTimeNow());
    // Restarting the pool recycles the frames queued for the old position and bumps the
    // generation, so any picture the worker has in flight is refused at publish.
    if (d_->shared->pool) d_->shared->pool->restart();
}

void Movie::setRate(int32_t fixed16_16) {
    d_->shared->clock.setRate(fixed16_16, platform::hostTimeNow());
}

int32_t Movie::rate() const { return d_->shared->clock.rate(); }

int64_t Movie::movieTimeAt(int64_t hostNs) const { return d_->shared->clock.timeAt(hostNs); }

int64_t Movie::hostTimeAtMovieTime(int64_t movieNs) const {
    return d_->shared->clock.hostTimeAt(movieNs);
}

void Movie::setMovieTimeAt(int64_t movieNs, int64_t hostNs) {
    d_->shared->clock.setTimeAt(movieNs, hostNs);
}

void Movie::setTimeBaseFlags(uint32_t flags) {
    d_->shared->timeBaseFlags.store(flags);
    // The poke wakes a worker waiting in the pool, so it re-reads the flags now rather than at its
    // next pool event.
    if (d_->shared->pool) d_->shared->pool->poke();
}

uint32_t Movie::timeBaseFlags() const { return d_->shared->timeBaseFlags.load(); }

int Movie::trackCount() const { return d_->shared->trackCount(); }

uint32_t Movie::trackMediaType(int track) const {
    // Tracks are numbered from 1 here and stored from 0. An out-of-range number reads as type 0,
    // disabled or 0 packets, and is ignored when set.
    if (track < 1 || track > trackCount()) return 0;
    return d_->shared->facts.trackTypes[static_cast<size_t>(track - 1)];
}

bool Movie::trackEnabled(int track) const {
    if (track < 1 || track > trackCount()) return false;
    return d_->shared->trackOn(track - 1);
}

void Movie::setTrackEnabled(int track, bool enabled) {
    if (track < 1 || track > trackCount()) return;
    d_->shared->trackEnabled[static_cast<size_t>(track - 1)].store(enabled);
    if (d_->shared->pool) d_->shared->pool->poke();
}

int64_t Movie::trackPacketsRead(int track) const {
    if (track < 1 || track > trackCount()) return 0;
    return d_->shared->trackPackets[static_cast<size_t>(track - 1)].load(std::memory_order_relaxed);
}

int64_t Movie::durationNs() const { return d_->shared->durationNs.load(); }
bool Movie::durationIsMeasured() const { return d_->shared->durationMeasured.load(); }
const std::string& Movie::codecName() const { return d_->shared->facts.codecName; }
double Movie::frameRate() const { return d_->shared->facts.frameRate; }
double Movie::displayAspect() const { return d_->shared->facts.displayAspect(); }

double MovieFacts::displayAspect() const {
    if (width <= 0 || height <= 0) return 1;
    // Width times sample aspect (1 when unknown) over height, inverted for quarter turns: 1920 x
    // 1080 with square samples gives 1.78, and 0.5625 when rotated 90 degrees.
    const double aspect = width * (sampleAspect > 0 ? sampleAspect : 1) / height;
    return rotationDegrees % 180 != 0 ? 1 / aspect : aspect;
}
int Movie::rotationDegrees() const { return d_->shared->facts.rotationDegrees; }
int Movie::width() const { return d_->shared->facts.width; }
int Movie::height() const { return d_->shared->facts.height; }
bool Movie::hasVideo() const { return d_->shared->facts.videoStream >= 0; }

void Movie::setPictureSizeLimit(int maxWidth, int maxHeight) {
    // Relaxed stores with no poke: the worker reads the limits at each picture, so a new limit
    // takes effect from the next picture it converts.
    d_->shared->sizeLimitWidth.store(std::max(0, maxWidth), std::memory_order_relaxed);
    d_->shared->sizeLimitHeight.store(std::max(0, maxHeight), std::memory_order_relaxed);
}

int64_t Movie::newestSerialAt(int64_t hostNs) const {
    const MovieShared& s = *d_->shared;
    // Host time goes through the clock to movie time; with no pool the serial is 0, the same
    // answer as when nothing is due.
    return s.pool ? s.pool->newestSerial(s.clock.timeAt(hostNs)) : 0;
}

FrameRef Movie::takeNewestFrameAt(int64_t hostNs) {
    const MovieShared& s = *d_->shared;
    return s.pool ? s.pool->takeNewest(s.clock.timeAt(hostNs)) : FrameRef();
}

bool Movie::peekNewestFrameAt(int64_t hostNs, DecodedFrame& out) const {
    const MovieShared& s = *d_->shared;
    return s.pool && s.pool->peekNewest(s.clock.timeAt(hostNs), out);
}

// INT64_MIN both without video and with an empty queue.
int64_t Movie::decodedAheadUntilNs() const {
    const MovieShared& s = *d_->shared;
    return s.pool ? s.pool->newestQueuedTimeNs() : INT64_MIN;
}

void Movie::setActive(bool active) {
    if (!d_->worker) return;
    if (active)
        d_->worker->start();
    else
        d_->worker->stop();
}

bool Movie::isActive() const { return d_->worker && d_->worker->running(); }

void Movie::task() {
    Impl& d = *d_;
    const MovieShared::Posted& posted = d.shared->posted;
    // Each kind of error is logged once per movie: the first nonzero code sets its flag, and later
    // codes of that kind are not logged.
    auto once = [&](bool& logged, const std::atomic<int>& code, const char* what) {
        const int c = code.load();
        if (logged || c == 0) return;
        logged = true;
        qCInfo(lcMovie, "movie %s: %s (%s)", d.path.c_str(), what, ffmpeg::errorString(c).c_str());
    };
    once(d.logged.open, posted.open, "cannot open the video decoder");
    once(d.logged.decode, posted.decode, "corrupt video data; bad frames are skipped");
    once(d.logged.read, posted.read, "read error; treated as the end of the movie");
    once(d.logged.seek, posted.seek, "cannot seek back to the start; reopening to loop");
    once(d.logged.convert, posted.convert, "cannot convert pictures to RGBA");
    // gaveUp has its own flag here, apart from the one takeGaveUpNotice uses, so logging it does
    // not use up the notice.
    if (!d.logged.gaveUp && d.shared->counters.gaveUp.load()) {
        d.logged.gaveUp = true;
        qCInfo(lcMovie, "movie %s: no picture could be decoded; playback of it stopped",
               d.path.c_str());
    }
}

bool Movie::takeGaveUpNotice() {
    // True only on the first call after the worker has given up; false before then and on every
    // later call.
    if (d_->logged.gaveUpNoticed || !d_->shared->counters.gaveUp.load()) return false;
    d_->logged.gaveUpNoticed = true;
    return true;
}

MovieCounters Movie::counters() const {
    const MovieShared::Counters& c = d_->shared->counters;
    MovieCounters out;
    out.framesDecoded = c.decoded.load();
    out.framesConverted = c.converted.load();
    out.framesSkippedLate = c.skippedLate.load();
    out.loopWraps = c.wraps.load();
    out.decodeErrors = c.decodeErrors.load();
    out.failedPasses = c.failedPasses.load();
    out.reopens = c.reopens.load();
    out.discontinuities = c.discontinuities.load();
    out.catchUpSeeks = c.catchUpSeeks.load();
    out.decoderRebuilds = c.decoderRebuilds.load();
    out.discardLevel = c.discardLevel.load();
    out.decodeNsPerPicture = c.decodeNs.load(std::memory_order_relaxed);
    out.convertNsPerPicture = c.convertNs.load(std::memory_order_relaxed);
    out.gaveUp = c.gaveUp.load();
    out.fromMemory = c.fromMemory.load();
    out.preloadBytes = c.preloadBytes.load();
    // 0 for a movie without video, which has no pool.
    out.queueLimit = d_->shared->pool ? d_->shared->pool->queueLimit() : 0;
    return out;
}

int Movie::framesInUse() const { return d_->shared->pool ? d_->shared->pool->inUse() : 0; }
int Movie::poolSize() const { return d_->shared->pool ? d_->shared->pool->slotCount() : 0; }

}  // namespace loopstage::media
