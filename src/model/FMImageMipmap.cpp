// The pixels of FMImage's pictures: decoding, the levels of the mipmap chain and their requests, the PNG of
// pictures made in memory, and the largest-opaque-rectangle analysis.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "util/OpaqueRect.h"

namespace fm {

using namespace image_detail;

namespace {

// The concurrent "Mipmap Queue", made on the first request.
std::mutex g_queueMutex;
DispatchQueuePtr g_mipmapQueue;

DispatchQueuePtr mipmapQueue(bool create) {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (!g_mipmapQueue && create) g_mipmapQueue = makeConcurrentQueue("Mipmap Queue");
    return g_mipmapQueue;
}

}  // namespace

namespace image_detail {

namespace {
int levelCountOf(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    int count = 1;
    for (int w = width, h = height; w > 1 && h > 1 && count < 63; ++count) {
        const auto next = levelSize(width, height, count);
        w = next.first;
        h = next.second;
    }
    return count;
}
}  // namespace

std::pair<int, int> levelSize(int width, int height, int level) {
    const double div = std::ldexp(1.0, level);
    return {int(std::ceil(width / div)), int(std::ceil(height / div))};
}

CGImageRef reduceToLevel(CGImageRef from, int width, int height, int fromLevel, int toLevel,
                         const std::function<void(int, const CGImageRef&)>& made) {
    for (int n = fromLevel + 1; n <= toLevel && from; ++n) {
        const auto [w, h] = levelSize(width, height, n);
        from = makeImage(scaleBitmap(*from, w, h));
        if (made) made(n, from);
    }
    return from;
}

std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap) {
    std::vector<CGImageRef> chain;
    if (!bitmap || bitmap->empty()) return chain;
    chain.push_back(bitmap);
    reduceToLevel(bitmap, bitmap->width, bitmap->height, 0, levelCountOf(bitmap->width, bitmap->height) - 1,
                  [&](int, const CGImageRef& level) { chain.push_back(level); });
    return chain;
}

CGImageRef decodePicture(std::span<const uint8_t> bytes, int64_t maxPixels) {
    auto still = decodeStillImageData(bytes.data(), bytes.size(), maxPixels);
    return still ? makeImage(std::move(*still)) : nullptr;
}

}  // namespace image_detail

// ---------------------------------------------------------------------------------------------------------
// The picture's pixels

int FMImage::Content::levelCount() const { return levelCountOf(width, height); }

CGImageRef FMImage::Content::levelAtHand(int level) {
    if (!hasPicture()) return nullptr;
    level = std::clamp(level, 0, levelCount() - 1);
    if (auto kept = picture_cache::findAs<Bitmap>({cacheOwner, picture_cache::Kind::Pixels, uint32_t(level)}))
        return kept;
    std::lock_guard<std::mutex> lock(mutex);
    if (level == 0 && pixels) return pixels;
    return size_t(level) < levelsInUse.size() ? levelsInUse[size_t(level)].lock() : nullptr;
}

void FMImage::Content::keepLevel(int level, const CGImageRef& bitmap) {
    if (!bitmap) return;
    // A level larger than an eighth of the cache would soon put out most of what is drawn: it is made again when
    // asked for once more (the levels below it stay).
    const size_t bytes = bitmap->data.size();
    if (bytes <= picture_cache::bound() / 8)
        picture_cache::insertAs<Bitmap>({cacheOwner, picture_cache::Kind::Pixels, uint32_t(level)}, bitmap, bytes);
    notePixelsInUse(level, bitmap);
}

void FMImage::Content::notePixelsInUse(int level, const CGImageRef& bitmap) {
    std::lock_guard<std::mutex> lock(mutex);
    if (levelsInUse.size() <= size_t(level)) levelsInUse.resize(size_t(level) + 1);
    levelsInUse[size_t(level)] = bitmap;
}

