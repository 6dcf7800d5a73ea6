#pragma once
// Shared FFmpeg helpers of the media layer (internal to src/platform/media).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}
struct SwsContext;

#include "platform/foundation/Error.h"
#include "platform/graphics/Bitmap.h"
#include "platform/graphics/Geometry.h"
#include "platform/media/MediaAsset.h"

namespace fm::media_detail {

// Quietens FFmpeg's console logging (errors only) once per process.
void initFFmpeg();

// The error lines FFmpeg's libraries log on this thread while the scope lives (otherwise nothing they log is kept):
// what an encoder that answers only "Generic error in an external library" said of why. initFFmpeg() first.
class LibraryErrorLines {
public:
    LibraryErrorLines();
    ~LibraryErrorLines();
    LibraryErrorLines(const LibraryErrorLines&) = delete;
    LibraryErrorLines& operator=(const LibraryErrorLines&) = delete;
    const std::vector<std::string>& lines() const { return lines_; }
    void add(const char* line);

private:
    std::vector<std::string> lines_;
    LibraryErrorLines* previous_;
};

Error mediaError(int64_t code, const std::string& description, int averror = 0);
// MediaErrorDecodeFailed, or MediaErrorOutOfMemory where FFmpeg's error says memory ran out.
Error decodeError(const std::string& description, int averror);

struct FormatCloser {
    void operator()(AVFormatContext* f) const;
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Opens a local movie or audio file with the supported demuxers only and reads its stream information.
Expected<FormatPtr> openMediaFile(const std::string& path);

// Opens a decoder for a stream, refusing pictures above `maxPixels` (at most the media layer's limit), with
// `threads` decoding threads (0: as many as FFmpeg picks).
Expected<CodecPtr> openDecoder(const AVStream* stream, int64_t maxPixels = kMaxDecodedPixels, int threads = 1);

// Canonical RGBA (premultiplied) pixels of a decoded frame, rows packed.
struct RGBAPixels {
    int width = 0;
    int height = 0;
    PixelBytes bytes;  // becomes a Bitmap's storage without a copy
};
// Finishes `count` converted pixels of four bytes with alpha last: premultiplied when the source had alpha,
// else made opaque.
void finishAlpha(uint8_t* pixels, size_t count, bool sourceHasAlpha);
Expected<RGBAPixels> frameToRGBA(const AVFrame* frame, int64_t maxPixels = kMaxDecodedPixels);
Bitmap toBitmap(RGBAPixels&& pixels);

// The room a converter may write into when it makes one packed plane (B, G, R, A or R, G, B, A) of `width` x `height`:
// libswscale's vector code writes whole blocks of pixels, past a row's end and so past the end of a buffer of exactly
// width x height pixels. Rows `stride` bytes apart (FFmpeg's own alignment of a frame's rows) and `size` bytes in all
// (the tail FFmpeg's own images keep).
inline constexpr size_t kConverterTail = 16 + 64 - 1;
struct PackedLayout {
    size_t rowBytes = 0;  // the rows handed on: width x 4 bytes, packed
    size_t stride = 0;
    size_t size = 0;
};
PackedLayout paddedPackedLayout(int width, int height);
// Moves the rows of a picture converted with `layout`'s stride together, in place, `rowBytes` apart.
void packRows(uint8_t* bytes, const PackedLayout& layout, int height);
// A picture libswscale reads keeps room after its bytes, which the library's vector code reads past the last row's end
// (within the storage, not the picture: reserved once, then kept by a buffer that is reused).
template <class Bytes>
void keepConverterTail(Bytes& bytes) {
    if (bytes.capacity() < bytes.size() + kConverterTail) bytes.reserve(bytes.size() + kConverterTail);
}

// Converts a picture into `bytes` as packed rows of four-byte pixels: `convert` is handed the buffer (resized to the
// padded layout) with its length and the padded stride, and writes the rows that far apart; the rows are then moved
// together and the buffer cut to width x height x 4 bytes. False (the buffer's content unspecified) when `convert`
// fails.
template <class Bytes, class Convert>
bool convertIntoPacked(Bytes& bytes, int width, int height, Convert&& convert) {
    const PackedLayout layout = paddedPackedLayout(width, height);
    bytes.resize(layout.size);
    if (!convert(bytes.data(), bytes.size(), int(layout.stride))) return false;
    packRows(bytes.data(), layout, height);
    bytes.resize(layout.rowBytes * size_t(height));
    return true;
}

// The picture mapped by an affine transform onto the bounding box of its transformed extent; pixels the
// transform leaves uncovered are transparent. Axis-aligned transforms (quarter turns, mirrors) move pixels
// exactly.
RGBAPixels applyTransform(const RGBAPixels& in, const CGAffineTransform& t);

// Converts whole pictures between pixel formats and sizes on several threads (bilinear). The context is made
// again when the sizes or formats change.
class FrameScaler {
public:
    FrameScaler() = default;
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;
    ~FrameScaler();
    // `src` as it is; `dst` already has its buffers (refcounted, writable). False when the formats cannot be
    // converted.
    bool convert(const AVFrame* src, AVFrame* dst);
    // Packed pixels (one plane, e.g. B, G, R, A) as a refcounted frame that borrows the bytes.
    static FramePtr wrapPacked(const uint8_t* bytes, size_t length, int width, int height, int stride,
                               AVPixelFormat format);

private:
    ::SwsContext* context_ = nullptr;
    int key_[6] = {};
};

// The time a clip's times count from: the earliest start of its video and audio streams (cover art aside), so that a
// clip whose timestamps start after 0 (a cut made by stream copy, a capture) plays, loops and is read as one that
// starts at 0 (0 where the earliest starts before 0: that is an encoder's priming, which decoding drops). Every part of
// the media layer that opens a clip counts from it.
struct ClipOrigin {
    int64_t value = 0;
    AVRational timeBase{1, 1};
    // The origin in a stream's time base, rounded down (a stream never starts before it).
    int64_t in(AVRational streamTimeBase) const;
    double seconds() const { return double(value) * av_q2d(timeBase); }
};
ClipOrigin clipOrigin(const AVFormatContext* format);

// The time of a timestamp in a stream's time base: in the stream's own timescale when it is 1/n, else in
// microseconds. Invalid for AV_NOPTS_VALUE.
MediaTime streamTime(int64_t value, AVRational timeBase);

// The display matrix of a stream as an affine transform (identity when it has none or it is degenerate).
CGAffineTransform displayTransformOfStream(const AVStream* stream);

}  // namespace fm::media_detail
