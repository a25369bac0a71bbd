#pragma once

#include <QObject>

namespace loopstage::orchestra {
class Orchestra;
}
namespace loopstage::stage {
class OpenGLView;
}

namespace loopstage::app {

class MusicianTable;
class UndoRecorder;

// Edit > Arrange in a row / in a grid: the chosen musicians (all, when none is) side by side
// across the camera's view, in table order, near enough to be seen whole, each seen clear of the
// others from where the camera stands (a grid's back ranks stand higher, as on risers). One
// undo step.
//
// Threads: main thread.
class Arranger final : public QObject {
    Q_OBJECT

public:
    Arranger(orchestra::Orchestra& orchestra, stage::OpenGLView& view, MusicianTable& table,
             UndoRecorder& undo, QObject* parent = nullptr);

    void arrange(bool grid);

private:
    orchestra::Orchestra& orchestra_;
    stage::OpenGLView& view_;
    MusicianTable& table_;
    UndoRecorder& undo_;
};

}  // namespace loopstage::app
