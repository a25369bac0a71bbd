/*
 * Probes clip files on detached threads, at most kProbesAtOnce at a time, and finishes requests
 * strictly in queue order on the window's thread. Each request gets a shared Probe when its probe
 * starts. The thread stores the result under the mutex and notifies, and a QFutureWatcher brings
 * the end back to the window's thread. There finishAnswered finishes every answered request at the
 * front, and startProbes fills the freed slot. The public calls wait up to the wait time for the
 * front, and finish turns a result into an orchestra call plus worded troubles that a group tells
 * together.
 */
#include "app/ClipIntake.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/Notices.h"
#include "media/Movie.h"
#include "platform/FileNames.h"
#include "platform/HostTime.h"

namespace loopstage::app {

// One file's probe: answered once, on its own thread, and waited for (briefly) or told of on the
// window's thread.
struct ClipIntake::Probe {
    std::mutex mutex;
    // Notified once the result is stored, for a window-thread wait with a deadline.
    std::condition_variable answered;
    std::optional<media::ProbeResult> result;  // guarded by mutex
};

namespace {

std::atomic<int64_t>& waitNs() {
    // Atomic so a test's store does not race the window thread's reads.
    static std::atomic<int64_t> ns{ClipIntake::kWaitNs};
    return ns;
}

}  // namespace

void ClipIntake::setWaitForTesting(int64_t ns) { waitNs().store(ns); }

ClipIntake::ClipIntake(orchestra::Orchestra& orchestra, Notices& notices, QObject* parent)
    : QObject(parent), orchestra_(orchestra), notices_(notices) {}

ClipIntake::~ClipIntake() = default;

QString ClipIntake::whyRefused(const media::ProbeResult& probe) {
    using media::ProbeRefusal;
    switch (probe.refusal) {
        case ProbeRefusal::NotFound:
            return tr("file not found");
        case ProbeRefusal::Folder:
            return tr("a folder, not a movie file");
        case ProbeRefusal::NotRegularFile:
            return tr("not a regular file (a pipe, device or socket); save it as a file first");
        case ProbeRefusal::Unreadable:
            return tr("cannot be read (permissions)");
        case ProbeRefusal::Empty:
            return tr("empty file");
        case ProbeRefusal::PictureTooLarge:
            return tr("pictures too large to play");
        case ProbeRefusal::NoDecoder:
            return tr("video in a format this program cannot decode");
        case ProbeRefusal::CannotDecode:
            return tr("cannot decode its pictures (damaged or unsupported settings)");
        case ProbeRefusal::NotAnswering:
            return tr(
                "the file did not answer in time (a disk or share not responding?); try "
                "again");
        case ProbeRefusal::StillWaiting:
            return tr("the disk or share is not answering");
        case ProbeRefusal::ListOfFiles:
            return tr("a playlist or list of files, not a movie");
        // These, and any value not listed, get the general wording below.
        case ProbeRefusal::None:
        case ProbeRefusal::NotAMovie:
            break;
    }
    return tr("not a movie file");
}

bool ClipIntake::takeDrop(const QUrl& file, int row, const orchestra::ClipPlacement& placement) {
    // A URL that is not a local file is refused at once with a notice; nothing is queued.
    if (!file.isLocalFile()) {
        notices_.tell(file.fileName() + QStringLiteral(": ") + tr("not a file on this computer"));
        return false;
    }
    // Behind files still on their way it takes its turn, and is taken meanwhile.
    const bool first = requests_.empty();
    enqueue({Request::Drop, platform::fileNameFromUrl(file), row, 0, {}, {}, true, placement});
    // True while others are ahead, since it finishes later in order, or when no probe could start
    // yet because enough are still running.
    if (!first || !requests_.front().probe) return true;
    std::optional<media::ProbeResult> result;
    {
        Probe& probe = *requests_.front().probe;
        std::unique_lock lock(probe.mutex);
        // Waits at most the wait time for this drop's own answer.
        probe.answered.wait_until(
            lock, platform::hostTimeToTimePoint(platform::hostTimeNow() + waitNs().load()),
            [&] { return probe.result.has_value(); });
        if (!probe.result) return true;  // finished when the file answers
        result = std::move(probe.result);
    }
    const Request request = std::move(requests_.front());
    requests_.pop_front();
    return finish(request, std::move(*result));
}

void ClipIntake::add(const QStringList& paths) {
    // One troubles list is shared by every path of this call, and only the request marked last
    // tells them together.
    auto troubles = std::make_shared<QStringList>();
    // Named alike whichever way they came: a command line's relative path as the full one.
    for (qsizetype i = 0; i < paths.size(); ++i)
        enqueue({Request::Drop,
                 paths[i].isEmpty() ? paths[i] : QFileInfo(paths[i]).absoluteFilePath(),
                 -1,
                 0,
                 {},
                 troubles,
                 i + 1 == paths.size(),
                 {orchestra::ClipPlacement::FreeInView, {}}});
    // One deadline for the whole batch, not one per file.
    finishAnswered(platform::hostTimeNow() + waitNs().load());
}

void ClipIntake::insertRows(const std::vector<int>& rows,
                            const std::vector<orchestra::MusicianRecord>& records) {
    auto troubles = std::make_shared<QStringList>();
    std::vector<Request> attach;
    // Stops at the shorter of the two lists.
    for (size_t i = 0; i < rows.size() && i < records.size(); ++i) {
        Request request{Request::Attach, records[i].file, -1, 0, {}, troubles, false, {}};
        if (!orchestra_.insertStandIn(rows[i], records[i], tr("opening the file"))) {
            trouble(request, tr("the stage is full"));
            continue;
        }
        // Rows can shift before the file answers, so finish finds the row again through this
        // serial.
        request.serial = orchestra_.serialAt(rows[i]);
        attach.push_back(std::move(request));
    }
    // With nothing queued, the troubles are told now.
    if (attach.empty()) return notices_.tellTogether(*troubles);
    attach.back().last = true;
    for (Request& request : attach) enqueue(std::move(request));
    finishAnswered(platform::hostTimeNow() + waitNs().load());
}

void ClipIntake::replace(int row, const QString& path) {
    // Keyed by the musician's serial, so the replacement still finds it if rows move meanwhile.
    enqueue({Request::Replace, path, -1, orchestra_.serialAt(row), {}, {}, true, {}});
    finishAnswered(platform::hostTimeNow() + waitNs().load());
}

// Probes already running go on; their watchers still free their slots and find nothing to finish.
void ClipIntake::cancelAll() { requests_.clear(); }

void ClipIntake::enqueue(Request request) {
    requests_.push_back(std::move(request));
    startProbes();
}

void ClipIntake::startProbes() {
    // Walks from the front, so earlier requests get probes first, skipping those that already have
    // one.
    for (Request& request : requests_) {
        if (probing_ >= kProbesAtOnce) return;
        if (request.probe) continue;
        auto probe = std::make_shared<Probe>();
        request.probe = probe;
        ++probing_;
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        // Parented to the intake, so its finished signal is handled on the window's thread.
        auto* watcher = new QFutureWatcher<void>(this);
        // On each probe's end: free the slot, finish answered requests at the front without
        // waiting, then start more probes.
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
            watcher->deleteLater();
            --probing_;
            finishAnswered(0);
            startProbes();
        });
        watcher->setFuture(done->future());
        try {
            // The thread holds its own references to the probe and the promise, so both live on
            // even if the intake goes first.
            std::thread([probe, done, path = platform::fileNameBytes(request.path).toStdString()] {
                media::ProbeResult result = media::probeMovie(path);
                {
                    std::lock_guard lock(probe->mutex);
                    probe->result = std::move(result);
                }
                probe->answered.notify_all();
                // Finished only after the result is stored, so the handler above always finds it.
                done->finish();
            }).detach();
        } catch (const std::system_error&) {
            {
                std::lock_guard lock(probe->mutex);
                probe->result = media::ProbeResult{-1, media::ProbeRefusal::NotAnswering, nullptr};
            }
            done->finish();
        }
    }
}

