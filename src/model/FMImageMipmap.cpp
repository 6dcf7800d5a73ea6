// The pixels of FMImage's pictures: decoding, the levels of the mipmap chain and their requests, the PNG of
// pictures made in memory, and the largest-opaque-rectangle analysis.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "model/FMImage.h"
#include "model/FMImageInternal.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/JobFailure.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "platform/media/MediaAsset.h"
#include "util/OpaqueRect.h"

namespace fm {

using namespace image_detail;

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

std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap) {
    std::vector<CGImageRef> chain;
    if (!bitmap || bitmap->empty()) return chain;
    chain.push_back(bitmap);
    const int width = bitmap->width, height = bitmap->height, count = levelCountOf(width, height);
    for (int n = 1; n < count; ++n) {
        const auto [w, h] = levelSize(width, height, n);
        chain.push_back(makeImage(scaleBitmap(*chain.back(), w, h)));
    }
    return chain;
}

CGImageRef decodePicture(std::span<const uint8_t> bytes, int64_t maxPixels, bool* outOfMemory) {
    auto still = decodeStillImageData(bytes.data(), bytes.size(), maxPixels);
    *outOfMemory = !still && still.error().code == MediaErrorOutOfMemory;
    return still ? makeImage(std::move(*still)) : nullptr;
}

void pictureMemoryShort(int width, int height) {
    logLine("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels could not be decoded for want of memory: it is decoded again when next asked for");
    throw std::bad_alloc();
}

const CGImageRef& unreadablePicture() {
    // One opaque mid-grey pixel, the colour layers use for missing pictures.
    static const CGImageRef* const grey = [] {
        Bitmap b = Bitmap::make(1, 1);
        uint8_t* p = b.pixel(0, 0);
        p[0] = p[1] = p[2] = 127;
        p[3] = 255;
        return new CGImageRef(makeImage(std::move(b)));
    }();
    return *grey;
}

namespace {

// Rows of one level of a picture's chain going down it: halved, stage by stage, into the level asked for, whose rows
// are all that is kept (the levels between are never whole in memory), or into every level down to it (`every`).
struct RowsDownTheChain {
    std::vector<std::unique_ptr<RowScaler>> stages;  // each makes the next level from the rows of the one before
    std::vector<Bitmap> out;                         // the levels kept, the one asked for last
    std::vector<int> outRows;

    // The stages from level `fromLevel` of a width x height picture to level `level` (none when it is not below).
    RowsDownTheChain(int width, int height, int fromLevel, int level, bool every = false) {
        if (level <= fromLevel) return;
        for (int n = every ? fromLevel + 1 : level; n <= level; ++n) {
            const auto [w, h] = levelSize(width, height, n);
            out.push_back(Bitmap::makeUninitialised(w, h));
        }
        outRows.assign(out.size(), 0);
        for (int n = level; n > fromLevel; --n) {
            const auto [sw, sh] = levelSize(width, height, n - 1);
            const auto [dw, dh] = levelSize(width, height, n);
            RowScaler* next = stages.empty() ? nullptr : stages.front().get();
            const int kept = every ? n - fromLevel - 1 : n == level ? 0 : -1;
            RowScaler::Output output = [this, next, kept](const uint8_t* row) {
                if (kept >= 0) {
                    Bitmap& level = out[size_t(kept)];
                    int& rows = outRows[size_t(kept)];
                    if (rows < level.height) std::memcpy(level.row(rows++), row, size_t(level.width) * 4);
                }
                if (next) next->addRow(row);
            };
            stages.insert(stages.begin(), std::make_unique<RowScaler>(sw, sh, dw, dh, std::move(output)));
        }
    }
    RowsDownTheChain(const RowsDownTheChain&) = delete;
    RowsDownTheChain& operator=(const RowsDownTheChain&) = delete;

