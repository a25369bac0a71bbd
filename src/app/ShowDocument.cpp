/*
 * Keeps the show file in step with the live orchestra, view and height slider. current() builds a
 * Show from their state; open() reads a show, checks the view asked for, then clears and refills
 * them; save() writes current(). Both record the show as saved_, along with the file's absolute
 * path and the recent list. The dialog paths run their work as continuations: askToSave() calls
 * its function only after the show is saved or its changes are discarded, and saveTo() only after
 * a successful save, so a cancelled or failed save stops a pending open, new show or close.
 */
#include "app/ShowDocument.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QUndoStack>
#include <QWidget>

#include "app/ClipIntake.h"
#include "app/Notices.h"
#include "orchestra/Orchestra.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"

namespace loopstage::app {

ShowDocument::ShowDocument(QWidget& window, orchestra::Orchestra& orchestra,
                           stage::OpenGLView& view, stage::HeightSlider& slider, ClipIntake& intake,
                           QUndoStack& undoStack, Notices& notices, QObject* parent)
    : QObject(parent),
      window_(window),
      orchestra_(orchestra),
      view_(view),
      slider_(slider),
      intake_(intake),
      undoStack_(undoStack),
      notices_(notices) {}

// The view stores the negated eye position: an eye at x = 2 is a view translation of -2. When a
// named view is drawn, the live eye goes into that view and the show keeps its own camera;
// otherwise the live eye becomes the show's camera.
orchestra::Show ShowDocument::current() const {
    orchestra::Show show;
    // The view keeps the translation it applies to the scene; the show, where the eye stands.
    const orchestra::ShowCamera eye{-view_.cameraPosAt(0), slider_.floatValue(),
                                    -view_.cameraPosAt(2), view_.cameraDirAt(1)};
    show.views = views_;
    show.camera = activeView_ < 0 ? eye : showCamera_;
    if (activeView_ >= 0) show.views[activeView_].camera = eye;
    show.sync = showSync_;
    show.epochNs = showEpochNs_;
    // Musicians are written in table row order, one entry per row.
    for (int row = 0; row < orchestra_.numberOfRowsInTableView(); ++row) {
        const orchestra::MusicianRecord r = orchestra_.recordOf(row);
        show.musicians.append({r.name, r.file, r.visible, r.x, r.y, r.z, r.size});
    }
    return show;
}

void ShowDocument::clear() {
    // Pending intake is cancelled first, and rows are removed from the last one, so each index
    // passed is still a valid row.
    intake_.cancelAll();
    while (orchestra_.numberOfRowsInTableView() > 0)
        orchestra_.removeMusician(orchestra_.numberOfRowsInTableView() - 1);
    undoStack_.clear();
}

bool ShowDocument::open(const QString& path, QString* error) {
    orchestra::Show show;
    if (!orchestra::readShow(path, &show, error)) return false;
    int active = -1;
    QStringList names;
    for (const orchestra::ShowView& v : std::as_const(show.views)) {
        if (v.name == viewName_) active = static_cast<int>(names.size());
        names << v.name;
    }
    // This is checked before clear(), so a show without the view asked for leaves the current show
    // untouched.
    if (!viewName_.isEmpty() && active < 0) {
        *error = names.isEmpty() ? tr("the show has no views; --view %1 names none").arg(viewName_)
                                 : tr("the show has no view named %1 (its views: %2)")
                                       .arg(viewName_, names.join(QStringLiteral(", ")));
        return false;
    }
    clear();
    views_ = show.views;
    showCamera_ = show.camera;
    activeView_ = active;
    const orchestra::ShowView* drawn = active >= 0 ? &show.views[active] : nullptr;
    // The drawn view's camera and tile take precedence over the show's; an untiled or absent view
    // gets a default WallTile.
    placeCamera(drawn ? drawn->camera : show.camera);
    view_.setTile(drawn && drawn->tiled ? drawn->tile : stage::WallTile{});
    showSync_ = show.sync;
    showEpochNs_ = show.epochNs;
    applySync();
    view_.redraw();
    path_ = QFileInfo(path).absoluteFilePath();
    // saved_ is the show as read, recorded before its musicians go back in through the intake as
    // rows 0 to n-1 in file order.
    saved_ = show;
    rememberRecent(path_);
    updateTitle();
    std::vector<int> rows;
    std::vector<orchestra::MusicianRecord> records;
    for (const orchestra::ShowMusician& m : std::as_const(show.musicians)) {
        rows.push_back(static_cast<int>(rows.size()));
        records.push_back({m.name, m.file, m.visible, m.x, m.y, m.z, m.size});
    }
    intake_.insertRows(rows, records);
    return true;
}

bool ShowDocument::save(const QString& path, QString* error) {
    const orchestra::Show show = current();
    if (!orchestra::writeShow(path, show, error)) return false;
    path_ = QFileInfo(path).absoluteFilePath();
    saved_ = show;
    rememberRecent(path_);
    updateTitle();
    return true;
}

void ShowDocument::placeCamera(const orchestra::ShowCamera& camera) {
    view_.setCameraPosAt(0, -camera.x);
    view_.setCameraPosAt(2, -camera.z);
    view_.setCameraDirAt(1, camera.heading);
    slider_.setFloatValue(camera.y);
}

void ShowDocument::setSyncAlways(bool always) {
    syncAlways_ = always;
    applySync();
}

void ShowDocument::applySync() {
    platform::LoopClock& clock = orchestra_.loopClock();
    // Sync is enabled when either flag holds: with syncAlways_ false and showSync_ true, the clock
    // still syncs to the show's epoch.
    clock.setEpoch(showEpochNs_);
    clock.setEnabled(syncAlways_ || showSync_);
}

void ShowDocument::newShow() {
    askToSave([this] {
        clear();
        path_.clear();
        showSync_ = false;
        showEpochNs_ = 0;
        applySync();
        views_.clear();
        activeView_ = -1;
        view_.setTile({});
        // The reset state is recorded as the saved show.
        saved_ = current();
        updateTitle();
    });
}

void ShowDocument::saveOrAsk(std::function<void()> then) {
    // An untitled show asks for a file first.
    if (path_.isEmpty()) return saveAsWithDialog(std::move(then));
    saveTo(path_, std::move(then));
}

void ShowDocument::saveTo(const QString& path, std::function<void()> then) {
    QString error;
    // then is not run on failure, so a pending open, new show or close does not go ahead.
    if (!save(path, &error)) {
        // The show keeps its name and file: a later Save aims where it did before.
        auto* box =
            new QMessageBox(QMessageBox::Warning, tr("Save show"),
                            tr("Cannot save %1: %2").arg(path, error), QMessageBox::Ok, &window_);
        box->setObjectName(QStringLiteral("saveFailed"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    notices_.tell(tr("Saved %1").arg(QFileInfo(path_).fileName()));
    if (then) then();
}

void ShowDocument::saveAsWithDialog(std::function<void()> then) {
    // The dialog starts at the current file; then runs only when a file is chosen, never on
    // cancel.
    auto* dialog = new QFileDialog(&window_, tr("Save show"), path_, tr("Shows (*.loopstage)"));
    dialog->setObjectName(QStringLiteral("saveShowDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("loopstage"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this,
            [this, then](const QString& path) { saveTo(path, then); });
    dialog->open();
}

void ShowDocument::openWithDialog() {
    askToSave([this] {
        // The dialog opens in the folder of the current file; a failed open is reported with the
        // file name.
        auto* dialog = new QFileDialog(&window_, tr("Open show"), QFileInfo(path_).absolutePath(),
                                       tr("Shows (*.loopstage *.json);;All files (*)"));
        dialog->setObjectName(QStringLiteral("openShowDialog"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
            QString error;
            if (!open(path, &error))
                QMessageBox::warning(
                    &window_, tr("Open show"),
                    tr("%1 was not opened: %2").arg(QFileInfo(path).fileName(), error));
        });
        dialog->open();
    });
}

void ShowDocument::fillRecentMenu(QMenu& menu) {
    menu.clear();
    for (const QString& path : QSettings().value(QStringLiteral("recentShows")).toStringList()) {
        // Each action keeps its own path and asks to save before opening it; a failed open goes to
        // the notices rather than to a box.
        menu.addAction(path, this, [this, path] {
            askToSave([this, path] {
                QString error;
                if (!open(path, &error))
                    notices_.tell(QFileInfo(path).fileName() + QStringLiteral(": ") + error);
            });
        });
    }
    menu.setEnabled(!menu.isEmpty());
}

void ShowDocument::askToSave(std::function<void()> then) {
    // With nothing to save, the continuation runs at once.
    if (!isModified()) return then();
    auto* box =
        new QMessageBox(QMessageBox::Question, tr("Unsaved changes"),
                        tr("Save the changes to %1?")
                            .arg(path_.isEmpty() ? tr("this show") : QFileInfo(path_).fileName()),
                        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, &window_);
    box->setObjectName(QStringLiteral("saveChanges"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, then] {
        const QMessageBox::StandardButton answer = box->standardButton(box->clickedButton());
        // Save runs then only after the save succeeds; Cancel, or closing the box, runs nothing.
        if (answer == QMessageBox::Save) saveOrAsk(then);
        if (answer == QMessageBox::Discard) then();
    });
    // Not exec(): the show goes on playing while the question waits.
    box->open();
}

bool ShowDocument::mayClose() {
    // The first close of a modified show is refused and asks instead; after Save or Discard the
    // flag lets the repeated window_.close() through. Cancel leaves the flag unset, so the next
    // close asks again.
    if (closeAnswered_ || !isModified()) return true;
    askToSave([this] {
        closeAnswered_ = true;
        window_.close();
    });
    return false;
}

void ShowDocument::updateTitle() {
    // [*] is the placeholder Qt shows as a modified marker while setWindowModified holds.
    window_.setWindowTitle((path_.isEmpty() ? tr("Untitled show") : QFileInfo(path_).fileName()) +
                           QStringLiteral("[*] - loopstage"));
    window_.setWindowModified(isModified());
}

void ShowDocument::rememberRecent(const QString& path) {
    QSettings settings;
    QStringList recent = settings.value(QStringLiteral("recentShows")).toStringList();
    recent.removeAll(path);
    recent.prepend(path);
    // The list is most recent first, holds each path once and keeps at most 8: reopening the
    // fourth puts it first and moves the first three down.
    settings.setValue(QStringLiteral("recentShows"), recent.mid(0, 8));
}

}  // namespace loopstage::app
