// Remove, undo and redo on the real window while the clips play: the render ticks go on reading
// the list while rows go and come back (run under ASan and TSan too).
#include <gtest/gtest.h>

#include <QtTest>
#include <QtWidgets>
#include <filesystem>

#include "app/ClipIntake.h"
#include "app/MainWindow.h"
#include "app/MusicianTable.h"
#include "app/ShowDocument.h"
#include "media/Movie.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "orchestra/ShowFile.h"
#include "stage/OpenGLView.h"
#include "support/Support.h"

namespace loopstage::app {
namespace {

// The table as a person reads it: every row's cells, in order.
QStringList tableText(const orchestra::MusicianTableModel& m) {
    QStringList rows;
    for (int r = 0; r < m.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m.columnCount(); ++c) {
            const QModelIndex i = m.index(r, c);
            cells << (i.data(Qt::CheckStateRole).isValid()
                          ? QString::number(i.data(Qt::CheckStateRole).toInt())
                          : i.data(Qt::DisplayRole).toString());
        }
        rows << cells.join('|');
    }
    return rows;
}

TEST(Undo, EveryTableChangeUndoesAndRedoesWhileClipsPlay) {
    MainWindow window;
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    orchestra::MusicianTableModel& model = *window.tableModel();
    QTableView& table = *window.musicianView();
    QUndoStack& stack = *window.undoStack();
    const QString a = test::qclip("undo-a.mp4"), b = test::qclip("undo-b.mp4"),
                  c = test::qclip("undo-c.mkv", [] {
                      test::ClipSpec s;
                      s.container = "mkv";
                      return s;
                  }());
    window.action(QStringLiteral("togglePlayback"))->trigger();
    ASSERT_TRUE(window.orchestra()->isPlaying());

    std::vector<QStringList> states{tableText(model)};
    auto step = [&](auto change) {
        change();
        states.push_back(tableText(model));
    };
    step([&] { model.dropMimeData(test::filesDrag({a}).get(), Qt::CopyAction, -1, 0, {}); });
    step([&] { model.dropMimeData(test::filesDrag({b}).get(), Qt::CopyAction, -1, 0, {}); });
    step([&] {
        model.dropMimeData(test::filesDrag({c}).get(), Qt::CopyAction, -1, 0, model.index(0, 0));
    });
    step([&] {
        model.setData(model.index(1, model.columnOfIdentifier(orchestra::ID_COL_X)), 2.5,
                      Qt::EditRole);
    });
    step([&] {
        model.setData(model.index(0, model.columnOfIdentifier(orchestra::ID_COL_VISIBLE)),
                      Qt::Unchecked, Qt::CheckStateRole);
    });
    step([&] { model.dropMimeData(test::filesDrag({a}).get(), Qt::CopyAction, -1, 0, {}); });
    // The middle row alone with Delete on the table, then every row with Delete while the stage
    // holds the focus (Esc from the table). Undone, the middle one goes back between the
    // others, not after them.
    step([&] {
        table.setFocus();
        table.selectRow(1);
        QTest::keyClick(&table, Qt::Key_Delete);
    });
    step([&] {
        table.selectAll();
        QTest::keyClick(&table, Qt::Key_Escape);
        EXPECT_TRUE(window.stageContainer()->hasFocus());
        QTest::keyClick(window.stageContainer(), Qt::Key_Delete);
    });
    ASSERT_EQ(states.size(), 9u);
    EXPECT_EQ(states[2].size(), 2);
    EXPECT_TRUE(states[3][0].contains(QLatin1String("undo-c.mkv"))) << states[3][0].toStdString();
    EXPECT_EQ(states[7], (QStringList{states[6][0], states[6][2]}));
    EXPECT_TRUE(states.back().isEmpty());
    EXPECT_EQ(stack.count(), 8);
    // Removed musicians go with their movies.
    EXPECT_TRUE(QTest::qWaitFor([] { return media::MovieEngine::openMovieCount() == 0; }));

    // Files opened again join as they answer; the rows stand at once.
    auto settled = [&] { return QTest::qWaitFor([&] { return window.intake().pending() == 0; }); };
    for (int i = 7; i >= 0; --i) {
        QTest::keySequence(&window, QKeySequence::Undo);
        EXPECT_TRUE(settled());
        EXPECT_EQ(tableText(model), states[static_cast<size_t>(i)]) << "after undoing to " << i;
        QTest::qWait(30);  // ticks run between the steps
    }
    for (size_t i = 1; i < states.size(); ++i) {
        QTest::keySequence(&window, QKeySequence::Redo);
        EXPECT_TRUE(settled());
        EXPECT_EQ(tableText(model), states[i]) << "after redoing to " << i;
    }
    EXPECT_EQ(window.orchestra()->tickStats().ticks() > 0, true);
    window.action(QStringLiteral("togglePlayback"))->trigger();
}

}  // namespace
}  // namespace loopstage::app

