#include "platform/ui/QtFaces.h"

#include <QByteArray>
#include <QFontDatabase>
#include <QStringList>

#include <cstring>
#include <span>
#include <unordered_map>

#include "platform/foundation/Log.h"
#include "platform/text/TextFont.h"

namespace fm {

namespace {

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Writes `vendor` into the OS/2 table of face `index` of an OpenType or TrueType file (a collection's too): the four
// letters fontconfig, and Qt through it, take for the face's foundry. Nothing that lays out or draws a glyph reads
// them. False when the bytes hold no such table.
bool markVendor(QByteArray& bytes, int index, const char (&vendor)[5]) {
    const auto size = size_t(bytes.size());
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    size_t font = 0;
    if (size >= 12 && std::memcmp(data, "ttcf", 4) == 0) {
        const uint32_t face = uint32_t(index) & 0xffff;  // the upper half is a variable font's named instance
        if (face >= bigEndian32(data + 8) || 16 + 4 * size_t(face) > size) return false;
        font = bigEndian32(data + 12 + 4 * size_t(face));
    }
    if (font + 12 > size) return false;
    const size_t tables = size_t(data[font + 4]) << 8 | data[font + 5];
    for (size_t i = 0; i < tables; ++i) {
        const size_t record = font + 12 + 16 * i;
        if (record + 16 > size) return false;
        if (std::memcmp(data + record, "OS/2", 4) != 0) continue;
        const size_t at = bigEndian32(data + record + 8), length = bigEndian32(data + record + 12);
        if (length < 62 || at + 62 > size) return false;
        std::memcpy(data + at + 58, vendor, 4);
        return true;
    }
    return false;
}

// Hands a face's bytes to Qt's font database; the family name that asks Qt for exactly that face.
QString registerFace(const TextFont& font) {
    QString family = QString::fromStdString(font.familyName());
    // Foundries of their own, "f000" on: no vendor of fontconfig's table of known ones starts with a small letter.
    static int registered = 0;
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const int n = registered++;
    const char vendor[5] = {'f', digits[n / 1296 % 36], digits[n / 36 % 36], digits[n % 36], 0};

    const std::span<const uint8_t> data = font.fileData();
    QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));  // a copy, which Qt keeps
    const bool marked = n < 36 * 36 * 36 && markVendor(bytes, font.faceIndex(), vendor);
    // Qt's list of the system's fonts is read before the face is added: a face whose bytes hold no vendor mark then
    // takes the place of the entry Qt made for its file (the same family, foundry and style) instead of the reverse.
    QFontDatabase::families();
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        logLine("Qt did not take the bytes of the font \"" + font.filePath() +
                "\": the in-place text view reads it from its file");
        return family;
    }
    if (!families.contains(family)) family = families.value(font.faceIndex() & 0xffff, families.first());
    return marked ? family + " [" + vendor + "]" : family;
}

}  // namespace

QFont qFontForFace(const TextFont& font) {
    if (!font.fileDataInMemory()) return QFont(QString::fromStdString(font.familyName()));
    static std::unordered_map<const FontFace*, QString> registered;  // faces live as long as the process
    auto [entry, added] = registered.try_emplace(font.face());
    if (added) entry->second = registerFace(font);
    return QFont(entry->second);
}

}  // namespace fm
