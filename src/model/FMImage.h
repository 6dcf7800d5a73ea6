#pragma once
// FMImage: the asset behind an image, video or audio layer.
//
// An asset keeps a canonical bitmap (for a video its first frame, upright; none for audio), for video and
// audio a private copy of the media file in the temporary folder (deleted with the asset), the display scale,
// a stable identifier and the URL it came from. Equal assets are shared process-wide: every factory function
// answers the one live instance equal to the new one (see deduplicatedImageWithImage). It also makes mipmap
// chains on the concurrent "Mipmap Queue" and finds the bitmap's largest opaque rectangle in the background.
//
// URLs are file URL texts ("file:///path/with%20escapes.png"); functions taking a URL also accept a plain
// absolute path.
//
// Threads: the factory functions and the de-duplication table may be used from any thread. Mipmap requests
// deliver on the main queue. An asset read from an archive whose equal is already live shares that asset's
// content (bitmap, media file, identifier, scale, URL, caches): the two answer isEqual at once and behave as
// one asset.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/UUID.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "util/Geometry.h"
#include "util/Map.h"

namespace fm {

class FMImage;
class MediaAsset;
using FMImagePtr = std::shared_ptr<FMImage>;

// Kinds of asset (`type`).
enum : uint8_t {
    FMImageTypeImage = 1,  // a bitmap, no media file
    FMImageTypeVideo = 2,  // a media file and its first frame
    FMImageTypeAudio = 3,  // a media file, no bitmap
};

// Told about every asset written while it is the current thread's encoding delegate; the media and bitmap
// bytes are then left out of the archive.
class FMImageEncodingDelegate {
public:
    virtual ~FMImageEncodingDelegate() = default;
    // image:didEncodeWithID:
    virtual void image(const FMImage& image, const UUID& identifier) = 0;
};

class FMImage : public Object, public Coding {
public:
    // An empty asset: no bitmap, scale 1, a new random identifier. Use the factory functions.
    FMImage();
    ~FMImage() override;

    // ---- factory functions (all answer the shared live instance) ----
    // An image, video or audio asset from a local file; nullptr when an image file cannot be read. A name
    // containing "@2x" (before the extension) gives scale 2, "@3x" scale 3.
    static FMImagePtr imageWithURL(const std::string& fileURL);
    // nullptr for nullptr.
    static FMImagePtr imageWithOSImage(const CGImageRef& image);
    // The bitmap at the scale; originalURL becomes a fresh unique name in the temporary folder (no file is
    // written there).
    static FMImagePtr imageWithCGImage(const CGImageRef& image, float scale);
    // The live instance equal to `image` (by hash, isEqual and scale), registering `image` when there is none.
    static FMImagePtr deduplicatedImageWithImage(const FMImagePtr& image);

    // ---- queries ----
    CGImageRef CGImage() const;
    // The platform image of the bitmap at its own size (the bitmap itself).
    CGImageRef osImage() const { return CGImage(); }
    // PNG bytes of the bitmap (cached); none without a bitmap.
    std::optional<std::vector<uint8_t>> pngData() const;
    float scale() const;
    CGSize pixelSize() const;
    // Pixel size divided by the scale, each rounded up.
    CGSize pointSize() const;
    uint8_t type() const;
    bool isVideoOrAudio() const;
    const UUID& uuid() const;
    std::string originalURL() const;
    // The local copy of the video or audio file; empty for an image or when it could not be made.
    std::string temporaryFileURL() const;
    std::string mediaURL() const { return temporaryFileURL(); }
    // The media asset of the temporary file, made on first use (its tracks and duration then load in the
    // background and set audioTrackAvailable); nullptr without a temporary file.
    std::shared_ptr<MediaAsset> mediaAsset() const;
    // Seconds of the media's duration (0 without media).
    double duration() const;
    // 0 not yet known, 1 the media has an audio track, 2 it has none.
    uint8_t audioTrackAvailable() const;

    // The largest opaque rectangle, normalised to the bitmap's size; the null rectangle until analysed.
    CGRect opaqueRect() const;
    void setOpaqueRect(const CGRect& rect);
    // Starts the analysis (once, in the background) and answers the current opaqueRect: the zero rectangle
    // until the analysis has finished.
    CGRect maxOpaqueRect() const;
    Rect2 maxOpaqueFMRect() const;

    // 32-bit content hash (never 0); equal assets have equal hashes.
    uint32_t contentHash() const;
    size_t hash() const override { return contentHash(); }
    bool isEqual(const Object& other) const override;
    // "image %gx%g", "video %gs %gx%g", "audio %gs" or "FMImage: unknown type".
    std::string description() const override;
    std::string className() const override { return "FMImage"; }

