/*
 * Keeps a pasteboard item's data as an ordered list of typed entries, each holding either bytes or
 * a too-large mark with the byte count its owner claimed, and builds a drop's items from
 * QMimeData. dropItemsFromMimeData collects local file URLs and the image or audio formats that
 * map to a type identifier, encoding an image offered only as a picture to PNG.
 * pasteboardItemsOfFiles then makes one item per file and joins the media entries, and any kept
 * check result, to the first item. Each lookup scans the entries in order and stops at the first
 * equal type.
 */
#include "platform/ui/Pasteboard.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/media/MediaFileType.h"

namespace fm {

// Replacing in place keeps the type's first position. Clearing the too-large fields means a type
// once marked too large and later set holds ordinary data again.
void PasteboardItem::setData(const std::string& type, std::vector<uint8_t> data) {
    for (auto& entry : entries_) {
        if (entry.type == type) {
            entry.data = std::move(data);
            entry.tooLarge = false;
            entry.claimedBytes = 0;
            entry.moreThanClaimed = false;
            return;
        }
    }
    // A new entry is only appended when no entry has this type, so each type appears at most once.
    entries_.push_back({type, std::move(data), false, 0, false});
}

// Going through setData first creates the entry if needed, appended last with empty data, before
// the marks are set.
void PasteboardItem::setDataTooLarge(const std::string& type, uint64_t claimedBytes, bool moreThanClaimed) {
    setData(type, {});
    for (auto& entry : entries_) {
        if (entry.type != type) continue;
        entry.tooLarge = true;
        entry.claimedBytes = claimedBytes;
        entry.moreThanClaimed = moreThanClaimed;
    }
}

// Answers 0 both for an entry that is not too large and for an unknown claim.
uint64_t PasteboardItem::claimedBytesOfDataTooLarge(std::string_view type) const {
    for (const auto& entry : entries_)
        if (entry.type == type) return entry.tooLarge ? entry.claimedBytes : 0;
    return 0;
}

bool PasteboardItem::hadMoreThanClaimedBytes(std::string_view type) const {
    for (const auto& entry : entries_)
        if (entry.type == type) return entry.tooLarge && entry.moreThanClaimed;
    return false;
}

bool PasteboardItem::isDataTooLarge(std::string_view type) const {
    for (const auto& entry : entries_)
        if (entry.type == type) return entry.tooLarge;
    return false;
}

std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> types;
    types.reserve(entries_.size());
    for (const auto& entry : entries_) types.push_back(entry.type);
    return types;
}

const std::vector<uint8_t>* PasteboardItem::dataForType(std::string_view type) const {
    for (const auto& entry : entries_)
        if (entry.type == type) return &entry.data;
    return nullptr;
}

// The entry stays with an empty vector, so dataForType still finds it, non-null and empty.
std::vector<uint8_t> PasteboardItem::takeData(std::string_view type) {
    for (auto& entry : entries_)
        if (entry.type == type) return std::exchange(entry.data, std::vector<uint8_t>());
    return {};
}

// The asked order wins over the item's order. For example, asking {"public.image"} of an item
// holding "public.png" answers "public.png".
std::string PasteboardItem::availableTypeFromArray(const std::vector<std::string>& types) const {
    for (const auto& asked : types)
        for (const auto& entry : entries_)
            if (entry.type == asked || typeConformsTo(entry.type, asked)) return entry.type;
    return {};
}

namespace {

std::vector<uint8_t> bytesOf(const QByteArray& data) { return std::vector<uint8_t>(data.begin(), data.end()); }

// The file name extension of image or audio data of a MIME type (in lower case, without parameters): its subtype
// ("x-" dropped), or the usual one where the subtype is not an extension.
std::string extensionForMimeType(const std::string& mime) {
    static const std::pair<const char*, const char*> kUsual[] = {
        {"audio/mpeg", "mp3"},     {"audio/mpeg3", "mp3"},    {"audio/x-mpeg-3", "mp3"}, {"audio/mp4", "m4a"},
        {"audio/vnd.wave", "wav"}, {"audio/basic", "au"},     {"audio/vorbis", "ogg"},   {"audio/x-ms-wma", "wma"},
        {"image/pjpeg", "jpg"},    {"image/x-ms-bmp", "bmp"},
    };
    for (const auto& [type, extension] : kUsual)
        if (mime == type) return extension;
    // Without a '/', find gives npos and npos + 1 wraps to 0, so the whole string is kept. For
    // example, "image/x-icon" gives "icon".
    std::string subtype = mime.substr(mime.find('/') + 1);
    if (subtype.starts_with("x-")) subtype.erase(0, 2);
    return subtype;
}

}  // namespace

std::string pasteboardTypeForMimeType(const std::string& given) {
    // Parameters and trailing spaces are dropped and the result is lower-cased, so "Image/PNG;
    // x=1" becomes "image/png".
    std::string mime = given.substr(0, given.find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.pop_back();
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!mime.starts_with("image/") && !mime.starts_with("audio/")) return {};
    // The extension is turned back into a type identifier, which is kept only if it conforms to
    // image or audio.
    const std::string type = typeIdentifierForExtension(extensionForMimeType(mime));
    if (typeConformsTo(type, kUTTypeImage) || typeConformsTo(type, kUTTypeAudio)) return type;
    return {};
}

std::vector<PasteboardItem> pasteboardItemsOfFiles(const std::vector<std::string>& fileURLs, PasteboardItem media) {
    std::vector<PasteboardItem> items;
    for (const auto& url : fileURLs) {
        PasteboardItem item;
        item.setData(kPasteboardTypeFileURL, std::vector<uint8_t>(url.begin(), url.end()));
        items.push_back(std::move(item));
    }
    // With no media, the answer is the file items alone, which is empty when there are no files.
    if (media.types().empty()) return items;
    // Media without files still gets one item of its own.
    if (items.empty()) items.emplace_back();
    for (const auto& type : media.types()) {
        if (media.isDataTooLarge(type))
            items.front().setDataTooLarge(type, media.claimedBytesOfDataTooLarge(type),
                                          media.hadMoreThanClaimedBytes(type));
        else
            items.front().setData(type, media.takeData(type));  // moved, never copied
    }
    if (media.kept().has_value()) items.front().keep(media.kept());  // what a check made of that data goes with it
    return items;
}

std::vector<PasteboardItem> dropItemsFromMimeData(const QMimeData& data) {
    std::vector<std::string> files;
    // Non-local URLs are skipped, and each local one is kept in its encoded form.
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) files.push_back(url.toEncoded().toStdString());

    PasteboardItem media;
    for (const QString& format : data.formats()) {
        if (!format.startsWith("image/") && !format.startsWith("audio/")) continue;
        std::string type = pasteboardTypeForMimeType(format.toStdString());
        // When several formats map to the same type, the first format listed supplies the data.
        if (!type.empty() && !media.dataForType(type)) media.setData(type, bytesOf(data.data(format)));
    }
    // This runs only when no entry conforms to public.image. A null image, or a failed open or PNG
    // encoding, adds nothing.
    if (media.availableTypeFromArray({kUTTypeImage}).empty() && data.hasImage()) {
        // An image placed on the clipboard as a picture rather than as file data.
        QImage image = qvariant_cast<QImage>(data.imageData());
        QByteArray png;
        QBuffer buffer(&png);
        if (!image.isNull() && buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"))
            media.setData("public.png", bytesOf(png));
    }
    return pasteboardItemsOfFiles(files, std::move(media));
}

}  // namespace fm
