#pragma once
// Shared state of FMImage and helpers used by its implementation files.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"

namespace fm {

namespace image_detail {

// A picture's encoded bytes: its own, or a view into a buffer it keeps alive (the file a document was read from, whose
// pictures are not copied out of it).
class EncodedBytes {
public:
    explicit EncodedBytes(std::vector<uint8_t> own) : own_(std::move(own)), view_(own_) {}
    EncodedBytes(std::shared_ptr<const void> buffer, std::span<const uint8_t> view)
        : buffer_(std::move(buffer)), view_(view) {}
    EncodedBytes(const EncodedBytes&) = delete;
    EncodedBytes& operator=(const EncodedBytes&) = delete;
    std::span<const uint8_t> bytes() const { return view_; }
    bool operator==(const EncodedBytes& other) const {
        return view_.size() == other.view_.size() && std::equal(view_.begin(), view_.end(), other.view_.begin());
    }

private:
    std::vector<uint8_t> own_;
    std::shared_ptr<const void> buffer_;
    std::span<const uint8_t> view_;
};
using Encoded = std::shared_ptr<const EncodedBytes>;

// The digest of a picture's pixels (its rows in order, each word of 8 bytes folded into one of eight 64-bit lanes),
// made as rows come, so that a picture decoded a band at a time gets the same digest as one decoded whole.
struct PixelDigest {
    uint8_t bytes[64] = {};
    bool operator==(const PixelDigest&) const = default;
};
class PixelFold {
public:
    void addRow(const uint8_t* row, size_t length);
    PixelDigest digest() const;

private:
    uint64_t lanes_[8] = {};
    size_t word_ = 0;
};
// The 32-bit hash of a digest and the picture's sides (never 0).
uint32_t hashOfDigest(const PixelDigest& digest, int width, int height);

}  // namespace image_detail

// Everything an asset is. Assets that de-duplication merged after reading share one Content.
//
// The picture's own form is its encoded bytes: the PNG a document stores (or the bytes of another still format it
// came in, until its PNG is made). Pictures made in memory (pasted or imported bitmaps, a video's first frame, the
// older raw archive form) hold their pixels until their PNG is made, in the background. Whatever is decoded from
// the bytes (the whole picture and its halvings) lives in the process's picture cache under `cacheOwner`.
//
// A picture's identity is what it was made from: a picture read or imported as PNG bytes is those bytes (its hash
// and equality come from them, nothing is decoded for them); a picture made as pixels is the digest of its pixels.
// Once the one kind's other form is known (the PNG of pixels, the digest of a decoded PNG), the de-duplication table
// finds the asset by that too, so that a picture read back is the live asset it was saved from.
struct FMImage::Content {
    // Fixed once the asset is published (set by the factory functions and the archive reader before
    // de-duplication).
    int width = 0, height = 0;  // of the picture; 0 x 0 without one
    uint64_t cacheOwner;
    float scale = 1;
    UUID uuid;
    std::string originalURL;
    std::string temporaryPath;      // our own file in the temporary folder; deleted with the content
    bool identityByPixels = false;  // the picture was made as pixels (see above)

    std::atomic<uint32_t> hash{0};
    std::atomic<uint8_t> audioTrackAvailable{0};
    // Whether the bytes decode: not known until they are decoded (or checked), then for good.
    enum Readable : uint8_t { ReadableUnknown, ReadableYes, ReadableNo };
    std::atomic<uint8_t> readable{ReadableUnknown};

    mutable std::mutex mutex;  // guards the fields below
    std::shared_ptr<MediaAsset> videoAsset;
    image_detail::Encoded encoded;  // PNG when encodedIsPNG, else another still format
    bool encodedIsPNG = false;
    uint32_t pngHash = 0;                             // image_detail::hashOfBytes of the PNG, once it is there
    std::optional<image_detail::PixelDigest> digest;  // of the whole picture's pixels, once known
    CGImageRef pixels;                                // a picture made in memory, until its PNG is made
    CGRect opaqueRect = CGRectNull;
    std::vector<std::weak_ptr<const Bitmap>> levelsInUse;  // by level: found again while someone holds one
    CGImageRef heldAhead;                                  // the picture decoded ahead (adoptDecodedAhead), for a while
    std::weak_ptr<FMImage> registered;                     // the asset the de-duplication table knows this content by

