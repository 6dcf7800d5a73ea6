#include "platform/ui/Pasteboard.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

#include <utility>

#include "platform/media/MediaFileType.h"

namespace fm {

void PasteboardItem::setData(const std::string& type, std::vector<uint8_t> data) {
    for (auto& entry : entries_) {
        if (entry.type == type) {
            entry.data = std::move(data);
            entry.tooLarge = false;
            return;
        }
    }
    entries_.push_back({type, std::move(data), false});
}

void PasteboardItem::setDataTooLarge(const std::string& type) {
    setData(type, {});
    for (auto& entry : entries_)
        if (entry.type == type) entry.tooLarge = true;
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

std::vector<uint8_t> PasteboardItem::takeData(std::string_view type) {
    for (auto& entry : entries_)
        if (entry.type == type) return std::exchange(entry.data, std::vector<uint8_t>());
    return {};
}

std::string PasteboardItem::availableTypeFromArray(const std::vector<std::string>& types) const {
    for (const auto& asked : types)
        for (const auto& entry : entries_)
            if (entry.type == asked || typeConformsTo(entry.type, asked)) return entry.type;
    return {};
}

namespace {

std::vector<uint8_t> bytesOf(const QByteArray& data) { return std::vector<uint8_t>(data.begin(), data.end()); }

// The type identifier of a MIME type of image or audio data, through its file name suffixes.
std::string typeForMimeType(const QString& mime) {
    static const QMimeDatabase database;
    QMimeType type = database.mimeTypeForName(mime);
    if (!type.isValid()) return {};
    QStringList suffixes = type.suffixes();
    if (!type.preferredSuffix().isEmpty()) suffixes.prepend(type.preferredSuffix());
    for (const QString& suffix : suffixes) {
        std::string identifier = typeIdentifierForExtension(suffix.toStdString());
        if (typeConformsTo(identifier, kUTTypeImage) || typeConformsTo(identifier, kUTTypeAudio)) return identifier;
    }
    return {};
}

}  // namespace

std::string pasteboardTypeForMimeType(const std::string& mime) {
    if (!mime.starts_with("image/") && !mime.starts_with("audio/")) return {};
    return typeForMimeType(QString::fromStdString(mime));
}

std::vector<PasteboardItem> pasteboardItemsOfFiles(const std::vector<std::string>& fileURLs, PasteboardItem media) {
    std::vector<PasteboardItem> items;
    for (const auto& url : fileURLs) {
        PasteboardItem item;
        item.setData(kPasteboardTypeFileURL, std::vector<uint8_t>(url.begin(), url.end()));
        items.push_back(std::move(item));
    }
    if (media.types().empty()) return items;
    if (items.empty()) items.emplace_back();
    for (const auto& type : media.types()) {
        if (media.isDataTooLarge(type))
            items.front().setDataTooLarge(type);
        else
            items.front().setData(type, media.takeData(type));  // moved, never copied
    }
    return items;
}

std::vector<PasteboardItem> pasteboardItemsFromMimeData(const QMimeData& data) {
    std::vector<std::string> files;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) files.push_back(url.toEncoded().toStdString());

    PasteboardItem media;
    for (const QString& format : data.formats()) {
        if (!format.startsWith("image/") && !format.startsWith("audio/")) continue;
        std::string type = typeForMimeType(format);
        if (!type.empty() && !media.dataForType(type)) media.setData(type, bytesOf(data.data(format)));
    }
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
