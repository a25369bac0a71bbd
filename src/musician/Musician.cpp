#include "musician/Musician.h"

#include <GL/gl.h>

#include <QScreen>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "media/Movie.h"
#include "platform/Displays.h"
#include "platform/FileNames.h"
#include "platform/HostTime.h"
#include "platform/SystemClock.h"
#include "stage/Billboards.h"
#include "stage/OpenGLView.h"
#include "textures/TextureVisualContext.h"

namespace loopstage::musician {

void Musician::storeCoordinate(float& coordinate, float value) {
    std::atomic_ref<float>(coordinate).store(value, std::memory_order_relaxed);
}

float Musician::loadCoordinate(const float& coordinate) {
    return std::atomic_ref<const float>(coordinate).load(std::memory_order_relaxed);
}

namespace {

// Until its first drawing says how large a clip is shown, its pictures are converted no larger
// than the stage could show them: the stage's longer side on either axis, in device pixels
// (the picture may be turned a quarter).
int stageSideInDevicePixels(const stage::OpenGLView* view) {
    if (!view) return 0;
    QSize size = view->size();
    if (size.isEmpty() && view->screen()) size = view->screen()->size();
    return static_cast<int>(
        std::ceil(std::max(size.width(), size.height()) * view->devicePixelRatio()));
}

// The billboard's width over its height: the picture's as seen, kept within bounds a billboard
// can be drawn and picked at (a 1 x 4000 strip must not make one 4000 units wide).
float pictureAspect(const media::Movie& movie) {
    const double aspect = movie.displayAspect();
    return std::isfinite(aspect) && aspect > 0 ? static_cast<float>(std::clamp(aspect, 0.05, 20.0))
                                               : 1.0f;
}

}  // namespace

bool Musician::setSize(float size) {
    if (!(std::isfinite(size) && size > 0)) return false;
    size_.store(size, std::memory_order_relaxed);
    return true;
}

bool Musician::openChannel(const QString& filename, stage::OpenGLView* view,
                           std::shared_ptr<media::MovieProbe> probe,
                           std::unique_ptr<textures::TextureVisualContext>* visualContext,
                           std::unique_ptr<media::Movie>* movie) {
    media::MovieOpenProperties properties;
    properties.path = platform::fileNameBytes(filename).toStdString();
    properties.active = true;
    properties.probe = std::move(probe);
    properties.initialMaxWidth = properties.initialMaxHeight = stageSideInDevicePixels(view);
    // While the stage stands still nothing takes pictures; the first one must still be seen.
    if (view) properties.firstPictureQueued = view->frameRequest();

    const int contextStatus = textures::TextureVisualContext::create(
        view ? view->sharedContext() : nullptr, platform::defaultPixelFormat(), visualContext);
    if (!*visualContext) {
        qInfo("QTVisualContext creation failed with error:%d", contextStatus);
        return false;
    }
    properties.visualContext = visualContext->get();

    const int movieStatus = media::Movie::open(properties, *movie);
    if (movieStatus != 0) {
        qInfo("NewMovieFromProperties failed with %d", movieStatus);
        return false;
    }
    media::Movie& opened = **movie;
    opened.goToBeginning();
    opened.setRate(media::kFixed1);
    opened.setTimeBaseFlags(media::kLoopTimeBase);

    for (int track = opened.trackCount(); track >= 1; --track) {
        const uint32_t mediaType = opened.trackMediaType(track);
        if (mediaType == 0) continue;
        if (mediaType != media::kVideoMediaType) opened.setTrackEnabled(track, false);
    }
    return true;
}

Musician::Musician()
    : serial_([] {
          static std::atomic<uint64_t> last{0};
          return last.fetch_add(1, std::memory_order_relaxed) + 1;
      }()) {}

std::unique_ptr<Musician> Musician::initWithName(const QString& name, const QString& filename,
                                                 stage::OpenGLView* view,
                                                 std::shared_ptr<media::MovieProbe> probe) {
    std::unique_ptr<Musician> musician(new Musician);
    musician->musicianName_ = name;
    musician->visible_.store(true);
    musician->position_ = graphics::Vector4{};
    musician->videoFilename_ = filename;
    if (!openChannel(filename, view, std::move(probe), &musician->visualContext_,
                     &musician->channelMovie_)) {
        return nullptr;
    }
    musician->aspect_.store(pictureAspect(*musician->channelMovie_));
    musician->awaitsFirstPicture_.store(true);
    return musician;
}

bool Musician::replaceMovie(const QString& filename, stage::OpenGLView* view,
                            std::shared_ptr<media::MovieProbe> probe) {
    std::unique_ptr<textures::TextureVisualContext> visualContext;
    std::unique_ptr<media::Movie> movie;
    if (!openChannel(filename, view, std::move(probe), &visualContext, &movie)) return false;
    {
        std::lock_guard guard(channelMutex_);
        channelMovie_.swap(movie);
        visualContext_.swap(visualContext);
        // The new movie has had no size asked of it yet; the next tick asks for the one on
        // screen instead of leaving it at the stage's.
        appliedWidth_ = appliedHeight_ = 0;
        awaitsFirstPicture_.store(true);
    }
    aspect_.store(pictureAspect(*channelMovie_));
    videoFilename_ = filename;
    problem_.clear();
    // The old clip goes outside the lock, movie first; its frame on screen stays until the new
    // clip's first frame replaces it.
    movie.reset();
    visualContext.reset();
    return true;
}

std::unique_ptr<Musician> Musician::standIn(const QString& name, const QString& filename,
                                            const QString& problem) {
    std::unique_ptr<Musician> musician(new Musician);
    musician->musicianName_ = name;
    musician->videoFilename_ = filename;
    musician->problem_ = problem;
    return musician;
}

Musician::~Musician() {
    // The movie goes first: it stops rendering into the visual context before that goes.
    channelMovie_.reset();
    _setCurrentTextureRef(nullptr);
    visualContext_.reset();
}

bool Musician::renderChannel(const platform::VideoTimeStamp* timeStamp) {
    return takeFrame(timeStamp, true);
}

bool Musician::takeFirstPicture() {
    if (!awaitsFirstPicture_.load() || !channelMovie_) return false;
    // The clock runs on while stopped: the picture due at movie time 0 is the clip's first,
    // whatever was decoded after it.
    platform::VideoTimeStamp start;
    start.hostTime = channelMovie_->hostTimeAtMovieTime(0);
    if (start.hostTime != INT64_MIN && takeFrame(&start, false)) return true;
    start.hostTime = platform::hostTimeNow();
    return takeFrame(&start, false);
}

bool Musician::takeFrame(const platform::VideoTimeStamp* timeStamp, bool counted) {
    // A clip being replaced on the main thread sits this tick out rather than stall it.
    std::unique_lock channel(channelMutex_, std::try_to_lock);
    if (!channel.owns_lock() || !channelMovie_) return false;
    const int wantedWidth = wantedWidth_.load(std::memory_order_relaxed);
    const int wantedHeight = wantedHeight_.load(std::memory_order_relaxed);
    if (wantedWidth != appliedWidth_ || wantedHeight != appliedHeight_) {
        // A picture turned by a quarter shows its stored width across the screen's height.
        const bool sideways = channelMovie_->rotationDegrees() % 180 != 0;
        channelMovie_->setPictureSizeLimit(sideways ? wantedHeight : wantedWidth,
                                           sideways ? wantedWidth : wantedHeight);
        appliedWidth_ = wantedWidth;
        appliedHeight_ = wantedHeight;
    }
    if (counted && loopClock_ && loopClock_->enabled())
        keepOnLoopClock(*channelMovie_, timeStamp->hostTime);
    visualContext_->task();
    if (!visualContext_->isNewImageAvailable(timeStamp)) return false;
    textures::TextureBufferRef frame;
    visualContext_->copyImageForTime(timeStamp, &frame);
    // A take that yields nothing after a positive answer keeps the frame already shown.
    if (!frame) return false;
    if (counted) countTake(timeStamp, *frame);
    awaitsFirstPicture_.store(false);
    _setCurrentTextureRef(std::move(frame));
    return true;
}

void Musician::keepOnLoopClock(media::Movie& movie, int64_t hostNs) {
    // The duration is the container's word until a pass is measured; the phase follows it when
    // it becomes exact, as it follows a step of the system clock.
    const int64_t duration = movie.durationNs();
    if (duration <= 0) return;
    const double rate = movie.frameRate();
    const int64_t tolerance =
        rate > 0 ? static_cast<int64_t>(platform::kNsPerSecond / rate / 4) : 4'000'000;
    const int64_t movieNs = movie.movieTimeAt(hostNs);
    const int64_t set = platform::movieTimeForPhase(movieNs, loopClock_->phaseAt(hostNs, duration),
                                                    duration, tolerance);
    if (set != movieNs) movie.setMovieTimeAt(set, hostNs);
}

void Musician::countTake(const platform::VideoTimeStamp* timeStamp,
                         const textures::TextureBuffer& frame) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (stats_.framesTaken.fetch_add(1, relaxed) == 0) {
        stats_.firstTakeHostNs.store(platform::hostTimeNow(), relaxed);
    } else {
        const int64_t gap =
            std::min<int64_t>(timeStamp->videoTime - lastTakeRefresh_, ChannelStats::kMaxGap);
        if (gap >= 0) {
            stats_.gaps[static_cast<size_t>(gap)].fetch_add(1, relaxed);
            if (frame.loopIteration() != lastTakeLoop_) {
                stats_.wraps.fetch_add(1, relaxed);
                stats_.wrapGaps[static_cast<size_t>(gap)].fetch_add(1, relaxed);
                if (gap > stats_.maxWrapGap.load(relaxed)) stats_.maxWrapGap.store(gap, relaxed);
            }
        }
    }
    lastTakeRefresh_ = timeStamp->videoTime;
    lastTakeLoop_ = frame.loopIteration();
}

