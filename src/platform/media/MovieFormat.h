#pragma once
// What the movie writer is told about the file it makes, as plain values: the container, the video codec and the
// settings of a video track. A container or a codec is a value of facts (FFmpeg's names for it and what it takes),
// not a case in the writer's code: another one is another value.
#include <string>

#include "platform/graphics/Bitmap.h"

namespace fm {

// A container: FFmpeg's muxer.
struct MovieFileType {
    const char* muxer;

    static const MovieFileType MPEG4, QuickTimeMovie;
};
inline constexpr MovieFileType MovieFileType::MPEG4{"mp4"};
inline constexpr MovieFileType MovieFileType::QuickTimeMovie{"mov"};

// A video codec: FFmpeg's encoder, the pixel format of the pictures it is given (whose chroma subsampling decides
// how sides that do not divide are handled, and whose alpha plane whether alpha is kept) and the options it always
// gets ("name=value:name=value"; FFmpeg's context options first, then the encoder's own).
struct VideoCodec {
    const char* name;         // in messages: "No H.264 encoder."
    const char* encoder;      // FFmpeg's encoder name
    const char* pixelFormat;  // FFmpeg's pixel format name
    const char* options;
    // Its rate is the settings' average bit rate, or their constant quality and preset (x264's "crf" and "preset").
    bool takesRate;

    static const VideoCodec H264, ProRes4444;
};
// x264 in 4:2:0.
inline constexpr VideoCodec VideoCodec::H264{"H.264", "libx264", "yuv420p", "", true};
// prores_ks in 4:4:4 with a 16-bit alpha plane, profile 4 (FFmpeg's ProRes 4444) and Apple's vendor code.
inline constexpr VideoCodec VideoCodec::ProRes4444{"ProRes", "prores_ks", "yuva444p10",
                                                   "profile=4:alpha_bits=16:vendor=apl0", false};

struct VideoWriterSettings {
    int width = 0;
    int height = 0;
    double averageBitRate = 1;  // bits per second; at least 1 (a codec that takes a rate, without a constant quality)
    double frameRate = 30;      // the pictures' nominal rate (rate control)
    VideoCodec codec = VideoCodec::H264;
    // A codec that takes a rate: x264's constant rate factor in place of the average bit rate when above 0, and its
    // preset (empty: the encoder's default).
    double constantRateFactor = 0;
    std::string preset = {};
    // Sides the pixel format's chroma does not divide are padded instead of rounded down (see MediaWriter.h).
    bool padOddSizes = false;
    // How the file keeps colour where alpha is below 1. Frames come premultiplied (MediaFrame.h) and are written
    // so; Straight divides their colour by their alpha first. (A pixel format without alpha keeps the colours as
    // they come, that is over black.)
    AlphaMode alpha = AlphaMode::Premultiplied;
};

}  // namespace fm
