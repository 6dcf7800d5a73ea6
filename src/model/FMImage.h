#pragma once
// FMImage: the asset behind an image, video or audio layer.
//
// An asset keeps a picture (for a video its first frame, upright; none for audio), for video and audio a private
// copy of the media file in the temporary folder (deleted with the asset), the display scale, a stable identifier
// and the URL it came from. Equal assets are shared process-wide: every factory function answers the one live
// instance equal to the new one (see deduplicatedImageWithImage).
//
// A picture is kept as its encoded bytes (the PNG a document stores); its pixels are decoded when they are asked
// for, at the size asked for where that is smaller (a level of its mipmap chain), and live in the process's picture
// cache (platform/graphics/PictureCache.h), which keeps what is in use and lets the rest go as room is needed. A
// caller holds the pixels it was given for as long as it uses them, no longer. Pictures made in memory (pasted or
// imported bitmaps, a video's first frame) hold their pixels until their PNG is made, in the background.
//
// URLs are file URL texts ("file:///path/with%20escapes.png"); functions taking a URL also accept a plain
// absolute path.
//
// Threads: the factory functions, the de-duplication table and the pixels may be used from any thread. Mipmap
// requests deliver on the main queue. An asset read from an archive whose equal is already live shares that asset's
// content (picture, media file, identifier, scale, URL, caches): the two answer isEqual at once and behave as one
// asset.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/PictureRequests.h"
#include "platform/foundation/Error.h"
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
    // An image, video or audio asset from a local file; nullptr when an image file cannot be read, or holds a
    // picture larger than a document takes (`refusal` then says so, to be shown). A name containing "@2x" (before
    // the extension) gives scale 2, "@3x" scale 3. A PNG file is not decoded: its header tells its size.
    static FMImagePtr imageWithURL(const std::string& fileURL, Error* refusal = nullptr);
    // An image asset from a still image's bytes (PNG, JPEG, ...), as imageWithURL makes one from a file's; no URL.
    // With the picture decoded ahead from those very bytes (decodeAhead), the asset has its levels at hand at once.
    struct DecodedAhead;
    static FMImagePtr imageWithData(std::vector<uint8_t> bytes, Error* refusal = nullptr,
                                    std::shared_ptr<const DecodedAhead> decoded = nullptr);
    // PNG bytes decoded ahead of the asset made of them, once and off the main thread (a paste checks its picture
    // so): the picture and every level of its chain, which that asset then has at hand, so that the views that first
    // show it draw it at once, whatever its size on screen. The reduced levels are kept as any level made is (in the
    // picture cache); the picture itself is held for kDecodedAheadHold seconds, and from then on only while someone
    // draws it. Null for bytes that do not decode, are no PNG, or hold more pixels than a document takes; null too
    // once `stop` holds true (the decode ends within a row of it). Memory that runs out for the decode throws
    // std::bad_alloc: the bytes may well decode another time.
    static std::shared_ptr<const DecodedAhead> decodeAhead(std::span<const uint8_t> png,
                                                           const std::atomic<bool>* stop = nullptr);
    static constexpr double kDecodedAheadHold = 10;
    // nullptr for nullptr.
    static FMImagePtr imageWithOSImage(const CGImageRef& image);
    // The bitmap at the scale; originalURL becomes a fresh unique name in the temporary folder (no file is
    // written there).
    static FMImagePtr imageWithCGImage(const CGImageRef& image, float scale);
    // The live instance equal to `image` (by hash, isEqual and scale), registering `image` when there is none.
    static FMImagePtr deduplicatedImageWithImage(const FMImagePtr& image);

    // ---- queries ----
    // Those that decode pixels not at hand (CGImage, pictureForSize, pictureAtLevel, sync_mipmapImageForSize, pngData)
    // throw std::bad_alloc where memory runs out for the decode, as any allocation does: that call fails, nothing of it
    // is kept, and the picture is decoded again at the next (a picture whose bytes do not decode is another matter:
    // pictureIsUnreadable). Drawings that must not wait take the pixels at hand, and the requests below.
    // The whole picture's pixels, decoded when they are not at hand (see above); nullptr without a picture.
    CGImageRef CGImage() const;
    // The platform image of the picture at its own size (the same pixels).
    CGImageRef osImage() const { return CGImage(); }
    // Whether the asset has a picture (an image, a video's first frame), without decoding it.
    bool hasBitmap() const;
    // The picture at the level of its mipmap chain suited to being drawn `pixels` large (mipmapLevelForSize):
    // never smaller than that in both sides unless it is the picture itself. Decodes what is not at hand.
    CGImageRef pictureForSize(CGSize pixels) const;
    // The same when its pixels are at hand (kept, or held by someone), else nullptr: never decodes.
    CGImageRef pictureAtHandForSize(CGSize pixels) const;
    // The level for that size when at hand, else the nearest level at hand (a larger one first), else nullptr: never
    // decodes.
    CGImageRef pictureNearestAtHand(CGSize pixels) const;
    // Level `level` of the chain (clamped to it; 0: the picture, or for a picture larger than the program lets in the
    // first level within that size), and its size in pixels (nothing decoded).
    CGImageRef pictureAtLevel(int level) const;
    CGSize pictureSizeAtLevel(int level) const;
    // The owner under which the picture cache keeps what is made of this picture (a renderer's copies too).
    uint64_t pictureCacheOwner() const;
    // PNG bytes of the picture (made once, and from then on kept as the picture); none without a picture.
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
    // Main thread. The level min(level, count - 1) of the chain (level 0 and below: the picture; nullptr without
    // one): at once when its pixels are at hand, else on the main queue once they have been made on the
    // "Mipmap Queue", in the turn `place` gives the request (PictureRequests.h; a request dropped before its turn
    // calls the place's `dropped` instead). Requests for an asset whose level is being made wait behind it. A level
    // that could not be made (memory short for its decode) comes as nullptr: nothing is kept of it, and the next
    // request makes it again.
    void mipmapImageAtLevel(int level, MipmapCallback callback, PictureRequestPlace place = {});
    // Requests that find a chain being made wait behind every chain submitted before the barrier.
    static void addRequestBarrier();
    // Whether the picture's bytes are known not to decode: found when it was first decoded (drawn), or when it was
    // read from what its PNG's header and chunks tell (no image data, or too little of it for its size). Such a
    // picture is drawn grey; its bytes are kept and saved as they are.
    bool pictureIsUnreadable() const;
    // Main thread: `told` is called on the main queue each time a picture is newly found not to decode, until the
    // observation is ended with the answer.
    static uint64_t observeUnreadablePictures(std::function<void()> told);
    static void endUnreadablePicturesObservation(uint64_t observation);
    // The level of `size`, made on the calling thread where it is not at hand (any thread).
    CGImageRef sync_mipmapImageForSize(CGSize size);

    // ---- per-thread archiving hooks ----
    static void setEncodingDelegate(std::shared_ptr<FMImageEncodingDelegate> delegate);
    static std::shared_ptr<FMImageEncodingDelegate> encodingDelegate();
    // 1 (any non-zero style): reading skips the media data. 0 when unset.
    static void setDecodingStyle(int64_t style);
    static int64_t decodingStyle();

    // While one lives on a thread, pictures read there from an archive inside `bytes` keep views into them (kept
    // alive by `owner`) instead of copies: a document's pictures stay in the buffer its file was read into.
    class ArchiveBuffer {
    public:
        ArchiveBuffer(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);
        ~ArchiveBuffer();
        ArchiveBuffer(const ArchiveBuffer&) = delete;
        ArchiveBuffer& operator=(const ArchiveBuffer&) = delete;
        const std::shared_ptr<const void> owner;
        const std::span<const uint8_t> bytes;

    private:
        const ArchiveBuffer* previous_;
    };
    // Whether every PNG picture of an archive claims (in its header) no more than the PNG reader decodes; when not,
    // the coder fails with "A picture of the file has W x H pixels, ..." (nothing decoded, nothing read). Every read
    // of a document asks before it reads (prototypeFromData).
    static bool picturesFitTheReader(KeyedUnarchiver& coder);
    // The pixels the PNG pictures of a keyed archive claim in their headers, all together (nothing decoded; 0 for
    // what is not an archive).
    static uint64_t claimedPixelsOfArchive(std::span<const uint8_t> archive);

    // ---- keyed archive ----
    std::vector<std::string> archiveClassChain() const override { return {"FMImage", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    // An asset read while an equal one is live is answered as that live asset.
    std::shared_ptr<Object> replacementAfterDecoding() override;

    struct Content;  // shared state (see the implementation)
    // De-duplication (the implementation's): the live asset for `image` (see the source).
    static FMImagePtr deduplicate(const FMImagePtr& image, bool alias);
    static bool sameAsset(const FMImage& live, const FMImage& image);

private:
    static FMImagePtr sharedAndEncoded(const FMImagePtr& image);
    std::shared_ptr<Content> content_;
    std::shared_ptr<FMImage> liveEqual_;  // set while decoding when an equal asset is already shared
};

// What a picture may take once drawn, and so how large a picture the program lets in.
namespace PictureMemory {
// What one picture drawn whole may cost.
inline constexpr uint64_t kBudgetBytes = uint64_t(1) << 30;
// What a picture of `pixels` costs drawn whole: its pixels (4 bytes a pixel), its reduced copies (a third of that)
// and the copy a renderer draws from (as much as the pixels).
uint64_t costOfPixels(uint64_t pixels);
// The most pixels that `bytes` pay for.
uint64_t pixelsForCost(uint64_t bytes);
// The most pixels of one picture the program lets into a document (what kBudgetBytes pays for): a larger one is
// refused where it would enter (files, dropped or pasted data, design-tool imports), before it is decoded where
// that can be told. Reading takes larger ones, up to what the PNG reader decodes (documents of earlier versions).
int64_t mostPixelsOfAPicture();
// Whether a picture of width x height pixels may enter a document (mostPixelsOfAPicture). When not, the refusal is
// logged and `refusal` (may be null) gets the error to show, naming the size (a size not known: negative sides) and
// the limit.
bool admits(int64_t width, int64_t height, Error* refusal);
}  // namespace PictureMemory

// Whether a file URL's type is one of the movie and audio types the application plays.
bool isSupportedVideoType(const std::string& fileURL);
// A file URL in the temporary folder named "<unique>_<last path component of url>" ("temp" when it has none).
// The component is reduced to a plain file name first, so no URL can name a path outside the folder.
std::string tempVideoURLForURL(const std::string& url);

// Registers FMImage with the keyed unarchiver (once; any thread).
void registerImageArchiveClasses();

}  // namespace fm
