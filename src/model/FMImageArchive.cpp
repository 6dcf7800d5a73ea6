// The keyed-archive form of FMImage.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "platform/foundation/Log.h"
#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/GeometryCoding.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"

namespace fm {

using namespace image_detail;

namespace {

constexpr const char* kNormalizedOpaqueRectKey = "normalizedOpaqueRect";

// The largest bitmap an archive may describe in its raw older form.
constexpr int64_t kMaxArchivedPixels = int64_t(1) << 28;

// What the pictures of one document may cost together once it is open (PictureMemory), besides the limit on each
// picture: compressed pictures of a few kilobytes can claim gigabytes. A picture is charged before it is decoded,
// what its header claims (pictures without such a header: what they decode to, the decoder capped at what is left).
constexpr uint64_t kDocumentBudget = PictureMemory::kBudgetBytes;
const char* const kDocumentPictureCost = "FMImage cost of decoded pictures";

Error picturesTooLargeError() {
    return Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"),
                 localized("The pictures of the file are too large to open together."),
                 format(localized("Once open, the file's pictures would take more than %@ of memory."),
                        byteCountString(int64_t(kDocumentBudget))));
}

// A picture decoded from PNG bytes: its bitmap (none when the bytes do not decode), the bitmap's content hash, and
// the bytes to keep for saving (the chunks that draw).
struct DecodedPicture {
    CGImageRef bitmap = nullptr;
    uint32_t hash = 0;
    std::optional<std::vector<uint8_t>> png;
};

DecodedPicture decodePicture(std::span<const uint8_t> bytes) {
    DecodedPicture picture;
    picture.bitmap = CGImageCreateFromPNGData(bytes);
    if (picture.bitmap) {
        picture.hash = contentHashOfBitmap(picture.bitmap);
        picture.png = pngWithDrawnChunksOnly(bytes);
    }
    return picture;
}

// Whether a picture of these bytes of the archive was charged to the document's budget ahead of the reader (see
// PicturesDecodedAhead); each charge answers once.
bool takeChargeAhead(std::span<const uint8_t> bytes);
// The picture decoded ahead of the reader from the same bytes of the archive, once.
std::optional<DecodedPicture> takePictureDecodedAhead(std::span<const uint8_t> bytes);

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
        if (!c.temporaryPath.empty()) {
            if (auto bytes = files::readFile(c.temporaryPath)) coder.encodeObject(Value::data(std::move(*bytes)), "videoData");
        }
        auto png = pngData();
        coder.encodeObject(png ? Value::data(std::move(*png)) : Value(), "jpegData");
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

