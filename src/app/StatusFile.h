#pragma once

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace loopstage::app {

class ShowStatusSampler;

// A small JSON file with the show's status, for monitoring without the network: rewritten
// whole each time the sampler takes the status (once a second), never seen half-written (a
// new file renamed over the old).
//
// Threads: made and destroyed on the main thread. The writing runs on a thread of its own, so
// a file on a share that stops answering never holds the window; while a write hangs, newer
// contents replace the one waiting, and nothing piles up. The destructor waits for a write in
// progress.
class StatusFile {
public:
    StatusFile(const QString& path, ShowStatusSampler& sampler);
    ~StatusFile();
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    // Main thread: these contents next; any still waiting are dropped.
    void write(const QByteArray& contents);

private:
    void run();

    const QString path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    QByteArray pending_;     // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    bool failed_ = false;    // writer thread only: the log said so once
    std::thread thread_;
};

}  // namespace loopstage::app
