// The stage as the audience sees it, read back in pixels from the real window: hidden musicians
// hidden, nearer covers farther, pictures in their shape, clips standing where they are put,
// views to go back to, and a show output without editing aids.
#include <gtest/gtest.h>

#include <QtTest>
#include <QtWidgets>
#include <cmath>

#include "app/ClipIntake.h"
#include "app/FullScreenStage.h"
#include "app/MainWindow.h"
#include "app/MusicianTable.h"
#include "e2e/WindowTestSupport.h"
#include "musician/Musician.h"
#include "orchestra/MusicianTableModel.h"
#include "orchestra/Orchestra.h"
#include "stage/Framing.h"
#include "stage/HeightSlider.h"
#include "stage/OpenGLView.h"
#include "support/Support.h"

namespace loopstage::app {
namespace {

// A clip whose every picture is in the colour of frame `colour` (the top eighth white).
QString flatClip(const std::string& name, int colour, clips::ClipSpec recipe = {}) {
    recipe.flatColour = clips::colourOfFrame(colour);
    return test::qclip(name, recipe);
}

// A busy disk may answer after the drop: the row is there once the intake is done.
bool intakeDone(MainWindow& window) {
    return QTest::qWaitFor([&] { return window.intake().pending() == 0; });
}

bool addAtOrigin(MainWindow& window, const QString& path) {
    return window.orchestra()->acceptDrop(test::filesDrag({path}).get(), -1,
                                          orchestra::DropOperation::Above) &&
           intakeDone(window);
}

QImage grabStage(MainWindow& window) {
    window.openGLView()->flushOutput();
    return window.screen()->grabWindow(window.openGLView()->winId()).toImage();
}

// The generated frames shown at scene points, all from one picture of the stage.
std::vector<int> framesShownAt(MainWindow& window, std::initializer_list<QVector3D> points) {
    const QImage shot = window.screen()->grabWindow(window.openGLView()->winId()).toImage();
    std::vector<int> frames;
    for (const QVector3D& p : points) {
        QPointF at;
        if (!window.openGLView()->project(p, &at)) {
            frames.push_back(-1);
            continue;
        }
        const QColor c = shot.pixelColor((at * window.openGLView()->devicePixelRatio()).toPoint());
        frames.push_back(
            clips::frameIndexOfColour({uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue())}));
    }
    return frames;
}

// Pixels in the selection outline's orange.
int outlinePixels(const QImage& shot) {
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            count += c.red() > 200 && std::abs(c.green() - 191) < 30 && c.blue() < 80;
        }
    return count;
}

