#pragma once
// Animated GIF89a files from a stream of R, G, B, A frames of one size: a palette of its own for every frame
// (median cut on up to 255 colours plus the transparent entry 0), frames cut down to the rectangle that changed,
// and frames that change nothing lengthening the delay of the one before. A pixel is transparent when its alpha
// is below 200.
//
// Plain functions over a state record; one thread drives a writer at a time. Every buffer is allocated once per
// file (the old image at the first frame).
#include <cstdint>
#include <cstdio>
#include <string>

namespace fm {

inline constexpr uint8_t kGifAlphaThreshold = 200;

struct GifPalette {
    uint16_t count = 0;  // entries, 1..256; entry 0 is the transparent colour
    int32_t r[256] = {};
    int32_t g[256] = {};
    int32_t b[256] = {};
};

struct GifWriter {
    uint8_t* oldImage = nullptr;  // the image as composed so far (width * height * 4), null before the first frame
    uint8_t* indices = nullptr;   // palette indices of the waiting frame, full image width as stride
    uint8_t* scratch = nullptr;   // the LZW code table (4096 x 256 codes of 16 bits) while writing a frame
    uint8_t* pixels = nullptr;    // width * height * 4: the palette builder's copy of a rectangle, sorted by red
    FILE* file = nullptr;
    bool writeFailed = false;
    GifPalette palette;
    uint16_t width = 0, height = 0;
    uint32_t top = 0, left = 0, right = 0, bottom = 0;  // the waiting frame's rectangle, inclusive
    uint32_t delay = 0;  // hundredths of a second; more than 65,535 is written as several frames
};

// Opens `path` and writes the header; false (nothing allocated) when the file cannot be opened.
bool GifBegin(GifWriter* writer, const std::string& path, uint16_t width, uint16_t height);
// Takes a frame of width x height pixels (rows of width * 4 bytes) shown for `delay` hundredths of a second.
// False (nothing done) when the writer has no open file.
bool GifWriteFrame(GifWriter* writer, const uint8_t* image, uint16_t delay);
// Writes the waiting frame and the trailer, closes the file and frees the buffers. False when no file was open or
// when anything could not be written (the file is then incomplete).
bool GifEnd(GifWriter* writer);

// --- Steps, exposed for their tests ---------------------------------------------------------------------------------

struct GifSplitInfo {
    int channel = -1;  // 0 red, 1 green, 2 blue; -1 when the box holds one colour
    int splitValue = -1;
    uint64_t leftError = 0, rightError = 0;
};
// The best split of the pixels [start, end) of `pixels` (sampled: every 10th from 10 pixels on).
GifSplitInfo cubeSplitInfo(const uint8_t* pixels, uint32_t start, uint32_t end);
// Builds the palette of a W x H rectangle with `stride` bytes a row; uses the writer's scratch.
void GifMakePalette(GifWriter* writer, const uint8_t* image, uint32_t width, uint32_t height, size_t stride,
                    GifPalette* palette);
// The index of the nearest palette entry by squared R, G, B distance; ties broken in the order of a 16-lane
// vector scan (each lane's first minimum, then lanes 0 to 15, then the entries after the last full group of 16).
int GifGetClosestPaletteColor(const GifPalette* palette, int r, int g, int b);

}  // namespace fm
