#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

namespace loopstage::orchestra {
class Orchestra;
}
namespace loopstage::stage {
class OpenGLView;
}

namespace loopstage::app {

struct ReadoutSample;

// How the running show is: what the remote's status query answers and the status file holds.
// Rates are over the last sampling interval.
struct ShowStatus {
    int64_t unixMs = 0;  // when it was taken
    bool playing = false;
    double ticksPerSecond = 0;
    qint64 ticks = 0, lateTicks = 0, framesOutput = 0;
    struct Clip {
        QString name;
        qint64 framesShown = 0;  // frames of the clip that reached the screen
        double framesPerSecond = 0;
        qint64 late = 0;  // frames the decoder finished after they were due
        qint64 loops = 0;
        QString problem;  // why a row has no clip playing (a file gone missing); else empty
    };
    std::vector<Clip> clips;

    // One JSON object, compact, ending in a newline.
    QByteArray toJson() const;
};

// Takes the show's status once a second on the window's thread, from counters the render tick
// keeps without locks: it answers while the render thread is stuck. Made and used on the main
// thread, after the window and before it goes.
class ShowStatusSampler final : public QObject {
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 1000;

    ShowStatusSampler(const orchestra::Orchestra& orchestra, const stage::OpenGLView& view,
                      QObject* parent = nullptr);
    ~ShowStatusSampler() override;

    // The status as last taken (taken now the first time).
    const ShowStatus& latest();

signals:
    void sampled(const ShowStatus& status);

private:
    void sample();

    const orchestra::Orchestra& orchestra_;
    const stage::OpenGLView& view_;
    std::unique_ptr<ReadoutSample> previous_;
    ShowStatus latest_;
    bool taken_ = false;
    QTimer timer_;
};

}  // namespace loopstage::app
