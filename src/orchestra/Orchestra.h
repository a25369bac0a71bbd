#pragma once

#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <QVector3D>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "orchestra/FrameLog.h"
#include "orchestra/MusicianList.h"
#include "orchestra/TickStats.h"
#include "orchestra/TimedStop.h"
#include "platform/DisplayLink.h"
#include "platform/Displays.h"
#include "platform/SystemClock.h"
#include "platform/VideoTimeStamp.h"
#include "stage/Billboards.h"
#include "stage/OrchestraDrawing.h"

class QMimeData;
class QPointF;
class QObject;
class QScreen;
class QTimer;
class QUrl;
class QVariant;

namespace loopstage::stage {
class OpenGLView;
}

namespace loopstage::musician {
class Musician;
}

namespace loopstage::platform {
class WindowMoveFilter;
}

namespace loopstage::media {
struct ProbeResult;
}

namespace loopstage::orchestra {

class MusicianTableModel;

// Column identifiers of the musician table.
inline const QString ID_COL_NAME = QStringLiteral("colName");
inline const QString ID_COL_VISIBLE = QStringLiteral("colVisible");
inline const QString ID_COL_VIDEO = QStringLiteral("colVideo");
inline const QString ID_COL_X = QStringLiteral("colX");
inline const QString ID_COL_Y = QStringLiteral("colY");
inline const QString ID_COL_Z = QStringLiteral("colZ");
inline const QString ID_COL_SIZE = QStringLiteral("colSize");

// Where a drop lands: on a row, or above it.
enum class DropOperation { On, Above };
// What a drag may do here: nothing, or copy the dragged files in.
enum class DragOperation : uint32_t { None = 0, Copy = 1 };

// A musician as its row shows it: what is taken out, put back and kept in a show.
struct MusicianRecord {
    QString name, file;
    bool visible = true;
    float x = 0, y = 0, z = 0;
    float size = 1;
};

// Where a new musician stands: at the origin (a drop on the table), on a foot given (a drop on
// the stage: the ground under the pointer), or in free space in the camera's view beside the
// others and clear of them all (Add clips, the command line).
struct ClipPlacement {
    enum Kind { Origin, At, FreeInView } kind = Origin;
    QVector3D foot;
};

// The musician table as the controller reaches it (its outlet): the model it tells of rows that
// come and go, and the view it opens to file drops once set-up is done. The window's table
// stands behind it. Main thread.
class MusicianView {
public:
    virtual MusicianTableModel* tableModel() const = 0;
    virtual void registerForFileDrops() = 0;

protected:
    ~MusicianView() = default;
};

// What became of a clip handed to the controller; whoever handed it words it for the user.
enum class ClipOutcome {
    Taken,
    TakenWithoutVideo,  // the file opened but has no video track: it will show nothing
    StageFull,
    NotOpened,  // the probe refused it, or no decodable video in it
    NoSuchRow,
};
inline bool wasTaken(ClipOutcome o) {
    return o == ClipOutcome::Taken || o == ClipOutcome::TakenWithoutVideo;
}

// A change made through the table (a drop or an edit), told after it is made so that it can be
// undone: a musician added at `row`, a row's clip replaced (`before`, `after`: the files), or a
// cell of `column` edited from `before` to `after`.
struct TableChange {
    enum Kind { Added, Replaced, Edited } kind = Edited;
    int row = 0;
    QString column;
    QVariant before, after;
};

// The controller: owns the musicians and the display link, switches playback, runs the render
// tick, follows the display that shows the stage.
//
// Threads: the main thread runs set-up, playback toggles, housekeeping, screen following and
// teardown. The display link's thread runs render() (and, inside the view's frame output,
// renderOrchestra()); the main thread runs renderOrchestra() too when the view is reshaped, under
// the same view lock. The musician list is read by the tick while the main thread appends.
//
// Where the driver cannot draw from a second thread, the link's thread only hands each tick to
// the main thread, which takes the frames and draws; the link still paces it.
//
// Teardown stops the display link, ends the housekeeping timer and the screen subscriptions
// before any musician is destroyed, so nothing reaches a destroyed musician.
class Orchestra final : public stage::OrchestraDrawing {
    Q_DECLARE_TR_FUNCTIONS(Orchestra)

public:
    static constexpr int kHousekeepingIntervalMs = 15;