void Musician::_setCurrentTextureRef(textures::TextureBufferRef frame) {
    Corners corners;
    if (frame) {
        frame->cleanTexCoords(&corners.lowerLeft, &corners.lowerRight, &corners.upperRight,
                              &corners.upperLeft);
    }
    std::lock_guard guard(frameMutex_);
    // The replaced frame is released when `frame` goes, after the lock; a drawing that still
    // binds it holds its own reference, so its texture stays out of the pool until then.
    currentTexture_.swap(frame);
    if (currentTexture_) corners_ = corners;
}

textures::TextureBufferRef Musician::currentTexture() const {
    std::lock_guard guard(frameMutex_);
    return currentTexture_;
}

Musician::Corners Musician::corners() const {
    std::lock_guard guard(frameMutex_);
    return corners_;
}

void Musician::renderMusician() {
    textures::TextureBufferRef frame;
    Corners c;
    {
        std::lock_guard guard(frameMutex_);
        frame = currentTexture_;
        c = corners_;
    }
    // Nothing to show before the first frame (or ever, for a movie without video), nor while
    // hidden.
    if (!frame || !visible()) return;

    const GLenum target = frame->target();
    glEnable(target);
    glBindTexture(target, frame->name());
    glTranslatef(loadCoordinate(position_.x), loadCoordinate(position_.y),
                 loadCoordinate(position_.z));
    const float width = this->width(), height = this->height();
    wantPictureSizeForCurrentTransform(width, height);
    const float halfWidth = 0.5f * width;
    glBegin(GL_QUADS);
    glTexCoord2f(c.lowerLeft.s, c.lowerLeft.t);
    glVertex3f(-halfWidth, 0.0f, 0.0f);
    glTexCoord2f(c.upperLeft.s, c.upperLeft.t);
    glVertex3f(-halfWidth, height, 0.0f);
    glTexCoord2f(c.upperRight.s, c.upperRight.t);
    glVertex3f(halfWidth, height, 0.0f);
    glTexCoord2f(c.lowerRight.s, c.lowerRight.t);
    glVertex3f(halfWidth, 0.0f, 0.0f);
    glEnd();
    glDisable(target);
}