namespace loopstage::app {
namespace {

// A show opened with a clip gone missing keeps that clip's row, marked and explained, and saves
// it back as it was; a file that is not a show changes nothing.
TEST(ShowInWindow, MissingClipsKeepTheirRowsAndForeignFilesChangeNothing) {
    MainWindow window;
    QTemporaryDir folder;
    orchestra::Show show;
    // A height between the slider's steps.
    show.camera = {.x = 0.5f, .y = 0.333f, .z = -4, .heading = 10};
    show.musicians = {{"gone", folder.filePath("gone.mp4"), false, 1, 2, 3},
                      {"here", test::qclip("show-here.mp4"), true, -1, 0, 0}};
    const QString path = folder.filePath("a.loopstage");
    QString error;
    ASSERT_TRUE(orchestra::writeShow(path, show, &error));
    ASSERT_TRUE(window.showDocument().open(path, &error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.intake().pending() == 0; }));
    orchestra::MusicianTableModel& model = *window.tableModel();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(model.index(0, 0).data(Qt::ToolTipRole).toString().contains("not found"));
    EXPECT_EQ(window.showDocument().current(), show);
    EXPECT_FALSE(window.showDocument().isModified());

    // The missing clip's row removed with the next, then put back: both stand again at their
    // rows as they were, the missing one still marked; nothing of the show is lost.
    window.musicianView()->selectAll();
    window.action(QStringLiteral("removeMusician"))->trigger();
    ASSERT_EQ(model.rowCount(), 0);
    window.action(QStringLiteral("undo"))->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.intake().pending() == 0; }));
    EXPECT_EQ(window.showDocument().current(), show);
    EXPECT_TRUE(model.index(0, 0).data(Qt::ToolTipRole).toString().contains("not found"));
    EXPECT_TRUE(window.undoStack()->canRedo());

    model.setData(model.index(1, model.columnOfIdentifier(orchestra::ID_COL_X)), 4.0, Qt::EditRole);
    EXPECT_TRUE(window.showDocument().isModified());
    ASSERT_TRUE(window.showDocument().save(path, &error));
    orchestra::Show back;
    ASSERT_TRUE(orchestra::readShow(path, &back, &error));
    show.musicians[1].x = 4;
    EXPECT_EQ(back, show);

    const QString foreign = folder.filePath("b.loopstage");
    QFile f(foreign);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) &&
                f.write("{\"format\": \"loopstage-show\", \"version\": 9}"));
    f.close();
    EXPECT_FALSE(window.showDocument().open(foreign, &error));
    EXPECT_TRUE(error.contains("newer")) << error.toStdString();
    EXPECT_EQ(window.showDocument().current(), show);
    EXPECT_EQ(window.showDocument().path(), QFileInfo(path).absoluteFilePath());

    // A Save as... that cannot write says so and changes neither the show's name nor where a
    // later Save writes.
    window.action(QStringLiteral("saveShowAs"))->trigger();
    auto* dialog = window.findChild<QFileDialog*>(QStringLiteral("saveShowDialog"));
    ASSERT_TRUE(dialog);
    emit dialog->fileSelected(folder.filePath("no such folder/c.loopstage"));
    dialog->close();
    EXPECT_TRUE(window.findChild<QMessageBox*>(QStringLiteral("saveFailed")));
    EXPECT_EQ(window.showDocument().path(), QFileInfo(path).absoluteFilePath());
    window.showDocument().updateTitle();
    EXPECT_TRUE(window.windowTitle().startsWith(QLatin1String("a.loopstage")))
        << window.windowTitle().toStdString();
}

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool near(const QVector3D& a, const QVector3D& b) { return (a - b).length() < 1e-4f; }

