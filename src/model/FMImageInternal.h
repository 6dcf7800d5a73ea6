#pragma once
// Shared state of FMImage and helpers used by its implementation files.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/FMImage.h"
#include "platform/dispatch/Dispatch.h"

namespace fm {

// Everything an asset is. Assets that de-duplication merged after reading share one Content.
struct FMImage::Content {
    // Fixed once the asset is published (set by the factory functions and the archive reader before
    // de-duplication).
    CGImageRef bitmap;
    float scale = 1;
    UUID uuid;
    std::string originalURL;
    std::string temporaryPath;  // our own file in the temporary folder; deleted with the content

    std::atomic<uint32_t> hash{0};
    std::atomic<uint8_t> audioTrackAvailable{0};

    mutable std::mutex mutex;  // guards the fields below
    std::shared_ptr<MediaAsset> videoAsset;
    std::optional<std::vector<uint8_t>> pngData;
    CGRect opaqueRect = CGRectNull;
    enum class MipmapState { NotStarted, Running, Finished };
    MipmapState mipmapState = MipmapState::NotStarted;
    std::vector<CGImageRef> mipmaps;

    Content();
    ~Content();
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
};

namespace image_detail {

// The canonical form of a bitmap (tight rows), or nullptr for a bitmap that is empty or inconsistent.
CGImageRef canonicalBitmap(const CGImageRef& image);

// The content hash of a bitmap (FMImage::contentHash; never 0).
uint32_t contentHashOfBitmap(const CGImageRef& bitmap);

// The mipmap chain of a bitmap: level 0 the bitmap, then halvings (rounded up) until a side is at most 1.
std::vector<CGImageRef> makeMipmapChain(const CGImageRef& bitmap);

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
