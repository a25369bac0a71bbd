/*
 * Runs the stage controller. Set-up builds a display link over every screen the pixel format
 * spans. It then picks how ticks run: render() directly on the link's thread, or postTick()
 * handing each tick to the main thread. It also subscribes to screen moves, removals and
 * refresh-rate changes so the link keeps following the display that shows the view.
 * togglePlayback() starts and stops the link together with a housekeeping timer that drives the
 * movie engine. Each tick takes one Reading of the musician list, lets every musician render its
 * channel, optionally logs the shown frames, and flushes the view, whose drawing calls
 * renderOrchestra() on that same reading through a thread-local pointer. The remaining methods
 * serve the musician table: cell reads and edits, drops, inserts, clip replacements and removals,
 * each bracketed by model notifications and reported as a TableChange.
 */
#include "orchestra/Orchestra.h"

#include <GL/gl.h>

#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QOpenGLContext>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVector3D>
#include <cmath>

#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "platform/FileNames.h"
#include "platform/HostTime.h"
#include "platform/WindowMoveFilter.h"
#include "stage/Billboards.h"
#include "stage/OpenGLView.h"

namespace loopstage::orchestra {

namespace {

// A function-local static, empty until a test sets it; only awakeFromNib reads it, so it must be
// set before set-up to decide which output callback the link gets.
std::optional<bool>& threadedOpenGLOverride() {
    static std::optional<bool> supported;
    return supported;
}

}  // namespace

void Orchestra::setThreadedOpenGLForTesting(std::optional<bool> supported) {
    threadedOpenGLOverride() = supported;
}

Orchestra::Orchestra() = default;

Orchestra::~Orchestra() {
    // Nothing may reach a musician once destruction starts: no tick, no housekeeping, no
    // window-moved notification.
    if (displayLink_) displayLink_->stop();
    // Order matters: the link is stopped first so no tick is running, then the timer and
    // subscriptions go, then the main-thread tick receiver, and only then the musicians.
    qtHousekeepingTimer_.reset();
    isPlaying_ = false;
    windowMoveSubscription_.reset();
    // Destroying the receiver discards any queued tick call, so no posted render() runs against a
    // half-destroyed orchestra.
    mainThreadTicks_.reset();
    musicianList_.reset();
    displayLink_.reset();
}

void Orchestra::awakeFromNib() {
    isPlaying_ = false;

    // The link gets the union of the screen masks of every virtual screen; for example, masks 0b01
    // and 0b10 give 0b11.
    const QSurfaceFormat pixelFormat = platform::defaultPixelFormat();
    uint32_t displayMask = 0;
    for (int screen = 0; screen < platform::numberOfVirtualScreens(pixelFormat); ++screen) {
        int32_t screenMask = 0;
        platform::getPixelFormatValue(pixelFormat, &screenMask, platform::kScreenMaskAttribute,
                                      screen);
        displayMask |= static_cast<uint32_t>(screenMask);
    }

    // Starts on the main display; followDisplay() moves it once the view's screen is known.
    mainViewDisplayID_ = platform::mainDisplayId();

    const int status = platform::createDisplayLinkWithDisplayMask(displayMask, &displayLink_);
    // On failure set-up ends here with no subscriptions and no list, so musicianCount() stays 0
    // and every table call sees an empty stage.
    if (status != 0) {
        qInfo("DisplayLink created with error:%d", status);
        displayLink_.reset();
        return;
    }

    // On X11 a window's move arrives before its screen change, when the window still names the
    // old screen: the screen change itself must be followed too, and a rate change or the loss
    // of the followed screen.
    windowMoveSubscription_ =
        std::make_unique<platform::WindowMoveFilter>([this] { windowChangedScreen(); });
    // Every connection below uses the filter as its context object, so resetting
    // windowMoveSubscription_ cuts them all at once.
    QObject* subscriptions = windowMoveSubscription_.get();
    if (openGLView) {
        QObject::connect(openGLView, &QWindow::screenChanged, subscriptions,
                         [this] { followDisplay(false); });
    }
    QObject::connect(qApp, &QGuiApplication::screenRemoved, subscriptions,
                     [this, subscriptions](QScreen* screen) {
                         if (screen != followedScreen_) return;
                         // Cleared right away so that watchScreenOfView() neither disconnects from
                         // the removed screen nor mistakes the view's next screen for the one
                         // already followed.
                         followedScreen_ = nullptr;
                         // Qt moves the windows off the screen after telling of its removal.
                         QMetaObject::invokeMethod(
                             subscriptions, [this] { followDisplay(true); }, Qt::QueuedConnection);
                     });
    // Connects to the refresh-rate changes of the view's current screen, if there is a view.
    watchScreenOfView();

    // A test override, when set, wins over Qt's answer.
    if (threadedOpenGLOverride().value_or(QOpenGLContext::supportsThreadedOpenGL())) {
        displayLink_->setOutputCallback(&myCVDisplayLinkOutputCallback, this);
    } else {
        qInfo("OpenGL cannot draw from a second thread here: frames are drawn on the main thread");
        // A plain QObject created here on the main thread; posted ticks are queued to it, so they
        // run there.
        mainThreadTicks_ = std::make_unique<QObject>();
        displayLink_->setOutputCallback(&postTickToMainThread, this);
    }
    if (openGLView) openGLView->setupSharedContext();
    // render() and renderOrchestra() both check for a null list, so nothing is drawn before this
    // point.
    musicianList_ = std::make_unique<MusicianList>();
    if (musicianView) musicianView->registerForFileDrops();
}

void Orchestra::togglePlayback() {
    if (isPlaying_) {
        qInfo("Stopping");
        // The link is stopped before isPlaying_ is cleared; a tick already queued to the main
        // thread then sees false and does not render.
        if (displayLink_) displayLink_->stop();
        isPlaying_ = false;
        timedStop_.settle(platform::hostTimeNow());
        qtHousekeepingTimer_.reset();
        return;
    }
    qInfo("Starting");
    timedStop_.settle(platform::hostTimeNow());
    // With no link (failed set-up) or a link that refuses to start, playback stays off and no
    // timer is made.
    if (!displayLink_ || displayLink_->start() != 0) return;
    isPlaying_ = true;
    // A new timer is made for each start, and the stop path destroys it. The timer is its own
    // connection context, so the lambda dies with it.
    qtHousekeepingTimer_ = std::make_unique<QTimer>();
    qtHousekeepingTimer_->setTimerType(Qt::PreciseTimer);
    // At 15 ms this comes to about 66 housekeeping calls a second.
    qtHousekeepingTimer_->setInterval(kHousekeepingIntervalMs);
    QObject::connect(qtHousekeepingTimer_.get(), &QTimer::timeout, qtHousekeepingTimer_.get(),
                     [this] { _qtHousekeeping(); });
    qtHousekeepingTimer_->start();
}

void Orchestra::_qtHousekeeping() { media::MovieEngine::task(); }

namespace {
// The musicians the tick on this thread reads, for its drawing: a drawing outside a tick (a
// reshape) runs on the main thread, which changes the list and may read it as it stands.
thread_local const std::vector<musician::Musician*>* tl_tickMusicians = nullptr;
}  // namespace

int Orchestra::render(const platform::VideoTimeStamp* outputTime) {
    const int64_t start = platform::hostTimeNow();
    // When the timed stop holds for this output time, the whole tick is skipped: no channel
    // rendering, no flush, no stats.
    if (timedStop_.holds(outputTime->hostTime)) return 0;
    bool dirty = false;
    std::optional<MusicianList::Reading> reading;
    if (musicianList_) {
        // The reading keeps the list stable for the whole tick, and the thread-local points
        // renderOrchestra(), called during flushOutput(), at the same vector.
        reading.emplace(musicianList_->read());
        tl_tickMusicians = &reading->musicians();
        // The |= operator is used, not ||, so every musician renders its channel even after one of
        // them has already reported a change.
        for (musician::Musician* m : reading->musicians()) dirty |= m->renderChannel(outputTime);
        // The acquire load pairs with the release store in setFrameLog(), so a non-null log is
        // fully built before it is used.
        if (FrameLog* log = frameLog_.load(std::memory_order_acquire)) {
            // The row advances for every musician, including those without a texture, so logged
            // rows match table rows.
            int row = 0;
            for (musician::Musician* m : reading->musicians()) {
                if (const textures::TextureBufferRef shown = m->currentTexture())
                    log->record(outputTime->hostTime, row, shown->timeNs());
                ++row;
            }
        }
    }
    if (openGLView) {
        // The view learns whether any channel changed before it flushes.
        openGLView->setDirty(dirty);
        openGLView->flushOutput();
    }
    // Cleared before the reading ends, so a later renderOrchestra() on this thread cannot read a
    // released vector.
    tl_tickMusicians = nullptr;
    reading.reset();
    tickStats_.recordTick(start, platform::hostTimeNow(), outputTime->hostTime);
    return 0;
}

void Orchestra::renderOrchestra() {
    if (!musicianList_) return;
    // Inside a tick this is the tick's reading; outside one (a main-thread reshape) it is the list
    // as it stands.
    const std::vector<musician::Musician*>& musicians =
        tl_tickMusicians ? *tl_tickMusicians : musicianList_->musicians();
    for (musician::Musician* m : musicians) {
        // The push and pop keep one musician's transforms from carrying over into the next.
        glPushMatrix();
        m->renderMusician();
        glPopMatrix();
    }
    if (!showsEditingAids()) return;
    // Outlines are drawn in a second pass, after every picture, so they lie over all of them.
    for (musician::Musician* m : musicians) m->renderOutline();
}

void Orchestra::showEditingAids(bool shown) {
    // exchange() returns the old value, so only a real change redraws: true to false redraws,
    // false to false does not.
    if (editingAids_.exchange(shown, std::memory_order_relaxed) != shown && openGLView)
        openGLView->redraw();
}

bool Orchestra::prepareStillFrame() {
    // No tick runs while stopped (the link's stop waited out the last), so the pictures may be
    // taken here on the main thread.
    if (isPlaying_) return false;
    if (musicianList_) {
        for (musician::Musician* m : musicianList_->musicians()) m->takeFirstPicture();
    }
    return true;
}

void Orchestra::windowChangedScreen() { followDisplay(false); }

void Orchestra::followDisplay(bool again) {
    watchScreenOfView();
    const platform::DisplayId display = platform::displayIdOfWindow(openGLView);
    // A display id of 0 means the window has no display. The same display is skipped unless
    // `again` is set (a rate change or a removed screen).
    if (display == 0 || (display == mainViewDisplayID_ && !again)) return;
    // The display is recorded only after the link accepts it, so a refused move is tried again on
    // the next notification.
    if (!displayLink_ || displayLink_->setCurrentDisplay(display) != 0) return;
    mainViewDisplayID_ = display;
}

void Orchestra::watchScreenOfView() {
    QScreen* screen = openGLView ? openGLView->screen() : nullptr;
    // Nothing to do while the view is still on the followed screen, or when the subscriptions were
    // never made.
    if (screen == followedScreen_ || !windowMoveSubscription_) return;
    if (followedScreen_)
        QObject::disconnect(followedScreen_, nullptr, windowMoveSubscription_.get(), nullptr);
    followedScreen_ = screen;
    if (screen) {
        // followDisplay(true) sets the display again even though its id is unchanged.
        QObject::connect(screen, &QScreen::refreshRateChanged, windowMoveSubscription_.get(),
                         [this] { followDisplay(true); });
    }
}

void Orchestra::postTick(const platform::VideoTimeStamp& outputTime) {
    {
        std::lock_guard guard(postedTickMutex_);
        // The stamp is always overwritten. If a call is already queued it will read this newer
        // stamp, so ticks the main thread falls behind on collapse into the latest one.
        postedTick_ = outputTime;
        if (tickPosted_) return;  // the waiting call takes this newer stamp
        tickPosted_ = true;
    }
    // Never waits for the main thread: stopping the link waits for this callback.
    QMetaObject::invokeMethod(
        mainThreadTicks_.get(),
        [this] {
            platform::VideoTimeStamp tick;
            {
                std::lock_guard guard(postedTickMutex_);
                tick = postedTick_;
                // Clearing the flag under the lock lets the next tick queue a fresh call.
                tickPosted_ = false;
            }
            // A tick queued before a stop does nothing once playback is off.
            if (isPlaying_) render(&tick);
        },
        Qt::QueuedConnection);
}

int Orchestra::numberOfRowsInTableView() const { return static_cast<int>(musicianCount()); }

QVariant Orchestra::objectValueForTableColumn(const QString& columnIdentifier, int row) const {
    // A negative or out-of-range row, like an unknown column, gives an empty QVariant.
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return {};
    const musician::Musician* musician = musicianList_->at(static_cast<std::size_t>(row));
    const graphics::Vector4* position = musician->position();
    if (columnIdentifier == ID_COL_NAME) return musician->musicianName();
    if (columnIdentifier == ID_COL_VISIBLE) return musician->visible();
    if (columnIdentifier == ID_COL_VIDEO) return musician->videoFilename();
    if (columnIdentifier == ID_COL_X) return musician::Musician::loadCoordinate(position->x);
    if (columnIdentifier == ID_COL_Y) return musician::Musician::loadCoordinate(position->y);
    if (columnIdentifier == ID_COL_Z) return musician::Musician::loadCoordinate(position->z);
    if (columnIdentifier == ID_COL_SIZE) return musician->size();
    return {};
}

void Orchestra::setObjectValue(const QVariant& value, const QString& columnIdentifier, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return;
    // Before and after are read through the same getter. A value that ends up unchanged (for
    // example, any edit of the video column, which has no branch here) neither redraws nor is
    // reported.
    const QVariant before = objectValueForTableColumn(columnIdentifier, row);
    musician::Musician* musician = musicianList_->at(static_cast<std::size_t>(row));
    graphics::Vector4* position = musician->position();
    if (columnIdentifier == ID_COL_NAME) {
        musician->setMusicianName(value.toString());
    } else if (columnIdentifier == ID_COL_VISIBLE) {
        musician->setVisible(value.toBool());
    } else if (columnIdentifier == ID_COL_X) {
        musician::Musician::storeCoordinate(position->x, value.toFloat());
    } else if (columnIdentifier == ID_COL_Y) {
        musician::Musician::storeCoordinate(position->y, value.toFloat());
    } else if (columnIdentifier == ID_COL_Z) {
        musician::Musician::storeCoordinate(position->z, value.toFloat());
    } else if (columnIdentifier == ID_COL_SIZE) {
        musician->setSize(value.toFloat());
    }
    const QVariant after = objectValueForTableColumn(columnIdentifier, row);
    if (after == before) return;
    if (openGLView) openGLView->redraw();
    tellChange({TableChange::Edited, row, columnIdentifier, before, after});
}

void Orchestra::setOutlined(int row, bool outlined) {
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return;
    musician::Musician* m = musicianList_->at(static_cast<std::size_t>(row));
    // No redraw happens when the flag already matches.
    if (m->outlined() == outlined) return;
    m->setOutlined(outlined);
    if (openGLView) openGLView->redraw();
}

MusicianRecord Orchestra::recordOf(int row) const {
    MusicianRecord r;
    // An invalid row gives the default record: empty strings, visible, size 1, at the origin.
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return r;
    // Built from the table getters, so the record holds exactly what the row shows.
    r.name = objectValueForTableColumn(ID_COL_NAME, row).toString();
    r.file = objectValueForTableColumn(ID_COL_VIDEO, row).toString();
    r.visible = objectValueForTableColumn(ID_COL_VISIBLE, row).toBool();
    r.x = objectValueForTableColumn(ID_COL_X, row).toFloat();
    r.y = objectValueForTableColumn(ID_COL_Y, row).toFloat();
    r.z = objectValueForTableColumn(ID_COL_Z, row).toFloat();
    r.size = objectValueForTableColumn(ID_COL_SIZE, row).toFloat();
    return r;
}

int Orchestra::rowOfSerial(uint64_t serial) const {
    // A linear search over the rows.
    for (std::size_t i = 0; i < musicianCount(); ++i)
        if (musicianList_->at(i)->serial() == serial) return static_cast<int>(i);
    return -1;
}

uint64_t Orchestra::serialAt(int row) const {
    // Row 0 is valid, but an invalid row also answers 0 as its serial.
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return 0;
    return musicianList_->at(static_cast<std::size_t>(row))->serial();
}

bool Orchestra::removeMusician(int row) {
    if (!musicianList_ || row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return false;
    MusicianTableModel* model = tableModel();
    // The model is told before and after the take, so views see the row leave as one step.
    if (model) model->beginRemoveRow(row);
    std::unique_ptr<musician::Musician> gone = musicianList_->take(static_cast<std::size_t>(row));
    if (model) model->endRemoveRow();
    // No tick reads it any more; its decoder is stopped and freed off this thread.
    gone.reset();
    if (openGLView) openGLView->redraw();
    return true;
}

void Orchestra::tellChange(const TableChange& change) const {
    if (onTableChange) onTableChange(change);
}

namespace {

bool offersFileNames(const QMimeData* dragData) {
    // Only the uri-list format is checked here; takeDroppedFile judges the URLs themselves.
    return dragData && dragData->hasFormat(QStringLiteral("text/uri-list"));
}

}  // namespace

DragOperation Orchestra::validateDrop(const QMimeData* dragData, int, DropOperation) const {
    // The row and the drop operation are ignored: any file drop is offered as a copy.
    return offersFileNames(dragData) ? DragOperation::Copy : DragOperation::None;
}

bool Orchestra::acceptDrop(const QMimeData* dragData, int row, DropOperation,
                           const ClipPlacement& placement) {
    // The drop is refused after a failed set-up, when nothing droppable is offered, or when no
    // taker is set.
    if (!musicianList_ || !offersFileNames(dragData) || !takeDroppedFile) return false;
    const QList<QUrl> urls = dragData->urls();
    // Only the first URL is handed on, even when several files are dropped.
    return !urls.isEmpty() && takeDroppedFile(urls.first(), row, placement);
}

ClipOutcome Orchestra::acceptFile(const QString& path, media::ProbeResult probe, int row,
                                  const ClipPlacement& placement) {
    if (!musicianList_) return ClipOutcome::NoSuchRow;
    // A negative row compares as past the end, as unsigned numbers do.
    if (static_cast<uint32_t>(row) < static_cast<uint32_t>(musicianCount())) {
        // The old file is read before the replacement so the reported change carries both files.
        const QString before = recordOf(row).file;
        const ClipOutcome outcome = replaceClip(row, path, std::move(probe));
        if (wasTaken(outcome)) tellChange({TableChange::Replaced, row, ID_COL_VIDEO, before, path});
        return outcome;
    }
    // This is the append path: with 3 musicians, a row of -1 or 5 both insert at row 3.
    MusicianRecord record;
    record.name = platform::readableFileName(QFileInfo(path).fileName());
    record.file = path;
    const int at = static_cast<int>(musicianCount());
    const ClipOutcome outcome = insertMusician(at, record, std::move(probe));
    if (!wasTaken(outcome)) return outcome;
    // The placement is applied only once the insert has succeeded, and only to the new row.
    place(at, placement);
    tellChange({TableChange::Added, at, {}, {}, path});
    return outcome;
}

ClipOutcome Orchestra::replaceClip(int row, const QString& path, media::ProbeResult probe) {
    if (!musicianList_ || row < 0 || static_cast<std::size_t>(row) >= musicianCount())
        return ClipOutcome::NoSuchRow;
    // An empty path or a negative probe status is refused before the musician is touched, so the
    // row keeps its clip.
    if (path.isEmpty() || probe.status < 0) return ClipOutcome::NotOpened;
    // The row's clip is replaced, not just relabelled: the table must name what is on stage.
    musician::Musician* musician = musicianList_->at(static_cast<std::size_t>(row));
    if (!musician->replaceMovie(path, openGLView, std::move(probe.probe)))
        return ClipOutcome::NotOpened;
    // The model is told the row changed so its cells are read again.
    if (MusicianTableModel* model = tableModel()) model->rowReplaced(row);
    return musician->channelMovie()->hasVideo() ? ClipOutcome::Taken
                                                : ClipOutcome::TakenWithoutVideo;
}

ClipOutcome Orchestra::insertMusician(int row, const MusicianRecord& record,
                                      media::ProbeResult probe) {
    // The row may equal the count (an append) but may not exceed it.
    if (!musicianList_ || row < 0 || static_cast<std::size_t>(row) > musicianCount())
        return ClipOutcome::NoSuchRow;
    // Capacity is checked before anything is opened, so a full stage never builds a musician.
    if (musicianCount() >= MusicianList::kCapacity) return ClipOutcome::StageFull;
    if (record.file.isEmpty() || probe.status < 0) return ClipOutcome::NotOpened;
    std::unique_ptr<musician::Musician> musician = musician::Musician::initWithName(
        record.name, record.file, openGLView, std::move(probe.probe));
    if (!musician) return ClipOutcome::NotOpened;
    // hasVideo is read before the musician is moved into the list, since the pointer is empty
    // after the move.
    const bool hasVideo = musician->channelMovie()->hasVideo();
    installMusician(row, std::move(musician), record);
    return hasVideo ? ClipOutcome::Taken : ClipOutcome::TakenWithoutVideo;
}

bool Orchestra::insertStandIn(int row, const MusicianRecord& record, const QString& why) {
    // Same bounds and capacity rules as insertMusician(), but no file is opened, and the result is
    // a bool rather than an outcome.
    if (!musicianList_ || row < 0 || static_cast<std::size_t>(row) > musicianCount() ||
        musicianCount() >= MusicianList::kCapacity)
        return false;
    installMusician(row, musician::Musician::standIn(record.name, record.file, why), record);
    return true;
}

void Orchestra::setStandInProblem(int row, const QString& why) {
    if (row < 0 || static_cast<std::size_t>(row) >= musicianCount()) return;
    musician::Musician* musician = musicianList_->at(static_cast<std::size_t>(row));
    // Only a musician without a movie takes a new problem; a row that plays is left as it is.
    if (musician->channelMovie()) return;
    musician->setProblem(why);
    if (MusicianTableModel* model = tableModel()) model->rowReplaced(row);
}

void Orchestra::installMusician(int row, std::unique_ptr<musician::Musician> musician,
                                const MusicianRecord& record) {
    // The record is applied before the insert, so the first tick to read the new musician already
    // sees its state.
    musician->setVisible(record.visible);
    musician->setLoopClock(&loopClock_);
    musician->setSize(record.size);
    graphics::Vector4* position = musician->position();
    musician::Musician::storeCoordinate(position->x, record.x);
    musician::Musician::storeCoordinate(position->y, record.y);
    musician::Musician::storeCoordinate(position->z, record.z);
    MusicianTableModel* model = tableModel();
    // Not full (checked by the callers) and not null: the insert cannot fail between the two.
    if (model) model->beginInsertRow(row);
    musicianList_->insert(static_cast<std::size_t>(row), std::move(musician));
    if (model) model->endInsertRow();
}

MusicianTableModel* Orchestra::tableModel() const {
    // Null without a table view; every caller checks the result before use.
    return musicianView ? musicianView->tableModel() : nullptr;
}

int postTickToMainThread(platform::DisplayLink*, const platform::VideoTimeStamp*,
                         const platform::VideoTimeStamp* outputTime, uint64_t, uint64_t*,
                         void* context) {
    // Returns 0 at once; the drawing happens later on the main thread.
    static_cast<Orchestra*>(context)->postTick(*outputTime);
    return 0;
}

int myCVDisplayLinkOutputCallback(platform::DisplayLink*, const platform::VideoTimeStamp*,
                                  const platform::VideoTimeStamp* outputTime, uint64_t, uint64_t*,
                                  void* context) {
    // Draws on the link's own thread; the callback's status is whatever render() returns.
    return static_cast<Orchestra*>(context)->render(outputTime);
}

}  // namespace loopstage::orchestra