    Orchestra();
    ~Orchestra();
    Orchestra(const Orchestra&) = delete;
    Orchestra& operator=(const Orchestra&) = delete;

    // Outlets, not owned.
    MusicianView* musicianView = nullptr;
    stage::OpenGLView* openGLView = nullptr;
    // Takes the first file of a drop (set by the window, main thread): true when it is taken.
    // Without it drops are refused.
    std::function<bool(const QUrl& file, int row, const ClipPlacement& placement)> takeDroppedFile;

    void awakeFromNib();
    void togglePlayback();
    // Playback freezes on the first tick whose output time is at or after `hostNs`; `acted`
    // (main thread) is told that tick's output time and stops playback for good.
    void stopAt(int64_t hostNs, TimedStop::Acted acted) {
        timedStop_.arm(hostNs, std::move(acted));
    }
    int render(const platform::VideoTimeStamp* outputTime);
    // Draws every picture, nearer covering farther (the view's depth test), then the outlines
    // of the chosen ones over them all.
    void renderOrchestra() override;
    // Outlines and any other editing aid are drawn (the window) or not (the show output, full
    // screen). Any thread; main thread asks for a frame.
    void showEditingAids(bool shown);
    bool showsEditingAids() const { return editingAids_.load(std::memory_order_relaxed); }
    // While stopped: the first pictures of clips opened since; false while playing.
    bool prepareStillFrame() override;
    void windowChangedScreen();
    // Tests stand in for a driver that cannot draw from a second thread; empty asks Qt again.
    static void setThreadedOpenGLForTesting(std::optional<bool> supported);

    // The musician table's data source (main thread). Rows are list indices; columns are told
    // apart by their identifiers.
    int numberOfRowsInTableView() const;
    QVariant objectValueForTableColumn(const QString& columnIdentifier, int row) const;
    void setObjectValue(const QVariant& value, const QString& columnIdentifier, int row);
    DragOperation validateDrop(const QMimeData* dragData, int proposedRow,
                               DropOperation operation) const;
    // Hands the first dropped file to takeDroppedFile: below the last row it is to become a new
    // musician at the end, standing where `placement` says; on or above a row it is to replace
    // that musician's clip. False when nothing was taken.
    bool acceptDrop(const QMimeData* dragData, int row, DropOperation operation,
                    const ClipPlacement& placement = {});
    // Told every change made through the table, on the main thread.
    std::function<void(const TableChange&)> onTableChange;

    // Main thread. The row of the billboard seen at a position in the stage's window: the
    // nearest under it (at the same depth the later row, drawn over the earlier), among the
    // visible ones showing a picture; -1 for none.
    int musicianAt(const QPointF& windowPos) const;
    // Main thread. The billboards of the visible musicians that have a clip with video (shown
    // now or once its first picture comes), in row order; their rows in `rows` when given.
    std::vector<stage::BillboardPlace> placesSeen(std::vector<int>* rows = nullptr) const;
    // The row's billboard, width by height in stage units; 1 x 1 for a row that does not exist.
    QSizeF billboardSizeOf(int row) const;
    // Main thread: the row's billboard is drawn framed (selected) or not.
    void setOutlined(int row, bool outlined);

    // Main thread. What the row holds now.
    MusicianRecord recordOf(int row) const;
    // The row of the musician with this serial (Musician::serial()); -1 when it is gone.
    int rowOfSerial(uint64_t serial) const;
    uint64_t serialAt(int row) const;
    // Takes the musician at `row` out between two ticks and frees it with its movie; false for a
    // row that does not exist.
    bool removeMusician(int row);
    // Opens a probed file (media::probeMovie, made off this thread; taken) as a new musician at
    // `row` (the row count: at the end) with the record's name, flag and position.
    ClipOutcome insertMusician(int row, const MusicianRecord& record, media::ProbeResult probe);
    // A row for a clip that does not play (yet, or at all), with why in its tool tip: it keeps
    // its place, name, flag and position until a file replaces it (replaceClip).
    bool insertStandIn(int row, const MusicianRecord& record, const QString& why);
    // A stand-in's why, told again (its file turned out not to open, say).
    void setStandInProblem(int row, const QString& why);
    // Plays a probed file on the row instead (a stand-in's too); on failure the row keeps its
    // clip.
    ClipOutcome replaceClip(int row, const QString& path, media::ProbeResult probe);
    // A probed file taken as a drop at `row` is: a replacement of a row that exists, otherwise a
    // new musician at the end named after the file, standing where `placement` says; told as a
    // table change when taken.
    ClipOutcome acceptFile(const QString& path, media::ProbeResult probe, int row,
                           const ClipPlacement& placement = {});