void ClipIntake::finishAnswered(int64_t deadlineNs) {
    // Stops at the first request without an answer, so a later answered one waits behind it and
    // order is kept.
    while (!requests_.empty() && requests_.front().probe) {
        std::optional<media::ProbeResult> result;
        {
            Probe& probe = *requests_.front().probe;
            std::unique_lock lock(probe.mutex);
            // With a deadline of 0 this only checks, without waiting.
            if (deadlineNs > 0)
                probe.answered.wait_until(lock, platform::hostTimeToTimePoint(deadlineNs),
                                          [&] { return probe.result.has_value(); });
            if (!probe.result) return;
            result = std::move(probe.result);
        }
        const Request request = std::move(requests_.front());
        requests_.pop_front();
        finish(request, std::move(*result));
    }
}

bool ClipIntake::finish(const Request& request, media::ProbeResult probe) {
    using orchestra::ClipOutcome;
    // A negative status means refused; the fallback in startProbes uses -1.
    const bool refused = probe.status < 0;
    const QString why = refused ? whyRefused(probe) : QString();
    ClipOutcome outcome = ClipOutcome::NotOpened;
    // A drop uses the row it landed on; the others look their musician up by serial, -1 when it is
    // gone.
    const int row =
        request.kind == Request::Drop ? request.row : orchestra_.rowOfSerial(request.serial);
    switch (request.kind) {
        case Request::Drop: {
            // An existing row means replacing its clip; -1 or a row past the end means a new
            // musician.
            const bool replacing = row >= 0 && row < orchestra_.numberOfRowsInTableView();
            if (refused) {
                trouble(request, why);
                break;
            }
            outcome = orchestra_.acceptFile(request.path, std::move(probe), row, request.placement);
            if (outcome == ClipOutcome::StageFull) trouble(request, tr("the stage is full"));
            if (outcome == ClipOutcome::NotOpened)
                trouble(request, replacing ? tr("no decodable video; the row keeps its clip")
                                           : tr("no decodable video"));
            break;
        }
        case Request::Attach:
            if (row < 0) break;  // the row went meanwhile
            if (!refused) outcome = orchestra_.replaceClip(row, request.path, std::move(probe));
            if (!orchestra::wasTaken(outcome)) {
                const QString problem = refused ? why : tr("no decodable video");
                orchestra_.setStandInProblem(row, problem);
                trouble(request, problem);
            }
            break;
        case Request::Replace:
            if (row < 0) break;
            if (!refused) outcome = orchestra_.replaceClip(row, request.path, std::move(probe));
            if (!orchestra::wasTaken(outcome))
                trouble(request, (refused ? why : tr("no decodable video")) +
                                     tr("; the row keeps its clip"));
            break;
    }
    // Still taken, but the person is told it will show nothing.
    if (outcome == ClipOutcome::TakenWithoutVideo)
        trouble(request, tr("no video track; it will show nothing"));
    // The last request of a group tells all its troubles and empties the list.
    if (request.last && request.troubles) {
        notices_.tellTogether(*request.troubles);
        request.troubles->clear();
    }
    return orchestra::wasTaken(outcome);
}

void ClipIntake::trouble(const Request& request, const QString& what) {
    const QString text = platform::readableFileName(QFileInfo(request.path).fileName()) +
                         QStringLiteral(": ") + what;
    // A request without a group tells its trouble at once.
    if (request.troubles) {
        request.troubles->append(text);
    } else {
        notices_.tell(text);
    }
}

}  // namespace loopstage::app