    std::mutex decodeMutex;  // one decode or reduction of this picture at a time
    std::mutex encodeMutex;  // one encoding of its PNG at a time (taken before decodeMutex)

    // Main thread: requests of levels (mipmapImageAtLevel) wait in turn behind the one being made.
    struct Request {
        int level;
        FMImage::MipmapCallback callback;
        PictureRequestPlace place;
    };
    bool fetching = false;
    std::vector<Request> waitingRequests;

    Content();
    ~Content();
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    bool hasPicture() const { return width > 0 && height > 0; }
    // How many levels the picture has (level 0 the picture, then halvings until a side is at most 1).
    int levelCount() const;
    // The first level drawn: 0, or for a picture larger than the program lets in (documents of earlier versions
    // hold them) the first level within that size. Levels before it are never made.
    int firstLevel() const;
    // The level's pixels when they are at hand (held, in the cache, or still in use somewhere); never decodes.
    CGImageRef levelAtHand(int level);
    // The level's pixels (the level clamped to the chain), decoding and reducing where needed; nullptr without a
    // picture. A picture whose bytes do not decode answers one grey pixel (and is marked unreadable). Where memory
    // runs out for the decode it throws std::bad_alloc, as any allocation does, and keeps nothing of the attempt: the
    // picture is decoded again at the next request.
    CGImageRef level(int level);
    // Takes the picture decoded ahead from the bytes this content was made of: the reduced levels kept as made levels
    // are, the picture itself held for kDecodedAheadHold seconds (and found while anyone else holds it), the digest of
    // its pixels noted. Nothing for a picture of another size.
    static void adoptDecodedAhead(const std::shared_ptr<Content>& content, const DecodedAhead& decoded);
    // Stores a picture made in memory (canonical, with its size) as the asset's pixels, dropping what it had.
    void setPixels(CGImageRef bitmap);
    // Stores the PNG bytes of a picture read or imported as PNG: its identity (see above), its size from its header.
    void setPNG(image_detail::Encoded png, int width, int height);
    // Stores the picture of a still image's bytes (a file's, pasted data): a PNG as setPNG (nothing decoded), other
    // formats as setStillBytes. False when they hold no picture, or one larger than a document takes (`refusal`
    // then says so).
    bool setStillPicture(std::vector<uint8_t> bytes, Error* refusal);
    // Stores a picture read or imported in another still format: those bytes (until its PNG is made) and, from the
    // picture decoded of them, its size and identity (the digest of its pixels). Without a picture the bytes do not
    // decode: they are kept as they are (one grey pixel drawn).
    void setStillBytes(image_detail::Encoded bytes, const CGImageRef& decoded);
    // The PNG bytes, made (and from then on the picture's own form) when there are none. A picture whose bytes do
    // not decode answers those bytes as they are, whatever their format, so that a save writes them back unchanged.
    // Where memory runs out for making them it throws std::bad_alloc (made at the next call).
    image_detail::Encoded png();
    // Makes the PNG of pixels held in memory in the background, so that they can then leave memory.
    static void encodeInTheBackground(const std::shared_ptr<Content>& content);
    // Keeps a level made or decoded: in the cache when it is small enough to be worth keeping there, and findable
    // while in use.
    void keepLevel(int level, const CGImageRef& bitmap);
    // Makes a level findable while someone holds it (levelAtHand), without keeping it.
    void notePixelsInUse(int level, const CGImageRef& bitmap);
    // Records the digest of the picture's pixels made while decoding it, and what decoding told.
    void noteDecoded(const image_detail::PixelDigest& made);
    void noteUnreadable();
};

// A picture decoded ahead of its asset (FMImage::decodeAhead).
struct FMImage::DecodedAhead {
    std::vector<CGImageRef> levels;  // level 0 the picture, then each halving
    image_detail::PixelDigest digest;
    uint32_t bytesHash = 0;  // image_detail::hashOfBytes of the bytes decoded
};

namespace image_detail {

// The canonical form of a bitmap (tight rows), or nullptr for a bitmap that is empty or inconsistent.
CGImageRef canonicalBitmap(const CGImageRef& image);

// The digest and hash of a bitmap's pixels (the hash of an asset made as pixels; never 0).
PixelDigest digestOfBitmap(const Bitmap& bitmap);
uint32_t contentHashOfBitmap(const CGImageRef& bitmap);
// The hash of encoded bytes (the hash of an asset made from its PNG; never 0), from their length and their first and
// last 4 KiB: reading a document hashes none of its pictures whole.
uint32_t hashOfBytes(std::span<const uint8_t> bytes, int width, int height);

// Level `level` (1 or more) of the picture a PNG holds, made from its rows a band at a time (level 0 is never whole in
// memory), with the digest of its pixels. `outcome` says whether it was made, or the bytes do not decode row by row
// (interlaced) or at all, or memory ran out for the decode.
enum class RowsOutcome { Made, Interlaced, Unreadable, OutOfMemory };
CGImageRef levelFromPNGRows(std::span<const uint8_t> png, int width, int height, int level, PixelDigest* digest,
                            RowsOutcome* outcome);
// Every level of the chain of the picture a PNG holds (level 0 the picture itself), from one decode of its rows (an
// interlaced one decoded whole), with the digest of its pixels; none when the bytes do not decode to a picture of
// width x height, and none once `stop` (when given) holds true: the decode ends within a row. Memory that runs out
// for the decode throws std::bad_alloc.
std::vector<CGImageRef> chainFromPNG(std::span<const uint8_t> png, int width, int height, PixelDigest* digest,
                                     const std::atomic<bool>* stop = nullptr);

// The mipmap chain of a bitmap: level 0 the bitmap, then halvings (rounded up) until a side is at most 1.
std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap);
// Level n of a picture of width x height (level 0 the picture): ceil(width / 2^n) x ceil(height / 2^n).
std::pair<int, int> levelSize(int width, int height, int level);
// Level `toLevel` of a picture of width x height, with the pixels its chain holds (makeMipmapChain), made from level
// `fromLevel` (`from`) as its rows go down the chain a band at a time: only the level asked for is ever whole in
// memory. Null when `from` is not that level of the picture or `toLevel` is not below it.
CGImageRef reduceRowsToLevel(const Bitmap& from, int width, int height, int fromLevel, int toLevel);

// The picture of encoded bytes (PNG or another still format), or nullptr when they do not decode or hold more than
// `maxPixels`, or when memory ran out for the decode (`outOfMemory` then set: the bytes may decode another time). The
// caller holds a picture_cache::Reservation for it where its size is known.
CGImageRef decodePicture(std::span<const uint8_t> bytes, int64_t maxPixels, bool* outOfMemory);
// Logs that a picture of width x height could not be decoded for want of memory and throws std::bad_alloc: the request
// fails, nothing of it is kept, and the picture is decoded again at the next.
[[noreturn]] void pictureMemoryShort(int width, int height);
// What the pixels of a picture of width x height take.
inline size_t decodedBytes(int64_t width, int64_t height) { return size_t(width) * size_t(height) * 4; }

// Creates a new file in the temporary folder named after tempVideoURLForURL(url) (never replacing anything,
// mode 0600; removed at exit if still there) and fills it with `bytes`, or with a copy of `sourcePath`. Answers the
// file's path, or empty when no file could be created. `complete` tells whether all the bytes were written.
std::string writeTemporaryMediaFile(const std::string& url, const uint8_t* bytes, size_t length,
                                    bool* complete = nullptr);
std::string copyToTemporaryMediaFile(const std::string& url, const std::string& sourcePath, bool* complete = nullptr);

// Deletes a media file made by the functions above (errors ignored).
void removeTemporaryMediaFile(const std::string& path);

// Deletes every media file made above that still exists (run at exit, when live assets are never destroyed).
void removeLeftoverTemporaryMediaFiles();

// Whether two files have the same bytes (false when either cannot be read).
bool filesHaveEqualContents(const std::string& a, const std::string& b);

// De-duplication of an asset just read: answers the live equal asset (or the asset itself) and registers the
// asset in either case, so that content shared by several read copies stays findable while any of them lives.
FMImagePtr deduplicateDecodedImage(const FMImagePtr& image);
// Makes a content's asset findable by a further form of its picture now known (see Content): its PNG's hash or its
// pixels' hash.
void registerFurtherForm(FMImage::Content& content, uint32_t formHash);
// One grey pixel: what a picture whose bytes do not decode is drawn as.
const CGImageRef& unreadablePicture();

// The last path component of a URL (or path), percent escapes decoded; empty when there is none.
std::string lastPathComponentOfURL(std::string_view url);

}  // namespace image_detail
}  // namespace fm
