#pragma once
// What flows between the media layer's reader and writer: video frames as B, G, R, A pixels and audio as
// linear PCM, each with its presentation time, and the exact quarter and half turns of a frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/MediaTime.h"

namespace fm {

// A picture: B, G, R, A bytes, alpha premultiplied (255 for opaque video), top row first, rows packed.
struct VideoFrame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;              // height * width * 4 bytes
    MediaTime time = MediaTime::invalid();  // presentation time
    // Set by a source that knows: every row outside [changedTop, changedBottom) is the same as in the picture
    // appended before this one to the same writer input (an empty range: the same picture). A writer may then turn
    // only those rows into its own pixel format. Unset, the whole picture counts as new.
    bool changedRowsKnown = false;
    int changedTop = 0, changedBottom = 0;

    size_t bytesPerRow() const { return size_t(width) * 4; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// The one audio form of the reader and writer: 44,100 Hz, two channels, 32-bit float, interleaved.
inline constexpr int kMediaAudioSampleRate = 44100;
inline constexpr int kMediaAudioChannels = 2;

struct AudioBuffer {
    std::vector<float> samples;             // frameCount() * 2 values, left then right
    MediaTime time = MediaTime::invalid();  // presentation time of the first sample frame

    size_t frameCount() const { return samples.size() / kMediaAudioChannels; }
};

// Frame pixels come from a small process-wide pool and go back to it once used, so that a stream of frames does
// not map and fault in fresh memory for every picture. A taken buffer has `size` bytes of unspecified content.
std::vector<uint8_t> takeFrameBuffer(size_t size);
void recycleFrameBuffer(std::vector<uint8_t>&& buffer);

// Image orientation codes: 1 upright, 3 half a turn, 6 a quarter turn clockwise (the picture is stored turned
// anticlockwise), 8 a quarter turn anticlockwise. 6 and 8 swap width and height.
inline constexpr int kOrientationUp = 1;
inline constexpr int kOrientationDown = 3;
inline constexpr int kOrientationRight = 6;
inline constexpr int kOrientationLeft = 8;

// The frame turned by the orientation, pixel for pixel (no resampling); its time is kept. None for any other
// code or an empty frame.
std::optional<VideoFrame> orientVideoFrame(const VideoFrame& frame, int orientation);

}  // namespace fm