// A frame a little outside the rectangle, so the picture's own edges stay seen, and over
// everything drawn (no depth test), so a nearer billboard does not cut it; only around what is
// seen. The colour and line state go back as they were, since the texture is modulated by the
// current colour.
void Musician::renderOutline() {
    if (!outlined() || !visible() || !currentTexture()) return;
    const float margin = 0.03f * size(), height = this->height();
    const float halfWidth = 0.5f * width() + margin;
    glPushAttrib(GL_CURRENT_BIT | GL_LINE_BIT | GL_ENABLE_BIT);
    glPushMatrix();
    glTranslatef(loadCoordinate(position_.x), loadCoordinate(position_.y),
                 loadCoordinate(position_.z));
    glDisable(GL_TEXTURE_2D);
    glDisable(GL_DEPTH_TEST);
    glLineWidth(3.0f);
    glColor3f(1.0f, 0.75f, 0.1f);
    glBegin(GL_LINE_LOOP);
    glVertex3f(-halfWidth, -margin, 0.0f);
    glVertex3f(-halfWidth, height + margin, 0.0f);
    glVertex3f(halfWidth, height + margin, 0.0f);
    glVertex3f(halfWidth, -margin, 0.0f);
    glEnd();
    glPopMatrix();
    glPopAttrib();
}

