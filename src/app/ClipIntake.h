#pragma once

#include <QObject>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "orchestra/Orchestra.h"

class QUrl;

namespace loopstage::app {

class Notices;

// The one way a clip comes in: a drop on the table or the stage, Add clips, the command line, an
// opened show, and undo or redo of a removal or a replacement. Every file is probed off the
// window's thread, a few at a time; the results are handed to the orchestra in the order asked
// for, and what went wrong is worded here and told through the notices, the troubles of one
// request together.
//
// The window's thread waits for a probe at most kWaitNs per request: a file that answers by
// then is taken or refused at once (a drop keeps its plain answer: false for a file that is not
// a movie); one that does not is finished later and, if it turns out not to play, refused then.
// Rows that must stand at once (a show's, or ones an undo puts back) are stand-ins until their
// file answers, so the table's rows never wait for a disk.
//
// Threads: main thread. Probes run on threads of their own and post back; a probe still running
// when the intake goes is left to end by itself, its result dropped.
class ClipIntake final : public QObject {
    Q_OBJECT

public:
    static constexpr int64_t kWaitNs = 50'000'000;
    // Probes running at once for the intake; files on one disk are bounded further below.
    static constexpr int kProbesAtOnce = 8;

    ClipIntake(orchestra::Orchestra& orchestra, Notices& notices, QObject* parent = nullptr);
    ~ClipIntake() override;

    // A drop's first file (the orchestra's takeDroppedFile): below the last row a new musician
    // at the end standing where `placement` says, on a row a replacement of its clip. False
    // when refused at once.
    bool takeDrop(const QUrl& file, int row, const orchestra::ClipPlacement& placement = {});
    // Each file at the end, in order, as if dropped below the last row (Add clips, the command
    // line), each standing in free space in the camera's view beside the ones before.
    void add(const QStringList& paths);
    // Rows put at `rows` (ascending, each counted after the ones before are in) as stand-ins
    // now, playing their files once those answer; a file that does not open leaves its row
    // marked with why.
    void insertRows(const std::vector<int>& rows,
                    const std::vector<orchestra::MusicianRecord>& records);
    // The row's musician plays `path` instead once it answers; until then, or if it does not
    // open, it keeps its clip.
    void replace(int row, const QString& path);
    // Forgets every request not finished yet (a show is closed).
    void cancelAll();
    // Requests not finished yet.
    int pending() const { return static_cast<int>(requests_.size()); }

    // Tests on a loaded machine (sanitizers, other builds) wait longer for their own small
    // files than a person's drop would, so that a drop's answer stays the plain one; the late
    // path has tests of its own, which set kWaitNs back.
    static void setWaitForTesting(int64_t waitNs);

    // Why a probe refused a file, in words a person can act on.
    static QString whyRefused(const media::ProbeResult& probe);

private:
    struct Probe;
    struct Request {
        enum Kind { Drop, Attach, Replace } kind = Drop;
        QString path;
        int row = -1;         // Drop: where it was dropped
        uint64_t serial = 0;  // Attach, Replace: the musician it is for
        std::shared_ptr<Probe> probe;
        // The troubles of the request these belong to, told once the last of them is done.
        std::shared_ptr<QStringList> troubles;
        bool last = true;
        orchestra::ClipPlacement placement = {};  // Drop: where a new musician stands
    };

    void enqueue(Request request);
    void startProbes();
    // Finishes the requests in front whose probes answered, waiting for them until
    // `deadlineNs` (host time; 0: no wait).
    void finishAnswered(int64_t deadlineNs);
    bool finish(const Request& request, media::ProbeResult probe);
    void trouble(const Request& request, const QString& what);

    orchestra::Orchestra& orchestra_;
    Notices& notices_;
    std::deque<Request> requests_;
    int probing_ = 0;
};

}  // namespace loopstage::app
