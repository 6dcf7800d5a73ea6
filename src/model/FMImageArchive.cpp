// The keyed-archive form of FMImage.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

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
Error pictureTooLargeError() {
    return Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"),
                 localized("A picture of the file is too large to open."),
                 format(localized("A picture may have at most %@ pixels."), std::to_string(kMaxPNGPixels)));
}

bool pngTooLarge(std::pair<uint32_t, uint32_t> claimed) {
    return claimed.first > kMaxPNGDimension || claimed.second > kMaxPNGDimension ||
           uint64_t(claimed.first) * claimed.second > kMaxPNGPixels;
}

// A PNG picture of the archive, checked: its size, the content hash of its pixels and the bytes to keep (the
// chunks that draw). No bytes: they do not decode.
struct CheckedPicture {
    int width = 0, height = 0;
    uint32_t hash = 0;
    std::shared_ptr<const std::vector<uint8_t>> png;
};

CheckedPicture checkPicture(std::span<const uint8_t> bytes, std::pair<uint32_t, uint32_t> claimed) {
    CheckedPicture picture;
    picture_cache::Reservation memory(decodedBytes(claimed.first, claimed.second));
    const CGImageRef bitmap = CGImageCreateFromPNGData(bytes);
    if (!bitmap) return picture;
    picture.width = bitmap->width;
    picture.height = bitmap->height;
    picture.hash = contentHashOfBitmap(bitmap);
    // Kept for saving (the same pixels decode from them), without the chunks that do not draw.
    auto png = pngWithDrawnChunksOnly(bytes);
    if (!png) png = CGImageConvertToPNGData(bitmap);
    if (png) picture.png = std::make_shared<const std::vector<uint8_t>>(std::move(*png));
    return picture;
}

// The picture checked ahead of the reader from the same bytes of the archive, once.
std::optional<CheckedPicture> takePictureCheckedAhead(std::span<const uint8_t> bytes);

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

CGImageRef placeholderBitmap() {
    // One opaque mid-grey pixel, the colour layers use for missing pictures.
    Bitmap b = Bitmap::make(1, 1);
    uint8_t* p = b.pixel(0, 0);
    p[0] = p[1] = p[2] = 127;
    p[3] = 255;
    return makeImage(std::move(b));
}

}  // namespace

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
        std::shared_ptr<const std::vector<uint8_t>> png;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.encodedIsPNG) png = c.encoded;
        }
        if (png || !c.hasPicture())
            coder.encodeObject(Value::data(png), "jpegData");  // shared, not copied; null without a picture
        else
            coder.encodeDataLater([content] { return Value::data(content->png()); }, "jpegData",
                                  localized("A picture of the document could not be encoded as PNG."));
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
                coder.failWithError(pictureTooLargeError());
                return false;
            }
            std::optional<CheckedPicture> ahead = takePictureCheckedAhead(bytes);
            CheckedPicture picture = ahead ? std::move(*ahead) : checkPicture(bytes, *claimed);
            if (picture.png) {
                c.width = picture.width;
                c.height = picture.height;
                c.hash.store(picture.hash);
                c.encoded = std::move(picture.png);
                c.encodedIsPNG = true;
            }
        } else {
            // Archives that really hold JPEG (or another still format) under this key: only decoding tells the
            // size. They keep those bytes until their PNG is made.
            auto still = decodeStillImageData(bytes.data(), bytes.size(), kMaxDecodedPixels);
            if (still) {
                c.width = still->width;
                c.height = still->height;
                c.hash.store(contentHashOfBitmap(makeImage(std::move(*still))));
                c.encoded = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
            } else if (still.error().code == MediaErrorTooLarge) {
                coder.failWithError(pictureTooLargeError());
                return false;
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
    if (!c.hasPicture() && c.temporaryPath.empty()) c.setPixels(placeholderBitmap());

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

// ---- the pictures of a document, checked ahead of the reader ----

struct FMImage::PicturesDecodedAhead::State {
    struct Picture {
        std::span<const uint8_t> bytes;  // a view into the archive: the reader meets the same bytes
        std::pair<uint32_t, uint32_t> claimed;
        std::promise<CheckedPicture> promise;
        std::future<CheckedPicture> picture;
        bool taken = false;
    };
    std::vector<Picture> pictures;  // the PNG pictures checked ahead
    std::atomic<size_t> next{0};
    std::vector<std::future<void>> workers;  // one per core at most, each taking the next picture
};

namespace {
thread_local FMImage::PicturesDecodedAhead::State* tPicturesAhead = nullptr;

std::optional<CheckedPicture> takePictureCheckedAhead(std::span<const uint8_t> bytes) {
    if (!tPicturesAhead) return std::nullopt;
    for (auto& picture : tPicturesAhead->pictures) {
        if (picture.taken || picture.bytes.data() != bytes.data() || picture.bytes.size() != bytes.size()) continue;
        picture.taken = true;
        return picture.picture.get();
    }
    return std::nullopt;
}
}  // namespace

FMImage::PicturesDecodedAhead::PicturesDecodedAhead(KeyedUnarchiver& coder)
    : state_(std::make_unique<State>()), previous_(tPicturesAhead) {
    tPicturesAhead = state_.get();
    // Each PNG picture's size from its header, before any is decoded; pictures of other formats tell their size only
    // when the reader decodes them.
    const auto pictures = coder.dataOfObjectsOfClass("FMImage", "jpegData");
    for (std::span<const uint8_t> bytes : pictures) {
        auto claimed = pngPixelSize(bytes);
        if (!claimed) continue;
        if (pngTooLarge(*claimed)) {
            coder.failWithError(pictureTooLargeError());
            state_->pictures.clear();
            return;
        }
        state_->pictures.push_back({bytes, *claimed, {}, {}, false});
        state_->pictures.back().picture = state_->pictures.back().promise.get_future();
    }
    const size_t workers = std::min<size_t>(state_->pictures.size(), size_t(activeProcessorCount()));
    try {
        for (size_t i = 0; i < workers; ++i) {
            state_->workers.push_back(std::async(std::launch::async, [state = state_.get()] {
                for (size_t k; (k = state->next.fetch_add(1)) < state->pictures.size();) {
                    auto& picture = state->pictures[k];
                    try {
                        picture.promise.set_value(checkPicture(picture.bytes, picture.claimed));
                    } catch (...) {
                        picture.promise.set_value(CheckedPicture{});
                    }
                }
            }));
        }
    } catch (const std::system_error&) {
        // Without a thread of their own (every one that started takes the next picture) the reader checks them.
        if (state_->workers.empty()) state_->pictures.clear();
    }
}

FMImage::PicturesDecodedAhead::~PicturesDecodedAhead() {
    for (auto& worker : state_->workers) worker.wait();
    tPicturesAhead = previous_;
}

void registerImageArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeyedUnarchiver::registerClass("FMImage", [] { return std::make_shared<FMImage>(); });
    });
}

}  // namespace fm