// An installation's show reached through a link: opened, its clips are found in the folder the
// link leads to, and saved, that file is written and the link stays. The camera stands where the
// file says, in the clips' coordinates: a clip at the camera's x and height is straight ahead. A
// first-version show is read as where its camera stood and left as it was until saved.
TEST(ShowInWindow, ThroughALinkWithTheCameraWhereTheFileSays) {
    MainWindow window;
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.openGLView()));
    stage::OpenGLView& view = *window.openGLView();
    ShowDocument& document = window.showDocument();
    auto eye = [&] {
        QVector3D at, direction;
        view.rayAt({}, &at, &direction);
        return at;
    };
    auto ahead = [&](const QVector3D& point) {
        QPointF at;
        return view.project(point, &at) &&
               QLineF(at, QPointF(view.width() / 2.0, view.height() / 2.0)).length() < 1;
    };

    QTemporaryDir tmp;
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString real = root + "/real", link = root + "/links/a.loopstage";
    ASSERT_TRUE(QDir().mkpath(real + "/clips") && QDir().mkpath(root + "/links"));
    ASSERT_TRUE(QFile::copy(test::qclip("show-link.mp4"), real + "/clips/here.mp4"));
    ASSERT_TRUE(QFile::link(real + "/a.loopstage", link));
    const QByteArray first = R"({"format": "loopstage-show", "version": 1,
        "camera": {"x": -2, "z": -3, "heading": 0, "height": 1},
        "musicians": [{"file": "clips/here.mp4", "x": 2, "y": 1, "z": 0}]})";
    QFile f(real + "/a.loopstage");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(first) == first.size());
    f.close();

    QString error;
    ASSERT_TRUE(document.open(link, &error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.intake().pending() == 0; }));
    orchestra::MusicianTableModel& model = *window.tableModel();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(window.orchestra()->recordOf(0).file, real + "/clips/here.mp4");
    EXPECT_FALSE(model.index(0, 0).data(Qt::ToolTipRole).toString().contains("not found"));
    EXPECT_TRUE(near(eye(), {2, 1, 3})) << eye().x() << ' ' << eye().y() << ' ' << eye().z();
    EXPECT_TRUE(ahead({2, 1, 0}));
    EXPECT_FALSE(document.isModified());
    EXPECT_EQ(bytesOf(real + "/a.loopstage"), first);

    // A clip whose name is not UTF-8 (Latin-1, as old cards and shares write them), dropped as a
    // file manager offers it: its byte escaped in the URL.
    const QByteArray latin1 = QFile::encodeName(real) + "/clips/caf\xe9.mp4";
    std::filesystem::copy_file(test::clip("show-link.mp4"), latin1.toStdString());
    QMimeData dropped;
    dropped.setUrls({QUrl::fromEncoded("file://" + latin1.toPercentEncoding("/"))});
    ASSERT_TRUE(window.orchestra()->acceptDrop(&dropped, -1, orchestra::DropOperation::Above));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.intake().pending() == 0; }));
    ASSERT_EQ(model.rowCount(), 2);
    auto playable = [&](int row) {
        const musician::Musician* m = window.orchestra()->musicianList()->at(row);
        return m && m->channelMovie() && m->channelMovie()->hasVideo();
    };
    EXPECT_TRUE(playable(1)) << model.index(1, 0).data(Qt::ToolTipRole).toString().toStdString();

    ASSERT_TRUE(document.save(link, &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    const QJsonObject saved = QJsonDocument::fromJson(bytesOf(real + "/a.loopstage")).object();
    EXPECT_EQ(saved.value("version").toInt(), 2);
    EXPECT_EQ(saved.value("camera").toObject(),
              (QJsonObject{{"x", 2}, {"y", 1}, {"z", 3}, {"heading", 0}}));
    EXPECT_EQ(saved.value("musicians").toArray().at(0).toObject().value("file").toString(),
              "clips/here.mp4");
    // Read back, the name still reaches the same file.
    ASSERT_TRUE(document.open(link, &error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.intake().pending() == 0; }));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_TRUE(playable(1)) << model.index(1, 0).data(Qt::ToolTipRole).toString().toStdString();
    EXPECT_EQ(model.index(1, 0).data().toString(), QString::fromUtf8("caf\xc3\xa9.mp4"));

    // A camera written by hand where it should stand, turned to look along x.
    const QString second = real + "/b.loopstage";
    f.setFileName(second);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) &&
                f.write(R"({"format": "loopstage-show", "version": 2, "musicians": [],
                    "camera": {"x": -1, "y": 2, "z": 4, "heading": 90}})") > 0);
    f.close();
    ASSERT_TRUE(document.open(second, &error)) << error.toStdString();
    EXPECT_TRUE(near(eye(), {-1, 2, 4})) << eye().x() << ' ' << eye().y() << ' ' << eye().z();
    EXPECT_TRUE(ahead({2, 2, 4}));
    EXPECT_FALSE(document.isModified());

    // More musicians than the stage holds: refused at once, the open show as it was.
    QByteArray large = R"({"format": "loopstage-show", "version": 2, "musicians": [)";
    for (int i = 0; i < 20000; ++i) large += QByteArray(i ? ", " : "") + R"({"file": "c.mp4"})";
    f.setFileName(root + "/large.loopstage");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(large + "]}") > 0);
    f.close();
    const orchestra::Show before = document.current();
    EXPECT_FALSE(document.open(f.fileName(), &error));
    EXPECT_TRUE(error.contains("20000")) << error.toStdString();
    EXPECT_EQ(document.current(), before);
    EXPECT_EQ(document.path(), second);
}

}  // namespace
}  // namespace loopstage::app