namespace {

// Steps of the wanted size: small enough to stay sharp, coarse enough that a camera moving
// slowly does not make the decoder change sizes on every frame.
constexpr int kSizeStep = 32;

// `cap` stands for sizes beyond it: a double that is no int must never be made one.
int quantised(double pixels, int cap) {
    if (!(pixels >= 0 && pixels < cap)) return cap;
    const int steps = static_cast<int>(std::ceil(pixels / kSizeStep));
    return std::min(cap, std::max(1, steps) * kSizeStep);
}

// Grows at once (a picture must never look soft), shrinks only past a wide margin.
int withHysteresis(int current, int needed) {
    if (current == 0 || needed > current || needed * 2 < current) return needed;
    return current;
}

}  // namespace

// The billboard's size on screen in pixels is the most picture worth converting and uploading:
// more texels than pixels only cost upload time and memory. Each axis on its own, since the
// picture is stretched to the rectangle anyway; never more than the viewport shows, nor more
// than a texture can hold.
void Musician::wantPictureSizeForCurrentTransform(float width, float height) {
    GLfloat modelview[16], projection[16];
    GLint viewport[4] = {0, 0, 0, 0};
    GLint maxTexture = 0;
    glGetFloatv(GL_MODELVIEW_MATRIX, modelview);
    glGetFloatv(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    if (maxTexture <= 0) maxTexture = 2048;  // the least any GL of this kind offers
    const int capWidth = std::clamp(viewport[2], 1, maxTexture);
    const int capHeight = std::clamp(viewport[3], 1, maxTexture);
    // The model-view already stands the billboard on its foot.
    const std::optional<QRectF> shown =
        stage::shownRect(QMatrix4x4(projection).transposed() * QMatrix4x4(modelview).transposed(),
                         QSizeF(viewport[2], viewport[3]), QVector3D(), QSizeF(width, height));
    // Part of it behind the camera (or its place not finite): it may fill the screen.
    const int wantedWidth = shown ? quantised(shown->width(), capWidth) : capWidth;
    const int wantedHeight = shown ? quantised(shown->height(), capHeight) : capHeight;
    const int currentWidth = wantedWidth_.load(std::memory_order_relaxed);
    const int currentHeight = wantedHeight_.load(std::memory_order_relaxed);
    wantedWidth_.store(std::min(withHysteresis(currentWidth, wantedWidth), capWidth),
                       std::memory_order_relaxed);
    wantedHeight_.store(std::min(withHysteresis(currentHeight, wantedHeight), capHeight),
                        std::memory_order_relaxed);
}

}  // namespace loopstage::musician
