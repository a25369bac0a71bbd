/*
 * Reads and writes shows as JSON. showToJson() passes every float through shortest() and each clip
 * path through storedPath() against the show's real folder. showFromJson() checks format and
 * version, then reads camera, sync and epoch, views and musicians with Reader, stopping at the
 * first bad key. readShow() and writeShow() wrap these with a size limit and a QSaveFile write,
 * and both take the folder for clip paths from realFolder() of the show's path.
 */
#include "orchestra/ShowFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <charconv>
#include <cmath>

#include "orchestra/MusicianList.h"
#include "platform/FileNames.h"
#include "platform/SystemClock.h"

namespace loopstage::orchestra {
namespace {

QString tr(const char* text) { return QCoreApplication::translate("ShowFile", text); }

// The folder a show file really lies in, every link followed: its relative clips are there, not
// beside a link to it (an installation's ~/loopstage/show.loopstage is often one). Also for a
// show not yet written, and a link to one.
QDir realFolder(const QString& path) {
    QFileInfo file(path);
    // The loop stops after 40 hops, so a loop of links cannot keep it going.
    for (int hops = 0; file.isSymLink() && hops < 40; ++hops) file.setFile(file.symLinkTarget());
    const QString canonical = QFileInfo(file.absolutePath()).canonicalFilePath();
    // canonicalFilePath() is empty when the folder does not exist, so the plain absolute path is
    // used then.
    return QDir(canonical.isEmpty() ? file.absolutePath() : canonical);
}

// `folder` is real (realFolder()); a clip reached through a link to it is below it all the same.
// Only the clip's folder is followed: a link to a clip elsewhere, kept in the show's folder, is
// part of the show.
QString storedPath(const QString& file, const QDir& folder) {
    const QFileInfo info(file);
    // Only the clip's folder is made canonical and the file name is kept, so a link that is itself
    // the clip keeps its own name.
    const QString clipFolder = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString real =
        clipFolder.isEmpty() ? info.absoluteFilePath() : QDir(clipFolder).filePath(info.fileName());
    const QString relative = folder.relativeFilePath(real);
    // E.g. with folder /show, /show/clips/a.mp4 is stored as "clips/a.mp4", while /other/b.mp4
    // gives "../other/b.mp4" and is stored as its absolute path.
    if (!relative.startsWith(QLatin1String("../")) && relative != QLatin1String("..") &&
        !QDir::isAbsolutePath(relative))
        return relative;
    return info.absoluteFilePath();
}

// One JSON object read key by key; the first fault is kept with the key's path.
class Reader {
public:
    Reader(const QJsonObject& object, QString where, QString* error)
        : object_(object), where_(std::move(where)), error_(error) {}