void setCell(MainWindow& window, int row, const QString& column, const QVariant& value) {
    orchestra::MusicianTableModel& m = *window.tableModel();
    const QModelIndex cell = m.index(row, m.columnOfIdentifier(column));
    if (column == orchestra::ID_COL_VISIBLE) {
        ASSERT_TRUE(
            m.setData(cell, value.toBool() ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
    } else {
        ASSERT_TRUE(m.setData(cell, value, Qt::EditRole));
    }
}

// Unticked, a playing clip is not drawn and cannot be clicked, yet goes on taking its frames;
// ticked again it shows the same frame as its twin that never stopped.
TEST(Stage, AHiddenMusicianIsNotDrawnNorPickedAndComesBackInStep) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    clips::ClipSpec counting;  // a new colour every frame
    counting.frames = 60;
    const QString clip = test::qclip("twin.mp4", counting);
    ASSERT_TRUE(addAtOrigin(window, clip) && addAtOrigin(window, clip));
    setCell(window, 0, orchestra::ID_COL_X, -0.8);
    setCell(window, 1, orchestra::ID_COL_X, 0.8);
    const QVector3D a(-0.8f, 0.4f, 0), b(0.8f, 0.4f, 0);
    window.orchestra()->togglePlayback();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::vector<int> f = framesShownAt(window, {a, b});
        return f[0] >= 0 && f[1] >= 0;
    }));

    setCell(window, 1, orchestra::ID_COL_VISIBLE, false);
    const musician::Musician& hidden = *window.orchestra()->musicianList()->at(1);
    const int64_t taken = hidden.stats().framesTaken.load();
    QTest::qWait(700);
    EXPECT_GT(hidden.stats().framesTaken.load(), taken + 5) << "hidden, it stopped taking frames";
    EXPECT_EQ(framesShownAt(window, {b})[0], -1) << "hidden, yet drawn";
    QPointF shownB;
    ASSERT_TRUE(window.openGLView()->project(b, &shownB));
    const QRect lit = grabStage(window).isNull() ? QRect() : litRect(window);
    EXPECT_LT(lit.right(), shownB.x() * window.openGLView()->devicePixelRatio());
    window.musicianView()->selectRow(0);
    QTest::mouseClick(window.openGLView(), Qt::LeftButton, {}, shownB.toPoint());
    EXPECT_TRUE(window.musicianView()->selectionModel()->selectedRows().isEmpty())
        << "a hidden musician was picked";

    setCell(window, 1, orchestra::ID_COL_VISIBLE, true);
    std::vector<int> both;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        both = framesShownAt(window, {a, b});
        return both[1] >= 0;
    }));
    // One picture of both: at most a frame or two apart (two refreshes at 30 frames/s).
    const int apart = std::abs(both[0] - both[1]);
    EXPECT_LE(std::min(apart, counting.frames - apart), 2) << both[0] << " " << both[1];
}

// Where two billboards overlap on the screen, the nearer one is seen, though it comes first in
// the list, from in front and from a place aside turned towards them.
TEST(Stage, ANearerBillboardCoversAFartherOneFromTwoPlaces) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    ASSERT_TRUE(addAtOrigin(window, flatClip("near.mp4", 2)));
    ASSERT_TRUE(addAtOrigin(window, flatClip("far.mp4", 5)));
    setCell(window, 0, orchestra::ID_COL_Z, 1);
    setCell(window, 1, orchestra::ID_COL_X, 0.6);
    setCell(window, 1, orchestra::ID_COL_Z, -1);
    stage::OpenGLView& view = *window.openGLView();
    const std::vector<stage::BillboardPlace> places{
        {{0, 0, 1}, window.orchestra()->billboardSizeOf(0)},
        {{0.6f, 0, -1}, window.orchestra()->billboardSizeOf(1)}};
    const float halfNear = float(places[0].size.width()) / 2;
    const float halfFar = float(places[1].size.width()) / 2;
    // A point of the near one in front of the far one, and one of the far one beside the near
    // one, as the eye sees them from where it is.
    auto seenPoints = [&](std::optional<QVector3D>* overlap, std::optional<QVector3D>* free) {
        const stage::StageView seen = view.stageView();
        for (float x = -halfNear + 0.05f; x <= halfNear - 0.05f && !*overlap; x += 0.02f) {
            const QVector3D onNear(x, 0.4f, 1);
            const auto onFar =
                stage::hitOnPlane(seen.rayAt(*seen.project(onNear)), {0, 0, -1}, {0, 0, 1});
            if (onFar && std::abs(onFar->x() - 0.6f) < halfFar - 0.05f) *overlap = onNear;
        }
        for (float x = 0.6f - halfFar + 0.05f; x <= 0.6f + halfFar - 0.05f && !*free; x += 0.02f) {
            const QVector3D onFar(x, 0.4f, -1);
            const auto onNear =
                stage::hitOnPlane(seen.rayAt(*seen.project(onFar)), {0, 0, 1}, {0, 0, 1});
            if (onNear && std::abs(onNear->x()) > halfNear + 0.1f) *free = onFar;
        }
        return overlap->has_value() && free->has_value();
    };
    for (const bool aside : {false, true}) {
        SCOPED_TRACE(aside ? "aside" : "in front");
        std::optional<QVector3D> overlap, free;
        // Aside: framed from a heading turned either way, whichever shows them overlapping.
        for (const float heading : {20.0f, -20.0f, 35.0f, -35.0f}) {
            if (!aside) break;
            view.setEye(*stage::eyeFramingAll(places, heading, view.size(), -2, 5), heading);
            overlap.reset(), free.reset();
            if (seenPoints(&overlap, &free)) break;
        }
        EXPECT_EQ(view.cameraDirAt(1) != 0.0f, aside);
        seenPoints(&overlap, &free);
        view.flushOutput();  // the frame from where the eye is now
        const stage::StageView seen = view.stageView();
        ASSERT_TRUE(overlap && free);
        EXPECT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, *overlap) == 2; }))
            << "the farther one covers the nearer";
        EXPECT_EQ(frameShownAt(window, *free), 5) << "the farther one's free part";
        const std::optional<QPointF> pointer = seen.project(*overlap);
        QTest::mouseClick(&view, Qt::LeftButton, {}, pointer->toPoint());
        EXPECT_EQ(window.musicianView()->selectionModel()->selectedRows().value(0).row(), 0)
            << "the one seen is the one picked";
    }
}

