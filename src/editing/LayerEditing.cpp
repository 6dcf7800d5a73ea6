/*
 * Geometry helpers for editing layers, and the building of media assets from pasteboard items.
 * Normalized positions come from converting a canvas point into the layer and dividing by its
 * size, and they drive the handle search. lockOriginsOfLayers records each layer's point at a
 * normalized origin in parent space, runs a change, then shifts each layer back so that point has
 * not moved; setSizeWithOrigin and lockOrigin both work through it. On the pasteboard side,
 * checkPastedPicture may decode a PNG ahead of time and keep the result on the item, and
 * imageWithPasteboardItem later hands it to the asset along with the moved bytes.
 * claimedPixelsOfPasteboardItem reads only headers.
 */
#include "editing/LayerEditing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "platform/ui/PasteReader.h"
#include "platform/ui/Pasteboard.h"

namespace fm {

// Only a screen consults the user default; every other layer answers true.
bool isUserPositionable(const FMLayer& layer) {
    if (dynamic_cast<const FMScreen*>(&layer))
        return UserDefaults::standardUserDefaults().boolForKey("movable_artboards");
    return true;
}

FMLayerList neighbors(const FMLayer& layer) {
    FMLayerPtr parent = layer.superPicture();
    if (!parent) return {};
    FMLayerList result;
    // Siblings are compared by address, so only the layer itself is left out.
    for (const auto& sibling : parent->sublayers())
        if (sibling.get() != &layer) result.push_back(sibling);
    result.push_back(parent);
    return result;
}

CGPoint normalizedPositionForLocation(const FMLayer& layer, CGPoint location) {
    // The canvas point enters layer space and the content offset is removed before dividing, so
    // (0, 0) and (1, 1) are the content's corners; a zero width or height makes the division
    // non-finite.
    CGPoint p = FMconvertPoint(nullptr, &layer, location);
    CGPoint offset = layer.contentOffset();
    return {(p.x - offset.x) / layer.width(), (p.y - offset.y) / layer.height()};
}

CGPoint nearestHandleToLocation(const FMLayer& layer, CGPoint location) {
    CGPoint n = normalizedPositionForLocation(layer, location);
    // A layer of zero width or height has no normalized position there: the centre stands for it.
    if (std::isnan(n.x) || std::isnan(n.y)) return {0.5, 0.5};
    // The offset from the centre picks the nearer edge: that coordinate is multiplied by 200 so
    // the snap pushes it to 0 or 1, while the other stays small and snaps to 0, 0.5 or 1. Example:
    // normalized (0.9, 0.6) gives d = (0.4, 0.1); x wins, 80 snaps to 1 and 0.1 snaps to 0.5,
    // giving handle (1, 0.5).
    CGPoint d{n.x - 0.5, n.y - 0.5};
    // Equal magnitudes push y; at the exact centre both are zero and d becomes (0, 1), which snaps
    // to the handle (0.5, 1).
    if (std::fabs(d.x) > std::fabs(d.y))
        d.x *= 200;
    else if (d.y != 0)
        d.y *= 200;
    else
        d = {d.x, 1};
    // Maps an offset back into [0, 1], clamps it, then rounds to the nearest half. For example,
    // 0.1 becomes 0.6 and then 1.2, which rounds to 1 and gives 0.5. An offset of 0.3 becomes 0.8
    // and then 1.6, rounds to 2 and gives 1. An offset of -0.3 becomes 0.2 and then 0.4, rounds to
    // 0 and gives 0.
    auto snap = [](double v) {
        v = std::min(v + 0.5, 1.0);
        v = v > 0 ? 2 * v : 0;
        return roundHalfAway(v) / 2;
    };
    return {snap(d.x), snap(d.y)};
}

void lockOriginsOfLayers(const FMLayerList& layers, const std::function<void()>& block, CGPoint origin) {
    if (layers.empty()) return;
    // A copy of the list is held, so the block cannot change which layers get corrected or shift
    // the recorded indices.
    const FMLayerList held = layers;
    std::vector<CGPoint> recorded;
    recorded.reserve(held.size());
    for (const auto& layer : held)
        recorded.push_back(layer ? layer->convertNormalizedPositionToParent(origin) : CGPoint{});
    if (block) block();
    for (size_t i = 0; i < held.size(); ++i) {
        if (!held[i]) continue;
        CGPoint now = held[i]->convertNormalizedPositionToParent(origin);
        CGPoint p = held[i]->position();
        // The drift of the origin point is subtracted from the position: recorded (100, 50) and
        // now (110, 50) move the layer 10 to the left.
        held[i]->setPosition({p.x + (recorded[i].x - now.x), p.y + (recorded[i].y - now.y)});
    }
}

void lockOrigin(const FMLayerPtr& layer, CGPoint origin, const std::function<void()>& block) {
    // With a null layer the block is not run at all.
    if (layer) lockOriginsOfLayers({layer}, block, origin);
}

void setSizeWithOrigin(const FMLayerPtr& layer, CGSize size, CGPoint origin) {
    if (!layer) return;
    CGSize current = layer->size();
    // Growing the width from 100 to 140 about origin x = 1 moves the layer's left side 40 further
    // left in the parent. Each sublayer is therefore shifted +40 in the layer's own coordinates to
    // stay put on the canvas; origin 0 gives no shift.
    CGPoint delta{(size.width - current.width) * origin.x, (size.height - current.height) * origin.y};
    if (delta.x != 0 || delta.y != 0) {
        for (const auto& sublayer : layer->sublayers()) {
            CGPoint p = sublayer->position();
            sublayer->setPosition({p.x + delta.x, p.y + delta.y});
        }
    }
    FMLayerList held{layer};
    // For a screen, the instances of its prototype are held as well, so each one's point at the
    // same normalized origin is restored after the resize.
    if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer))
        if (auto owner = screen->prototype())
            for (const auto& instance : owner->instances().allObjects()) held.push_back(instance);
    lockOriginsOfLayers(
        held, [&] { layer->setSize(size); }, origin);
}