    // A missing optional key leaves `out` as it was, so the caller's default stands.
    bool number(const char* key, float* out, bool required) {
        const QJsonValue v = object_.value(QLatin1String(key));
        if (v.isUndefined() && !required) return true;
        if (!v.isDouble()) return fail(key, tr("a number is expected"));
        // Whatever a float holds can have been set and saved (the table takes any finite number,
        // the heading turns without end), so only what rounds past the largest float is
        // refused: from halfway to the next power of two up.
        constexpr double kPastFloat = 0x1.ffffffp+127;
        const double d = v.toDouble();
        // The negated test also refuses NaN.
        if (!(std::fabs(d) < kPastFloat)) return fail(key, tr("out of range"));
        *out = static_cast<float>(d);
        return true;
    }
    bool whole(const char* key, int* out, int from, int to, bool required) {
        const QJsonValue v = object_.value(QLatin1String(key));
        if (v.isUndefined() && !required) return true;
        // A non-number reads as NaN here and fails the checks. d != floor(d) refuses fractions, so
        // 2.5 fails and 2.0 passes as 2.
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || d != std::floor(d) || d < from || d > to)
            return fail(key, tr("a whole number from %1 to %2 is expected").arg(from).arg(to));
        *out = static_cast<int>(d);
        return true;
    }
    bool boolean(const char* key, bool* out) {
        const QJsonValue v = object_.value(QLatin1String(key));
        // A missing key is always allowed and leaves the default in place.
        if (v.isUndefined()) return true;
        if (!v.isBool()) return fail(key, tr("true or false is expected"));
        *out = v.toBool();
        return true;
    }
    bool string(const char* key, QString* out, bool required) {
        const QJsonValue v = object_.value(QLatin1String(key));
        if (v.isUndefined() && !required) return true;
        // A required text must be non-empty; an optional one that is present may be empty.
        if (!v.isString() || (required && v.toString().isEmpty()))
            return fail(key, tr("a text is expected"));
        *out = v.toString();
        return true;
    }
    bool fail(const char* key, const QString& what) {
        *error_ = QStringLiteral("%1%2: %3").arg(where_, QLatin1String(key), what);
        return false;
    }

private:
    const QJsonObject& object_;
    QString where_;
    QString* error_;
};

// The double nearest the shortest decimal that reads back as `v`: the file then says 1.8 where the
// float's exact value is 1.7999999523162842.
double shortest(float v) {
    // Both zeros compare equal to 0, so both are written as 0.
    if (v == 0) return 0;  // not "-0"
    char text[32];
    // With no precision given, to_chars writes the shortest decimal that reads back as the same
    // float; e.g. 1.8f gives "1.8", read here as the double 1.8.
    const char* end = std::to_chars(text, text + sizeof text, v).ptr;
    double d = 0;
    std::from_chars(text, end, d);
    // Read as a double and rounded again, the decimal can land past a halfway point between two
    // floats (of the positive floats, 0x1.5c87fap-84 does); the float's own value always reads
    // back.
    return static_cast<float>(d) == v ? d : static_cast<double>(v);
}

QJsonArray viewsToJson(const QVector<ShowView>& views) {
    QJsonArray list;
    for (const ShowView& v : views) {
        QJsonObject object{{QStringLiteral("name"), v.name},
                           {QStringLiteral("x"), shortest(v.camera.x)},
                           {QStringLiteral("y"), shortest(v.camera.y)},
                           {QStringLiteral("z"), shortest(v.camera.z)},
                           {QStringLiteral("heading"), shortest(v.camera.heading)}};
        // The tile object is written only for tiled views, so untiled ones read back with tiled
        // false.
        if (v.tiled) {
            const stage::WallTile& t = v.tile;
            object.insert(QStringLiteral("tile"),
                          QJsonObject{{QStringLiteral("columns"), t.columns},
                                      {QStringLiteral("rows"), t.rows},
                                      {QStringLiteral("column"), t.column},
                                      {QStringLiteral("row"), t.row},
                                      {QStringLiteral("bezel"), shortest(t.bezel)}});
        }
        list.append(object);
    }
    return list;
}

bool viewsFromJson(const QJsonValue& value, QVector<ShowView>* views, QString* error) {
    if (value.isUndefined()) return true;
    if (!value.isArray()) {
        *error = tr("views: a list is expected");
        return false;
    }
    const QJsonArray list = value.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString where = QStringLiteral("views[%1].").arg(i);
        if (!list[i].isObject()) {
            *error = where.chopped(1) + QStringLiteral(": ") + tr("an object is expected");
            return false;
        }
        Reader r(list[i].toObject(), where, error);
        ShowView v;
        if (!r.string("name", &v.name, true) || !r.number("x", &v.camera.x, false) ||
            !r.number("y", &v.camera.y, false) || !r.number("z", &v.camera.z, false) ||
            !r.number("heading", &v.camera.heading, false))
            return false;
        // Each name is compared with the views already read, so the second of two equal names is
        // the one reported.
        for (const ShowView& before : std::as_const(*views))
            if (before.name == v.name) return r.fail("name", tr("%1 names two views").arg(v.name));
        const QJsonValue tile = list[i].toObject().value(QLatin1String("tile"));
        if (!tile.isUndefined()) {
            if (!tile.isObject()) return r.fail("tile", tr("an object is expected"));
            Reader t(tile.toObject(), where + QStringLiteral("tile."), error);
            stage::WallTile& w = v.tile;
            constexpr int kMost = 64;  // screens across or down: far more than any wall
            // Order matters: "column" and "row" are bounded by the "columns" and "rows" read just
            // before; e.g. columns 2 allows column 0 or 1.
            if (!t.whole("columns", &w.columns, 1, kMost, true) ||
                !t.whole("rows", &w.rows, 1, kMost, true) ||
                !t.whole("column", &w.column, 0, w.columns - 1, true) ||
                !t.whole("row", &w.row, 0, w.rows - 1, true) || !t.number("bezel", &w.bezel, false))
                return false;
            // The tile's own valid() check decides here, and a failure is reported against
            // "bezel".
            if (!w.valid()) return t.fail("bezel", tr("from 0 to 1 screen width is expected"));
            v.tiled = true;
        }
        views->append(std::move(v));
    }
    return true;
}

}  // namespace