namespace loopstage::app {
namespace {

// A machine drawing one view of a show (--view): it draws with that view's camera and tile;
// moving the camera moves that view's, and Save keeps every view and the show's own camera.
TEST(ShowInWindow, TheViewDrawnIsTheOneWhoseCameraMovesAndSaveKeepsEveryView) {
    MainWindow window;
    QTemporaryDir folder;
    orchestra::Show show;
    show.camera = {.x = 0, .y = 0.5f, .z = 6, .heading = 0};
    show.views = {{"left", {-1, 1, 4, 5}, true, {2, 1, 0, 0, 0.05f}},
                  {"right", {1, 1, 4, -5}, true, {2, 1, 1, 0, 0.05f}}};
    const QString path = folder.filePath("wall.loopstage");
    QString error;
    ASSERT_TRUE(orchestra::writeShow(path, show, &error));
    window.showDocument().setViewName(QStringLiteral("right"));
    ASSERT_TRUE(window.showDocument().open(path, &error)) << error.toStdString();
    stage::OpenGLView& view = *window.openGLView();
    EXPECT_EQ(view.tile(), (stage::WallTile{2, 1, 1, 0, 0.05f}));
    EXPECT_FLOAT_EQ(view.stageView().eye().x(), 1);
    EXPECT_FLOAT_EQ(view.cameraDirAt(1), -5);
    EXPECT_EQ(window.showDocument().current(), show);

    view.turnRight();
    ASSERT_TRUE(window.showDocument().isModified());
    ASSERT_TRUE(window.showDocument().save(path, &error)) << error.toStdString();
    orchestra::Show back;
    ASSERT_TRUE(orchestra::readShow(path, &back, &error));
    EXPECT_EQ(back.camera, show.camera);
    EXPECT_EQ(back.views[0], show.views[0]);
    EXPECT_NE(back.views[1].camera.heading, show.views[1].camera.heading);
    back.views[1].camera.heading = show.views[1].camera.heading;
    EXPECT_EQ(back, show);

    // Without a view named, the same show draws its own camera, whole.
    window.showDocument().setViewName({});
    ASSERT_TRUE(window.showDocument().open(path, &error)) << error.toStdString();
    EXPECT_EQ(view.tile(), stage::WallTile{});
    EXPECT_FLOAT_EQ(view.stageView().eye().z(), 6);
}

}  // namespace
}  // namespace loopstage::app
