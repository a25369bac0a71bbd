// Show files on a real disk: what a show keeps, where its clips are found after the folder
// moves, what is refused and why, and that a failed save leaves the old file whole.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>

#include "orchestra/MusicianList.h"
#include "orchestra/ShowFile.h"
#include "support/Support.h"

namespace loopstage::orchestra {

// These PrintTo overloads sit in the types' own namespace, so googletest finds them by
// argument-dependent lookup and prints failed EXPECT_EQ values as readable fields, not raw bytes.
// A musician prints name, file, visible, x, y and z; its size is left out.
void PrintTo(const ShowMusician& m, std::ostream* os) {
    *os << '{' << m.name.toStdString() << ", " << m.file.toStdString() << ", " << m.visible << ", "
        << m.x << ", " << m.y << ", " << m.z << '}';
}
void PrintTo(const ShowCamera& c, std::ostream* os) {
    *os << "camera{" << c.x << ", " << c.y << ", " << c.z << ", " << c.heading << '}';
}
// Prints the camera, then each musician in order. Views, sync and epoch are not printed, so a
// failure that differs only in those shows two identical texts.
void PrintTo(const Show& show, std::ostream* os) {
    PrintTo(show.camera, os);
    for (const ShowMusician& m : show.musicians) PrintTo(m, os);
}

namespace {

// Two musicians: the violin's clip lies in the clips folder below the show's folder, and the
// cello's lies in an unrelated folder. Tests can then tell which path is stored relative to the
// show and which is kept whole. The cello is the hidden one (false), and both have non-default
// sizes (2.5 and 0.75).
Show sampleShow(const QString& folder, const QString& elsewhere) {
    Show show;
    show.camera = {.x = 1.5f, .y = 1.25f, .z = -7.25f, .heading = 30};
    show.musicians = {{QStringLiteral("violin"), folder + QStringLiteral("/clips/violin.mp4"), true,
                       -1.5f, 0, 2, 2.5f},
                      {QStringLiteral("cello"), elsewhere + QStringLiteral("/cello.mp4"), false,
                       0.25f, 1, -3, 0.75f}};
    return show;
}

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // True only when the file opened and every byte was written. It puts hand-made content on
    // disk, such as oversized shows, that writeShow would never produce.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

TEST(ShowFile, KeepsEverythingAndFindsClipsBelowItsFolderAfterTheFolderMoves) {
    // Two separate temporary folders, so the cello clip is outside the show's tree. Both are
    // removed when the test ends.
    QTemporaryDir root, elsewhere;
    const QString folder = root.filePath(QStringLiteral("show"));
    // Creating clips also creates the show folder above it. No clip file is ever created, so
    // reading is expected to succeed without the clips existing.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/clips")));
    const Show show = sampleShow(folder, elsewhere.path());
    QString error;
    ASSERT_TRUE(writeShow(folder + QStringLiteral("/a.loopstage"), show, &error))
        << error.toStdString();

    Show back;
    ASSERT_TRUE(readShow(folder + QStringLiteral("/a.loopstage"), &back, &error))
        << error.toStdString();
    // The round trip must keep every compared field: camera, names, visibility, positions and
    // sizes.
    EXPECT_EQ(back, show);

    // The folder copied to another place, deeper than it was: the clip below it is found
    // there, the other one where it always was (a path from the show up and across to it
    // would now lead elsewhere).
    const QString moved = root.filePath(QStringLiteral("deeper/still/moved"));
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("deeper/still"))));
    // Renaming moves the whole folder two levels deeper. Only a path stored relative to the show's
    // folder still resolves afterwards.
    ASSERT_TRUE(QDir().rename(folder, moved));
    ASSERT_TRUE(readShow(moved + QStringLiteral("/a.loopstage"), &back, &error));
    EXPECT_EQ(back.musicians[0].file.toStdString(),
              (moved + QStringLiteral("/clips/violin.mp4")).toStdString());
    // The cello's path must come back unchanged, because it never lay below the show's folder.
    EXPECT_EQ(back.musicians[1].file.toStdString(), show.musicians[1].file.toStdString());
}

