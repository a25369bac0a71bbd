/*
 * Watches the system clock's synchronisation state while sync mode is on. The constructor places a
 * hidden label in the status bar and starts a repeating timer that calls check. Each check reads
 * the clock state through the injected reader, logs a line when the state is new or has changed
 * enough, and updates the label. The last logged state is the only memory kept between checks, and
 * leaving sync mode clears it.
 */
#include "app/ClockWatch.h"

#include <QLabel>
#include <QStatusBar>
#include <algorithm>

namespace loopstage::app {

namespace {

// The estimated error wanders by microseconds all the time under chrony: only a change that
// matters to a picture (twice or half what was said) is news.
bool worthTelling(const platform::ClockState& was, const platform::ClockState& now) {
    if (was.known != now.known || was.synchronised != now.synchronised) return true;
    // While unsynchronised, the error estimate means nothing, so changes in it are never logged.
    if (!now.synchronised) return false;
    // Both values are floored at 1 µs, so a zero estimate still compares. For example, 400 then
    // 900 logs (900 > 800), but 400 then 700 does not.
    const int64_t a = std::max<int64_t>(was.estimatedErrorUs, 1);
    const int64_t b = std::max<int64_t>(now.estimatedErrorUs, 1);
    return a > 2 * b || b > 2 * a;
}

}  // namespace

ClockWatch::ClockWatch(platform::LoopClock& clock, QStatusBar& bar,
                       std::function<platform::ClockState()> read, QObject* parent)
    : QObject(parent), clock_(clock), read_(std::move(read)), label_(new QLabel()) {
    label_->setObjectName(QStringLiteral("syncState"));
    label_->hide();
    bar.addPermanentWidget(label_);
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &ClockWatch::check);
    timer_.start();
}

void ClockWatch::check() {
    const bool enabled = clock_.enabled();
    if (!enabled) {
        if (wasEnabled_) qInfo("Sync mode off: every clip on its own clock");
        wasEnabled_ = false;
        // Clearing this makes the next enable log at once, whatever the clock state.
        logged_.reset();
        label_->hide();
        return;
    }
    const platform::ClockState now = read_();
    if (!wasEnabled_ || !logged_ || worthTelling(*logged_, now)) {
        qInfo("Sync mode: loops follow the system clock from %s; %s",
              qUtf8Printable(platform::iso8601OfEpoch(clock_.epoch())),
              qUtf8Printable(platform::describeClockState(now)));
        // Comparing against the last logged state, not the last read one, lets slow drift add up
        // until it doubles and is logged.
        logged_ = now;
    }
    wasEnabled_ = true;
    if (now.synchronised) {
        label_->setText(
            tr("sync: clock within %1 ms").arg(static_cast<double>(now.estimatedErrorUs) / 1000.0));
    } else {
        label_->setText(tr("sync: clock not synchronised"));
    }
    label_->show();
}

QString ClockWatch::text() const { return label_->isHidden() ? QString() : label_->text(); }

}  // namespace loopstage::app
