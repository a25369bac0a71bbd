/*
 * Makes watched widgets accept file drags exactly when the table's model would, then sends each
 * drop either to the widget's own position handler or to the model as a drop below the last row.
 */
#include "app/ClipDropTarget.h"

#include <QDropEvent>
#include <QTableView>

namespace loopstage::app {

ClipDropTarget::ClipDropTarget(QTableView* table, QObject* parent)
    : QObject(parent), table_(table) {}

void ClipDropTarget::watch(QWidget* widget, DropAt dropAt) {
    // An empty handler is not stored, so the lookup on drop yields an empty function and the drop
    // goes below the last row.
    if (dropAt) dropsAt_.insert(widget, std::move(dropAt));
    widget->setAcceptDrops(true);
    widget->installEventFilter(this);
}

bool ClipDropTarget::accepts(const QMimeData* data) const {
    // The table is opened to drops only when set-up completed; the other targets follow it.
    return table_->viewport()->acceptDrops() && table_->model() &&
           table_->model()->canDropMimeData(data, Qt::CopyAction, -1, -1, {});
}

bool ClipDropTarget::dropBelowLastRow(const QMimeData* data) const {
    return table_->model() && table_->model()->dropMimeData(data, Qt::CopyAction, -1, -1, {});
}

bool ClipDropTarget::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDragMoveEvent*>(event);
            drag->setDropAction(Qt::CopyAction);
            drag->setAccepted(accepts(drag->mimeData()));
            // Returning true keeps drag events from the watched widget itself.
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            drop->setDropAction(Qt::CopyAction);
            // A widget watched without a handler gets an empty function from value().
            const DropAt dropAt = dropsAt_.value(watched);
            drop->setAccepted(accepts(drop->mimeData()) &&
                              (dropAt ? dropAt(drop->mimeData(), drop->position())
                                      : dropBelowLastRow(drop->mimeData())));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace loopstage::app
