/*
 * Makes the main window's actions, connects them to the orchestra, the stage view and the undo
 * stack, and lays them into menus and a grid of buttons. windowAction puts each action on the
 * window itself with a window-wide shortcut; undo and redo come from the stack and are added the
 * same way. The actions live in public members, so stageActions and buildControls need the
 * constructor to have run. buildControls makes tool buttons from the same actions, so a button,
 * its menu entry and its keys share one enabled and checked state.
 */
#include "app/WindowActions.h"

#include <QAbstractItemView>
#include <QAction>
#include <QGridLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QToolButton>
#include <QUndoStack>

#include "app/KeyRouting.h"
#include "orchestra/Orchestra.h"
#include "stage/Framing.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {
namespace {

// A platform's standard keys, with the one people expect on every desktop first.
QList<QKeySequence> standardKeys(QKeySequence::StandardKey key, const QKeySequence& expected) {
    // The expected key comes first, then each of the platform's bindings not already listed. Where
    // the platform binds Ctrl+S to Save, the list stays just Ctrl+S.
    QList<QKeySequence> keys{expected};
    for (const QKeySequence& k : QKeySequence::keyBindings(key)) {
        if (!keys.contains(k)) keys << k;
    }
    return keys;
}

}  // namespace

QAction* WindowActions::windowAction(const QString& objectName, const QString& text,
                                     const QList<QKeySequence>& keys) {
    // The window owns the action, so it lives as long as the window.
    auto* action = new QAction(text, &window_);
    action->setObjectName(objectName);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    // On the window itself, so the keys still act while the menu bar is hidden (full screen).
    window_.addAction(action);
    return action;
}

