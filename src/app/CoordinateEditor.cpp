/*
 * Gives table cells a spin box that edits a float-sized coordinate and shows it in its shortest
 * decimal form.
 */
#include "app/CoordinateEditor.h"

#include <QDoubleSpinBox>
#include <limits>

namespace loopstage::app {
namespace {

class CoordinateSpinBox final : public QDoubleSpinBox {
public:
    explicit CoordinateSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {
        setDecimals(7);
        // The range is a float's full span, so any value a coordinate holds can be entered.
        setRange(-std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
        setSingleStep(0.1);
        setFrame(false);
    }
    QString textFromValue(double value) const override {
        // Rounds to float before formatting, so the double 0.1f widens to shows as "0.1".
        return locale().toString(static_cast<float>(value), 'g', QLocale::FloatingPointShortest);
    }
};

}  // namespace

QWidget* CoordinateEditor::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                        const QModelIndex&) const {
    return new CoordinateSpinBox(parent);
}

}  // namespace loopstage::app
