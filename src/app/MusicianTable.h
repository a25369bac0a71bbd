#pragma once

#include <QFontMetrics>
#include <QTableView>
#include <vector>

#include "orchestra/Orchestra.h"

namespace loopstage::orchestra {
class MusicianTableModel;
}

namespace loopstage::app {

// A path shown in `width` pixels: whole when it fits, else with the folder cut short in its
// middle and the file's name whole; only a name wider than the cell itself gives up its middle.
QString elidePath(const QString& path, const QFontMetrics& metrics, int width);

// The table of musicians: the orchestra's data source shown with one row per musician, the
// file column widest, coordinates edited as numbers. It is the orchestra's outlet to its table
// (rows told to the model, drops opened once set-up is done).
//
// Threads: main thread.
class MusicianTable final : public QTableView, public orchestra::MusicianView {
    Q_OBJECT

public:
    explicit MusicianTable(orchestra::Orchestra& orchestra, QWidget* parent = nullptr);

    orchestra::MusicianTableModel* tableModel() const override { return model_; }
    void registerForFileDrops() override;

    // The rows an action on "the selected musicians" takes: every row with a selected cell, or
    // (`orCurrent`) the current row when none is; ascending.
    std::vector<int> chosenRows(bool orCurrent) const;
    // A cell editor is open (it has the focus).
    bool isEditingCell() const;

private:
    orchestra::MusicianTableModel* model_;
};

}  // namespace loopstage::app