    // The bitmap: the older raw form when present, else the PNG bytes; within the document's budget (charged
    // ahead of the reader when a document is read, else here).
    uint64_t& documentCost = coder.runningTotal(kDocumentPictureCost);
    auto charge = [&](std::span<const uint8_t> bytes, uint64_t pixels) {
        if (takeChargeAhead(bytes)) return true;
        const uint64_t cost = PictureMemory::costOfPixels(pixels);
        if (cost > kDocumentBudget - std::min(documentCost, kDocumentBudget)) {
            coder.failWithError(picturesTooLargeError());
            return false;
        }
        documentCost += cost;
        return true;
    };
    if (coder.containsValueForKey("imageData")) {
        if (auto raw = coder.dataViewForKey("imageData")) {
            int64_t width = coder.decodeInteger("imageWidth"), height = coder.decodeInteger("imageHeight");
            if (uint64_t(raw->size()) == uint64_t(width) * uint64_t(height) * 4 && !charge(*raw, raw->size() / 4))
                return false;
            setCGImage(bitmapFromImageData(*raw, width, height));
        }
    } else if (auto png = coder.dataViewForKey("jpegData"); png && !png->empty()) {
        const std::span<const uint8_t> bytes = *png;
        if (auto claimed = pngPixelSize(bytes)) {
            if (!charge(bytes, uint64_t(claimed->first) * claimed->second)) return false;
            std::optional<DecodedPicture> ahead = takePictureDecodedAhead(bytes);
            DecodedPicture picture = ahead ? std::move(*ahead) : decodePicture(bytes);
            if (picture.bitmap) {
                setCGImage(std::move(picture.bitmap));
                // Kept for saving (the same bitmap decodes from them), without the chunks that do not draw.
                std::lock_guard<std::mutex> lock(c.mutex);
                if (c.bitmap) {
                    c.hash.store(picture.hash);
                    c.pngData = std::move(picture.png);
                }
            }
        } else {
            // Archives that really hold JPEG (or another still format) under this key: only decoding tells the size.
            const int64_t left = int64_t(std::min<uint64_t>(
                PictureMemory::pixelsForCost(kDocumentBudget - std::min(documentCost, kDocumentBudget)),
                uint64_t(kMaxDecodedPixels)));
            auto still = decodeStillImageData(bytes.data(), bytes.size(), left);
            if (!still && still.error().code == MediaErrorTooLarge && left < kMaxDecodedPixels) {
                coder.failWithError(picturesTooLargeError());
                return false;
            }
            if (still) {
                documentCost += PictureMemory::costOfPixels(uint64_t(still->width) * uint64_t(still->height));
                setCGImage(makeImage(std::move(*still)));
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
    if (!c.bitmap && c.temporaryPath.empty()) setCGImage(placeholderBitmap());

    if (containsCGPointForKey(coder, std::string(kNormalizedOpaqueRectKey) + ".origin"))
        c.opaqueRect = decodeCGRectForKey(coder, kNormalizedOpaqueRectKey);

    // Reading answers the live equal asset: this object then shares that asset's content.
    auto self = std::static_pointer_cast<FMImage>(shared_from_this());
    FMImagePtr live = deduplicateDecodedImage(self);
    if (live != self) {
        content_ = live->content_;
        liveEqual_ = live;
    }
    // The mipmap chain is made on the first request for a reduced level (drawing the picture small), not here:
    // opening a document with many pictures would otherwise scale every one of them at once.
    return true;
}

std::shared_ptr<Object> FMImage::replacementAfterDecoding() { return std::move(liveEqual_); }

// ---- the memory of pictures being read ----

namespace {
struct PictureMemoryState {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t held = 0;
    uint64_t nextTicket = 0, serving = 0;  // holders are served in the order they came
    size_t waiting = 0;
};

// Never destroyed: a read may end while the process exits.
PictureMemoryState& pictureMemory() {
    static auto* state = new PictureMemoryState;
    return *state;
}

// What a pixel costs once open, in thirds of a byte: 4 + 4 / 3 + 4 bytes.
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

void PictureMemory::take(uint64_t bytes) {
    bytes = std::min(bytes, kBudgetBytes);
    if (bytes == 0) return;
    PictureMemoryState& m = pictureMemory();
    std::unique_lock<std::mutex> lock(m.mutex);
    const uint64_t ticket = m.nextTicket++;
    ++m.waiting;
    m.changed.wait(lock, [&] { return ticket == m.serving && (m.held == 0 || bytes <= kBudgetBytes - m.held); });
    --m.waiting;
    ++m.serving;
    m.held += bytes;
    m.changed.notify_all();  // the next in line may fit as well
}

void PictureMemory::give(uint64_t bytes) {
    bytes = std::min(bytes, kBudgetBytes);
    if (bytes == 0) return;
    PictureMemoryState& m = pictureMemory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.held -= std::min(bytes, m.held);
    m.changed.notify_all();
}

uint64_t PictureMemory::held() {
    PictureMemoryState& m = pictureMemory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.held;
}

size_t PictureMemory::waiting() {
    PictureMemoryState& m = pictureMemory();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.waiting;
}

// ---- the pictures of a document, charged and decoded ahead of the reader ----

struct FMImage::PicturesDecodedAhead::State {
    struct Charged {
        std::span<const uint8_t> bytes;  // a view into the archive: the reader meets the same bytes
        bool taken = false;
    };
    std::vector<Charged> charged;  // every picture whose cost was charged ahead
    struct Picture {
        std::span<const uint8_t> bytes;
        std::promise<DecodedPicture> promise;
        std::future<DecodedPicture> picture;
        bool taken = false;
    };
    std::vector<Picture> pictures;  // the PNG pictures decoded ahead
    std::atomic<size_t> next{0};
    std::vector<std::future<void>> workers;  // one per core at most, each taking the next picture
};

namespace {
thread_local FMImage::PicturesDecodedAhead::State* tPicturesAhead = nullptr;

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.data() == b.data() && a.size() == b.size();
}

bool takeChargeAhead(std::span<const uint8_t> bytes) {
    if (!tPicturesAhead) return false;
    for (auto& charged : tPicturesAhead->charged)
        if (!charged.taken && sameBytes(charged.bytes, bytes)) return charged.taken = true;
    return false;
}

std::optional<DecodedPicture> takePictureDecodedAhead(std::span<const uint8_t> bytes) {
    if (!tPicturesAhead) return std::nullopt;
    for (auto& picture : tPicturesAhead->pictures) {
        if (picture.taken || !sameBytes(picture.bytes, bytes)) continue;
        picture.taken = true;
        return picture.picture.get();
    }
    return std::nullopt;
}
}  // namespace

FMImage::PicturesDecodedAhead::PicturesDecodedAhead(KeyedUnarchiver& coder)
    : state_(std::make_unique<State>()), previous_(tPicturesAhead) {
    tPicturesAhead = state_.get();
    // What every picture costs once open, from the PNG headers and the sizes of raw pictures; pictures of other
    // formats tell their size only when decoded.
    uint64_t cost = 0;
    bool sizesUnknown = false;
    auto add = [&](std::span<const uint8_t> bytes, uint64_t pixels) {
        const uint64_t more = PictureMemory::costOfPixels(pixels);
        if (more > kDocumentBudget - cost) return false;
        cost += more;
        state_->charged.push_back({bytes, false});
        return true;
    };
    bool fits = true;
    const auto pictures = coder.dataOfObjectsOfClass("FMImage", std::vector<std::string>{"jpegData", "imageData"});
    for (std::span<const uint8_t> bytes : pictures[0]) {
        if (bytes.empty()) continue;
        auto claimed = pngPixelSize(bytes);
        if (!claimed) {
            sizesUnknown = true;
            continue;
        }
        if (!(fits = add(bytes, uint64_t(claimed->first) * claimed->second))) break;
        state_->pictures.push_back({bytes, {}, {}, false});
        state_->pictures.back().picture = state_->pictures.back().promise.get_future();
    }
    for (size_t n = 0; fits && n < pictures[1].size(); ++n) fits = add(pictures[1][n], pictures[1][n].size() / 4);
    if (!fits) {
        // Refused with nothing decoded.
        coder.failWithError(picturesTooLargeError());
        state_->charged.clear();
        state_->pictures.clear();
        return;
    }
    coder.runningTotal(kDocumentPictureCost) += cost;
    held_ = sizesUnknown ? kDocumentBudget : cost;
    PictureMemory::take(held_);

    const size_t workers = std::min<size_t>(state_->pictures.size(), std::max(1u, std::thread::hardware_concurrency()));
    try {
        for (size_t i = 0; i < workers; ++i) {
            state_->workers.push_back(std::async(std::launch::async, [state = state_.get()] {
                for (size_t k; (k = state->next.fetch_add(1)) < state->pictures.size();) {
                    auto& picture = state->pictures[k];
                    try {
                        picture.promise.set_value(decodePicture(picture.bytes));
                    } catch (...) {
                        picture.promise.set_value(DecodedPicture{});
                    }
                }
            }));
        }
    } catch (const std::system_error&) {
        // Without a thread of their own (every one that started takes the next picture) the reader decodes them.
        if (state_->workers.empty()) state_->pictures.clear();
    }
}

FMImage::PicturesDecodedAhead::~PicturesDecodedAhead() {
    for (auto& worker : state_->workers) worker.wait();
    tPicturesAhead = previous_;
    PictureMemory::give(held_);
}

void registerImageArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        KeyedUnarchiver::registerClass("FMImage", [] { return std::make_shared<FMImage>(); });
    });
}

}  // namespace fm
