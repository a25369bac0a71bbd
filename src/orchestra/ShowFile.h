#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QVector>
#include <cstdint>

#include "stage/WallTile.h"

namespace loopstage::orchestra {

// A show as it is kept on disk: the musicians in list order and the camera, as JSON.
//
//   {"format": "loopstage-show", "version": 2,
//    "camera": {"x": 0, "y": 0.5, "z": 5, "heading": 0},
//    "musicians": [{"name": "violin.mp4", "file": "clips/violin.mp4", "visible": true,
//                   "x": 0, "y": -1.8, "z": 0, "size": 1}]}
//
// The camera is where its eye stands, in the musicians' coordinates (y is its height), and its
// heading in degrees (turning right adds), never brought back into a range. Numbers are any
// finite float, written as the shortest decimal that reads back the same. Version 1 kept the
// view's translation instead: "x" and "z" the other way round, and the eye's y as "height"; it
// is still read, and written as version 2 when saved.
//
// A file below the show file's real folder (links followed) is stored relative to it, so a show
// folder can be copied to another machine; others absolutely. Plain data and functions: any
// thread.
//
// A musician without a size has size 1 (shows made before billboards had sizes).
struct ShowMusician {
    QString name;
    QString file;  // absolute once read
    bool visible = true;
    float x = 0, y = 0, z = 0;
    float size = 1;

    bool operator==(const ShowMusician&) const = default;
};

// The camera of a new window: at eye level with a musician at the origin, 5 units in front of it.
struct ShowCamera {
    float x = 0, y = 0.5f, z = 5, heading = 0;

    bool operator==(const ShowCamera&) const = default;
};

// A view a machine of the show may draw (--view NAME): its own camera and, when `tiled`, its
// screen's part of a wall of screens that shows one picture.
//
//   "views": [{"name": "left", "x": 0, "y": 0.5, "z": 5, "heading": 0,
//              "tile": {"columns": 2, "rows": 1, "column": 0, "row": 0, "bezel": 0.02}}]
//
// Names are not empty and differ; a tile lies within its wall, its bezel (between screens, in
// screen widths) from 0 to 1, 0 when not given.
struct ShowView {
    QString name;
    ShowCamera camera;
    bool tiled = false;
    stage::WallTile tile;

    bool operator==(const ShowView&) const = default;
};

struct Show {
    QVector<ShowMusician> musicians;
    ShowCamera camera;
    QVector<ShowView> views;  // written only when there are some
    // Loops follow the system clock from `epochNs` (UTC ns, ISO 8601 in the file): optional
    // keys "sync" and "epoch", written only when set, so a show without them reads as before.
    bool sync = false;
    int64_t epochNs = 0;

    bool operator==(const Show&) const = default;
};

inline const QString kShowFormat = QStringLiteral("loopstage-show");
constexpr int kShowVersion = 2;
// Far more than any show of clips needs; a larger file is something else.
constexpr qint64 kMaxShowBytes = 16 << 20;

QByteArray showToJson(const Show& show, const QDir& folder);
// False with a message saying what is wrong and where (a line and column, or a key) when the
// bytes are not a show this program can read; `out` is untouched then.
bool showFromJson(const QByteArray& json, const QDir& folder, Show* out, QString* error);

bool readShow(const QString& path, Show* out, QString* error);
// All or nothing: a crash or a full disk during the write leaves the old file whole.
bool writeShow(const QString& path, const Show& show, QString* error);

}  // namespace loopstage::orchestra
