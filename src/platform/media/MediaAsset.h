#pragma once
// A movie or audio file and what can be learnt from it: its duration and tracks (with each video track's
// display transform), loaded at once or in the background, and still frames at a given time.
//
// Files are opened only through the local file protocol and only with the demuxers of the formats the
// application supports (QuickTime / MPEG-4 / 3GPP, AVI, MP3 / MP2, AAC, AIFF, WAVE, AU, AC-3, E-AC-3, Audible),
// so a file cannot make the media layer read other files or the network.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/media/MediaTime.h"

namespace fm {

inline constexpr const char* kMediaErrorDomain = "com.tarnwick.fablemark.media";
// Error codes of kMediaErrorDomain.
enum MediaErrorCode : int64_t {
    MediaErrorCannotOpen = 1,          // missing or unreadable file
    MediaErrorFormatNotSupported = 2,  // not a format the application reads
    MediaErrorDecodeFailed = 3,        // damaged data or no decoder
    MediaErrorNoVideoTrack = 4,
    MediaErrorNoImageAtTime = 5,
    MediaErrorTooLarge = 6,     // beyond the decoding limits below
    MediaErrorOutOfMemory = 7,  // memory or a thread short: may decode another time
};

enum class MediaType { Video, Audio, Other };

struct MediaTrack {
    int trackID = 0;  // 1-based
    MediaType mediaType = MediaType::Other;
    std::string codec;  // four-character code, e.g. "avc1", "aac "; empty when unknown
    // Video: the encoded picture size and the transform that maps it to its upright display
    // (x' = a*x + c*y + tx, y' = b*x + d*y + ty), from the track's display matrix.
    CGSize naturalSize;
    CGAffineTransform preferredTransform = CGAffineTransformIdentity;
    double nominalFrameRate = 0;
    // Average data rate in bits per second: the container's figure, or the track's packet sizes over its
    // duration when the container gives none.
    double estimatedDataRate = 0;
    // Video: the decoded pictures carry an alpha channel.
    bool hasAlpha = false;
    // Where the track starts on the clip's time line, which counts from the clip's earliest video or audio stream
    // (the player, the reader and still pictures count from there too), and how long it lasts.
    MediaTime start = MediaTime::zero();
    MediaTime duration = MediaTime::invalid();
};

class MediaAsset : public std::enable_shared_from_this<MediaAsset> {
public:
    enum class Status { Unknown, Loading, Loaded, Failed };

    static std::shared_ptr<MediaAsset> assetWithPath(std::string path);
    ~MediaAsset();

    const std::string& path() const { return path_; }

    // Reads the file's duration and tracks (once; later calls return the result). Blocks the caller.
    Status load();
    // Loads on a background thread and then calls `completion` on that thread. The asset stays alive until
    // the completion has run. A completion for an asset already loaded still runs on a background thread.
    void loadValuesAsynchronously(std::function<void()> completion);

    Status status() const { return status_.load(); }
    // The loading failure, when Status::Failed.
    std::optional<Error> error() const;

    // These load synchronously when not yet loaded. The duration runs from the clip's origin to the end of its last
    // video or audio track (the container's figure where the tracks give none); that of a file that cannot be read
    // is invalid.
    MediaTime duration();
    std::vector<MediaTrack> tracks();
    std::vector<MediaTrack> tracksWithMediaType(MediaType type);

private:
    explicit MediaAsset(std::string path) : path_(std::move(path)) {}
    Status readTracks();  // mutex_ held
    std::string path_;
    std::atomic<Status> status_{Status::Unknown};
    mutable std::mutex mutex_;  // guards the fields below and serialises loading
    std::optional<Error> error_;
    MediaTime duration_ = MediaTime::invalid();
    std::vector<MediaTrack> tracks_;
};

// Still frames of a movie's first video track.
class MediaImageGenerator {
public:
    explicit MediaImageGenerator(std::shared_ptr<MediaAsset> asset) : asset_(std::move(asset)) {}

    // Apply the track's preferredTransform so that the picture is upright (its size is then the transformed
    // size); otherwise the encoded pixels as they are.
    bool appliesPreferredTrackTransform = false;

    // The frame shown at `time`, exactly (no tolerance before or after): the last frame starting at or
    // before it, or the first frame when the time precedes every frame. `actualTime` receives its start.
    // The picture is canonical RGBA (premultiplied).
    Expected<Bitmap> copyCGImageAtTime(MediaTime time, MediaTime* actualTime = nullptr);

private:
    std::shared_ptr<MediaAsset> asset_;
};

// The largest picture, in pixels, the media layer decodes (larger ones are refused with MediaErrorTooLarge).
inline constexpr int64_t kMaxDecodedPixels = int64_t(1) << 28;
// The largest still image file read whole into memory.
inline constexpr size_t kMaxStillImageFileBytes = size_t(512) << 20;

// Still images: JPEG, TIFF, GIF (first frame), BMP and PNG, recognised by their content whatever the
// file's name. Colour is read as sRGB; the result is canonical RGBA (premultiplied). PNG is read by the
// graphics layer's PNG reader (platform/graphics/Png.h), the rest by FFmpeg. A picture of more than
// `maxPixels` (at most kMaxDecodedPixels) is refused with MediaErrorTooLarge before it is decoded. A decode that
// finds too little memory fails with MediaErrorOutOfMemory (never an exception); data that does not decode with
// another code.
Expected<Bitmap> decodeStillImageData(const uint8_t* bytes, size_t length, int64_t maxPixels = kMaxDecodedPixels);
// The width and height a JPEG's frame header (its first SOF segment) gives, without decoding it; none when the bytes
// are no JPEG or end before a frame header.
std::optional<std::pair<uint32_t, uint32_t>> jpegPixelSize(std::span<const uint8_t> bytes);
// The bytes of a still image file (a regular file of at most kMaxStillImageFileBytes), unread beyond that.
Expected<std::vector<uint8_t>> readStillImageFile(const std::string& path);
Expected<Bitmap> decodeStillImageFile(const std::string& path);

}  // namespace fm
