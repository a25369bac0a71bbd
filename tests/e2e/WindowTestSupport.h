#pragma once

#include <QKeyCombination>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QVector3D>
#include <optional>

class QWidget;

namespace loopstage::app {

class MainWindow;

// What the tests of the whole window share (defined in MainWindowTest.cpp).

// A key as the keyboard gives it: to the widget that has the focus.
void press(QKeyCombination key);
// Shows the window and waits until it is active and its stage exposed.
bool show(MainWindow& window);
// A file manager's drag of one file, delivered where the platform delivers it: to the window's
// native window, at `at` in `target` (its centre when not given). True when the drop was taken.
bool dragAndDrop(MainWindow& window, QWidget* target, const QString& path,
                 std::optional<QPoint> at = std::nullopt);
// Where the stage is lit, in device pixels, after a frame output now.
QRect litRect(MainWindow& window);
// Which generated frame the stage shows at a scene point, as last presented; -1 for none.
int frameShownAt(MainWindow& window, const QVector3D& scenePoint);

}  // namespace loopstage::app
