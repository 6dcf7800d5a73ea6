#pragma once
// Clips of sizes that are no multiple of a converter's block (1 x 1, 2 x 2, 17 x 9, 296, 300, 302 and 303 wide) in
// the codecs a designer's clips come in, each size in the codecs that can carry it (H.264 4:2:0 and H.264 4:2:2 and
// HEVC need even sides or width); made at test time with the ffmpeg command line. A test program instantiates its
// own parameterised tests over oddSizeClips().
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/media_fixtures.h"

namespace fm::testing {

struct OddSizeClip {
    std::string codec;  // a name for the test: h264, h264_422, hevc, mjpeg, mpeg4
    int width = 0, height = 0;

    std::string size() const { return std::to_string(width) + "x" + std::to_string(height); }
    std::string name() const { return codec + "_" + size(); }
    // Three pictures of the test pattern (the first a keyframe), made once.
    std::string path() const {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=" + size() + ":rate=10", "-frames:v", "3"};
        std::string extension = ".mp4";
        if (codec == "h264") args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
        if (codec == "h264_422") args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv422p"});
        if (codec == "hevc")
            args.insert(args.end(), {"-c:v", "libx265", "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params",
                                     "log-level=error"});
        if (codec == "mpeg4") args.insert(args.end(), {"-c:v", "mpeg4", "-q:v", "3"});
        if (codec == "mjpeg") {
            args.insert(args.end(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3"});
            extension = ".mov";
        }
        return makeMediaFixture("odd-" + name() + extension, args);
    }
};

// (gtest names a case by it.)
inline void PrintTo(const OddSizeClip& clip, std::ostream* out) { *out << clip.name(); }

inline std::vector<OddSizeClip> oddSizeClips() {
    const std::vector<std::pair<int, int>> sizes = {{1, 1},     {2, 2},    {17, 9}, {296, 16},
                                                    {300, 300}, {302, 16}, {303, 7}};
    std::vector<OddSizeClip> clips;
    for (const auto& [w, h] : sizes) {
        const bool even = w % 2 == 0 && h % 2 == 0;
        if (even) clips.push_back({"h264", w, h});
        if (w % 2 == 0) clips.push_back({"h264_422", w, h});
        if (even && w >= 16 && h >= 16) clips.push_back({"hevc", w, h});  // (x265 takes no smaller picture)
        clips.push_back({"mjpeg", w, h});
        clips.push_back({"mpeg4", w, h});
    }
    return clips;
}

// One clip of each size, for paths past the decoder (whose codecs the table above covers): H.264 4:2:0 where the
// sides are even, else Motion JPEG.
inline std::vector<OddSizeClip> oddSizeClipPerSize() {
    std::vector<OddSizeClip> clips;
    for (const OddSizeClip& clip : oddSizeClips())
        if (clip.codec == "h264" || (clip.codec == "mjpeg" && (clip.width % 2 || clip.height % 2)))
            clips.push_back(clip);
    return clips;
}

// The mean difference of two pictures of B, G, R bytes with a fourth byte (ignored): a picture whose rows were
// handed on with a wrong stride or offset differs by far more than converters' rounding.
inline double meanColourDifference(const uint8_t* a, const uint8_t* b, size_t pixels) {
    if (pixels == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < pixels * 4; ++i)
        if (i % 4 != 3) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(pixels * 3);
}

// What ffmpeg itself decodes of the first picture, as B, G, R, A bytes, converted with libswscale's `flags` (as
// ffmpeg's -sws_flags names them: the player converts with "neighbor", still pictures with
// "bicubic+accurate_rnd+full_chroma_int+full_chroma_inp", the reader with "bilinear").
inline std::vector<uint8_t> ffmpegFirstPictureBGRA(const std::string& path, const std::string& flags = "bicubic") {
    std::string out;
    if (runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-frames:v", "1",
                    "-sws_flags", flags, "-pix_fmt", "bgra", "-f", "rawvideo", "-"},
                   &out) != 0)
        return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace fm::testing