// A billboard is 1 high and as wide as its picture is seen: wide, 4:3, anamorphic 16:9 (PAL
// pixels) and a phone's upright picture stored sideways, measured on the screen; a size of 2
// makes one twice as high and wide, one undo step, and a size of 0 is refused.
TEST(Stage, PicturesAreShownInTheirShapeAtTheirSize) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    clips::ClipSpec wide, fourThree, anamorphic, upright;
    wide.width = 128, wide.height = 72;
    fourThree.width = 96, fourThree.height = 72;
    anamorphic.width = 90, anamorphic.height = 72;
    anamorphic.sampleAspectNum = 64, anamorphic.sampleAspectDen = 45;
    upright.width = 64, upright.height = 36;
    upright.rotationDegrees = 90;
    const struct {
        const char* name;
        clips::ClipSpec recipe;
        double aspect;
    } clipsOf[] = {{"wide.mp4", wide, 16.0 / 9},
                   {"fourthree.mp4", fourThree, 4.0 / 3},
                   {"anamorphic.mp4", anamorphic, 16.0 / 9},
                   {"upright.mp4", upright, 9.0 / 16}};
    for (const auto& c : clipsOf) {
        ASSERT_TRUE(addAtOrigin(window, flatClip(c.name, 3, c.recipe)));
        setCell(window, window.orchestra()->numberOfRowsInTableView() - 1,
                orchestra::ID_COL_VISIBLE, false);
    }
    stage::OpenGLView& view = *window.openGLView();
    const double unit = view.height() * view.devicePixelRatio() / (10 * std::tan(M_PI / 8));
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(clipsOf[row].name);
        setCell(window, row, orchestra::ID_COL_VISIBLE, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {0, 0.4f, 0}) == 3; }));
        const QRect lit = litRect(window);
        EXPECT_NEAR(lit.height(), unit, 3);
        EXPECT_NEAR(lit.width(), unit * clipsOf[row].aspect, 3);
        setCell(window, row, orchestra::ID_COL_VISIBLE, false);
    }
    setCell(window, 0, orchestra::ID_COL_VISIBLE, true);
    QUndoStack& undo = *window.undoStack();
    const int steps = undo.count();
    setCell(window, 0, orchestra::ID_COL_SIZE, 2);
    EXPECT_EQ(undo.count(), steps + 1);
    const QRect twice = litRect(window);
    EXPECT_NEAR(twice.height(), 2 * unit, 4);
    EXPECT_NEAR(twice.width(), 2 * unit * 16 / 9, 4);
    orchestra::MusicianTableModel& m = *window.tableModel();
    for (const QVariant& refused : {QVariant(0), QVariant(-1), QVariant("nan"), QVariant("big")})
        EXPECT_FALSE(m.setData(m.index(0, m.columnOfIdentifier(orchestra::ID_COL_SIZE)), refused,
                               Qt::EditRole));
    EXPECT_EQ(window.orchestra()->recordOf(0).size, 2.0f);
    undo.undo();
    EXPECT_EQ(window.orchestra()->recordOf(0).size, 1.0f);
}