    void addRow(const uint8_t* row) {
        if (!stages.empty()) stages.front()->addRow(row);
    }
    bool complete() const {
        for (size_t i = 0; i < out.size(); ++i)
            if (outRows[i] != out[i].height) return false;
        return !stages.empty();
    }
    // The level asked for, once every row has come down.
    CGImageRef made() { return complete() ? makeImage(std::move(out.back())) : nullptr; }
    // Every level kept, in order, once every row has come down.
    std::vector<CGImageRef> madeEvery() {
        std::vector<CGImageRef> levels;
        if (!complete()) return levels;
        for (Bitmap& level : out) levels.push_back(makeImage(std::move(level)));
        return levels;
    }
};

// The rows of a PNG: level 0's rows folded into the digest and sent down the chain (into every level with `every`),
// and kept whole with `keepWhole`; none more once `stop` (when given) holds true.
struct PNGRowsDownTheChain {
    PixelFold fold;
    RowsDownTheChain chain;
    int width;
    Bitmap whole;
    const std::atomic<bool>* stop = nullptr;

    PNGRowsDownTheChain(int width, int height, int level, bool every = false, bool keepWhole = false,
                        const std::atomic<bool>* stop = nullptr)
        : chain(width, height, 0, level, every), width(width), stop(stop) {
        if (keepWhole) whole = Bitmap::makeUninitialised(width, height);
    }
    static bool sink(void* context, int row, const uint8_t* pixels) {
        auto* self = static_cast<PNGRowsDownTheChain*>(context);
        if (self->stop && self->stop->load(std::memory_order_relaxed)) return false;
        if (row < 0) return true;
        if (row < self->whole.height) std::memcpy(self->whole.row(row), pixels, size_t(self->width) * 4);
        self->fold.addRow(pixels, size_t(self->width) * 4);
        self->chain.addRow(pixels);
        return true;
    }
};

}  // namespace

CGImageRef levelFromPNGRows(std::span<const uint8_t> png, int width, int height, int level, PixelDigest* digest,
                            RowsOutcome* outcome) {
    PNGRowsDownTheChain rows(width, height, level);
    const PNGRowsResult result = decodePNGRows(png, &PNGRowsDownTheChain::sink, &rows);
    *outcome = RowsOutcome::Interlaced;
    if (result.interlaced) return nullptr;
    *outcome = result.outOfMemory ? RowsOutcome::OutOfMemory : RowsOutcome::Unreadable;
    const bool sized = result.width == uint32_t(width) && result.height == uint32_t(height);
    CGImageRef made = level > 0 ? rows.chain.made() : nullptr;
    if (!result.complete || !sized || (level > 0 && !made)) return nullptr;
    *outcome = RowsOutcome::Made;
    *digest = rows.fold.digest();
    return made;
}

std::vector<CGImageRef> chainFromPNG(std::span<const uint8_t> png, int width, int height, PixelDigest* digest,
                                     const std::atomic<bool>* stop) {
    const int last = levelCountOf(width, height) - 1;
    std::vector<CGImageRef> levels;
    PNGRowsDownTheChain rows(width, height, last, true, true, stop);
    const PNGRowsResult result = decodePNGRows(png, &PNGRowsDownTheChain::sink, &rows);
    if (result.outOfMemory) throw std::bad_alloc();
    CGImageRef whole;
    PNGRowsDownTheChain* down = &rows;
    std::optional<PNGRowsDownTheChain> again;
    if (result.interlaced) {
        // Its passes revisit every row: decoded whole, then its rows go down the chain.
        rows.whole = Bitmap();
        bool outOfMemory = false;
        std::optional<Bitmap> decoded = decodePNG(png, stop, &outOfMemory);
        if (outOfMemory) throw std::bad_alloc();
        if (!decoded || decoded->width != width || decoded->height != height) return levels;
        whole = makeImage(std::move(*decoded));
        down = &again.emplace(width, height, last, true, false, stop);
        for (int y = 0; y < height; ++y)
            if (!PNGRowsDownTheChain::sink(down, y, whole->row(y))) return levels;
    } else {
        if (!result.complete || result.width != uint32_t(width) || result.height != uint32_t(height)) return levels;
        whole = makeImage(std::move(rows.whole));
    }
    std::vector<CGImageRef> reduced = down->chain.madeEvery();
    if (last > 0 && reduced.empty()) return levels;
    *digest = down->fold.digest();
    levels.push_back(std::move(whole));
    for (CGImageRef& level : reduced) levels.push_back(std::move(level));
    return levels;
}

CGImageRef reduceRowsToLevel(const Bitmap& from, int width, int height, int fromLevel, int toLevel) {
    if (std::pair(from.width, from.height) != levelSize(width, height, fromLevel)) return nullptr;
    RowsDownTheChain chain(width, height, fromLevel, toLevel);
    for (int y = 0; y < from.height; ++y) chain.addRow(from.row(y));
    return chain.made();
}

}  // namespace image_detail

