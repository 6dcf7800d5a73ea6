#pragma once
// Pasteboard items as the editor reads them: each item offers its data under uniform type identifiers
// ("public.file-url", "public.png", "public.mp3", ...). A drop's items are read from its QMimeData: one item for each
// local file URL, and the image and audio data join the first item. What a paste takes is PasteReader.h's.
#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QMimeData;

namespace fm {

inline constexpr const char* kPasteboardTypeFileURL = "public.file-url";

class PasteboardItem {
public:
    // Adds (or replaces) the data of a type; types keep the order in which they were first set.
    void setData(const std::string& type, std::vector<uint8_t> data);
    // The type offered with data larger than a paste reads (none of it read): it has no data, and is too large.
    // `claimedBytes`: the most its owner announced or sent before it was given up (0: not known); `moreThanClaimed`:
    // it had more than that (it was given up where what it sent passed what a paste reads).
    void setDataTooLarge(const std::string& type, uint64_t claimedBytes = 0, bool moreThanClaimed = false);
    bool isDataTooLarge(std::string_view type) const;
    uint64_t claimedBytesOfDataTooLarge(std::string_view type) const;
    bool hadMoreThanClaimedBytes(std::string_view type) const;
    std::vector<std::string> types() const;
    // The data of exactly that type, or null.
    const std::vector<uint8_t>* dataForType(std::string_view type) const;
    // The data of that type moved out (the type stays, with no data), not copied: for large pictures.
    std::vector<uint8_t> takeData(std::string_view type);
    // The first type the item offers for the asked types, in the order asked: the asked type itself or a type
    // that conforms to it ("public.png" for "public.image"). Empty when none.
    std::string availableTypeFromArray(const std::vector<std::string>& types) const;
    // What a check of the item's data made of it (a picture decoded off the main thread), kept with the item for
    // whoever takes the data; empty unless a check set it.
    void keep(std::any made) { made_ = std::move(made); }
    const std::any& kept() const { return made_; }

private:
    struct Entry {
        std::string type;
        std::vector<uint8_t> data;
        bool tooLarge = false;
        uint64_t claimedBytes = 0;
        bool moreThanClaimed = false;
    };
    std::vector<Entry> entries_;
    std::any made_;
};

// The items of a drop (or the files and the picture or sound of this program's own clipboard): one per local file,
// the picture or sound joined to the first; a picture placed as an image (not as file data) as "public.png".
std::vector<PasteboardItem> dropItemsFromMimeData(const QMimeData& data);
// Items of local files (their encoded file URLs), one each, with the picture or sound of `media` (its types, their
// data moved or marked too large, with what a check kept of them) joined to the first; without files, `media` alone
// (none when it has no types).
std::vector<PasteboardItem> pasteboardItemsOfFiles(const std::vector<std::string>& fileURLs, PasteboardItem media);
// The type identifier an item gives to image or audio data of a MIME type ("public.png" for "image/png", "public.mp3"
// for "audio/mpeg"); empty for other MIME types. Calls nothing of Qt: any thread.
std::string pasteboardTypeForMimeType(const std::string& mime);

}  // namespace fm