// A clip dropped on the stage stands on the ground where it was let go; dropped on the table,
// at the origin.
TEST(Stage, AClipDroppedOnTheStageStandsWhereItWasDropped) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    QWidget* stage = window.stageContainer();
    const QPoint at = stage->rect().center() + QPoint(90, 70);
    ASSERT_TRUE(dragAndDrop(window, stage, flatClip("dropped.mp4", 6), at) && intakeDone(window));
    const orchestra::MusicianRecord r = window.orchestra()->recordOf(0);
    EXPECT_EQ(r.y, 0.0f);
    QPointF foot;
    ASSERT_TRUE(window.openGLView()->project({r.x, r.y, r.z}, &foot));
    EXPECT_NEAR(foot.x(), at.x(), 1.5);
    EXPECT_NEAR(foot.y(), at.y(), 1.5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {r.x, 0.3f, r.z}) == 6; }));
    // Its foot shows where the pointer was: lit just above it, dark just below.
    const QImage shot = grabStage(window);
    const qreal dpr = window.openGLView()->devicePixelRatio();
    EXPECT_NE(shot.pixel((QPointF(at) * dpr).toPoint() - QPoint(0, 4)) & 0xffffff, 0u);
    EXPECT_EQ(shot.pixel((QPointF(at) * dpr).toPoint() + QPoint(0, 4)) & 0xffffff, 0u);

    ASSERT_TRUE(dragAndDrop(window, window.musicianView()->viewport(), flatClip("table.mp4", 4)) &&
                intakeDone(window));
    const orchestra::MusicianRecord t = window.orchestra()->recordOf(1);
    EXPECT_EQ(QVector3D(t.x, t.y, t.z), QVector3D(0, 0, 0));
}

// The full-screen stage shows the scene only: a chosen musician's outline, seen in the window,
// is not drawn there, and is back with the window.
TEST(Stage, TheFullScreenStageShowsNoOutline) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    ASSERT_TRUE(addAtOrigin(window, flatClip("chosen.mp4", 1)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {0, 0.4f, 0}) == 1; }));
    window.musicianView()->selectRow(0);
    EXPECT_GT(outlinePixels(grabStage(window)), 100) << "no outline in the window";
    QTest::keyClick(&window, Qt::Key_F11);
    QTRY_COMPARE(window.openGLView()->size(), window.screen()->size());
    EXPECT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {0, 0.4f, 0}) == 1; }));
    EXPECT_EQ(outlinePixels(grabStage(window)), 0) << "an outline on the show output";
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.fullScreen().isOn());
    EXPECT_TRUE(QTest::qWaitFor([&] { return outlinePixels(grabStage(window)) > 100; }));
}