TEST(ShowFile, KeepsSyncModeAndItsEpochAndWritesNeitherWhenUnset) {
    // The folder "/shows" is never created. The JSON functions are handed it only to store and
    // resolve clip paths against it.
    const QDir here(QStringLiteral("/shows"));
    Show show = sampleShow(here.path(), here.path());
    const QByteArray plain = showToJson(show, here);
    EXPECT_FALSE(plain.contains("\"sync\"")) << plain.toStdString();
    EXPECT_FALSE(plain.contains("\"epoch\"")) << plain.toStdString();

    show.sync = true;
    // A count of milliseconds multiplied by 1,000,000 gives nanoseconds. The .250 fraction checks
    // that milliseconds are written as a three-digit field of the epoch text.
    show.epochNs = int64_t{1'714'593'600'250} * 1'000'000;  // 2024-05-01T20:00:00.250Z
    const QByteArray synced = showToJson(show, here);
    EXPECT_TRUE(synced.contains("\"2024-05-01T20:00:00.250Z\"")) << synced.toStdString();
    Show back;
    QString error;
    ASSERT_TRUE(showFromJson(synced, here, &back, &error)) << error.toStdString();
    EXPECT_EQ(back, show);

    // The four fragments: sync given as text instead of a boolean, an epoch that is no timestamp,
    // an epoch whose year lies past the accepted range, and an epoch given as a number instead of
    // text.
    for (const char* bad : {"\"sync\": \"yes\"", "\"epoch\": \"tomorrow at eight\"",
                            "\"epoch\": \"2400-01-01T00:00:00Z\"", "\"epoch\": 0"}) {
        const QByteArray json = QByteArray("{\"format\": \"loopstage-show\", \"version\": 1, ") +
                                bad + ", \"musicians\": []}";
        Show kept;
        EXPECT_FALSE(showFromJson(json, here, &kept, &error)) << bad;
        // mid(1, 4) drops the opening quote and keeps four characters, so the error must begin
        // with "sync" or "epoc", that is, with the key that was refused.
        EXPECT_TRUE(error.startsWith(QByteArray(bad).mid(1, 4))) << error.toStdString();
        // A refused read leaves the output untouched, so kept still equals a default Show.
        EXPECT_EQ(kept, Show()) << bad;
    }
}

