// File names whatever their bytes: held, stored in a show, shown and logged without losing the
// file they name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include "platform/FileNames.h"
#include "platform/Logging.h"

namespace loopstage::platform {
namespace {

// Every name comes back byte for byte, through a show file's JSON too; a UTF-8 name is held as
// Qt holds it, and one that is not is never mistaken for another (two names, two strings).
TEST(FileNames, EveryNameReachesTheSameBytesAgain) {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool utf8;
    };
    const Case cases[] = {
        {"plain", "/clips/loop 1.mp4", true},
        {"UTF-8 accents", "/clips/caf\xc3\xa9 \xe6\x97\xa5.mp4", true},
        {"four-byte character", "/clips/\xf0\x9f\x8e\xac.mp4", true},
        {"last code point", "/x\xf4\x8f\xbf\xbf", true},
        {"Latin-1", "/clips/caf\xe9.mp4", false},
        {"Latin-1 that looks like a lead byte", "/\xc3(.mp4", false},
        {"past U+10FFFF", "/x\xf4\x90\x80\x80", false},
        {"overlong slash", "/a\xc0\xaf..", false},
        {"encoded surrogate", "/a\xed\xa0\x80", false},
        {"cut short at the end", "/clip\xe2\x82", false},
        {"lone continuation and 0xff", "/\x80\xff", false},
    };
    QSet<QString> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = fileNameFromBytes(c.bytes);
        EXPECT_EQ(fileNameBytes(name), c.bytes);
        if (c.utf8) {
            EXPECT_EQ(name, QString::fromUtf8(c.bytes));
        }
        EXPECT_FALSE(name.contains(QChar::ReplacementCharacter));
        names.insert(name);
        const QJsonObject stored{{"file", name}};
        const QString back = QJsonDocument::fromJson(QJsonDocument(stored).toJson())
                                 .object()
                                 .value("file")
                                 .toString();
        EXPECT_EQ(fileNameBytes(back), c.bytes) << "through JSON";
        // A file manager's drop of it.
        const QUrl url = QUrl::fromEncoded("file://" + c.bytes.toPercentEncoding("/"));
        EXPECT_EQ(fileNameFromUrl(url), name);
    }
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_TRUE(fileNameFromUrl(QUrl("https://example.org/a.mp4")).isEmpty());

    // The arguments a program is given.
    const char* argv[] = {"loopstage", "--play", "/clips/caf\xe9.mp4"};
    const QStringList arguments = argumentsAsFileNames(3, argv);
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments[1], "--play");
    EXPECT_EQ(fileNameBytes(arguments[2]), QByteArray(argv[2]));

    // From the names Qt's file dialog lists: found again on disk, through a folder that is
    // not UTF-8 either; where two entries read the same, or none does, left as given.
    QTemporaryDir disk;
    const QByteArray root = QFile::encodeName(disk.path());
    const QByteArray folder = root + "/Vid\xe9os", clip = folder + "/caf\xe9.mp4";
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    for (const QByteArray& file : {clip, folder + "/tw\xe9in", folder + "/tw\xe8in"})
        ::close(::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_EQ(fileNameFromQtDecoded(QFile::decodeName(clip)), fileNameFromBytes(clip));
    for (const QByteArray& unchanged :
         {folder + "/tw\xe9in", folder + "/gon\xe9.mp4", root + "/plain.mp4"})
        EXPECT_EQ(fileNameFromQtDecoded(QFile::decodeName(unchanged)),
                  QFile::decodeName(unchanged));

    // Shown as Latin-1 to a person, escaped in a log line.
    const QString latin1 = fileNameFromBytes("caf\xe9.mp4");
    EXPECT_EQ(readableFileName(latin1), QString::fromUtf8("caf\xc3\xa9.mp4"));
    EXPECT_EQ(printableLogText(latin1), "caf\\xe9.mp4");
}

}  // namespace
}  // namespace loopstage::platform