// A drag up the screen moves a billboard away no more than its height per ten pixels, and no
// drag takes it behind the eye or past the far plane; a wheel notch over it, chosen, steps it a
// tenth farther; each move one undo step. Home brings the start view back, Frame all shows every
// visible billboard whole, in the window and full screen.
TEST(Stage, DepthByEyeAndViewsToGoBackTo) {
    MainWindow window;
    ASSERT_TRUE(show(window));
    ASSERT_TRUE(addAtOrigin(window, flatClip("moved.mp4", 2)));
    // A back row's place: there a pixel up the screen spans many units of ground.
    setCell(window, 0, orchestra::ID_COL_Z, -9.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {0, 0.4f, -9.5f}) == 2; }));
    stage::OpenGLView& view = *window.openGLView();
    QPointF middle;
    ASSERT_TRUE(view.project({0, 0.5f, -9.5f}, &middle));
    auto moveTo = [&](QPoint p) {
        QMouseEvent move(QEvent::MouseMove, p, view.mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                         {});
        QApplication::sendEvent(&view, &move);
    };
    auto depth = [&] { return stage::startEye().z() - window.orchestra()->recordOf(0).z; };
    QUndoStack& undo = *window.undoStack();
    const int steps = undo.count();
    const QPoint from = middle.toPoint();
    QTest::mousePress(&view, Qt::LeftButton, {}, from);
    moveTo(from - QPoint(0, 9));
    EXPECT_GT(depth(), 14.5f);
    EXPECT_LE(depth(), 14.5f + 0.9f + 0.01f) << "more than its height per ten pixels";
    for (int y = from.y(); y >= 0; y -= 20) moveTo({from.x(), y});
    EXPECT_LE(depth(), stage::kFarthestMove + 0.01f);
    EXPECT_GT(depth(), 20.0f);
    for (int y = 0; y < view.height(); y += 20) moveTo({from.x(), y});
    EXPECT_GE(depth(), stage::kNearestMove - 0.01f);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, {from.x(), view.height() - 1});
    EXPECT_EQ(undo.count(), steps + 1);

    // Back where it was, chosen: a notch of the wheel away.
    undo.undo();
    ASSERT_EQ(depth(), 14.5f);
    window.musicianView()->selectRow(0);
    QWheelEvent notch(middle, view.mapToGlobal(middle), {}, {0, 120}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&view, &notch);
    EXPECT_NEAR(depth(), 14.5f * 1.1f, 1e-3);
    EXPECT_EQ(undo.index(), steps + 1);
    EXPECT_TRUE(undo.undoText().contains("away")) << undo.undoText().toStdString();

    // Views: walked away and turned, then back home; another clip far aside, then both framed.
    for (int i = 0; i < 5; ++i) QTest::keyClick(&window, Qt::Key_Left);
    view.goForward();
    window.action(QStringLiteral("startView"))->trigger();
    EXPECT_EQ(view.cameraPosAt(0), 0.0f);
    EXPECT_EQ(view.cameraPosAt(2), -5.0f);
    EXPECT_EQ(view.cameraDirAt(1), 0.0f);
    EXPECT_EQ(window.cameraHeightSlider()->floatValue(), stage::HeightSlider::kStartHeight);
    ASSERT_TRUE(addAtOrigin(window, flatClip("aside.mp4", 5)));
    setCell(window, 1, orchestra::ID_COL_X, 30);
    setCell(window, 1, orchestra::ID_COL_Z, -10);
    auto allWhole = [&] {
        const QRectF shown(QPointF(), QSizeF(view.size()));
        for (int row = 0; row < 2; ++row) {
            const orchestra::MusicianRecord r = window.orchestra()->recordOf(row);
            const QSizeF size = window.orchestra()->billboardSizeOf(row);
            QPointF low, high;
            if (!view.project({r.x - float(size.width()) / 2, r.y, r.z}, &low) ||
                !view.project({r.x + float(size.width()) / 2, r.y + float(size.height()), r.z},
                              &high) ||
                !shown.contains(low) || !shown.contains(high))
                return false;
        }
        return true;
    };
    EXPECT_FALSE(allWhole());
    window.action(QStringLiteral("frameAll"))->trigger();
    EXPECT_TRUE(allWhole());
    EXPECT_TRUE(QTest::qWaitFor([&] { return frameShownAt(window, {30, 0.4f, -10}) == 5; }));
    QTest::keyClick(&window, Qt::Key_F11);
    QTRY_COMPARE(view.size(), window.screen()->size());
    QTest::keyClick(window.stageContainer(), Qt::Key_Home);
    EXPECT_EQ(view.cameraPosAt(2), -5.0f);
    EXPECT_FALSE(allWhole());
    QTest::keyClick(window.stageContainer(), Qt::Key_F);
    EXPECT_TRUE(allWhole());
    QTest::keyClick(&window, Qt::Key_Escape);
}

}  // namespace
}  // namespace loopstage::app