    // ---- mipmaps ----
    // The level suited to a size in pixels: log2 of the smaller of width / max(w, 1) and
    // height / max(h, 1), at least 0, fraction dropped.
    int mipmapLevelForSize(CGSize size) const;
    using MipmapCallback = std::function<void(const CGImageRef&)>;
    // Main thread. Level 0 or below: the bitmap at once. Otherwise the entry min(level, count - 1) of the
    // chain (nullptr for an empty chain): at once when the chain exists, else on the main queue once it has
    // been made on the "Mipmap Queue".
    void mipmapImageAtLevel(int level, MipmapCallback callback);
    // Requests that find a chain being made wait behind every chain submitted before the barrier.
    static void addRequestBarrier();
    // Makes the request for the level of `size` and waits for its delivery. Not for the main thread, whose
    // loop delivers; called there it answers from the finished chain or makes the chain at once.
    CGImageRef sync_mipmapImageForSize(CGSize size);

    // ---- per-thread archiving hooks ----
    static void setEncodingDelegate(std::shared_ptr<FMImageEncodingDelegate> delegate);
    static std::shared_ptr<FMImageEncodingDelegate> encodingDelegate();
    // 1 (any non-zero style): reading skips the media data. 0 when unset.
    static void setDecodingStyle(int64_t style);
    static int64_t decodingStyle();

    // The one charge of a document's pictures, made before any is decoded, by every read of a document. While one
    // lives on a thread, the archive read there has its pictures' cost once open (PictureMemory) charged to the
    // document's budget, all of them: an archive whose pictures exceed it fails at once, with nothing decoded.
    // What they cost is also held in the process's PictureMemory until it ends (waiting, first, while other reads
    // hold too much of it); an archive with pictures whose size only decoding tells holds all of it. The PNG
    // pictures are decoded in parallel ahead of the reader (in archive order), and reading an asset takes its
    // picture from them. It waits for the decodes when it ends; it must end before the unarchiver does.
    class PicturesDecodedAhead {
    public:
        explicit PicturesDecodedAhead(KeyedUnarchiver& coder);
        ~PicturesDecodedAhead();
        PicturesDecodedAhead(const PicturesDecodedAhead&) = delete;
        PicturesDecodedAhead& operator=(const PicturesDecodedAhead&) = delete;
        struct State;

    private:
        std::unique_ptr<State> state_;
        State* previous_ = nullptr;
        uint64_t held_ = 0;  // of the process's PictureMemory
    };

    // ---- keyed archive ----
    std::vector<std::string> archiveClassChain() const override { return {"FMImage", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    // An asset read while an equal one is live is answered as that live asset.
    std::shared_ptr<Object> replacementAfterDecoding() override;

    struct Content;  // shared state (see the implementation)

private:
    // Stores a bitmap in canonical form (tight rows) and drops the cached PNG bytes.
    void setCGImage(CGImageRef image);
    std::shared_ptr<Content> content_;
    std::shared_ptr<FMImage> liveEqual_;  // set while decoding when an equal asset is already shared
};

// The memory that the pictures of the documents being read may take, process-wide, and what a picture costs in
// it. A read holds what its document's pictures cost (FMImage::PicturesDecodedAhead) from before it decodes any
// until it ends, so reads at the same time (documents named at launch) take their turns rather than together
// taking more; one whose pictures fit alone never waits for itself.
namespace PictureMemory {
// What the pictures of one document may cost, and what reads may hold together.
inline constexpr uint64_t kBudgetBytes = uint64_t(1) << 30;
// What a decoded picture of `pixels` costs once its document is open: its bitmap (4 bytes a pixel), its reduced
// copies for drawing it small (a third of that) and the copy a renderer draws from (as much as the bitmap).
uint64_t costOfPixels(uint64_t pixels);
// The most pixels that `bytes` pay for.
uint64_t pixelsForCost(uint64_t bytes);
// The most pixels of one picture that a document can take and still open again: a larger one is refused where it
// would enter (files, dropped or pasted data, design-tool imports), before it is decoded where that can be told.
int64_t mostPixelsOfAPicture();
// Takes `bytes` (at most kBudgetBytes), waiting while other holders' and these would exceed the budget; holders
// are served in the order they came.
void take(uint64_t bytes);
void give(uint64_t bytes);
// What is held now, and how many wait (for tests).
uint64_t held();
size_t waiting();
}  // namespace PictureMemory

// Whether a file URL's type is one of the movie and audio types the application plays.
bool isSupportedVideoType(const std::string& fileURL);
// A file URL in the temporary folder named "<unique>_<last path component of url>" ("temp" when it has none).
// The component is reduced to a plain file name first, so no URL can name a path outside the folder.
std::string tempVideoURLForURL(const std::string& url);

// Registers FMImage with the keyed unarchiver (once; any thread).
void registerImageArchiveClasses();

}  // namespace fm
