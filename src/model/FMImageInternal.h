#pragma once
// Shared state of FMImage and helpers used by its implementation files.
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

// Everything an asset is. Assets that de-duplication merged after reading share one Content.
//
// The picture's own form is its encoded bytes: the PNG a document stores (or the bytes of another still format it
// came in, until its PNG is made). Pictures made in memory (pasted or imported bitmaps, a video's first frame, the
// older raw archive form) hold their pixels until their PNG is made, in the background. Whatever is decoded from
// the bytes (the whole picture and its halvings) lives in the process's picture cache under `cacheOwner`.
struct FMImage::Content {
    // Fixed once the asset is published (set by the factory functions and the archive reader before
    // de-duplication).
    int width = 0, height = 0;  // of the picture; 0 x 0 without one
    uint64_t cacheOwner;
    float scale = 1;
    UUID uuid;
    std::string originalURL;
    std::string temporaryPath;  // our own file in the temporary folder; deleted with the content

    std::atomic<uint32_t> hash{0};
    std::atomic<uint8_t> audioTrackAvailable{0};

    mutable std::mutex mutex;  // guards the fields below
    std::shared_ptr<MediaAsset> videoAsset;
    std::shared_ptr<const std::vector<uint8_t>> encoded;  // PNG when encodedIsPNG, else another still format
    bool encodedIsPNG = false;
    CGImageRef pixels;  // a picture made in memory, until its PNG is made
    CGRect opaqueRect = CGRectNull;
    std::vector<std::weak_ptr<const Bitmap>> levelsInUse;  // by level: found again while someone holds one

    std::mutex decodeMutex;  // one decode or reduction of this picture at a time
    std::mutex encodeMutex;  // one encoding of its PNG at a time (taken before decodeMutex)

    // Main thread: requests of levels (mipmapImageAtLevel) wait in turn behind the one being made.
    bool fetching = false;
    std::vector<std::pair<int, FMImage::MipmapCallback>> waitingRequests;

    Content();
    ~Content();
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    bool hasPicture() const { return width > 0 && height > 0; }
    // How many levels the picture has (level 0 the picture, then halvings until a side is at most 1).
    int levelCount() const;
    // The level's pixels when they are at hand (held, in the cache, or still in use somewhere); never decodes.
    CGImageRef levelAtHand(int level);
    // The level's pixels (the level clamped to the chain), decoding and reducing where needed; nullptr without a
    // picture or when the bytes no longer decode.
    CGImageRef level(int level);
    // Stores a picture made in memory (canonical, with its size) as the asset's pixels, dropping what it had.
    void setPixels(CGImageRef bitmap);
    // The PNG bytes, made (and from then on the picture's own form) when there are none.
    std::shared_ptr<const std::vector<uint8_t>> png();
    // Makes the PNG of pixels held in memory in the background, so that they can then leave memory.
    static void encodeInTheBackground(const std::shared_ptr<Content>& content);
    // Keeps a level made or decoded: in the cache when it is small enough to be worth keeping there, and findable
    // while in use.
    void keepLevel(int level, const CGImageRef& bitmap);
    // Makes a level findable while someone holds it (levelAtHand), without keeping it.
    void notePixelsInUse(int level, const CGImageRef& bitmap);
};

namespace image_detail {

// The canonical form of a bitmap (tight rows), or nullptr for a bitmap that is empty or inconsistent.
CGImageRef canonicalBitmap(const CGImageRef& image);

// The content hash of a bitmap (FMImage::contentHash; never 0).
uint32_t contentHashOfBitmap(const CGImageRef& bitmap);

// The mipmap chain of a bitmap: level 0 the bitmap, then halvings (rounded up) until a side is at most 1.
std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap);
// Level n of a picture of width x height (level 0 the picture): ceil(width / 2^n) x ceil(height / 2^n).
std::pair<int, int> levelSize(int width, int height, int level);
// Level `to` made from level `from` of a picture of width x height, halving one level at a time as the chain
// does, each level made handed to `made`.
CGImageRef reduceToLevel(CGImageRef from, int width, int height, int fromLevel, int toLevel,
                         const std::function<void(int, const CGImageRef&)>& made);

// The picture of encoded bytes (PNG or another still format), or nullptr when they do not decode or hold more than
// `maxPixels`. The caller holds a picture_cache::Reservation for it where its size is known.
CGImageRef decodePicture(std::span<const uint8_t> bytes, int64_t maxPixels);
// What the pixels of a picture of width x height take.
inline size_t decodedBytes(int64_t width, int64_t height) { return size_t(width) * size_t(height) * 4; }

// Creates a new file in the temporary folder named after tempVideoURLForURL(url) (never replacing anything,
// mode 0600; removed at exit if still there) and fills it with `bytes`, or with a copy of `sourcePath`. Answers the file's path, or empty when
// no file could be created. `complete` tells whether all the bytes were written.
std::string writeTemporaryMediaFile(const std::string& url, const uint8_t* bytes, size_t length,
                                    bool* complete = nullptr);
std::string copyToTemporaryMediaFile(const std::string& url, const std::string& sourcePath,
                                     bool* complete = nullptr);

// Deletes a media file made by the functions above (errors ignored).
void removeTemporaryMediaFile(const std::string& path);

// Deletes every media file made above that still exists (run at exit, when live assets are never destroyed).
void removeLeftoverTemporaryMediaFiles();

// Whether two files have the same bytes (false when either cannot be read).
bool filesHaveEqualContents(const std::string& a, const std::string& b);

// De-duplication of an asset just read: answers the live equal asset (or the asset itself) and registers the
// asset in either case, so that content shared by several read copies stays findable while any of them lives.
FMImagePtr deduplicateDecodedImage(const FMImagePtr& image);

// The last path component of a URL (or path), percent escapes decoded; empty when there is none.
std::string lastPathComponentOfURL(std::string_view url);

}  // namespace image_detail
}  // namespace fm
