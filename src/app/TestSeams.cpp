/*
 * Gives whole-program tests a render tick that hangs on demand, in builds with
 * LOOPSTAGE_TEST_SEAMS only. installTestSeams reads a file path from the environment and installs
 * a display link factory that wraps each real threaded link in HangingDisplayLink. The wrapper
 * passes every call through, but puts its own static tick between the link and the window's
 * callback. Each tick checks for the file; once it exists, the tick thread waits on a condition
 * variable until stop() releases it. Without the macro, installTestSeams does nothing.
 */
#include "app/TestSeams.h"

#ifdef LOOPSTAGE_TEST_SEAMS
#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/DisplayLink.h"
#include "platform/Displays.h"
#endif

namespace loopstage::app {

#ifdef LOOPSTAGE_TEST_SEAMS
namespace {

// The real link, with a tick that stops for good after a count.
class HangingDisplayLink final : public platform::DisplayLink {
public:
    // Owns the real link; `hangWhen` is the path whose existence makes ticks hang.
    HangingDisplayLink(std::unique_ptr<platform::DisplayLink> link, QByteArray hangWhen)
        : link_(std::move(link)), hangWhen_(std::move(hangWhen)) {}
    // Stopping here lets a tick still waiting return before the mutex and condition variable it
    // waits on are destroyed.
    ~HangingDisplayLink() override { stop(); }

    // The caller's callback and context are kept. The real link is given the wrapper's tick with
    // `this` as context, so every tick passes the hang check first.
    int setOutputCallback(platform::DisplayLinkOutputCallback callback, void* context) override {
        callback_ = callback;
        context_ = context;
        return link_->setOutputCallback(&tick, this);
    }
    int start() override {
        std::lock_guard lock(mutex_);
        // Cleared under the lock before the real link starts, so after a restart a hang waits
        // again until the next stop.
        released_ = false;
        return link_->start();
    }
    int stop() override {
        {
            std::lock_guard lock(mutex_);
            // Set and announced before the real link is asked to stop, so a tick hung in wait is
            // woken first.
            released_ = true;
        }
        wake_.notify_all();
        return link_->stop();
    }
    bool isRunning() const override { return link_->isRunning(); }
    int setCurrentDisplay(platform::DisplayId display) override {
        return link_->setCurrentDisplay(display);
    }
    platform::DisplayId currentDisplay() const override { return link_->currentDisplay(); }

private:
    static int tick(platform::DisplayLink*, const platform::VideoTimeStamp* now,
                    const platform::VideoTimeStamp* outputTime, uint64_t flagsIn,
                    uint64_t* flagsOut, void* context) {
        auto* self = static_cast<HangingDisplayLink*>(context);
        // Checked on every tick, on the link's own thread; the file only has to exist, its
        // contents are not read.
        if (::access(self->hangWhen_.constData(), F_OK) == 0) {
            qWarning("Test seam: the render tick hangs now");
            std::unique_lock lock(self->mutex_);
            // The predicate covers spurious wakeups and a stop that came before the wait began. A
            // released tick returns 0 without calling the window's callback.
            self->wake_.wait(lock, [self] { return self->released_; });
            return 0;
        }
        // Passes the wrapper, not the inner link, as the link the callback sees.
        return self->callback_(self, now, outputTime, flagsIn, flagsOut, self->context_);
    }

    std::unique_ptr<platform::DisplayLink> link_;
    const QByteArray hangWhen_;
    platform::DisplayLinkOutputCallback callback_ = nullptr;  // set only while stopped
    void* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;  // guarded by mutex_
};

}  // namespace

void installTestSeams() {
    QByteArray hangWhen = qgetenv("LOOPSTAGE_TEST_HANG_RENDER_WHEN");
    // Unset or empty: no factory is installed, and display links are made as usual.
    if (hangWhen.isEmpty()) return;
    platform::setDisplayLinkFactoryForTesting(
        [hangWhen](uint32_t mask, std::unique_ptr<platform::DisplayLink>* out) {
            const platform::DisplayId display = platform::firstDisplayInMask(mask);
            // A mask with no display gives the invalid-display error, and no link is made.
            if (display == 0) return static_cast<int>(platform::kDisplayLinkInvalidDisplay);
            *out = std::make_unique<HangingDisplayLink>(
                std::make_unique<platform::ThreadedDisplayLink>(
                    display, platform::refreshPeriodNsOf(display)),
                hangWhen);
            return static_cast<int>(platform::kDisplayLinkSuccess);
        });
}
#else
void installTestSeams() {}
#endif

}  // namespace loopstage::app