CGImageRef FMImage::Content::level(int level) {
    if (!hasPicture()) return nullptr;
    level = std::clamp(level, 0, levelCount() - 1);
    if (auto at = levelAtHand(level)) return at;
    std::lock_guard<std::mutex> decoding(decodeMutex);
    if (auto at = levelAtHand(level)) return at;
    // From the nearest larger level at hand, else from the picture decoded (within the cache's memory).
    int from = level - 1;
    CGImageRef source;
    for (; from >= 0 && !(source = levelAtHand(from)); --from) {}
    const size_t whole = decodedBytes(width, height);
    std::optional<picture_cache::Reservation> memory;
    if (!source) {
        memory.emplace(level == 0 ? whole : whole + whole / 3);
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes = encoded;
        }
        if (bytes) source = decodePicture(*bytes, kMaxDecodedPixels);
        if (!source || source->width != width || source->height != height) {
            logLine("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels could not be decoded again");
            return nullptr;
        }
        from = 0;
    } else {
        memory.emplace(source->data.size() / 3);
    }
    // Only the level asked for is kept: the levels made on the way to it (the picture itself, for one drawn small)
    // go once it is made, unless someone holds them.
    const CGImageRef made = reduceToLevel(std::move(source), width, height, from, level,
                                          [this](int n, const CGImageRef& made) { notePixelsInUse(n, made); });
    keepLevel(level, made);
    return made;
}

void FMImage::Content::setPixels(CGImageRef bitmap) {
    std::lock_guard<std::mutex> lock(mutex);
    width = bitmap ? bitmap->width : 0;
    height = bitmap ? bitmap->height : 0;
    pixels = std::move(bitmap);
    encoded.reset();
    encodedIsPNG = false;
    levelsInUse.clear();
    hash.store(0);
}

std::shared_ptr<const std::vector<uint8_t>> FMImage::Content::png() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (encodedIsPNG || !hasPicture()) return encodedIsPNG ? encoded : nullptr;
    }
    std::lock_guard<std::mutex> encoding(encodeMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (encodedIsPNG) return encoded;
    }
    const CGImageRef bitmap = level(0);
    auto bytes = CGImageConvertToPNGData(bitmap);
    if (!bytes) return nullptr;
    auto png = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    CGImageRef held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        encoded = png;
        encodedIsPNG = true;
        held = std::move(pixels);
    }
    // Pixels made in memory are from now on the cache's to keep or let go (the PNG decodes to them).
    if (held) keepLevel(0, held);
    return png;
}

void FMImage::Content::encodeInTheBackground(const std::shared_ptr<Content>& content) {
    {
        std::lock_guard<std::mutex> lock(content->mutex);
        if (!content->pixels || content->encodedIsPNG) return;
    }
    std::weak_ptr<Content> weak = content;
    globalQueue(QueuePriority::Background).async([weak] {
        if (auto alive = weak.lock()) alive->png();
    });
}

// ---------------------------------------------------------------------------------------------------------
// Mipmaps

int FMImage::mipmapLevelForSize(CGSize size) const {
    CGSize px = pixelSize();
    double rx = px.width / std::max(size.width, 1.0);
    double ry = px.height / std::max(size.height, 1.0);
    double r = std::min(rx, ry);
    if (!(r > 1)) return 0;  // also NaN and a missing picture
    double level = std::floor(std::log2(r));
    return level > 62 ? 62 : int(level);
}

