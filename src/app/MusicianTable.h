#pragma once

#include <QTableView>
#include <vector>

#include "orchestra/Orchestra.h"

namespace loopstage::orchestra {
class MusicianTableModel;
}

namespace loopstage::app {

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