// A show's views come back as saved, tiles and all, and a show without views writes none;
// views that no machine could draw are refused, saying which and why.
TEST(ShowFile, KeepsItsViewsAndRefusesViewsNoMachineCouldDraw) {
    const QDir here(QStringLiteral("/shows"));
    Show show = sampleShow(here.path(), here.path());
    EXPECT_FALSE(showToJson(show, here).contains("\"views\""));
    // Left and right differ only in their position, heading and one tile value. The booth view has
    // the false flag and an empty tile.
    show.views.append({QStringLiteral("left"), {-0.5f, 1.25f, 4, 10}, true, {2, 1, 0, 0, 0.03f}});
    show.views.append({QStringLiteral("right"), {0.5f, 1.25f, 4, -10}, true, {2, 1, 1, 0, 0.03f}});
    show.views.append({QStringLiteral("booth"), {0, 2, 9, 180}, false, {}});
    const QByteArray json = showToJson(show, here);
    Show back;
    QString error;
    ASSERT_TRUE(showFromJson(json, here, &back, &error)) << error.toStdString();
    EXPECT_EQ(back, show) << json.toStdString();
    // Only the text from "booth" onward is searched, so the tiles of the two views written before
    // it don't count. The booth view must write no tile key.
    EXPECT_FALSE(json.mid(json.indexOf("booth")).contains("tile")) << json.toStdString();

    // Each bad views value is paired with a piece of the expected error. The piece gives the path
    // into the JSON, such as views[1].name, and often the reason.
    const struct {
        const char* views;
        const char* saying;
    } refused[] = {
        {"{}", "views: a list is expected"},
        {"[3]", "views[0]: an object is expected"},
        {"[{\"x\": 1}]", "views[0].name"},
        {"[{\"name\": \"a\"}, {\"name\": \"a\"}]", "views[1].name: a names two views"},
        {"[{\"name\": \"a\", \"tile\": 2}]", "views[0].tile: an object is expected"},
        {"[{\"name\": \"a\", \"tile\": {\"columns\": 2, \"rows\": 1, \"column\": 2, \"row\": 0}}]",
         "views[0].tile.column: a whole number from 0 to 1"},
        {"[{\"name\": \"a\", \"tile\": {\"columns\": 1.5, \"rows\": 1, \"column\": 0, \"row\": "
         "0}}]",
         "views[0].tile.columns"},
        {"[{\"name\": \"a\", \"tile\": {\"columns\": 2, \"rows\": 1, \"column\": 0}}]",
         "views[0].tile.row"},
        {"[{\"name\": \"a\", \"tile\": {\"columns\": 2, \"rows\": 1, \"column\": 0, \"row\": 0, "
         "\"bezel\": 2}}]",
         "views[0].tile.bezel: from 0 to 1"},
    };
    // Worked case: with columns 2, the column must be a whole number from 0 to 1, so column 2 is
    // refused. A repeated name is blamed on its second use, index 1.
    for (const auto& c : refused) {
        const QByteArray bad =
            QByteArray("{\"format\": \"loopstage-show\", \"version\": 2, \"views\": ") + c.views +
            ", \"musicians\": []}";
        // back still holds the show read above. Only the result and the error are checked here.
        EXPECT_FALSE(showFromJson(bad, here, &back, &error)) << c.views;
        EXPECT_TRUE(error.contains(QLatin1String(c.saying))) << error.toStdString();
    }
}

