#pragma once
// What the export tests ask of converted movies: ffprobe's view of the streams, the order of the top-level boxes,
// and the colour of a frame's pixels as ffmpeg decodes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/media_fixtures.h"

namespace fm::testing {

// The types of the top-level boxes of an MPEG-4 file, in order.
inline std::vector<std::string> topLevelBoxes(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    std::vector<std::string> types;
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        uint64_t size = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 |
                        bytes[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        if (size == 1 && at + 16 <= bytes.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | bytes[at + 8 + size_t(i)];
        }
        if (size < 8) break;
        at += size_t(size);
    }
    return types;
}

// The movie header comes before the media data.
inline bool movieHeaderFirst(const std::string& path) {
    const auto boxes = topLevelBoxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
               mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    return moov != boxes.end() && mdat != boxes.end() && moov < mdat;
}

inline const nlohmann::json* streamOfType(const nlohmann::json& probe, const std::string& type) {
    if (probe.is_null()) return nullptr;
    for (const auto& s : probe["streams"])
        if (s["codec_type"] == type) return &s;
    return nullptr;
}

// The sound the viewer plays: AAC, 44,100 Hz, stereo.
inline void expectViewerSound(const nlohmann::json* stream) {
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)["codec_name"], "aac");
    EXPECT_EQ((*stream)["sample_rate"], "44100");
    EXPECT_EQ((*stream)["channels"], 2);
}

// The RMS level of a file's first sound track, mixed to one channel, as ffmpeg decodes it (-1 when it cannot).
inline double soundLevel(const std::string& path) {
    std::string out;
    if (runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", path, "-map", "0:a:0", "-ac", "1",
                    "-f", "f32le", "-"},
                   &out) != 0 ||
        out.size() < sizeof(float))
        return -1;
    double sum = 0;
    const size_t n = out.size() / sizeof(float);
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, out.data() + i * sizeof v, sizeof v);
        sum += double(v) * v;
    }
    return std::sqrt(sum / double(n));
}

inline size_t streamCount(const nlohmann::json& probe) { return probe.is_null() ? 0 : probe["streams"].size(); }

inline double numberField(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return -1;
    const auto& v = object[key];
    return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
}

// Whether the straight-RGBA pixel at (x, y) of a w-wide frame is near the colour.
inline bool pixelNear(const std::vector<uint8_t>& rgba, int w, int x, int y, int r, int g, int b) {
    const size_t at = (size_t(y) * size_t(w) + size_t(x)) * 4;
    if (at + 3 >= rgba.size()) return false;
    return std::abs(rgba[at] - r) < 60 && std::abs(rgba[at + 1] - g) < 60 && std::abs(rgba[at + 2] - b) < 60;
}

// A blue clip with a red square in its top-left corner, H.264 in MP4 (and its display rotation, when given).
// A noisy clip has moving noise in place of the blue, so that it needs a high data rate.
inline std::string markedClip(const std::string& size, int corner, double seconds, int rotate = 0, bool noisy = false) {
    const std::string length = std::to_string(seconds);
    const std::string background = noisy ? "testsrc2=size=" + size + ":rate=30:duration=" + length +
                                               ",noise=alls=40:allf=t+u"
                                         : "color=c=blue:size=" + size + ":rate=30:duration=" + length;
    const std::string name = std::string(noisy ? "noisy-" : "marked-") + size + "-" + length;
    const std::string base = makeMediaFixture(
        name + ".mp4", {"-f", "lavfi", "-i",
                        background + ",drawbox=x=0:y=0:w=" + std::to_string(corner) + ":h=" + std::to_string(corner) +
                            ":color=red:t=fill",
                        "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p"});
    if (base.empty() || rotate == 0) return base;
    return makeMediaFixture(name + "-rot" + std::to_string(rotate) + ".mp4",
                            {"-i", base, "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate)});
}

}  // namespace fm::testing