WindowActions::WindowActions(QMainWindow& window, orchestra::Orchestra& orchestra,
                             stage::OpenGLView& view, stage::HeightSlider& slider,
                             QUndoStack& undoStack, QAbstractItemView& table)
    : QObject(&window), window_(window) {
    play = windowAction(QStringLiteral("togglePlayback"), tr("Play / Stop"), {Qt::Key_Space});
    play->setCheckable(true);
    // The checked state is read back from the orchestra rather than flipped, so the button shows
    // what playback really is.
    connect(play, &QAction::triggered, this, [this, &orchestra] {
        orchestra.togglePlayback();
        play->setChecked(orchestra.isPlaying());
    });
    forward = windowAction(QStringLiteral("goForward"), tr("Forward"), {Qt::Key_Up});
    backward = windowAction(QStringLiteral("goBackward"), tr("Back"), {Qt::Key_Down});
    // The plain arrows turn, so stepping sideways takes A and D, or the arrows with Shift.
    left =
        windowAction(QStringLiteral("goLeft"), tr("Left"), {Qt::Key_A, Qt::SHIFT | Qt::Key_Left});
    right = windowAction(QStringLiteral("goRight"), tr("Right"),
                         {Qt::Key_D, Qt::SHIFT | Qt::Key_Right});
    turnLeft = windowAction(QStringLiteral("turnLeft"), tr("Turn left"), {Qt::Key_Left});
    turnRight = windowAction(QStringLiteral("turnRight"), tr("Turn right"), {Qt::Key_Right});
    // The view is captured as a plain pointer; the connections belong to this object, whose parent
    // is the window.
    stage::OpenGLView* v = &view;
    connect(forward, &QAction::triggered, this, [v] { v->goForward(); });
    connect(backward, &QAction::triggered, this, [v] { v->goBackward(); });
    connect(left, &QAction::triggered, this, [v] { v->goLeft(); });
    connect(right, &QAction::triggered, this, [v] { v->goRight(); });
    connect(turnLeft, &QAction::triggered, this, [v] { v->turnLeft(); });
    connect(turnRight, &QAction::triggered, this, [v] { v->turnRight(); });
    // Every change of the slider's value calls heightChanged.
    connect(&slider, &QSlider::valueChanged, this, [v] { v->heightChanged(); });
    home = windowAction(QStringLiteral("startView"), tr("&Start view"), {Qt::Key_Home});
    connect(home, &QAction::triggered, this, [v] { v->goHome(); });
    // Turned as the camera is now: a person keeps looking the way they chose.
    frameAll = windowAction(QStringLiteral("frameAll"), tr("Frame &all"), {Qt::Key_F});
    connect(frameAll, &QAction::triggered, this, [v, &orchestra] {
        // The framing uses the current direction, the view's size and the slider's height limits;
        // with no eye found, the camera stays where it is.
        const std::optional<QVector3D> eye = stage::eyeFramingAll(
            orchestra.placesSeen(), v->cameraDirAt(1), v->size(),
            stage::HeightSlider::kMinimumHeight, stage::HeightSlider::kMaximumHeight);
        // The direction is set again as it was, so only the eye moves.
        if (eye) v->setEye(*eye, v->cameraDirAt(1));
    });

    newShow = windowAction(QStringLiteral("newShow"), tr("&New show"),
                           standardKeys(QKeySequence::New, QKeySequence(Qt::CTRL | Qt::Key_N)));
    // Open show and Save show as get Ctrl+Shift keys of their own, with no platform bindings
    // added.
    openShow = windowAction(QStringLiteral("openShow"), tr("&Open show..."),
                            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)});
    saveShow = windowAction(QStringLiteral("saveShow"), tr("&Save show"),
                            standardKeys(QKeySequence::Save, QKeySequence(Qt::CTRL | Qt::Key_S)));
    saveShowAs = windowAction(QStringLiteral("saveShowAs"), tr("Save show &as..."),
                              {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)});
    addClips = windowAction(QStringLiteral("addClips"), tr("&Add clips..."),
                            standardKeys(QKeySequence::Open, QKeySequence(Qt::CTRL | Qt::Key_O)));
    quit = windowAction(QStringLiteral("quit"), tr("&Quit"),
                        standardKeys(QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)));
    fullScreen = windowAction(QStringLiteral("fullScreenStage"), tr("&Full-screen stage"),
                              standardKeys(QKeySequence::FullScreen, QKeySequence(Qt::Key_F11)));
    fullScreen->setCheckable(true);
    // Only there while the stage is full screen: elsewhere Esc belongs to editors and dialogs.
    leaveFullScreen =
        windowAction(QStringLiteral("leaveFullScreen"), tr("Leave full screen"), {Qt::Key_Escape});
    // Disabled from the start, so Esc does nothing here until it is enabled.
    leaveFullScreen->setEnabled(false);
    help = windowAction(QStringLiteral("help"), tr("Keys and clips..."), {Qt::Key_F1});

    // The stack's actions follow its state: they are enabled only when there is a step to take,
    // and their text names it.
    undo = undoStack.createUndoAction(&window, tr("&Undo"));
    undo->setObjectName(QStringLiteral("undo"));
    undo->setShortcuts(standardKeys(QKeySequence::Undo, QKeySequence(Qt::CTRL | Qt::Key_Z)));
    redo = undoStack.createRedoAction(&window, tr("&Redo"));
    redo->setObjectName(QStringLiteral("redo"));
    redo->setShortcuts(
        standardKeys(QKeySequence::Redo, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)));
    // Not made by windowAction, so they are given its window-wide shortcut and added to the window
    // here.
    for (QAction* a : {undo, redo}) {
        a->setShortcutContext(Qt::WindowShortcut);
        window.addAction(a);
    }
    // Wherever the focus is; an open cell editor keeps Delete and Backspace for its text (line
    // edits claim them before any shortcut).
    remove = windowAction(QStringLiteral("removeMusician"), tr("&Remove musician"),
                          {QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    // Space plays everywhere, so Visible has a key of its own.
    toggleVisible = windowAction(QStringLiteral("toggleVisible"), tr("Show / &hide musician"),
                                 {QKeySequence(Qt::CTRL | Qt::Key_H)});
    // Nothing to act on in an empty table.
    auto rowsThere = [this, &table] {
        // Counts only top-level rows; a table with rows enables both actions, an empty one
        // disables both.
        const bool any = table.model()->rowCount() > 0;
        remove->setEnabled(any);
        toggleVisible->setEnabled(any);
    };
    // Inserted and removed rows, and a model reset, all check again.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(table.model(), signal, this, rowsThere);
    connect(table.model(), &QAbstractItemModel::modelReset, this, rowsThere);
    // Run once now, so the actions start right for a table that already has rows or none.
    rowsThere();
    // The arrange actions have no keys and are not added to the window, so they act only from the
    // menu.
    arrangeRow = new QAction(tr("Arrange in a r&ow"), &window);
    arrangeRow->setObjectName(QStringLiteral("arrangeRow"));
    arrangeGrid = new QAction(tr("Arrange in a &grid"), &window);
    arrangeGrid->setObjectName(QStringLiteral("arrangeGrid"));

    QMenu* file = window.menuBar()->addMenu(tr("&File"));
    file->addAction(newShow);
    file->addAction(openShow);
    // The recent shows submenu is kept as a member and given an object name; nothing is put in it
    // here.
    recentShows = file->addMenu(tr("Open &recent"));
    recentShows->setObjectName(QStringLiteral("recentShows"));
    file->addAction(saveShow);
    file->addAction(saveShowAs);
    file->addSeparator();
    file->addAction(addClips);
    file->addSeparator();
    file->addAction(quit);
    QMenu* edit = window.menuBar()->addMenu(tr("&Edit"));
    edit->addAction(undo);
    edit->addAction(redo);
    edit->addSeparator();
    edit->addAction(remove);
    edit->addAction(toggleVisible);
    edit->addSeparator();
    edit->addAction(arrangeRow);
    edit->addAction(arrangeGrid);
    QMenu* viewMenu = window.menuBar()->addMenu(tr("&View"));
    viewMenu->addAction(home);
    viewMenu->addAction(frameAll);
    viewMenu->addSeparator();
    viewMenu->addAction(fullScreen);
    window.menuBar()->addMenu(tr("&Help"))->addAction(help);
}

QList<QAction*> WindowActions::stageActions() const {
    // The actions that steer playback and the stage, in this order.
    return {play, forward, backward, left, right, turnLeft, turnRight, home, frameAll};
}

QGridLayout* WindowActions::buildControls(KeyRouting& keys) const {
    // Each button takes its action as default action, so clicking triggers that action and the
    // button follows its text, check and enabled state.
    auto button = [&keys](QAction* action) {
        auto* b = new QToolButton();
        b->setDefaultAction(action);
        b->setObjectName(action->objectName() + QStringLiteral("Button"));
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // A click takes the focus, so an open cell editor ends as item views end it when the
        // focus leaves (its value committed) before the button acts. Tab reaches them; a
        // focused button takes Space for itself and leaves the arrows to the stage.
        b->setFocusPolicy(Qt::StrongFocus);
        // Every button is handed to the key routing to watch.
        keys.watch(b);
        QStringList names;
        // The tooltip lists the keys in the platform's own form, as in "Forward (Up)".
        for (const QKeySequence& key : action->shortcuts())
            names << key.toString(QKeySequence::NativeText);
        b->setToolTip(action->text() + QStringLiteral(" (") + names.join(QStringLiteral(", ")) +
                      QStringLiteral(")"));
        return b;
    };
    auto* controls = new QGridLayout();
    QToolButton* playButton = button(play);
    playButton->setMinimumWidth(120);
    // Play spans both rows of the first column, at least 120 pixels wide.
    controls->addWidget(playButton, 0, 0, 2, 1);
    // The moves form a key-like pad: turn left, forward and turn right above left, back and right.
    controls->addWidget(button(turnLeft), 0, 1);
    controls->addWidget(button(forward), 0, 2);
    controls->addWidget(button(turnRight), 0, 3);
    controls->addWidget(button(left), 1, 1);
    controls->addWidget(button(backward), 1, 2);
    controls->addWidget(button(right), 1, 3);
    // The layout is returned without a parent; the caller puts it into a widget.
    return controls;
}

}  // namespace loopstage::app
