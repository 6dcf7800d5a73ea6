// The keyed-archive form of FMImage.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/GeometryCoding.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"

namespace fm {

using namespace image_detail;

namespace {

constexpr const char* kNormalizedOpaqueRectKey = "normalizedOpaqueRect";

// The largest bitmap an archive may describe in its raw older form.
constexpr int64_t kMaxArchivedPixels = int64_t(1) << 28;

// A picture larger than any the readers decode: the file is refused, with nothing decoded, rather than opened with
// the picture left out (a save would then lose it).
// Its size is named where its header tells it.
Error pictureTooLargeError(std::optional<std::pair<uint32_t, uint32_t>> claimed = std::nullopt) {
    const std::string reason = claimed
                                   ? format(localized(
                                                "A picture of the file has %@ pixels, more than Fablemark opens."),
                                            std::to_string(claimed->first) + " x " + std::to_string(claimed->second))
                                   : localized("A picture of the file is too large to open.");
    return Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"), reason,
                 format(localized("Fablemark opens pictures of at most %@ million pixels, %@ pixels a side."),
                        std::to_string(kMaxPNGPixels / 1'000'000), std::to_string(kMaxPNGDimension)));
}

bool pngTooLarge(std::pair<uint32_t, uint32_t> claimed) {
    return claimed.first > kMaxPNGDimension || claimed.second > kMaxPNGDimension ||
           uint64_t(claimed.first) * claimed.second > kMaxPNGPixels;
}

// A URL written as an NSURL (base and relative parts) or, leniently, as a string.
std::string urlForKey(KeyedUnarchiver& coder, const std::string& key) {
    std::string cls = coder.classNameForKey(key);
    if (cls == "NSString" || cls == "NSMutableString")
        return coder.decodeObjectOfClasses(key, {"NSString", "NSMutableString"}).asString();
    if (cls != "NSURL") return {};
    auto url = coder.decodeObjectOfClass(key, "NSURL").objectAs<ArchiveURL>();
    if (!url) return {};
    if (url->base.empty() || url->relative.find("://") != std::string::npos) return url->relative;
    // Relative to a base: resolve against the base's folder.
    std::string base = url->base;
    if (!url->relative.empty() && url->relative[0] == '/') {
        size_t scheme = base.find("://");
        size_t pathStart = scheme == std::string::npos ? 0 : base.find('/', scheme + 3);
        return (pathStart == std::string::npos ? base : base.substr(0, pathStart)) + url->relative;
    }
    if (base.back() != '/') base.erase(base.rfind('/') + 1);
    return base + url->relative;
}

// The bitmap of the older raw form: premultiplied A, R, G, B rows of width * 4 bytes.
CGImageRef bitmapFromImageData(std::span<const uint8_t> bytes, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > kMaxArchivedPixels || height > kMaxArchivedPixels ||
        width * height > kMaxArchivedPixels)
        return nullptr;
    if (uint64_t(bytes.size()) != uint64_t(width) * uint64_t(height) * 4) return nullptr;
    return makeImage(bitmapFromPremultipliedARGB(bytes.data(), int(width), int(height), size_t(width) * 4));
}

thread_local const FMImage::ArchiveBuffer* tArchiveBuffer = nullptr;

// Bytes of an archive to keep: `changed` when given, else a view into the archive's buffer when one is known, else a
// copy.
Encoded keptBytes(std::span<const uint8_t> bytes, std::optional<std::vector<uint8_t>> changed) {
    if (changed) return std::make_shared<const EncodedBytes>(std::move(*changed));
    if (const FMImage::ArchiveBuffer* archive = tArchiveBuffer;
        archive && bytes.data() >= archive->bytes.data() &&
        bytes.data() + bytes.size() <= archive->bytes.data() + archive->bytes.size())
        return std::make_shared<const EncodedBytes>(archive->owner, bytes);
    return std::make_shared<const EncodedBytes>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

FMImage::ArchiveBuffer::ArchiveBuffer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
    : owner(std::move(owner)), bytes(bytes), previous_(tArchiveBuffer) {
    tArchiveBuffer = this;
}

FMImage::ArchiveBuffer::~ArchiveBuffer() { tArchiveBuffer = previous_; }

void FMImage::encodeWithCoder(KeyedArchiver& coder) const {
    const Content& c = *content_;
    if (auto delegate = encodingDelegate()) {
        delegate->image(*this, c.uuid);
    } else {
        // What is not at hand is read or made when the archive is finished, on the thread that finishes it: a save
        // never waits on the thread that walks the document for a picture's PNG still being encoded. The content
        // (and with it the media file) lives as long as the archive needs it.
        const std::shared_ptr<Content> content = content_;
        if (!c.temporaryPath.empty())
            coder.encodeDataLater(
                [content] {
                    auto bytes = files::readFile(content->temporaryPath);
                    return bytes ? Value::data(std::move(*bytes)) : Value();
                },
                "videoData", localized("A media file of the document could not be read."));
        image_detail::Encoded atHand;  // the PNG, or the bytes of a picture that does not decode, written back
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.encodedIsPNG || (c.readable.load() == Content::ReadableNo && c.encoded)) atHand = c.encoded;
        }
        if (atHand) {
            const std::span<const uint8_t> bytes = atHand->bytes();
            coder.encodeSharedData(std::move(atHand), bytes, "jpegData");  // shared, not copied
        } else if (!c.hasPicture()) {
            coder.encodeObject(Value(), "jpegData");
        } else {
            coder.encodeDataLater(
                [content] {
                    const image_detail::Encoded png = content->png();
                    return png ? Value::data(png->bytes().data(), png->bytes().size()) : Value();
                },
                "jpegData", localized("A picture of the document could not be encoded as PNG."));
        }
    }
    auto uuid = std::make_shared<ArchiveUUID>();
    std::memcpy(uuid->bytes, c.uuid.bytes.data(), 16);
    coder.encodeObject(Value(uuid), "uuid");
    if (!c.originalURL.empty()) {
        auto url = std::make_shared<ArchiveURL>();
        url->relative = c.originalURL;
        coder.encodeObject(Value(url), "url");
    } else {
        coder.encodeObject(Value(), "url");
    }
    coder.encodeDouble(double(c.scale), "scale");
    CGRect rect = opaqueRect();
    if (!CGRectIsNull(rect)) encodeCGRect(coder, rect, kNormalizedOpaqueRectKey);
}