// ---------------------------------------------------------------------------------------------------------
// The picture's pixels

int FMImage::Content::levelCount() const { return levelCountOf(width, height); }

int FMImage::Content::firstLevel() const {
    int level = 0;
    for (const int64_t most = PictureMemory::mostPixelsOfAPicture(); level + 1 < levelCount(); ++level) {
        const auto [w, h] = levelSize(width, height, level);
        if (int64_t(w) * h <= most) break;
    }
    return level;
}

CGImageRef FMImage::Content::levelAtHand(int level) {
    if (!hasPicture()) return nullptr;
    if (readable.load() == ReadableNo) return unreadablePicture();
    level = std::clamp(level, firstLevel(), levelCount() - 1);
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

void FMImage::Content::adoptDecodedAhead(const std::shared_ptr<Content>& content, const DecodedAhead& decoded) {
    Content& c = *content;
    if (decoded.levels.empty() || decoded.levels[0]->width != c.width || decoded.levels[0]->height != c.height ||
        int(decoded.levels.size()) != c.levelCount() || c.firstLevel() != 0)
        return;
    c.noteDecoded(decoded.digest);
    for (size_t level = 0; level < decoded.levels.size(); ++level) c.keepLevel(int(level), decoded.levels[level]);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.heldAhead = decoded.levels[0];
    }
    // Long enough for every view to draw it first (the picture itself, or a level made of it): from then on those
    // that show it hold what they draw.
    mainQueue().after(kDecodedAheadHold, [weak = std::weak_ptr<Content>(content)] {
        if (const auto alive = weak.lock()) {
            CGImageRef held;
            std::lock_guard<std::mutex> lock(alive->mutex);
            held = std::move(alive->heldAhead);
        }
    });
}

void FMImage::Content::notePixelsInUse(int level, const CGImageRef& bitmap) {
    std::lock_guard<std::mutex> lock(mutex);
    if (levelsInUse.size() <= size_t(level)) levelsInUse.resize(size_t(level) + 1);
    levelsInUse[size_t(level)] = bitmap;
}

void FMImage::Content::noteDecoded(const PixelDigest& made) {
    readable.store(ReadableYes);
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!digest) {
            digest = made;
            fresh = true;
        }
    }
    // Pixels decoded from a PNG now find this asset too (a picture pasted as pixels, a frame imported).
    if (fresh && !identityByPixels) registerFurtherForm(*this, hashOfDigest(made, width, height));
}

namespace {

// The observations of pictures found not to decode (main thread).
std::vector<std::pair<uint64_t, std::function<void()>>>& unreadableObservations() {
    static auto* observations = new std::vector<std::pair<uint64_t, std::function<void()>>>;
    return *observations;
}

}  // namespace

void FMImage::Content::noteUnreadable() {
    if (readable.exchange(ReadableNo) == ReadableNo) return;
    logLine("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels could not be decoded: it is drawn grey, and its bytes are kept as they are");
    mainQueue().async([] {
        const auto observations = unreadableObservations();  // one may end itself
        for (const auto& [id, told] : observations) told();
    });
}

uint64_t FMImage::observeUnreadablePictures(std::function<void()> told) {
    static uint64_t last = 0;
    unreadableObservations().emplace_back(++last, std::move(told));
    return last;
}

void FMImage::endUnreadablePicturesObservation(uint64_t observation) {
    auto& observations = unreadableObservations();
    std::erase_if(observations, [&](const auto& entry) { return entry.first == observation; });
}

