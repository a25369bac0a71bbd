#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace loopstage::platform {

// A file's name as the program holds it. Linux names are bytes, and not every name is UTF-8
// (an old Latin-1 "café" from a camera card or a Windows share). Qt decodes such a name to
// U+FFFD and can never find the file again, so each byte that is not part of valid UTF-8 is
// carried as the lone surrogate U+DC80 + (byte - 0x80): a show file stores it as a \udcXX
// escape, and the name reaches the file system byte for byte. Names that are UTF-8 are held
// exactly as Qt holds them.
QString fileNameFromBytes(QByteArrayView bytes);
QByteArray fileNameBytes(const QString& name);

// A local file URL (a drop, a uri-list) as a name, its percent escapes taken as bytes.
// Empty for a URL that names no local file.
QString fileNameFromUrl(const QUrl& url);

// A name Qt decoded itself, as those a desktop's file dialog hands back: each byte that is not
// UTF-8 became U+FFFD. The one entry of that folder (its own folders found the same way)
// that decodes to the same, held as above; the name as given where none or several do.
QString fileNameFromQtDecoded(const QString& name);

// The program's own arguments, each file name kept whole.
QStringList argumentsAsFileNames(int argc, const char* const* argv);

// A name to show a person: each byte that is not UTF-8 read as Latin-1, which is what such
// names nearly always are.
QString readableFileName(const QString& name);

// True for a character that stands for a byte of a name that is not UTF-8.
constexpr bool isStrayByte(char16_t u) { return u >= 0xdc80 && u <= 0xdcff; }

}  // namespace loopstage::platform
