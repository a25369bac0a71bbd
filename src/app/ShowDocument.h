#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "orchestra/ShowFile.h"

class QCloseEvent;
class QMenu;
class QUndoStack;
class QWidget;

namespace loopstage::orchestra {
class Orchestra;
}
namespace loopstage::stage {
class OpenGLView;
class HeightSlider;
}  // namespace loopstage::stage

namespace loopstage::app {

class ClipIntake;
class Notices;

// The show that is open: its file, opening and saving it, the recent shows, the window's title,
// and asking about unsaved changes (never blocking the show: the questions are window-modal).
//
// Threads: main thread.
class ShowDocument final : public QObject {
    Q_OBJECT

public:
    ShowDocument(QWidget& window, orchestra::Orchestra& orchestra, stage::OpenGLView& view,
                 stage::HeightSlider& slider, ClipIntake& intake, QUndoStack& undoStack,
                 Notices& notices, QObject* parent = nullptr);

    // Replaces the stage by a show. False, with why in `error`, when the file is not a show this
    // program reads; the show that was open then stays as it was. Every row stands at once; the
    // clips join as their files answer, and one that cannot be opened keeps its row, marked.
    bool open(const QString& path, QString* error);
    // False, with why in `error`, when it could not be written; the file that was there stays
    // whole then.
    bool save(const QString& path, QString* error);
    orchestra::Show current() const;
    const QString& path() const { return path_; }
    bool isModified() const { return current() != saved_; }
    void updateTitle();
    // --sync: loops follow the system clock whatever the show says; without it, as the show
    // open says ("sync"). Either way from the show's epoch.
    void setSyncAlways(bool always);
    // --view: the view of the shows opened from now on that this machine draws, by name; a
    // show without a view of that name is refused. Empty: the show's one camera.
    void setViewName(const QString& name) { viewName_ = name; }

    // The menu's actions: each asks first about unsaved changes where it would lose them.
    void newShow();
    void openWithDialog();
    void saveOrAsk(std::function<void()> then = {});
    void saveAsWithDialog(std::function<void()> then = {});
    void fillRecentMenu(QMenu& menu);
    // The window is asked to close: true when it may (nothing unsaved, or answered already).
    bool mayClose();

private:
    void askToSave(std::function<void()> then);
    // Saves, then `then`; a failure is told in a window-modal box and changes nothing.
    void saveTo(const QString& path, std::function<void()> then);
    void clear();
    void rememberRecent(const QString& path);
    // The loop clock as the command line and the show open say.
    void applySync();
    // The eye at a camera of a show.
    void placeCamera(const orchestra::ShowCamera& camera);

    QWidget& window_;
    orchestra::Orchestra& orchestra_;
    stage::OpenGLView& view_;
    stage::HeightSlider& slider_;
    ClipIntake& intake_;
    QUndoStack& undoStack_;
    Notices& notices_;
    QString path_;
    orchestra::Show saved_;  // as last opened or saved
    bool closeAnswered_ = false;
    bool syncAlways_ = false;
    bool showSync_ = false;  // the show's own "sync" and "epoch", kept when it is saved
    int64_t showEpochNs_ = 0;
    QString viewName_;
    // The show's views and camera as opened: the camera moves the one drawn (the view's when one
    // is, activeView_), the others are saved as they were.
    QVector<orchestra::ShowView> views_;
    orchestra::ShowCamera showCamera_;
    int activeView_ = -1;
};

}  // namespace loopstage::app