CGImageRef FMImage::Content::level(int level) {
    if (!hasPicture()) return nullptr;
    level = std::clamp(level, firstLevel(), levelCount() - 1);
    if (auto at = levelAtHand(level)) return at;
    std::lock_guard<std::mutex> decoding(decodeMutex);
    if (auto at = levelAtHand(level)) return at;
    // From the nearest larger level at hand, else from the bytes: a reduced level of a PNG from its rows a band at a
    // time as they are decoded (never the whole picture in memory, nor the levels between), the picture itself
    // decoded whole.
    int from = level - 1;
    CGImageRef source;
    for (; from >= firstLevel() && !(source = levelAtHand(from)); --from) {}
    std::optional<picture_cache::Reservation> memory;
    const auto [levelWidth, levelHeight] = levelSize(width, height, level);
    const size_t levelBytes = decodedBytes(levelWidth, levelHeight);
    if (!source) {
        Encoded bytes;
        bool png = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes = encoded;
            png = encodedIsPNG;
        }
        if (!bytes) return nullptr;
        const size_t whole = decodedBytes(width, height);
        if (level > 0 && png) {
            memory.emplace(levelBytes);
            PixelDigest made;
            RowsOutcome outcome;
            if (CGImageRef reduced = levelFromPNGRows(bytes->bytes(), width, height, level, &made, &outcome)) {
                noteDecoded(made);
                keepLevel(level, reduced);
                return reduced;
            }
            if (outcome == RowsOutcome::OutOfMemory) pictureMemoryShort(width, height);
            if (outcome == RowsOutcome::Unreadable) {
                noteUnreadable();
                return unreadablePicture();
            }
            if (firstLevel() > 0) {
                // Interlaced: its passes need the whole picture, which is larger than the program decodes.
                logLine("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels is interlaced and too large to decode whole: it is drawn grey");
                return unreadablePicture();
            }
            memory.reset();
        }
        memory.emplace(level == 0 ? whole : whole + levelBytes);
        bool outOfMemory = false;
        source = decodePicture(bytes->bytes(), kMaxDecodedPixels, &outOfMemory);
        if (outOfMemory) pictureMemoryShort(width, height);
        if (!source || source->width != width || source->height != height) {
            noteUnreadable();
            return unreadablePicture();
        }
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            known = digest.has_value();
        }
        if (!known) noteDecoded(digestOfBitmap(*source));
        readable.store(ReadableYes);
        from = 0;
    } else {
        memory.emplace(levelBytes);
    }
    // Only the level asked for is made whole and kept: the levels between come a band at a time as the source's rows
    // go down the chain, and the picture itself, decoded for one drawn small, goes once it is made (unless someone
    // holds it). An icon's level made from the picture at hand never holds its first halving whole.
    const CGImageRef made = from == level ? source : reduceRowsToLevel(*source, width, height, from, level);
    source = nullptr;
    keepLevel(level, made);
    return made;
}

void FMImage::Content::setPixels(CGImageRef bitmap) {
    std::optional<PixelDigest> made;
    if (bitmap) made = digestOfBitmap(*bitmap);
    std::lock_guard<std::mutex> lock(mutex);
    width = bitmap ? bitmap->width : 0;
    height = bitmap ? bitmap->height : 0;
    identityByPixels = true;
    digest = made;
    hash.store(made ? hashOfDigest(*made, width, height) : 0);
    readable.store(ReadableYes);
    pixels = std::move(bitmap);
    encoded.reset();
    encodedIsPNG = false;
    pngHash = 0;
    levelsInUse.clear();
}

void FMImage::Content::setPNG(Encoded png, int w, int h) {
    const uint32_t bytesHash = hashOfBytes(png->bytes(), w, h);
    std::lock_guard<std::mutex> lock(mutex);
    width = w;
    height = h;
    identityByPixels = false;
    digest.reset();
    pngHash = bytesHash;
    hash.store(bytesHash);
    readable.store(ReadableUnknown);
    pixels.reset();
    encoded = std::move(png);
    encodedIsPNG = true;
    levelsInUse.clear();
}

void FMImage::Content::setStillBytes(Encoded bytes, const CGImageRef& decoded) {
    if (!decoded) {
        // Kept as they are (they are not the picture's PNG, so nothing else is ever this picture).
        const uint32_t bytesHash = hashOfBytes(bytes->bytes(), 1, 1);
        std::lock_guard<std::mutex> lock(mutex);
        width = height = 1;
        identityByPixels = false;
        hash.store(bytesHash);
        encoded = std::move(bytes);
        encodedIsPNG = false;
        readable.store(ReadableNo);
        return;
    }
    setPixels(decoded);
    {
        std::lock_guard<std::mutex> lock(mutex);
        pixels.reset();
        encoded = std::move(bytes);
    }
    keepLevel(0, decoded);  // the picture just decoded is drawn first, most likely
}

