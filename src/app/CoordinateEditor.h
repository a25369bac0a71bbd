#pragma once

#include <QStyledItemDelegate>

namespace loopstage::app {

// The editor of an x, y or z cell: a number that Up and Down step by a tenth, shown as short as
// the float it stands for ("0.1", not "0.1000000"). It keeps more decimals than a float holds
// near 1, so committing an untouched value does not round it.
//
// Threads: main thread, like the table.
class CoordinateEditor final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
};

}  // namespace loopstage::app