TEST(ShowFile, RefusesWhatIsNotAShowSayingWhatAndWhere) {
    const QDir here(QStringLiteral("/shows"));
    struct Case {
        const char* json;
        const char* saying;
    };
    const Case cases[] = {
        {"{\"format\": \"loopstage-show\",\n \"version\": 1,\n \"musicians\": [,]}",
         "at line 3, column"},
        {"", "at line 1, column 1"},
        {"[1, 2]", "\"format\""},
        {"{\"format\": \"other-program\", \"version\": 1, \"musicians\": []}", "\"format\""},
        {"{\"format\": \"loopstage-show\", \"version\": 3, \"musicians\": []}",
         "newer version of this program (show version 3"},
        {"{\"format\": \"loopstage-show\", \"version\": 1.5, \"musicians\": []}", "version"},
        {"{\"format\": \"loopstage-show\", \"version\": 1}", "musicians: a list"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [{\"file\": \"a\"}, "
         "{\"file\": \"b\", \"x\": \"far\"}]}",
         "musicians[1].x: a number"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [{\"name\": \"a\"}]}",
         "musicians[0].file"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [{\"file\": \"a\", "
         "\"y\": 1e300}]}",
         "musicians[0].y: out of range"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"camera\": {\"heading\": true}, "
         "\"musicians\": []}",
         "camera.heading"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [7]}",
         "musicians[0]: an object"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [{\"file\": \"a\", "
         "\"size\": 0}]}",
         "musicians[0].size: a size above 0"},
        {"{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [{\"file\": \"a\", "
         "\"size\": -2}]}",
         "musicians[0].size"},
    };
    for (const Case& c : cases) {
        Show kept;
        // kept starts with one musician, so a reader that cleared or partly filled the output
        // before failing would break the equality below.
        kept.musicians = {{QStringLiteral("kept"), QStringLiteral("/k.mp4"), true, 1, 2, 3}};
        const Show before = kept;
        QString error;
        EXPECT_FALSE(showFromJson(c.json, here, &kept, &error)) << c.json;
        EXPECT_TRUE(error.contains(QLatin1String(c.saying))) << error.toStdString();
        EXPECT_EQ(kept, before) << c.json;
    }
}

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The "file" of each musician exactly as the show keeps it on disk.
QStringList storedFiles(const QString& path) {
    QStringList files;
    const QJsonArray list = QJsonDocument::fromJson(readBytes(path))
                                .object()
                                .value(QLatin1String("musicians"))
                                .toArray();
    for (const QJsonValue& m : list) files << m.toObject().value(QLatin1String("file")).toString();
    return files;
}

// A show opened or saved through a symbolic link belongs to the folder the link leads to, as an
// installation linked into ~/loopstage is: its clips are found there, they are stored relative to
// it, and the link stays a link.
TEST(ShowFileLinks, ClipsAreFoundAndStoredFromTheFolderTheLinkLeadsTo) {
    QTemporaryDir tmp, elsewhere;
    // canonicalPath resolves any links in the temporary folder's own path, so the paths built here
    // match canonicalFilePath below.
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString real = root + QStringLiteral("/real"), links = root + QStringLiteral("/links");
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/clips")) && QDir().mkpath(links));
    const QString showPath = real + QStringLiteral("/a.loopstage");
    // Four ways in: an absolute link, a link resolved from the links folder, a link to that link,
    // and a link to the whole real folder.
    ASSERT_TRUE(QFile::link(showPath, links + QStringLiteral("/absolute.loopstage")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../real/a.loopstage"),
                            links + QStringLiteral("/relative.loopstage")));
    ASSERT_TRUE(QFile::link(links + QStringLiteral("/relative.loopstage"),
                            links + QStringLiteral("/chained.loopstage")));
    ASSERT_TRUE(QFile::link(real, root + QStringLiteral("/linkedFolder")));
    const Show show = sampleShow(real, QDir(elsewhere.path()).canonicalPath());

    for (const QString& name :
         {QStringLiteral("links/absolute.loopstage"), QStringLiteral("links/relative.loopstage"),
          QStringLiteral("links/chained.loopstage"), QStringLiteral("linkedFolder/a.loopstage")}) {
        const QString link = root + QLatin1Char('/') + name;
        QString error;
        // The real file is rewritten on each pass, because the previous pass saved a changed show
        // through a link.
        ASSERT_TRUE(writeShow(showPath, show, &error)) << error.toStdString();
        Show back;
        ASSERT_TRUE(readShow(link, &back, &error)) << error.toStdString();
        EXPECT_EQ(back, show) << name.toStdString();

        // Saved through the link, with a clip added through the linked folder.
        back.musicians[0].x = 9;
        back.musicians.append({QStringLiteral("viola"),
                               root + QStringLiteral("/linkedFolder/clips/viola.mp4"), true, 0, 0,
                               0});
        // For linkedFolder/a.loopstage the file itself is no link, only its folder is, so wasLink
        // is false there. Saving must not swap a link for a plain file or the other way round.
        const bool wasLink = QFileInfo(link).isSymLink();
        ASSERT_TRUE(writeShow(link, back, &error)) << error.toStdString();
        EXPECT_EQ(QFileInfo(link).isSymLink(), wasLink) << name.toStdString();
        EXPECT_EQ(QFileInfo(link).canonicalFilePath(), showPath);
        // Violin is stored relative to the real folder. Cello keeps its absolute path. Viola,
        // added through linkedFolder, is stored as clips/viola.mp4 because its folder resolves to
        // the real one.
        EXPECT_EQ(storedFiles(showPath),
                  (QStringList{QStringLiteral("clips/violin.mp4"), show.musicians[1].file,
                               QStringLiteral("clips/viola.mp4")}))
            << name.toStdString();
        Show again;
        ASSERT_TRUE(readShow(showPath, &again, &error)) << error.toStdString();
        ASSERT_EQ(again.musicians.size(), 3);
        EXPECT_EQ(again.musicians[0].x, 9) << name.toStdString();
        // Reading through the real path resolves viola below the real folder, not below the link
        // that added it.
        EXPECT_EQ(again.musicians[2].file, real + QStringLiteral("/clips/viola.mp4"));
    }
}

// The table takes any finite float, a drag goes where the mouse goes, the camera keys turn
// without end: a show holding whatever they set opens again as it was saved.
TEST(ShowFileNumbers, EveryFiniteFloatReadsBackAsSaved) {
    const float most = std::numeric_limits<float>::max();
    // 0x1.5c87fap-84: its shortest decimal, 7.038531e-26, read as a double and rounded again,
    // lands on the next float up; the only such positive float.
    std::vector<float> values{2000000,     -2e9f, 1e30f,
                              most,        -most, std::numeric_limits<float>::denorm_min(),
                              -1.8f,       0.1f,  0x1.5c87fap-84f,
                              123456792.0f};
    // The fixed seed gives the same 30000 values on every run.
    std::mt19937 random(26);
    while (values.size() < 30000) {
        // Random bits read as a float cover every exponent and sign, including subnormals. NaN and
        // infinity are skipped, since the test covers finite values only.
        const uint32_t bits = random();
        float v = 0;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isfinite(v)) values.push_back(v);
    }
    Show show;
    // Each musician takes three values as x, y and z. The i + 2 check stops before a partial
    // triple, so 30000 values give 10000 musicians.
    for (size_t i = 0; i + 2 < values.size(); i += 3)
        show.musicians.append({QStringLiteral("m"), QStringLiteral("/c.mp4"), true, values[i],
                               values[i + 1], values[i + 2]});
    const QDir here(QStringLiteral("/shows"));
    QString error;
    Show back;
    ASSERT_TRUE(showFromJson(showToJson(show, here), here, &back, &error)) << error.toStdString();
    // ASSERT stops at the first mismatch instead of reporting thousands.
    for (qsizetype m = 0; m < show.musicians.size(); ++m)
        ASSERT_EQ(back.musicians[m], show.musicians[m]) << "musician " << m;

    show.musicians.clear();
    // The first ten values are the hand-picked ones. Heading gets the same value, so headings as
    // large as the float maximum must come back unchanged, not reduced to a turn.
    for (size_t i = 0; i < 10; ++i) {
        show.camera.x = values[i];
        show.camera.z = -values[i];
        show.camera.heading = values[i];
        ASSERT_TRUE(showFromJson(showToJson(show, here), here, &back, &error))
            << values[i] << ": " << error.toStdString();
        EXPECT_EQ(back.camera, show.camera) << values[i];
    }
}

// Refused is only what nothing can set: a number past the float range. One that rounds to the
// largest float is that float.
TEST(ShowFileNumbers, OnlyWhatNoFloatHoldsIsRefused) {
    const QDir here(QStringLiteral("/shows"));
    struct Case {
        const char* musician;
        bool read;
        float x;
    };
    // The float maximum is about 3.40282347e38, and halfway to the next step is about
    // 3.40282357e38. So 3.40282356e38 rounds to the maximum and is read, while 3.4028236e38 lies
    // past it and is refused. 1e-50 underflows to 0 and is read.
    const Case cases[] = {
        {"\"x\": 3.4028235e38", true, std::numeric_limits<float>::max()},
        {"\"x\": -3.40282356e38", true, -std::numeric_limits<float>::max()},
        {"\"x\": 1e-50", true, 0},
        {"\"x\": 3.4028236e38", false, 0},
        {"\"x\": -1e39", false, 0},
        {"\"x\": 1e300", false, 0},
    };
    for (const Case& c : cases) {
        const QByteArray json =
            QByteArray(
                "{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": "
                "[{\"file\": \"a\", ") +
            c.musician + "}]}";
        Show back;
        QString error;
        EXPECT_EQ(showFromJson(json, here, &back, &error), c.read) << c.musician;
        if (c.read) {
            EXPECT_EQ(back.musicians.value(0).x, c.x) << c.musician;
        } else {
            EXPECT_TRUE(error.contains(QLatin1String("musicians[0].x: out of range")))
                << error.toStdString();
        }
    }
}

// Numbers as a person would type them: the shortest decimal that reads back the same float.
TEST(ShowFileNumbers, WrittenAsTheShortestDecimalThatReadsBackTheSameFloat) {
    struct Case {
        float value;
        const char* text;
    };
    // Negative zero is written as 0. Exponents have at least two digits (1e-07). The maximum float
    // needs eight significant digits.
    const Case cases[] = {
        {-1.8f, "-1.8"},        {0.1f, "0.1"},
        {2000000, "2000000"},   {-0.0f, "0"},
        {1.25f, "1.25"},        {1e-7f, "1e-07"},
        {16777216, "16777216"}, {std::numeric_limits<float>::max(), "3.4028235e+38"},
    };
    // Captures the text after each x, y, z or heading key, up to the next comma, newline or
    // closing brace.
    const QRegularExpression number(QStringLiteral("\"(x|y|z|heading)\": ([^,\\n}]*)"));
    for (const Case& c : cases) {
        Show show;
        show.camera = {.x = c.value, .y = c.value, .z = c.value, .heading = c.value};
        show.musicians = {
            {QStringLiteral("m"), QStringLiteral("/c.mp4"), true, c.value, c.value, c.value}};
        const QString json = QString::fromUtf8(showToJson(show, QDir(QStringLiteral("/"))));
        int seen = 0;
        for (auto it = number.globalMatch(json); it.hasNext(); ++seen)
            EXPECT_EQ(it.next().captured(2), QLatin1String(c.text)) << json.toStdString();
        // Seven numbers: the camera's heading, x, y and z plus the musician's x, y and z. The
        // musician's size key is not matched by the pattern.
        EXPECT_EQ(seen, 7);
    }
}

// A show holds what the list holds; a larger one is refused as a whole, at once, rather than
// opened cut short and saved back without the rest.
TEST(ShowFileCapacity, AShowLargerThanTheListIsRefusedWhole) {
    // Builds a version-1 show with count musicians, each with only a file "c/<i>.mp4". Every entry
    // but the first is preceded by a comma.
    auto showOf = [](int count) {
        QByteArray json("{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": [");
        for (int i = 0; i < count; ++i)
            json +=
                (i ? ", " : "") + QByteArray("{\"file\": \"c/") + QByteArray::number(i) + ".mp4\"}";
        return json + "]}";
    };
    const QDir here(QStringLiteral("/shows"));
    constexpr int most = static_cast<int>(MusicianList::kCapacity);
    Show show;
    QString error;
    ASSERT_TRUE(showFromJson(showOf(most), here, &show, &error)) << error.toStdString();
    EXPECT_EQ(show.musicians.size(), most);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.loopstage"));
    // One past the capacity and far past it. Both go through a file, so readShow's refusal is
    // checked, not just showFromJson's.
    for (const int count : {most + 1, 20000}) {
        ASSERT_TRUE(writeBytes(path, showOf(count)));
        Show kept;
        kept.musicians = {{QStringLiteral("kept"), QStringLiteral("/k.mp4"), true, 1, 2, 3}};
        const Show before = kept;
        EXPECT_FALSE(readShow(path, &kept, &error)) << count;
        // The error must name both the count found and the limit, so the user knows how far over
        // the show is.
        EXPECT_TRUE(error.contains(QString::number(count)) && error.contains(QString::number(most)))
            << error.toStdString();
        EXPECT_EQ(kept, before);
    }
}

// The camera is kept as where it stands, in the musicians' coordinates. A first-version show kept
// the view's translation (x and z the other way round) and is read as where that camera stood.
TEST(ShowFileCamera, KeptAsWhereItStandsAndFirstVersionShowsReadSo) {
    struct Case {
        const char* json;
        ShowCamera camera;
    };
    // In version 1, x and z are negated and height becomes y, so {x 2, z -7, height 1.25} reads as
    // {-2, 1.25, 7}. When fields are missing, both versions fall back to height 0.5 and z 5. A
    // heading of -400 is kept as is.
    const Case cases[] = {
        {R"({"format": "loopstage-show", "version": 1, "musicians": [],
             "camera": {"x": 2, "z": -7, "heading": 30, "height": 1.25}})",
         {.x = -2, .y = 1.25f, .z = 7, .heading = 30}},
        {R"({"format": "loopstage-show", "version": 1, "musicians": [],
             "camera": {"heading": -400}})",
         {.x = 0, .y = 0.5f, .z = 5, .heading = -400}},
        {R"({"format": "loopstage-show", "version": 1, "musicians": []})", ShowCamera{}},
        {R"({"format": "loopstage-show", "version": 2, "musicians": [],
             "camera": {"x": 2, "y": 1, "z": -7, "heading": 30}})",
         {.x = 2, .y = 1, .z = -7, .heading = 30}},
        {R"({"format": "loopstage-show", "version": 2, "musicians": [], "camera": {"x": 2}})",
         {.x = 2, .y = 0.5f, .z = 5, .heading = 0}},
    };
    const QDir here(QStringLiteral("/shows"));
    for (const Case& c : cases) {
        Show show;
        QString error;
        ASSERT_TRUE(showFromJson(c.json, here, &show, &error)) << error.toStdString();
        EXPECT_EQ(show.camera, c.camera) << c.json;

        // Written back, it is the current version and reads as the same camera.
        const QByteArray json = showToJson(show, here);
        const QJsonObject root = QJsonDocument::fromJson(json).object();
        // Writing always produces version 2. QJsonObject::keys returns keys sorted, hence heading,
        // x, y, z, and it rules out any height key.
        EXPECT_EQ(root.value(QLatin1String("version")).toInt(), 2);
        EXPECT_EQ(root.value(QLatin1String("camera")).toObject().keys(),
                  (QStringList{QStringLiteral("heading"), QStringLiteral("x"), QStringLiteral("y"),
                               QStringLiteral("z")}));
        Show back;
        ASSERT_TRUE(showFromJson(json, here, &back, &error)) << error.toStdString();
        EXPECT_EQ(back.camera, c.camera) << json.toStdString();
    }
}

// A show written before billboards had sizes reads with every size 1.
TEST(ShowFile, AShowWithoutSizesHasSizeOne) {
    Show show;
    QString error;
    ASSERT_TRUE(
        showFromJson("{\"format\": \"loopstage-show\", \"version\": 1, \"musicians\": "
                     "[{\"file\": \"a.mp4\", \"x\": 2}]}",
                     QDir(QStringLiteral("/shows")), &show, &error))
        << error.toStdString();
    ASSERT_EQ(show.musicians.size(), 1);
    // A missing size reads as 1, while the given x is kept.
    EXPECT_EQ(show.musicians[0].size, 1.0f);
    EXPECT_EQ(show.musicians[0].x, 2.0f);
}

// A disk that fills up during the save: the write fails, says so, and the old show is whole.
TEST(ShowFile, SaveThatCannotFinishLeavesTheOldFileWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.loopstage"));
    Show small = sampleShow(dir.path(), dir.path());
    QString error;
    ASSERT_TRUE(writeShow(path, small, &error));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray old = f.readAll();
    f.close();

    Show big = small;
    // Two thousand more musicians push the JSON far past the 4096-byte limit set below.
    for (int i = 0; i < 2000; ++i) big.musicians.append(small.musicians[0]);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring it
    // makes the write return an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
    limit.rlim_cur = 4096;  // a write past this fails with EFBIG, as on a full disk
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool written = writeShow(path, big, &error);
    // The limit and the signal handler are restored before any assertion, so a failure here cannot
    // leave later tests limited.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), old);
    // Only the show itself remains in the folder, so the failed save left no partial or temporary
    // file behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.loopstage")});

    // A file far larger than any show is not read at all.
    ASSERT_TRUE(writeBytes(path, QByteArray(kMaxShowBytes + 1, ' ')));
    Show none;
    EXPECT_FALSE(readShow(path, &none, &error));
}

}  // namespace
}  // namespace loopstage::orchestra