    bool isPlaying() const { return isPlaying_; }
    platform::DisplayLink* displayLink() const { return displayLink_.get(); }
    QTimer* qtHousekeepingTimer() const { return qtHousekeepingTimer_.get(); }
    platform::DisplayId mainViewDisplayID() const { return mainViewDisplayID_; }
    // Null when set-up ended before creating it.
    const MusicianList* musicianList() const { return musicianList_.get(); }
    MusicianList* musicianList() { return musicianList_.get(); }
    std::size_t musicianCount() const { return musicianList_ ? musicianList_->count() : 0; }
    const TickStats& tickStats() const { return tickStats_; }
    // Main thread, once, before playing: every tick records the frames it shows there
    // (--frame-log). Kept until the link has stopped for good.
    void setFrameLog(std::unique_ptr<FrameLog> log) {
        frameLog_.store(log.get(), std::memory_order_release);
        ownedFrameLog_ = std::move(log);
    }
    // Sync mode's clock: every musician follows it while it is enabled (off at start).
    platform::LoopClock& loopClock() { return loopClock_; }

private:
    void _qtHousekeeping();
    MusicianTableModel* tableModel() const;
    void installMusician(int row, std::unique_ptr<musician::Musician> musician,
                         const MusicianRecord& record);
    // Moves the link to the display showing the stage when that changed, or `again` to the same
    // one (its rate changed). A move the link refuses is not recorded, so it is tried again.
    void followDisplay(bool again);
    void watchScreenOfView();
    friend int postTickToMainThread(platform::DisplayLink*, const platform::VideoTimeStamp*,
                                    const platform::VideoTimeStamp*, uint64_t, uint64_t*, void*);
    void postTick(const platform::VideoTimeStamp& outputTime);
    void tellChange(const TableChange& change) const;
    void place(int row, const ClipPlacement& placement);

    // Before the list: every musician holds it.
    platform::LoopClock loopClock_;
    std::unique_ptr<MusicianList> musicianList_;
    bool isPlaying_ = false;
    std::unique_ptr<platform::DisplayLink> displayLink_;
    std::unique_ptr<QTimer> qtHousekeepingTimer_;
    platform::DisplayId mainViewDisplayID_ = 0;
    std::unique_ptr<platform::WindowMoveFilter> windowMoveSubscription_;
    // The screen whose refresh rate the link follows; cleared when the screen goes.
    QScreen* followedScreen_ = nullptr;
    // Ticks handed to the main thread: the newest waits, at most one at a time. Queued calls
    // die with the receiver, so none runs after teardown.
    std::unique_ptr<QObject> mainThreadTicks_;
    std::mutex postedTickMutex_;
    platform::VideoTimeStamp postedTick_;  // guarded by postedTickMutex_
    bool tickPosted_ = false;              // guarded by postedTickMutex_
    TickStats tickStats_;
    std::atomic<bool> editingAids_{true};
    TimedStop timedStop_;
    std::unique_ptr<FrameLog> ownedFrameLog_;
    std::atomic<FrameLog*> frameLog_{nullptr};
};

// The display link's output callback: hands the OUTPUT time stamp to the orchestra given as
// context and returns its status.
int myCVDisplayLinkOutputCallback(platform::DisplayLink* displayLink,
                                  const platform::VideoTimeStamp* now,
                                  const platform::VideoTimeStamp* outputTime, uint64_t flagsIn,
                                  uint64_t* flagsOut, void* context);

// The output callback where the driver cannot draw from a second thread: hands the tick to the
// main thread and returns at once.
int postTickToMainThread(platform::DisplayLink* displayLink, const platform::VideoTimeStamp* now,
                         const platform::VideoTimeStamp* outputTime, uint64_t flagsIn,
                         uint64_t* flagsOut, void* context);

}  // namespace loopstage::orchestra