Encoded FMImage::Content::png() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (encodedIsPNG || !hasPicture()) return encodedIsPNG ? encoded : nullptr;
        if (readable.load() == ReadableNo && encoded) return encoded;  // written back as they are
    }
    std::lock_guard<std::mutex> encoding(encodeMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (encodedIsPNG) return encoded;
    }
    const CGImageRef bitmap = level(0);
    if (readable.load() == ReadableNo) {
        std::lock_guard<std::mutex> lock(mutex);
        return encoded;
    }
    auto bytes = CGImageConvertToPNGData(bitmap);
    // A picture at hand fails to encode only where memory is short (the PNG is made again when next asked for).
    if (!bytes && bitmap) throw std::bad_alloc();
    if (!bytes) return nullptr;
    auto png = std::make_shared<const EncodedBytes>(std::move(*bytes));
    const uint32_t bytesHash = hashOfBytes(png->bytes(), width, height);
    CGImageRef held;
    {
        std::lock_guard<std::mutex> lock(mutex);
        encoded = png;
        encodedIsPNG = true;
        pngHash = bytesHash;
        held = std::move(pixels);
    }
    // Pixels made in memory are from now on the cache's to keep or let go (the PNG decodes to them), and the picture
    // read back from this PNG is this asset.
    if (held) keepLevel(0, held);
    registerFurtherForm(*this, bytesHash);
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

void fetchLevel(const std::shared_ptr<FMImage::Content>& content, FMImage::Content::Request request);

// The next requests of a content whose fetch has ended: those at hand answered, the first one not made next.
void fetchNext(const std::shared_ptr<FMImage::Content>& content) {
    content->fetching = false;
    while (!content->fetching && !content->waitingRequests.empty()) {
        FMImage::Content::Request next = std::move(content->waitingRequests.front());
        content->waitingRequests.erase(content->waitingRequests.begin());
        if (const CGImageRef at = content->levelAtHand(next.level)) {
            if (next.callback) next.callback(at);
        } else {
            fetchLevel(content, std::move(next));
        }
    }
}

// Makes the level in its turn (PictureRequests.h) and delivers it on the main queue; the requests that came
// meanwhile follow in turn.
void fetchLevel(const std::shared_ptr<FMImage::Content>& content, FMImage::Content::Request request) {
    content->fetching = true;
    PictureRequestPlace place = std::move(request.place);
    place.dropped = [weak = std::weak_ptr<FMImage::Content>(content), dropped = std::move(place.dropped)] {
        if (dropped) dropped();
        if (const auto content = weak.lock()) fetchNext(content);
    };
    // A picture gone by the time its turn comes (its document closed) is not made.
    makePictureInTurn(std::move(place), [weak = std::weak_ptr<FMImage::Content>(content), level = request.level,
                                         callback = std::move(request.callback)]() mutable {
        const std::shared_ptr<FMImage::Content> content = weak.lock();
        if (!content) {
            mainQueue().async([callback = std::move(callback)] {
                if (callback) callback(nullptr);
            });
            return;
        }
        // A level that cannot be made (memory that could not be had) comes as none, as a picture that does not decode.
        CGImageRef picture;
        runJob("making a picture's level", [&] { picture = content->level(level); });
        mainQueue().async([content, picture = std::move(picture), callback = std::move(callback)]() mutable {
            if (callback) callback(picture);
            // The requests waiting behind it may draw this level meanwhile.
            std::vector<std::function<void(const CGImageRef&)>> told;
            if (picture) {
                for (const auto& waiting : content->waitingRequests)
                    if (waiting.place.otherLevelMade) told.push_back(waiting.place.otherLevelMade);
            }
            for (const auto& tell : told) tell(picture);
            picture = nullptr;
            fetchNext(content);
        });
    });
}

}  // namespace

void FMImage::mipmapImageAtLevel(int level, MipmapCallback callback, PictureRequestPlace place) {
    const std::shared_ptr<Content>& content = content_;
    if (content->fetching) {
        content->waitingRequests.push_back({level, std::move(callback), std::move(place)});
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
    fetchLevel(content, {level, std::move(callback), std::move(place)});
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
                CGImageRef picture;
                if (runJob("finding a picture's largest opaque rectangle", [&] { picture = content->level(0); })) {
                    // Memory was short for its pixels: the analysis runs again at the next asking.
                    std::lock_guard<std::mutex> lock(content->mutex);
                    content->opaqueRect = CGRectNull;
                    return;
                }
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
