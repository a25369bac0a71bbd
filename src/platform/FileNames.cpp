/*
 * Converts file names between raw bytes and QString without losing bytes that are not UTF-8. Valid
 * sequences become their characters, and each other byte becomes the single unit U+DC00 plus that
 * byte, which fileNameBytes() turns back into the byte. fileNameFromUrl(), fileNameFromQtDecoded()
 * and argumentsAsFileNames() bring names from URLs, from Qt's lossy decoding and from the command
 * line into this form. readableFileName() makes such a name fit to show.
 */
#include "platform/FileNames.h"

#include <dirent.h>

#include <QFile>
#include <cstdint>
#include <memory>

namespace loopstage::platform {
namespace {

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when none starts there
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
int validSequence(QByteArrayView s, qsizetype i, char32_t* code) {
    // E.g. for bytes C3 A9, the lead byte gives length 2, c 3 and least 0x80, and the next byte
    // adds its low six bits, making 0xE9, which is valid. C0 80 decodes to 0, which is below
    // least, so it is refused as overlong.
    const auto at = [&](qsizetype k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b = at(i);
    int length = 0;
    char32_t c = 0, least = 0;
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    if ((b & 0xe0) == 0xc0)
        length = 2, c = b & 0x1f, least = 0x80;
    else if ((b & 0xf0) == 0xe0)
        length = 3, c = b & 0x0f, least = 0x800;
    else if ((b & 0xf8) == 0xf0)
        length = 4, c = b & 0x07, least = 0x10000;
    else
        return 0;
    // A sequence cut off by the end of the bytes is not valid.
    if (i + length > s.size()) return 0;
    for (int k = 1; k < length; ++k) {
        const uint8_t next = at(i + k);
        if ((next & 0xc0) != 0x80) return 0;
        c = (c << 6) | (next & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    *code = c;
    return length;
}

}  // namespace

QString fileNameFromBytes(QByteArrayView bytes) {
    QString name;
    name.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t code = 0;
        if (const int length = validSequence(bytes, i, &code); length > 0) {
            name += QString::fromUcs4(&code, 1);
            i += length;
        } else {
            // E.g. a lone 0xFF byte becomes U+DCFF.
            name += QChar(static_cast<char16_t>(0xdc00 + static_cast<uint8_t>(bytes[i])));
            ++i;
        }
    }
    return name;
}

QByteArray fileNameBytes(const QString& name) {
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype from = 0;
    const auto flush = [&](qsizetype to) {
        // Ordinary characters between stray bytes are encoded as UTF-8 in one run.
        if (to > from) bytes += QStringView(name).mid(from, to - from).toUtf8();
    };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A stray byte is a low surrogate with no high one before it.
        if (isStrayByte(u) && (i == 0 || !QChar::isHighSurrogate(name[i - 1].unicode()))) {
            flush(i);
            bytes += static_cast<char>(u - 0xdc00);
            from = i + 1;
        }
    }
    flush(name.size());
    return bytes;
}

QString fileNameFromUrl(const QUrl& url) {
    if (!url.isLocalFile()) return {};
    // toLocalFile() decodes the escapes as UTF-8 and loses any other byte.
    const QByteArray path =
        QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    const QString host = url.host();
    if (host.isEmpty() || host == QLatin1String("localhost")) return fileNameFromBytes(path);
    // A share's name, as Qt gives it (//server/path).
    return QStringLiteral("//") + host + fileNameFromBytes(path);
}

QString fileNameFromQtDecoded(const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    // Only a name with a slash and a replacement character is repaired. Folders are repaired
    // first, one level at a time, by recursion.
    if (slash < 0 || !name.contains(QChar::ReplacementCharacter)) return name;
    const QString leaf = name.mid(slash + 1);
    QString folder = fileNameFromQtDecoded(slash == 0 ? QStringLiteral("/") : name.left(slash));
    if (!leaf.contains(QChar::ReplacementCharacter)) return folder + name.mid(slash);
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(fileNameBytes(folder).constData()),
                                                      &::closedir);
    if (!listing) return name;
    QByteArray found;
    int matches = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        // Each entry is decoded the way Qt decodes it and compared with the leaf. Different byte
        // names can decode to the same text, so exactly one match is needed; otherwise the name is
        // returned unchanged.
        if (QFile::decodeName(entry->d_name) == leaf && ++matches == 1) found = entry->d_name;
    }
    if (matches != 1) return name;
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return folder + fileNameFromBytes(found);
}

QString readableFileName(const QString& name) {
    QString readable = name;
    for (QChar& c : readable)
        if (isStrayByte(c.unicode())) c = QChar(static_cast<char16_t>(c.unicode() - 0xdc00));
    return readable;
}

QStringList argumentsAsFileNames(int argc, const char* const* argv) {
    QStringList arguments;
    arguments.reserve(argc);
    // Each argument is taken as raw bytes, so invalid UTF-8 in a path survives.
    for (int i = 0; i < argc; ++i) arguments << fileNameFromBytes(argv[i]);
    return arguments;
}

}  // namespace loopstage::platform