// Musicians are written in list order with every key, defaults included.
QByteArray showToJson(const Show& show, const QDir& folder) {
    QJsonArray musicians;
    for (const ShowMusician& m : show.musicians) {
        musicians.append(QJsonObject{{QStringLiteral("name"), m.name},
                                     {QStringLiteral("file"), storedPath(m.file, folder)},
                                     {QStringLiteral("visible"), m.visible},
                                     {QStringLiteral("x"), shortest(m.x)},
                                     {QStringLiteral("y"), shortest(m.y)},
                                     {QStringLiteral("z"), shortest(m.z)},
                                     {QStringLiteral("size"), shortest(m.size)}});
    }
    const QJsonObject camera{{QStringLiteral("x"), shortest(show.camera.x)},
                             {QStringLiteral("y"), shortest(show.camera.y)},
                             {QStringLiteral("z"), shortest(show.camera.z)},
                             {QStringLiteral("heading"), shortest(show.camera.heading)}};
    // The version written is always kShowVersion, so a version 1 show that is read and saved
    // becomes version 2.
    QJsonObject root{{QStringLiteral("format"), kShowFormat},
                     {QStringLiteral("version"), kShowVersion},
                     {QStringLiteral("camera"), camera},
                     {QStringLiteral("musicians"), musicians}};
    if (!show.views.isEmpty()) root.insert(QStringLiteral("views"), viewsToJson(show.views));
    // sync and epoch are written only when set, so a zero epoch is never stored and reads back as
    // zero.
    if (show.sync) root.insert(QStringLiteral("sync"), true);
    if (show.epochNs != 0)
        root.insert(QStringLiteral("epoch"), platform::iso8601OfEpoch(show.epochNs));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool showFromJson(const QByteArray& json, const QDir& folder, Show* out, QString* error) {
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parse);
    if (parse.error != QJsonParseError::NoError) {
        const QByteArray before = json.left(parse.offset);
        const int line = static_cast<int>(before.count('\n')) + 1;
        const int column = static_cast<int>(parse.offset - (before.lastIndexOf('\n') + 1)) + 1;
        *error = tr("not a show: %1 at line %2, column %3")
                     .arg(parse.errorString())
                     .arg(line)
                     .arg(column);
        return false;
    }
    const QJsonObject root = document.object();
    // object() is empty for a document that is not an object, so the format test fails there as
    // well, with the same message.
    if (!document.isObject() || root.value(QLatin1String("format")).toString() != kShowFormat) {
        *error = tr("not a show of this program: \"format\" is not \"%1\"").arg(kShowFormat);
        return false;
    }
    const QJsonValue version = root.value(QLatin1String("version"));
    // 0, 1.5 or a string are refused here; a whole number above kShowVersion gets its own message
    // below.
    if (!version.isDouble() || version.toDouble() < 1 ||
        version.toDouble() != std::floor(version.toDouble())) {
        *error = tr("version: a whole number from 1 is expected");
        return false;
    }
    if (version.toDouble() > kShowVersion) {
        *error = tr("made by a newer version of this program (show version %1; this one reads "
                    "up to %2)")
                     .arg(version.toDouble())
                     .arg(kShowVersion);
        return false;
    }

    Show show;
    const QJsonValue cameraValue = root.value(QLatin1String("camera"));
    if (!cameraValue.isUndefined()) {
        if (!cameraValue.isObject()) {
            *error = tr("camera: an object is expected");
            return false;
        }
        const QJsonObject camera = cameraValue.toObject();
        Reader r(camera, QStringLiteral("camera."), error);
        ShowCamera& c = show.camera;
        // In version 1, stored x 2 and z 5 become an eye at x -2, z -5. A missing z keeps -5,
        // which becomes eye z 5. "height" is read into c.y.
        if (version.toDouble() == 1) {
            // The view's translation: the eye stands at its opposite.
            float x = 0, z = -5;
            if (!r.number("x", &x, false) || !r.number("z", &z, false) ||
                !r.number("heading", &c.heading, false) || !r.number("height", &c.y, false))
                return false;
            c.x = -x;
            c.z = -z;
        } else if (!r.number("x", &c.x, false) || !r.number("y", &c.y, false) ||
                   !r.number("z", &c.z, false) || !r.number("heading", &c.heading, false)) {
            return false;
        }
    }
    // With an empty `where`, top-level messages start with the bare key, e.g. "epoch: …".
    Reader top(root, QString(), error);
    QString epoch;
    if (!top.boolean("sync", &show.sync) || !top.string("epoch", &epoch, false)) return false;
    if (!epoch.isEmpty()) {
        const std::optional<int64_t> ns = platform::epochFromIso8601(epoch);
        if (!ns)
            return top.fail("epoch", tr("a date and time is expected, as 2024-05-01T20:00:00Z"));
        show.epochNs = *ns;
    }
    if (!viewsFromJson(root.value(QLatin1String("views")), &show.views, error)) return false;
    const QJsonValue list = root.value(QLatin1String("musicians"));
    if (!list.isArray()) {
        *error = tr("musicians: a list is expected");
        return false;
    }
    const QJsonArray musicians = list.toArray();
    // Refused whole: opened cut short, the rest would be gone at the next save.
    if (musicians.size() > static_cast<qsizetype>(MusicianList::kCapacity)) {
        *error = tr("musicians: %1 are more than the %2 a show can hold")
                     .arg(musicians.size())
                     .arg(MusicianList::kCapacity);
        return false;
    }
    for (qsizetype i = 0; i < musicians.size(); ++i) {
        const QString where = QStringLiteral("musicians[%1].").arg(i);
        if (!musicians[i].isObject()) {
            *error = where.chopped(1) + QStringLiteral(": ") + tr("an object is expected");
            return false;
        }
        const QJsonObject object = musicians[i].toObject();
        Reader r(object, where, error);
        ShowMusician m;
        // Only "file" is required, as a non-empty text; the other keys keep ShowMusician's
        // defaults when missing.
        if (!r.string("file", &m.file, true) || !r.string("name", &m.name, false) ||
            !r.boolean("visible", &m.visible) || !r.number("x", &m.x, false) ||
            !r.number("y", &m.y, false) || !r.number("z", &m.z, false) ||
            !r.number("size", &m.size, false))
            return false;
        // The test is written so that NaN fails too, along with 0 and negative sizes.
        if (!(m.size > 0)) return r.fail("size", tr("a size above 0 is expected"));
        // A relative path is resolved against `folder` and an absolute one is kept. cleanPath()
        // removes "." and ".." parts; e.g. folder /show and "clips/../a.mp4" give /show/a.mp4.
        m.file = QDir::cleanPath(folder.absoluteFilePath(m.file));
        // A missing or empty name is taken from the file's name, with its stray bytes made
        // readable.
        if (m.name.isEmpty()) m.name = platform::readableFileName(QFileInfo(m.file).fileName());
        show.musicians.append(std::move(m));
    }
    *out = std::move(show);
    return true;
}

bool readShow(const QString& path, Show* out, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    // A file larger than the limit is refused before any read, and read() itself takes at most
    // kMaxShowBytes.
    if (file.size() > kMaxShowBytes) {
        *error = tr("too large to be a show");
        return false;
    }
    return showFromJson(file.read(kMaxShowBytes), realFolder(path), out, error);
}

bool writeShow(const QString& path, const Show& show, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // QSaveFile follows a link and writes the file it leads to, keeping the link.
    const QByteArray json = showToJson(show, realFolder(path));
    // After a short write or a failed commit the temporary file is discarded, so an existing show
    // stays as it was.
    if (file.write(json) != json.size() || !file.commit()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

}  // namespace loopstage::orchestra