namespace {

// Levels are made on the "Mipmap Queue" by as many tasks at a time as there are cores: each holds the memory of its
// decode, and more would only wait for it on threads of their own.
struct LevelsToMake {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    size_t running = 0;
};

LevelsToMake& levelsToMake() {
    static auto* levels = new LevelsToMake;  // never destroyed: tasks may end while the process exits
    return *levels;
}

void makeLevelsInTurn(std::function<void()> task) {
    LevelsToMake& levels = levelsToMake();
    std::lock_guard<std::mutex> lock(levels.mutex);
    levels.waiting.push_back(std::move(task));
    const size_t most = size_t(std::max(2, activeProcessorCount()));
    for (; levels.running < most && !levels.waiting.empty(); ++levels.running) {
        mipmapQueue(true)->async([first = std::move(levels.waiting.front())]() mutable {
            LevelsToMake& levels = levelsToMake();
            for (std::function<void()> task = std::move(first); task;) {
                task();
                std::lock_guard<std::mutex> lock(levels.mutex);
                task = nullptr;
                if (levels.waiting.empty()) {
                    --levels.running;
                } else {
                    task = std::move(levels.waiting.front());
                    levels.waiting.pop_front();
                }
            }
        });
        levels.waiting.pop_front();
    }
}

// Makes the level and delivers it on the main queue; the requests that came meanwhile follow in turn.
void fetchLevel(const std::shared_ptr<FMImage::Content>& content, int level, FMImage::MipmapCallback callback) {
    content->fetching = true;
    makeLevelsInTurn([content, level, callback = std::move(callback)]() mutable {
        CGImageRef picture = content->level(level);
        mainQueue().async([content, picture = std::move(picture), callback = std::move(callback)]() mutable {
            if (callback) callback(picture);
            picture = nullptr;
            content->fetching = false;
            while (!content->fetching && !content->waitingRequests.empty()) {
                auto [next, nextCallback] = std::move(content->waitingRequests.front());
                content->waitingRequests.erase(content->waitingRequests.begin());
                if (const CGImageRef at = content->levelAtHand(next)) {
                    if (nextCallback) nextCallback(at);
                } else {
                    fetchLevel(content, next, std::move(nextCallback));
                }
            }
        });
    });
}

}  // namespace

void FMImage::mipmapImageAtLevel(int level, MipmapCallback callback) {
    const std::shared_ptr<Content>& content = content_;
    if (content->fetching) {
        content->waitingRequests.emplace_back(level, std::move(callback));
        return;
    }
    if (!content->hasPicture()) {
        if (callback) callback(nullptr);
        return;
    }
    if (const CGImageRef at = content->levelAtHand(level)) {
        if (callback) callback(at);
        return;
    }
    fetchLevel(content, level, std::move(callback));
}

void FMImage::addRequestBarrier() {
    if (auto queue = mipmapQueue(false)) queue->barrierAsync([] {});
}

CGImageRef FMImage::sync_mipmapImageForSize(CGSize size) { return content_->level(mipmapLevelForSize(size)); }

// ---------------------------------------------------------------------------------------------------------
// Largest opaque rectangle

CGRect FMImage::opaqueRect() const {
    std::lock_guard<std::mutex> lock(content_->mutex);
    return content_->opaqueRect;
}

void FMImage::setOpaqueRect(const CGRect& rect) {
    std::lock_guard<std::mutex> lock(content_->mutex);
    content_->opaqueRect = rect;
}

CGRect FMImage::maxOpaqueRect() const {
    std::shared_ptr<Content> content = content_;
    std::lock_guard<std::mutex> lock(content->mutex);
    if (CGRectIsNull(content->opaqueRect)) {
        content->opaqueRect = CGRectZero;  // the analysis runs once
        if (content->hasPicture()) {
            globalQueue(QueuePriority::Default).async([content] {
                const CGImageRef picture = content->level(0);
                if (!picture) return;
                const Bitmap& b = *picture;
                const bool tight = b.bytesPerRow == size_t(b.width) * 4;
                const std::vector<uint8_t> copy = tight ? std::vector<uint8_t>() : b.tightBytes();
                Rect2 r = largest_opaque_rectangle(tight ? b.data.data() : copy.data(), b.width, b.height);
                std::lock_guard<std::mutex> lock(content->mutex);
                content->opaqueRect = CGRectMake(r.origin.x, r.origin.y, r.size.width, r.size.height);
            });
        }
    }
    return content->opaqueRect;
}

Rect2 FMImage::maxOpaqueFMRect() const {
    CGRect r = maxOpaqueRect();
    return rect2(float(r.origin.x), float(r.origin.y), float(r.size.width), float(r.size.height));
}

}  // namespace fm
