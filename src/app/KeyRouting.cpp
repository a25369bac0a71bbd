#include "app/KeyRouting.h"

#include <QAction>
#include <QKeyEvent>
#include <QToolButton>

#include "app/MusicianTable.h"
#include "app/StageMouse.h"
#include "stage/HeightSlider.h"

namespace loopstage::app {

KeyRouting::KeyRouting(MusicianTable& table, stage::HeightSlider& slider, QWidget& stageContainer,
                       StageMouse& mouse, QObject* parent)
    : QObject(parent),
      table_(table),
      slider_(slider),
      stageContainer_(stageContainer),
      mouse_(mouse) {
    for (QWidget* widget :
         {static_cast<QWidget*>(&table_), static_cast<QWidget*>(&slider_), &stageContainer_})
        watch(widget);
}

void KeyRouting::watch(QWidget* widget) { widget->installEventFilter(this); }

bool KeyRouting::usesKey(const QObject* widget, QKeyCombination key) const {
    // The table navigates with the arrows and starts an edit (or searches) with a letter; its
    // editors, whose unused keys pass up to it, keep every key typed. Space plays and stops
    // there too: a table that took it would open an editor on the current cell holding " ",
    // and Return would replace a name by it.
    if (widget == &table_) return key != QKeyCombination(Qt::Key_Space) || table_.isEditingCell();
    const bool arrow = key.key() == Qt::Key_Left || key.key() == Qt::Key_Right ||
                       key.key() == Qt::Key_Up || key.key() == Qt::Key_Down;
    if (widget == &slider_) return arrow;
    return key == QKeyCombination(Qt::Key_Space) && qobject_cast<const QToolButton*>(widget);
}

bool KeyRouting::eventFilter(QObject* watched, QEvent* event) {
    const bool keyPress = event->type() == QEvent::KeyPress;
    const bool esc = keyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
    if (event->type() == QEvent::ShortcutOverride) {
        // Qt asks the focused widget (and, when it passes, its parents) before a shortcut
        // acts; an accepted event is delivered as a key press instead.
        const QKeyCombination key = static_cast<QKeyEvent*>(event)->keyCombination();
        for (const QAction* stageAction : std::as_const(stageActions_)) {
            if (stageAction->shortcuts().contains(QKeySequence(key)) && usesKey(watched, key)) {
                event->accept();
                return true;
            }
        }
    } else if (esc && mouse_.holding()) {
        mouse_.putBack();
        return true;
    } else if (esc && watched == &table_ &&
               static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        // An open editor takes its Esc itself; the table's own goes on to the stage.
        stageContainer_.setFocus(Qt::ShortcutFocusReason);
        return true;
    } else if (event->type() == QEvent::FocusIn && watched == &stageContainer_) {
        // The container would hand the focus on to the view, which declines it.
        return true;
    }
    return false;
}

}  // namespace loopstage::app