CGPoint untransformedPosition(const FMLayer& layer) {
    CGPoint p = layer.position(), a = layer.anchorPoint();
    CGSize s = layer.size();
    // The anchor point is normalized, so it is scaled by the size to get from the anchor-based
    // position back to the corner.
    return {p.x - a.x * s.width, p.y - a.y * s.height};
}

bool isDesendentOfLayer(const FMLayer& layer, const FMLayer* other) {
    if (!other) return false;
    if (&layer == other) return true;
    // Walks every ancestor up to the root; the layer itself was checked first.
    for (auto parent = layer.superPicture(); parent; parent = parent->superPicture())
        if (parent.get() == other) return true;
    return false;
}

FMLayerPtr layerNearLocation(const FMLayerList& layers, CGPoint location) {
    FMLayerPtr nearest;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& layer : layers) {
        if (!layer) continue;
        CGPoint centre = layer->convertNormalizedPosition({0.5, 0.5}, nullptr);
        double distance = std::hypot(centre.x - location.x, centre.y - location.y);
        // Strict less-than keeps the first of equally near layers, and the first non-null layer is
        // always taken.
        if (!nearest || distance < best) {
            nearest = layer;
            best = distance;
        }
    }
    return nearest;
}

// ---- Pasteboard -------------------------------------------------------------------------------------------------

std::optional<std::string> fileURLFromPasteboardItem(const PasteboardItem& item) {
    const std::vector<uint8_t>* data = item.dataForType(kPasteboardTypeFileURL);
    if (!data) return std::nullopt;
    // The item's bytes are read as URL text; anything not starting with "file:" is rejected before
    // a path is extracted.
    std::string text(data->begin(), data->end());
    if (!text.starts_with("file:")) return std::nullopt;  // only URLs of local files name a file
    std::string path = URL::filePathOf(text);
    if (path.empty()) return std::nullopt;
    // The URL is rebuilt from the extracted path; an empty path yields none.
    return URL::fileURLWithPath(path);
}

namespace {

// A file name extension for an audio type, so that the media layer recognises the written file.
std::string extensionForAudioType(const std::string& type) {
    static const char* const kExtensions[] = {"mp3", "m4a",  "wav",  "aiff", "aifc", "aac", "au", "mp2",
                                              "ac3", "eac3", "flac", "ogg",  "m4r",  "m4p", "aa", "wma"};
    // The first listed extension whose type identifier equals the type wins; an unknown type gives
    // an empty string, which callers treat as no match.
    for (const char* extension : kExtensions)
        if (typeIdentifierForExtension(extension) == type) return extension;
    return {};
}

}  // namespace

namespace {

// The first bytes of a regular file (fewer when it is shorter); none for anything else. Never waits on a pipe.
std::vector<uint8_t> headOfFile(const std::string& path, size_t length) {
    std::vector<uint8_t> head;
    // O_NONBLOCK keeps open from waiting on a FIFO, and O_CLOEXEC keeps the descriptor out of
    // child processes; a failed open gives an empty head.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return head;
    struct stat st {};
    // Only regular files are read, so devices and pipes yield nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        head.resize(length);
        ssize_t n;
        // This is a single read, retried only when a signal interrupts it. Fewer bytes than asked,
        // or an error, shrinks the buffer to what arrived, possibly nothing.
        while ((n = ::read(fd, head.data(), length)) < 0 && errno == EINTR) {}
        head.resize(n > 0 ? size_t(n) : 0);
    }
    ::close(fd);
    return head;
}

}  // namespace

