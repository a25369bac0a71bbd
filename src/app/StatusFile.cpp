/*
 * Writes each sampled status to a file on a thread of its own, so slow storage does not hold up
 * the main thread. The main thread only puts the newest contents into pending_ under the mutex.
 * The writer takes it out and writes it, so of several samples that arrive during one write only
 * the latest is written. The destructor stops and joins the thread, and drops anything still
 * pending.
 */
#include "app/StatusFile.h"

#include <pthread.h>

#include <QSaveFile>

#include "app/ShowStatus.h"

namespace loopstage::app {

StatusFile::StatusFile(const QString& path, ShowStatusSampler& sampler) : path_(path) {
    thread_ = std::thread([this] { run(); });
    // The sampler is the connection's context, so the connection goes when the sampler is
    // destroyed.
    QObject::connect(&sampler, &ShowStatusSampler::sampled, &sampler,
                     [this](const ShowStatus& status) { write(status.toJson()); });
}

StatusFile::~StatusFile() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StatusFile::write(const QByteArray& contents) {
    {
        std::lock_guard lock(mutex_);
        pending_ = contents;
    }
    wake_.notify_one();
}

void StatusFile::run() {
    (void)pthread_setname_np(pthread_self(), "loopstage-stat");
    for (;;) {
        QByteArray contents;
        {
            std::unique_lock lock(mutex_);
            // Empty pending_ means nothing to write; toJson always ends in a newline, so a status
            // is never empty.
            wake_.wait(lock, [this] { return stopping_ || !pending_.isEmpty(); });
            if (stopping_) return;
            contents = std::exchange(pending_, QByteArray());
        }
        QSaveFile file(path_);
        // A reader sees the old file or the new one: never a file written in place.
        file.setDirectWriteFallback(false);
        const bool written = file.open(QIODevice::WriteOnly) &&
                             file.write(contents) == contents.size() && file.commit();
        // Only changes are logged: one warning when writing starts to fail, one note when it works
        // again.
        if (written == !failed_) continue;
        failed_ = !written;
        if (failed_)
            qWarning("Status file %s cannot be written: %s (tried again each second)",
                     qUtf8Printable(path_), qUtf8Printable(file.errorString()));
        else
            qInfo("Status file %s written again", qUtf8Printable(path_));
    }
}

}  // namespace loopstage::app
