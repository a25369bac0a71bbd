#pragma once

#include <QMainWindow>
#include <memory>

class QAction;
class QLabel;
class QUndoStack;
class QCloseEvent;
class QKeyEvent;

namespace loopstage::orchestra {
class Orchestra;
class MusicianTableModel;
}  // namespace loopstage::orchestra
namespace loopstage::stage {
class OpenGLView;
class HeightSlider;
}  // namespace loopstage::stage

namespace loopstage::app {

class Arranger;
class ClipDropTarget;
class ClipIntake;
class FullScreenStage;
class HelpDialog;
class KeyRouting;
class MusicianTable;
class Notices;
class ShowDocument;
class StageMouse;
class UndoRecorder;
class WindowActions;
struct ReadoutSample;

// The main window, built the way an interface file would be: create the objects, set their
// outlets, connect the actions, then give each its awakeFromNib(). It owns the parts that do the
// window's work (the show, the way clips come in, undo, the mouse on the stage, key routing,
// full screen, arranging) and wires them; it does none of that work itself.
//
// Threads: main thread. Teardown: the orchestra goes first (it stops the render ticks), then the
// parts, the widgets and the stage view. An accepted close destroys the native windows before
// that, while ticks may still run: the stage view then leaves its surface alone.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    static constexpr int kReadoutIntervalMs = 250;

    orchestra::Orchestra* orchestra() const { return orchestra_.get(); }
    stage::OpenGLView* openGLView() const { return openGLView_; }
    QWidget* stageContainer() const { return stageContainer_; }
    MusicianTable* musicianView() const { return musicianView_; }
    orchestra::MusicianTableModel* tableModel() const;
    QWidget* dropArea() const { return dropArea_; }
    stage::HeightSlider* cameraHeightSlider() const { return cameraHeightSlider_; }
    QLabel* readout() const { return readout_; }
    QAction* action(const QString& objectName) const;
    QUndoStack* undoStack() const;

    ShowDocument& showDocument() const { return *show_; }
    ClipIntake& intake() const { return *intake_; }
    Arranger& arranger() const { return *arranger_; }
    FullScreenStage& fullScreen() const { return *fullScreen_; }
    UndoRecorder& undoRecorder() const { return *undo_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void updateReadout();
    void showHelp();

    std::unique_ptr<orchestra::Orchestra> orchestra_;
    stage::OpenGLView* openGLView_ = nullptr;  // owned by its window container
    QWidget* stageContainer_ = nullptr;
    MusicianTable* musicianView_ = nullptr;
    QWidget* dropArea_ = nullptr;
    stage::HeightSlider* cameraHeightSlider_ = nullptr;
    QLabel* readout_ = nullptr;
    HelpDialog* help_ = nullptr;
    std::unique_ptr<ReadoutSample> lastReadout_;
    std::unique_ptr<ReadoutSample> atPlay_;  // when playing last began (or the first sample)
    bool wasPlaying_ = false, everPlayed_ = false;

    std::unique_ptr<Notices> notices_;
    ClipIntake* intake_ = nullptr;
    UndoRecorder* undo_ = nullptr;
    ShowDocument* show_ = nullptr;
    StageMouse* stageMouse_ = nullptr;
    KeyRouting* keys_ = nullptr;
    FullScreenStage* fullScreen_ = nullptr;
    Arranger* arranger_ = nullptr;
    WindowActions* actions_ = nullptr;
};

}  // namespace loopstage::app