bool FMImage::initWithCoder(KeyedUnarchiver& coder) {
    content_ = std::make_shared<Content>();
    Content& c = *content_;

    if (coder.classNameForKey("uuid") == "NSUUID") {
        if (auto uuid = coder.decodeObjectOfClass("uuid", "NSUUID").objectAs<ArchiveUUID>())
            std::memcpy(c.uuid.bytes.data(), uuid->bytes, 16);
    }
    // A missing, zero, negative or non-finite scale would make point sizes infinite: such a scale reads as 1.
    float scale = coder.decodeFloat("scale");
    c.scale = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
    c.originalURL = urlForKey(coder, "url");

    // The picture: the older raw form when present, else the encoded bytes.
    if (coder.containsValueForKey("imageData")) {
        if (auto raw = coder.dataViewForKey("imageData")) {
            int64_t width = coder.decodeInteger("imageWidth"), height = coder.decodeInteger("imageHeight");
            c.setPixels(bitmapFromImageData(*raw, width, height));
        }
    } else if (auto encoded = coder.dataViewForKey("jpegData"); encoded && !encoded->empty()) {
        const std::span<const uint8_t> bytes = *encoded;
        if (auto claimed = pngPixelSize(bytes)) {
            if (pngTooLarge(*claimed)) {
                coder.failWithError(pictureTooLargeError(claimed));
                return false;
            }
            // Kept as they are, nothing decoded: the header tells the size, the bytes are the picture's identity.
            // Chunks that do not draw are left out; bytes whose chunks are out of order are kept whole. Whether
            // they decode is found when the picture is first drawn (or here, when they plainly hold too little
            // image data); if not, they stay as they are and are written back unchanged. Bytes kept whole stay in
            // the buffer the archive was read into, where there is one (a document's file), rather than being
            // copied.
            Encoded png = keptBytes(bytes,
                                    pngHoldsOnlyDrawnChunks(bytes) ? std::nullopt : pngWithDrawnChunksOnly(bytes));
            if (claimed->first == 0 || claimed->second == 0) {
                c.setPNG(std::move(png), 1, 1);
                c.noteUnreadable();
            } else {
                c.setPNG(std::move(png), int(claimed->first), int(claimed->second));
                if (pngImageDataTooShort(c.encoded->bytes())) c.noteUnreadable();
            }
        } else {
            // Archives that really hold JPEG (or another still format) under this key: only decoding tells the
            // size. They keep those bytes until their PNG is made; bytes that do not decode are kept as they are.
            auto still = decodeStillImageData(bytes.data(), bytes.size(), kMaxDecodedPixels);
            Encoded kept = keptBytes(bytes, std::nullopt);
            if (still) {
                c.setStillBytes(std::move(kept), makeImage(std::move(*still)));
            } else if (still.error().code == MediaErrorTooLarge) {
                coder.failWithError(pictureTooLargeError(jpegPixelSize(bytes)));
                return false;
            } else if (still.error().code == MediaErrorOutOfMemory) {
                // The bytes may well decode: the read fails for want of memory, not as a picture that does not decode.
                coder.failWithError(Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"),
                                          localized("There was not enough memory to read it.")));
                return false;
            } else {
                c.setStillBytes(std::move(kept), nullptr);
            }
        }
    }

    // The media file, written to a new file of our own in the temporary folder.
    if (decodingStyle() != 1) {
        if (auto media = coder.dataViewForKey("videoData")) {
            bool complete = false;
            const std::span<const uint8_t> bytes = *media;
            std::string path = writeTemporaryMediaFile(c.originalURL, bytes.data(), bytes.size(), &complete);
            if (!complete) {
                logLine("Could write video to temporary directory");
                if (!path.empty()) removeTemporaryMediaFile(path);
                path.clear();
            }
            c.temporaryPath = path;
        }
    }
    // An asset that ends up with neither a picture nor media gets a placeholder picture. Audio keeps having no
    // picture, so that it reads back as audio rather than as a one-pixel video.
    if (!c.hasPicture() && c.temporaryPath.empty()) c.setPixels(unreadablePicture());

    if (containsCGPointForKey(coder, std::string(kNormalizedOpaqueRectKey) + ".origin"))
        c.opaqueRect = decodeCGRectForKey(coder, kNormalizedOpaqueRectKey);

    // Reading answers the live equal asset: this object then shares that asset's content.
    auto self = std::static_pointer_cast<FMImage>(shared_from_this());
    FMImagePtr live = deduplicateDecodedImage(self);
    if (live != self) {
        content_ = live->content_;
        liveEqual_ = live;
    }
    Content::encodeInTheBackground(content_);
    // The mipmap chain is made on the first request for a reduced level (drawing the picture small), not here:
    // opening a document with many pictures would otherwise scale every one of them at once.
    return true;
}

