#include "app/MainWindow.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QUndoStack>
#include <algorithm>

#include "app/AddClipsDialog.h"
#include "app/Arranger.h"
#include "app/ClipDropTarget.h"
#include "app/ClipIntake.h"
#include "app/FullScreenStage.h"
#include "app/HelpDialog.h"
#include "app/KeyRouting.h"
#include "app/MusicianTable.h"
#include "app/Notices.h"
#include "app/ShowDocument.h"
#include "app/StageMouse.h"
#include "app/StatusReadout.h"
#include "app/UndoRecorder.h"
#include "app/WindowActions.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "stage/Framing.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    orchestra_ = std::make_unique<orchestra::Orchestra>();
    openGLView_ = new stage::OpenGLView();
    openGLView_->setTitle(tr("Stage"));
    stageContainer_ = QWidget::createWindowContainer(openGLView_);
    stageContainer_->setObjectName(QStringLiteral("stage"));
    stageContainer_->setMinimumSize(320, 240);
    stageContainer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    stageContainer_->setAccessibleName(tr("Stage"));
    stageContainer_->setAccessibleDescription(
        tr("The musicians on stage; the camera keys act while it has the focus"));
    // The view itself never takes the focus (it is a native window of its own); its container
    // holds it for it, so a click or Tab gives the stage the keys.
    stageContainer_->setFocusPolicy(Qt::StrongFocus);

    musicianView_ = new MusicianTable(*orchestra_);
    // Once the rows fill the table there is no empty place below the last one left to drop
    // on; this strip stays below them whatever their number.
    auto* dropArea =
        new QLabel(tr("Drop movie files here to add them, or use File > Add clips..."));
    dropArea->setObjectName(QStringLiteral("dropArea"));
    dropArea->setAlignment(Qt::AlignCenter);
    dropArea->setWordWrap(true);
    dropArea->setFrameShape(QFrame::StyledPanel);
    dropArea->setFrameShadow(QFrame::Sunken);
    dropArea->setMinimumHeight(44);
    dropArea->setBackgroundRole(QPalette::Base);
    dropArea->setForegroundRole(QPalette::PlaceholderText);
    dropArea->setAutoFillBackground(true);
    dropArea_ = dropArea;

    cameraHeightSlider_ = new stage::HeightSlider();
    cameraHeightSlider_->setObjectName(QStringLiteral("cameraHeightSlider"));
    cameraHeightSlider_->setToolTip(tr("Camera height"));
    cameraHeightSlider_->setAccessibleName(tr("Camera height"));

    // Figures a few times a second on the right of the status bar; passing news on the left.
    readout_ = new QLabel();
    readout_->setObjectName(QStringLiteral("readout"));
    statusBar()->addPermanentWidget(readout_);
    notices_ = std::make_unique<Notices>(*statusBar());

    // Outlets.
    orchestra_->musicianView = musicianView_;
    orchestra_->openGLView = openGLView_;
    openGLView_->anOrchestra = orchestra_.get();
    openGLView_->cameraHeightSlider = cameraHeightSlider_;

    // The parts.
    intake_ = new ClipIntake(*orchestra_, *notices_, this);
    orchestra_->takeDroppedFile = [this](const QUrl& file, int row,
                                         const orchestra::ClipPlacement& placement) {
        return intake_->takeDrop(file, row, placement);
    };
    auto* drops = new ClipDropTarget(musicianView_, this);
    drops->watch(dropArea_);
    // A clip dropped on the stage stands on the ground where it was let go.
    drops->watch(stageContainer_, [this](const QMimeData* data, const QPointF& at) {
        orchestra::ClipPlacement placement;
        if (const auto foot = stage::groundUnder(openGLView_->stageView(), at))
            placement = {orchestra::ClipPlacement::At, *foot};
        return orchestra_->acceptDrop(data, -1, orchestra::DropOperation::Above, placement);
    });
    undo_ = new UndoRecorder(*orchestra_, *tableModel(), *intake_, *notices_, this);
    show_ = new ShowDocument(*this, *orchestra_, *openGLView_, *cameraHeightSlider_, *intake_,
                             *undo_->stack(), *notices_, this);
    stageMouse_ =
        new StageMouse(*orchestra_, *openGLView_, *musicianView_, *stageContainer_, *undo_, this);
    keys_ =
        new KeyRouting(*musicianView_, *cameraHeightSlider_, *stageContainer_, *stageMouse_, this);
    installEventFilter(keys_);
    arranger_ = new Arranger(*orchestra_, *openGLView_, *musicianView_, *undo_, this);
    actions_ = new WindowActions(*this, *orchestra_, *openGLView_, *cameraHeightSlider_,
                                 *undo_->stack(), *musicianView_);
    keys_->setStageActions(actions_->stageActions());

    auto* controlsPanel = new QWidget();
    auto* leftColumn = new QVBoxLayout(controlsPanel);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    auto* tableAndDropArea = new QVBoxLayout();
    tableAndDropArea->setSpacing(0);
    tableAndDropArea->addWidget(musicianView_, 1);
    tableAndDropArea->addWidget(dropArea_);
    leftColumn->addLayout(tableAndDropArea, 1);
    leftColumn->addLayout(actions_->buildControls(*keys_));
    auto* central = new QWidget();
    auto* row = new QHBoxLayout(central);
    row->addWidget(controlsPanel, 0);
    row->addWidget(stageContainer_, 1);
    row->addWidget(cameraHeightSlider_);
    setCentralWidget(central);
    resize(1180, 640);
    setMinimumSize(760, 420);
    setWindowIcon(QIcon(QStringLiteral(":/loopstage/loopstage.svg")));
    const QList<QWidget*> chrome{controlsPanel, cameraHeightSlider_, menuBar(), statusBar()};
    fullScreen_ = new FullScreenStage(*this, chrome, *musicianView_, this);

    // Wiring.
    const WindowActions& a = *actions_;
    connect(a.addClips, &QAction::triggered, this, [this] {
        askForClips(*this, [this](const QStringList& paths) { intake_->add(paths); });
    });
    connect(a.quit, &QAction::triggered, this, &QWidget::close);
    connect(a.newShow, &QAction::triggered, show_, &ShowDocument::newShow);
    connect(a.openShow, &QAction::triggered, show_, &ShowDocument::openWithDialog);
    connect(a.saveShow, &QAction::triggered, show_, [this] { show_->saveOrAsk(); });
    connect(a.saveShowAs, &QAction::triggered, show_, [this] { show_->saveAsWithDialog(); });
    connect(a.recentShows, &QMenu::aboutToShow, show_,
            [this] { show_->fillRecentMenu(*actions_->recentShows); });
    connect(a.remove, &QAction::triggered, this, [this] {
        if (!musicianView_->isEditingCell()) undo_->remove(musicianView_->chosenRows(true));
    });
    // Hides the chosen musicians when any of them shows, else shows them all.
    connect(a.toggleVisible, &QAction::triggered, this, [this] {
        if (musicianView_->isEditingCell()) return;
        const std::vector<int> rows = musicianView_->chosenRows(true);
        const bool anyShown = std::any_of(
            rows.begin(), rows.end(), [this](int r) { return orchestra_->recordOf(r).visible; });
        undo_->setVisible(rows, !anyShown);
    });
    connect(a.arrangeRow, &QAction::triggered, arranger_, [this] { arranger_->arrange(false); });
    connect(a.arrangeGrid, &QAction::triggered, arranger_, [this] { arranger_->arrange(true); });
    connect(a.help, &QAction::triggered, this, &MainWindow::showHelp);
    connect(a.fullScreen, &QAction::triggered, fullScreen_,
            [this] { fullScreen_->set(!fullScreen_->isOn()); });
    connect(a.leaveFullScreen, &QAction::triggered, fullScreen_,
            [this] { fullScreen_->set(false); });
    // Esc leaves full screen, except while a billboard is held: then it puts the billboard back.
    auto escLeaves = [this] {
        actions_->leaveFullScreen->setEnabled(fullScreen_->isOn() && !stageMouse_->holding());
    };
    connect(stageMouse_, &StageMouse::holdingChanged, this, escLeaves);
    connect(fullScreen_, &FullScreenStage::changed, this, [this, escLeaves](bool on) {
        actions_->fullScreen->setChecked(on);
        // The show output shows the scene only.
        orchestra_->showEditingAids(!on);
        escLeaves();
        // The move to full screen may not come as a window move; the link must follow at once.
        orchestra_->windowChangedScreen();
    });
    // The chosen musicians' billboards are framed on the stage.
    connect(musicianView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const std::vector<int> chosen = musicianView_->chosenRows(false);
        for (int r = 0; r < orchestra_->numberOfRowsInTableView(); ++r)
            orchestra_->setOutlined(r, std::binary_search(chosen.begin(), chosen.end(), r));
    });
    auto* readoutTimer = new QTimer(this);
    readoutTimer->setInterval(kReadoutIntervalMs);
    connect(readoutTimer, &QTimer::timeout, this, &MainWindow::updateReadout);
    readoutTimer->start();

    openGLView_->awakeFromNib();
    orchestra_->awakeFromNib();
    // Set-up that ended early leaves the table closed to drops; the dialog would add nothing.
    a.addClips->setEnabled(musicianView_->acceptDrops());
    show_->updateTitle();
}