uint64_t claimedPixelsOfPasteboardItem(const PasteboardItem& item) {
    std::optional<std::pair<uint32_t, uint32_t>> claimed;
    if (auto url = fileURLFromPasteboardItem(item)) {
        // For a named file only the PNG header in its first 64 bytes is consulted; a JPEG file
        // claims nothing here.
        claimed = pngPixelSize(headOfFile(URL::filePathOf(*url), 64));  // its signature and header
    } else if (std::string type = item.availableTypeFromArray({kUTTypeImage}); !type.empty()) {
        if (const std::vector<uint8_t>* data = item.dataForType(type)) {
            claimed = pngPixelSize(*data);
            // Data tries PNG first, then JPEG.
            if (!claimed) claimed = jpegPixelSize(*data);
        }
    }
    // The sides are widened before multiplying, so two large 32-bit sides cannot overflow.
    return claimed ? uint64_t(claimed->first) * claimed->second : 0;
}

FMImagePtr imageWithPasteboardItem(const PasteboardItem& item, Error* refusal) {
    // The const overload copies the item and forwards the copy, so the caller's item keeps its
    // data.
    return imageWithPasteboardItem(PasteboardItem(item), refusal);
}

FMImagePtr imageWithPasteboardItem(PasteboardItem&& item, Error* refusal) {
    // A file URL wins over any data the item also carries, and the asset is built from the file.
    if (auto url = fileURLFromPasteboardItem(item)) return FMImage::imageWithURL(*url, refusal);
    std::string type = item.availableTypeFromArray({kUTTypeImage, kUTTypeAudio});
    // The size check comes before any data is read, so an oversize clipboard entry is refused with
    // the limit and its claimed size rather than loaded.
    if (!type.empty() && item.isDataTooLarge(type)) {
        logLine("paste: the clipboard's " + type + " is larger than a paste reads");
        if (refusal)
            *refusal = pastedDataTooLargeError(typeConformsTo(type, kUTTypeAudio) ? PastedData::Sound
                                                                                  : PastedData::Picture,
                                               item.claimedBytesOfDataTooLarge(type), mostPastedMediaBytes(),
                                               item.hadMoreThanClaimedBytes(type));
        return nullptr;
    }
    const std::vector<uint8_t>* data = type.empty() ? nullptr : item.dataForType(type);
    if (!data) return nullptr;
    if (typeConformsTo(type, kUTTypeImage)) {
        // A picture decoded ahead by checkPastedPicture rides along in the item's kept value; when
        // that holds anything else the cast yields null and no decoded picture is passed.
        const auto* ahead = std::any_cast<std::shared_ptr<const FMImage::DecodedAhead>>(&item.kept());
        // takeData moves the bytes out of the item, which is why this overload takes an rvalue
        // item.
        return FMImage::imageWithData(item.takeData(type), refusal, ahead ? *ahead : nullptr);
    }
    if (typeConformsTo(type, kUTTypeAudio)) {
        // The media layer knows a file's type by its extension, so the file is named after the data's type.
        std::string extension = extensionForAudioType(type);
        // When the declared type maps to no listed extension, the type is guessed from the bytes
        // themselves.
        if (extension.empty()) extension = extensionForAudioType(typeIdentifierForContent(data->data(), data->size()));
        if (extension.empty()) return nullptr;
        std::string url = tempVideoURLForURL("audio." + extension);
        std::string path = URL::filePathOf(url);
        // The audio is written to a temporary file because the asset is built from a URL; the file
        // is removed once imageWithURL returns, whatever it gave.
        if (!files::writeFile(path, *data, false)) return nullptr;
        FMImagePtr image = FMImage::imageWithURL(url);
        files::removeItem(path);
        return image;
    }
    return nullptr;
}

void checkPastedPicture(PasteboardItem& item, const std::atomic<bool>& stopped) {
    const std::string type = item.availableTypeFromArray({kUTTypeImage});
    const std::vector<uint8_t>* data = type.empty() ? nullptr : item.dataForType(type);
    if (!data || data->empty()) return;
    const auto claimed = pngPixelSize(*data);
    // Only PNG data is checked; other types, and PNGs whose header claims more pixels than a
    // picture may hold, are left undecoded.
    if (!claimed || uint64_t(claimed->first) * claimed->second > uint64_t(PictureMemory::mostPixelsOfAPicture()))
        return;
    // Decoded once, here: the picture and its reduced levels go with the item to the asset made of it, so that the
    // views that first show it draw it at once, at whatever size they show it.
    if (auto decoded = FMImage::decodeAhead(*data, &stopped)) {
        // The decoded picture stays on the item for imageWithPasteboardItem to pass to the asset.
        item.keep(std::move(decoded));
        return;
    }
    if (stopped) return;  // nobody takes it
    logLine("paste: the clipboard's PNG of " + std::to_string(claimed->first) + " x " +
            std::to_string(claimed->second) + " pixels does not decode");
    // The type stays listed but with no bytes, so the paste gets no picture from it.
    item.setData(type, {});
}

// The paste limit is the same constant as the largest still-image file.
uint64_t mostPastedMediaBytes() { return kMaxStillImageFileBytes; }

}  // namespace fm