std::shared_ptr<Object> FMImage::replacementAfterDecoding() { return std::move(liveEqual_); }

// ---- what a picture costs ----

namespace {
// What a pixel costs drawn whole, in thirds of a byte: 4 + 4 / 3 + 4 bytes.
constexpr uint64_t kThirdsOfAByteAPixel = 28;
}  // namespace

uint64_t PictureMemory::costOfPixels(uint64_t pixels) {
    if (pixels > (UINT64_MAX - 2) / kThirdsOfAByteAPixel) return UINT64_MAX;
    return (pixels * kThirdsOfAByteAPixel + 2) / 3;
}

uint64_t PictureMemory::pixelsForCost(uint64_t bytes) {
    return bytes / kThirdsOfAByteAPixel * 3 + bytes % kThirdsOfAByteAPixel * 3 / kThirdsOfAByteAPixel;
}

int64_t PictureMemory::mostPixelsOfAPicture() {
    return int64_t(std::min<uint64_t>(pixelsForCost(kBudgetBytes), uint64_t(kMaxDecodedPixels)));
}

bool PictureMemory::admits(int64_t width, int64_t height, Error* refusal) {
    const int64_t most = mostPixelsOfAPicture();
    const bool known = width > 0 && height > 0;
    if (known && width <= most && height <= most && width * height <= most) return true;
    const std::string size = known ? std::to_string(width) + " x " + std::to_string(height) : std::string();
    logLine("A picture" + (known ? " of " + size + " pixels" : std::string()) +
            " was refused: a picture may have at most " + std::to_string(most) + " pixels");
    if (refusal)
        *refusal = Error(errors::kFablemarkDomain, -3, localized("The Picture Is Too Large"),
                         known ? format(localized("The picture has %@ pixels. Fablemark takes pictures of at most "
                                                  "%@ million pixels."),
                                        size, std::to_string(most / 1'000'000))
                               : format(localized("Fablemark takes pictures of at most %@ million pixels."),
                                        std::to_string(most / 1'000'000)));
    return false;
}

// ---- the pictures of a document, checked ahead of the reader ----

bool FMImage::picturesFitTheReader(KeyedUnarchiver& coder) {
    // Each PNG picture's size from its header; pictures of other formats tell their size only when the reader
    // decodes them.
    for (std::span<const uint8_t> bytes : coder.dataOfObjectsOfClass("FMImage", "jpegData")) {
        auto claimed = pngPixelSize(bytes);
        if (claimed && pngTooLarge(*claimed)) {
            coder.failWithError(pictureTooLargeError(claimed));
            return false;
        }
    }
    return true;
}

uint64_t FMImage::claimedPixelsOfArchive(std::span<const uint8_t> archive) {
    registerImageArchiveClasses();
    auto reader = KeyedUnarchiver::fromDataWithoutCopy(archive);
    if (!reader) return 0;
    uint64_t pixels = 0;
    for (std::span<const uint8_t> bytes : (*reader)->dataOfObjectsOfClass("FMImage", "jpegData"))
        if (auto claimed = pngPixelSize(bytes)) pixels += uint64_t(claimed->first) * claimed->second;
    return pixels;
}

void registerImageArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] { KeyedUnarchiver::registerClass("FMImage", [] { return std::make_shared<FMImage>(); }); });
}

}  // namespace fm