MainWindow::~MainWindow() {
    // The table keeps asking its model while the window closes below; the model must not reach
    // the controller after it is gone.
    tableModel()->detachOrchestra();
    // Stops the render ticks, the housekeeping and the screen following before anything they
    // touch goes away.
    orchestra_.reset();
    openGLView_->anOrchestra = nullptr;
}

orchestra::MusicianTableModel* MainWindow::tableModel() const {
    return musicianView_->tableModel();
}

QUndoStack* MainWindow::undoStack() const { return undo_->stack(); }

QAction* MainWindow::action(const QString& objectName) const {
    return findChild<QAction*>(objectName);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (show_->mayClose()) return QMainWindow::closeEvent(event);
    event->ignore();
}

void MainWindow::updateReadout() {
    show_->updateTitle();
    notices_->tellClipsThatGaveUp(*orchestra_);
    ReadoutSample now = sampleReadout(*orchestra_, *openGLView_);
    const bool playing = orchestra_->isPlaying();
    // Late frames count from Play: a stopped clip's decoder runs on a clock that does not wait,
    // so what it counts before the first Play is no one's concern.
    if (playing ? !wasPlaying_ : !everPlayed_) atPlay_ = std::make_unique<ReadoutSample>(now);
    wasPlaying_ = playing;
    everPlayed_ = everPlayed_ || playing;
    if (lastReadout_) readout_->setText(readoutText(*lastReadout_, now, playing, atPlay_.get()));
    lastReadout_ = std::make_unique<ReadoutSample>(std::move(now));
}

void MainWindow::showHelp() {
    if (!help_) help_ = new HelpDialog(this);
    help_->show();
    help_->raise();
}

}  // namespace loopstage::app
