/*
 * Encodes RGBA frames into a looping animated GIF, holding each frame back as the waiting frame
 * until the next call shows whether its delay grows and how it must be disposed. GifBegin opens
 * the file, allocates the index, sort and LZW-table buffers and writes the header. Each
 * GifWriteFrame compares the frame with `oldImage`, the picture composed so far, and either
 * lengthens the waiting frame's delay or writes it and quantises the changed rectangle as the new
 * waiting frame. GifEnd writes the last waiting frame and the trailer. Each frame gets its own
 * palette from a variance-minimising box split, with index 0 kept for transparency.
 */
#include "export/Gif.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fm {

namespace {

// LZW string table: for each code (up to 4096) and each next palette index (256), the uint16 code
// of the extended string. 0 means no entry, which works because assigned codes start above the end
// code. That is 2 MiB, kept in `scratch`.
constexpr size_t kCodeTableBytes = size_t(4096) * 256 * sizeof(uint16_t);
// Largest delay the 16-bit field of the graphic control extension can hold.
constexpr uint32_t kMaxDelay = 65535;

// Only alpha decides transparency; the colour of a transparent pixel is ignored, both here and in
// samePixel.
inline bool isTransparent(const uint8_t* p) { return p[3] < kGifAlphaThreshold; }
inline bool sameColor(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Two pixels look the same on the composed image: both transparent, or the same colour and both opaque.
inline bool samePixel(const uint8_t* a, const uint8_t* b) {
    bool ta = isTransparent(a), tb = isTransparent(b);
    if (ta || tb) return ta && tb;
    return sameColor(a, b);
}

// A failed write does not stop later writes; the flag is reported once by GifEnd.
void put(GifWriter* writer, const void* data, size_t size) {
    if (std::fwrite(data, 1, size, writer->file) != size) writer->writeFailed = true;
}
void putByte(GifWriter* writer, uint8_t byte) { put(writer, &byte, 1); }
// Little-endian, as GIF stores all 16-bit fields; bits above 16 are dropped, so callers pass
// delays of at most kMaxDelay and coordinates from 16-bit sizes.
void putU16(GifWriter* writer, uint32_t value) {
    uint8_t bytes[2] = {uint8_t(value & 0xFF), uint8_t((value >> 8) & 0xFF)};
    put(writer, bytes, 2);
}

// A box of the sorted pixel buffer, [start, end), scored by its squared colour error;
// GifMakePalette always splits the box with the highest score next.
struct Cube {
    uint64_t score;
    uint32_t start, end;
};

// Dijkstra's three-way partition of pixels [start, end) on one channel around `value`; answers the first pixel
// above it.
uint32_t threeWayPartition(uint32_t* pixels, uint32_t start, uint32_t end, int channel, int value) {
    // Afterwards [start, lt) is below `value`, [lt, gt) equals it and [gt, end) is above it, so
    // `gt` is where the right box begins. Each pixel is read as a packed uint32, and the channel
    // is byte `channel` of that word.
    uint32_t lt = start, i = start, gt = end;
    const int shift = channel * 8;
    while (i < gt) {
        int v = int((pixels[i] >> shift) & 0xFF);
        if (v < value)
            std::swap(pixels[lt++], pixels[i++]);
        else if (v > value)
            std::swap(pixels[i], pixels[--gt]);
        else
            ++i;
    }
    return gt;
}

// Statistics of the pixels in one histogram bucket. All three channels are summed, whichever
// channel the bucket is keyed by, so any split point gives the full RGB error of both sides.
struct ChannelSums {
    uint64_t count;
    uint64_t sum[3];
    uint64_t squares[3];
};

// Squared error around the mean, summed over channels as Σx² − (Σx)²/n. Example: reds 10 and 20
// with the other channels 0 give 500 − 900/2 = 50, which is 5² + 5².
uint64_t sideError(const ChannelSums& side) {
    if (side.count == 0) return 0;
    uint64_t error = side.squares[0] + side.squares[1] + side.squares[2];
    for (int k = 0; k < 3; ++k) error -= side.sum[k] * side.sum[k] / side.count;
    return error;
}

// Palette indices of a rectangle of `image` (full width as stride), written into the index buffer; the rectangle's
// pixels are copied into the old image row by row. With `unchangedAsTransparent`, a pixel that looks the same as
// the composed image's pixel below it takes index 0 and lets it show through.
void GifThresholdImage(GifWriter* writer, const uint8_t* image, uint32_t left, uint32_t top, uint32_t width,
                       uint32_t height, bool unchangedAsTransparent) {
    GifPalette* palette = &writer->palette;
    // 600 is farther than any 0–255 channel value, so index 0 is never the closest colour; it
    // stays the transparent index. It is reset to 0 at the end.
    palette->r[0] = palette->g[0] = palette->b[0] = 600;  // never the closest colour
    const size_t stride = writer->width;
    // The last colour's index is cached across pixels and rows, so runs of one colour need only
    // one palette search.
    uint32_t lastColor = 0;
    int lastIndex = -1;
    for (uint32_t y = top; y < top + height; ++y) {
        const size_t rowStart = y * stride + left;
        const uint8_t* row = image + rowStart * 4;
        uint8_t* oldRow = writer->oldImage + rowStart * 4;
        uint8_t* indexRow = writer->indices + rowStart;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * 4;
            // Transparent pixels, and with the flag unchanged ones, take index 0, which the
            // graphic control extension marks as transparent.
            if (isTransparent(p) || (unchangedAsTransparent && samePixel(p, oldRow + x * 4))) {
                indexRow[x] = 0;
                continue;
            }
            uint32_t color = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
            if (lastIndex < 0 || color != lastColor) {
                lastIndex = GifGetClosestPaletteColor(palette, p[0], p[1], p[2]);
                lastColor = color;
            }
            indexRow[x] = uint8_t(lastIndex);
        }
        // The copy comes after the row is indexed because samePixel has to compare against the old
        // row first.
        std::memcpy(oldRow, row, size_t(width) * 4);
    }
    palette->r[0] = palette->g[0] = palette->b[0] = 0;
}

// LZW codes packed least significant bit first into sub-blocks of at most 255 bytes.
struct CodeWriter {
    GifWriter* writer = nullptr;
    uint8_t chunk[256] = {};
    uint32_t chunkSize = 0;
    uint32_t bitIndex = 0;
    uint8_t byte = 0;

    void pushByte() {
        chunk[chunkSize++] = byte;
        byte = 0;
        bitIndex = 0;
        if (chunkSize == 255) flushChunk();
    }
    void flushChunk() {
        if (chunkSize == 0) return;
        putByte(writer, uint8_t(chunkSize));
        put(writer, chunk, chunkSize);
        chunkSize = 0;
    }
    void code(uint32_t code, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) {
            byte |= uint8_t((code & 1) << bitIndex);
            code >>= 1;
            if (++bitIndex == 8) pushByte();
        }
    }
    void finish() {
        if (bitIndex > 0) pushByte();
        flushChunk();
        putByte(writer, 0);
    }
};

// One image record: graphic control extension, descriptor, local colour table and LZW data of the rectangle.
// With `blank` every index is 0 (a frame that only holds the picture for longer).
void writeImageRecord(GifWriter* writer, const GifPalette& palette, uint32_t disposal, uint32_t delay, bool blank) {
    // The rectangle comes from the writer's bounds, which GifWriteFrame sets for the waiting
    // frame; both ends are inclusive.
    const uint32_t width = writer->right - writer->left + 1, height = writer->bottom - writer->top + 1;
    putByte(writer, 0x21);
    putByte(writer, 0xF9);
    putByte(writer, 4);
    // Disposal method in bits 2–4 and the transparent-colour flag in bit 0; the transparent index
    // written below is 0.
    putByte(writer, uint8_t((disposal << 2) | 1));
    putU16(writer, delay);
    putByte(writer, 0);
    putByte(writer, 0);

    uint32_t bits = 1;
    // bits = floor(log2(n)) + 1, so the table of 2^bits entries is always larger than the count.
    // Example: 17 colours give 5 bits and 32 entries. The cap at 255 keeps 256 colours at 8 bits.
    for (uint32_t n = std::min<uint32_t>(palette.count, 255); n > 1; n >>= 1) ++bits;
    putByte(writer, 0x2C);
    putU16(writer, writer->left);
    putU16(writer, writer->top);
    putU16(writer, width);
    putU16(writer, height);
    // Local colour table flag with size 2^bits; the zero-filled table pads entries past the count.
    putByte(writer, uint8_t(0x80 | (bits - 1)));
    uint8_t table[256 * 3] = {};
    for (uint32_t i = 0; i < palette.count && i < 256; ++i) {
        table[i * 3] = uint8_t(palette.r[i]);
        table[i * 3 + 1] = uint8_t(palette.g[i]);
        table[i * 3 + 2] = uint8_t(palette.b[i]);
    }
    put(writer, table, size_t(3) << bits);

    // GIF requires a minimum code size of at least 2. For example, bits 2 gives clear code 4, end
    // code 5, first new code 6 and codes that start at 3 bits wide.
    const uint32_t minCodeSize = std::max<uint32_t>(2, bits);
    putByte(writer, uint8_t(minCodeSize));
    const uint32_t clearCode = 1u << minCodeSize;
    uint32_t codeSize = minCodeSize + 1;
    uint32_t maxCode = clearCode + 1;
    uint16_t* codes = reinterpret_cast<uint16_t*>(writer->scratch);
    std::memset(codes, 0, kCodeTableBytes);
    CodeWriter out;
    out.writer = writer;
    out.code(clearCode, codeSize);
    // -1 until the first index of the rectangle; after that, the code of the longest string
    // matched so far. A literal's code is its palette index.
    int32_t current = -1;
    for (uint32_t y = writer->top; y <= writer->bottom; ++y) {
        const uint8_t* row = writer->indices + size_t(y) * writer->width;
        for (uint32_t x = writer->left; x <= writer->right; ++x) {
            const uint32_t next = blank ? 0 : row[x];
            if (current < 0) {
                current = int32_t(next);
                continue;
            }
            uint16_t& entry = codes[size_t(current) * 256 + next];
            // The string plus `next` is already known, so the match grows without output.
            if (entry) {
                current = entry;
                continue;
            }
            out.code(uint32_t(current), codeSize);
            entry = uint16_t(++maxCode);
            // The width grows once the newest code no longer fits the current code size.
            if (maxCode >= (1u << codeSize)) ++codeSize;
            // At 4095 the table is full, so a clear code resets both sides to the starting state.
            if (maxCode == 4095) {
                out.code(clearCode, codeSize);
                std::memset(codes, 0, kCodeTableBytes);
                codeSize = minCodeSize + 1;
                maxCode = clearCode + 1;
            }
            current = int32_t(next);
        }
    }
    // `current` is set here because the rectangle has at least one pixel.
    out.code(uint32_t(current), codeSize);
    out.code(clearCode, codeSize);
    out.code(clearCode + 1, minCodeSize + 1);
    out.finish();
}

// Writes the waiting frame with `disposal`. A delay beyond what one frame can hold is carried by blank frames over
// the same rectangle after it; only the last of them carries the disposal.
void GifWriteWaitingFrame(GifWriter* writer, uint32_t disposal) {
    // A delay of 0 means there is no waiting frame. The first write also sets the delay to 0, so
    // the same frame is never written twice.
    if (writer->delay == 0 || !writer->indices) return;
    uint32_t remaining = writer->delay;
    // Example: a delay of 150000 is written as 65535 on the frame itself and then blank frames of
    // 65535 and 18930. Only the last of these takes `disposal`; the earlier ones use 1 so the
    // picture stays.
    uint32_t delay = std::min(remaining, kMaxDelay);
    remaining -= delay;
    writeImageRecord(writer, writer->palette, remaining ? 1 : disposal, delay, false);
    GifPalette blankPalette;
    // A single black entry; the blank frames use only index 0, which is transparent.
    blankPalette.count = 1;
    while (remaining > 0) {
        delay = std::min(remaining, kMaxDelay);
        remaining -= delay;
        writeImageRecord(writer, blankPalette, remaining ? 1 : disposal, delay, true);
    }
    writer->delay = 0;
}

void freeBuffers(GifWriter* writer) {
    std::free(writer->oldImage);
    std::free(writer->indices);
    std::free(writer->scratch);
    std::free(writer->pixels);
    writer->oldImage = writer->indices = writer->scratch = writer->pixels = nullptr;
}

}  // namespace

// Finds the channel and value whose split gives the lowest summed squared error of the two sides.
// Boxes of 10 or more pixels are sampled every 10th pixel, so errors are on the sample's scale. If
// every channel holds a single value, no candidate is tried and `info` comes back as constructed.
GifSplitInfo cubeSplitInfo(const uint8_t* pixels, uint32_t start, uint32_t end) {
    GifSplitInfo info;
    const uint32_t step = end - start < 10 ? 1 : 10;
    ChannelSums sums[3][256] = {};
    int lowest[3] = {255, 255, 255}, highest[3] = {0, 0, 0};
    for (uint32_t i = start; i < end; i += step) {
        const uint8_t* p = pixels + size_t(i) * 4;
        for (int channel = 0; channel < 3; ++channel) {
            ChannelSums& bucket = sums[channel][p[channel]];
            ++bucket.count;
            for (int k = 0; k < 3; ++k) {
                bucket.sum[k] += p[k];
                bucket.squares[k] += uint64_t(p[k]) * p[k];
            }
            lowest[channel] = std::min<int>(lowest[channel], p[channel]);
            highest[channel] = std::max<int>(highest[channel], p[channel]);
        }
    }
    ChannelSums total = {};
    // Every channel's buckets hold all sampled pixels, so channel 0's give the totals.
    for (const ChannelSums& bucket : sums[0]) {
        total.count += bucket.count;
        for (int k = 0; k < 3; ++k) {
            total.sum[k] += bucket.sum[k];
            total.squares[k] += bucket.squares[k];
        }
    }
    uint64_t best = UINT64_MAX;
    for (int channel = 0; channel < 3; ++channel) {
        if (lowest[channel] == highest[channel]) continue;
        ChannelSums left = {};
        // `left` takes the buckets up to and including `value`. Candidates below `lowest` would
        // leave it empty, and stopping before `highest` keeps `right` non-empty.
        for (int value = 0; value < highest[channel]; ++value) {
            const ChannelSums& bucket = sums[channel][value];
            left.count += bucket.count;
            for (int k = 0; k < 3; ++k) {
                left.sum[k] += bucket.sum[k];
                left.squares[k] += bucket.squares[k];
            }
            if (value < lowest[channel]) continue;
            ChannelSums right = total;
            right.count -= left.count;
            for (int k = 0; k < 3; ++k) {
                right.sum[k] -= left.sum[k];
                right.squares[k] -= left.squares[k];
            }
            uint64_t leftError = sideError(left), rightError = sideError(right);
            if (leftError + rightError < best) {
                best = leftError + rightError;
                // The left side holds values <= splitValue, matching threeWayPartition, which puts
                // equal values before its returned index.
                info = {channel, value, leftError, rightError};
            }
        }
    }
    return info;
}

void GifMakePalette(GifWriter* writer, const uint8_t* image, uint32_t width, uint32_t height, size_t stride,
                    GifPalette* palette) {
    const uint32_t count = width * height;
    // A stable counting sort on the red byte straight from the rectangle: pixels of equal red keep their order, so
    // the every-10th sample of a box is the same on every run.
    uint32_t starts[256] = {};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + y * stride;
        for (uint32_t x = 0; x < width; ++x) ++starts[row[x * 4]];
    }
    uint32_t position = 0;
    for (uint32_t& start : starts) {
        uint32_t n = start;
        start = position;
        position += n;
    }
    // `writer->pixels` is a width × height × 4 buffer from GifBegin, so the whole frame fits.
    // GifMakePalette's boxes are ranges of it.
    uint32_t* pixels = reinterpret_cast<uint32_t*>(writer->pixels);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + y * stride;
        for (uint32_t x = 0; x < width; ++x) std::memcpy(&pixels[starts[row[x * 4]]++], row + x * 4, 4);
    }

    *palette = GifPalette{};
    Cube cubes[256];
    uint32_t cubeCount = 1;
    // The first box needs no real score because it is the only candidate.
    cubes[0] = {1, 0, count};
    // At most 255 boxes, so with the reserved index 0 the palette never exceeds 256 entries.
    while (cubeCount < 255) {
        uint32_t greatest = 0;
        for (uint32_t i = 1; i < cubeCount; ++i)
            if (cubes[i].score > cubes[greatest].score) greatest = i;
        Cube& cube = cubes[greatest];
        GifSplitInfo split = cubeSplitInfo(writer->pixels, cube.start, cube.end);
        // When the box with the highest score cannot be split, splitting stops, even if other
        // boxes could be.
        if (split.channel < 0) break;
        uint32_t splitIndex = threeWayPartition(pixels, cube.start, cube.end, split.channel, split.splitValue);
        // The right part goes into a new slot, and the split box keeps its left part in place.
        cubes[cubeCount++] = {split.rightError, splitIndex, cube.end};
        cube = {split.leftError, cube.start, splitIndex};
    }
    for (uint32_t j = 0; j < cubeCount; ++j) {
        const Cube& cube = cubes[j];
        uint64_t sum[3] = {};
        for (uint32_t i = cube.start; i < cube.end; ++i) {
            const uint8_t* p = writer->pixels + size_t(i) * 4;
            for (int k = 0; k < 3; ++k) sum[k] += p[k];
        }
        const uint64_t n = cube.end - cube.start;
        if (n == 0) {
            // An empty box gets r and b 0 and g 255.
            palette->g[j + 1] = 255;
            continue;
        }
        // Each entry is the rounded mean of its box. Example: a sum of 5 over 2 pixels gives (5 +
        // 1) / 2 = 3.
        palette->r[j + 1] = int32_t((sum[0] + n / 2) / n);
        palette->g[j + 1] = int32_t((sum[1] + n / 2) / n);
        palette->b[j + 1] = int32_t((sum[2] + n / 2) / n);
    }
    // Entry 0 is the transparent slot, so the count is one more than the number of boxes.
    palette->count = uint16_t(cubeCount + 1);
}

int GifGetClosestPaletteColor(const GifPalette* palette, int r, int g, int b) {
    const int count = palette->count;
    // Entries in whole blocks of 16 are searched in 16 independent lanes, and the rest one by one.
    // Example: 40 entries give lanes over 0–31 and a scalar pass over 32–39.
    const int full = count / 16 * 16;
    uint32_t laneBest[16];
    int32_t laneIndex[16];
    for (int l = 0; l < 16; ++l) {
        laneBest[l] = UINT32_MAX;
        laneIndex[l] = l;
    }
    for (int base = 0; base < full; base += 16) {
        for (int l = 0; l < 16; ++l) {
            const int i = base + l;
            const int dr = palette->r[i] - r, dg = palette->g[i] - g, db = palette->b[i] - b;
            const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
            // Within a lane, a strict < keeps the earliest index on ties.
            const bool better = d < laneBest[l];
            laneBest[l] = better ? d : laneBest[l];
            laneIndex[l] = better ? i : laneIndex[l];
        }
    }
    uint32_t best = UINT32_MAX;
    int result = 0;
    if (full > 0) {
        int lane = 0;
        // Lanes are merged by smallest distance. A tie goes to the lower lane, which is not always
        // the lower palette index.
        for (int l = 1; l < 16; ++l)
            if (laneBest[l] < laneBest[lane]) lane = l;
        best = laneBest[lane];
        result = laneIndex[lane];
    }
    for (int i = full; i < count; ++i) {
        const int dr = palette->r[i] - r, dg = palette->g[i] - g, db = palette->b[i] - b;
        const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
        if (d < best) {
            best = d;
            result = i;
        }
    }
    return result;
}

bool GifBegin(GifWriter* writer, const std::string& path, uint16_t width, uint16_t height) {
    // A zero size is rejected before anything is opened or written.
    if (width == 0 || height == 0) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const size_t pixels = size_t(width) * height;
    *writer = GifWriter{};
    writer->indices = static_cast<uint8_t*>(std::calloc(pixels, 1));
    writer->pixels = static_cast<uint8_t*>(std::calloc(pixels, 4));
    writer->scratch = static_cast<uint8_t*>(std::calloc(kCodeTableBytes, 1));
    if (!writer->indices || !writer->pixels || !writer->scratch) {
        freeBuffers(writer);
        std::fclose(file);
        // The file was just created, so it is removed on allocation failure rather than left
        // empty.
        std::remove(path.c_str());
        return false;
    }
    writer->file = file;
    writer->width = width;
    writer->height = height;

    put(writer, "GIF89a", 6);
    putU16(writer, width);
    putU16(writer, height);
    // Screen descriptor flags: no global colour table, because every image record carries its own
    // local table. The background index and aspect ratio byte follow as 0.
    putByte(writer, 0x70);
    putByte(writer, 0);
    putByte(writer, 0);
    // The application extension that sets the animation's looping.
    const uint8_t loop[] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    put(writer, loop, sizeof loop);
    return true;
}

bool GifWriteFrame(GifWriter* writer, const uint8_t* image, uint16_t delay) {
    if (!writer->file) return false;
    const uint32_t width = writer->width, height = writer->height;
    // The first frame covers the whole screen and is only stored as the waiting frame. An
    // allocation failure there is recorded for GifEnd, and the call still answers true.
    if (!writer->oldImage) {
        writer->oldImage = static_cast<uint8_t*>(std::calloc(size_t(width) * height, 4));
        if (!writer->oldImage) {
            writer->writeFailed = true;
            return true;
        }
        writer->left = writer->top = 0;
        writer->right = width - 1;
        writer->bottom = height - 1;
        writer->delay = delay;
        GifMakePalette(writer, image, width, height, size_t(width) * 4, &writer->palette);
        // `oldImage` is still all zeros, so unchanged pixels must not become transparent.
        GifThresholdImage(writer, image, 0, 0, width, height, false);
        return true;
    }

    // The changed rectangle.
    uint32_t top = height, bottom = 0, left = width, right = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + size_t(y) * width * 4;
        const uint8_t* oldRow = writer->oldImage + size_t(y) * width * 4;
        uint32_t x = 0;
        while (x < width && samePixel(row + x * 4, oldRow + x * 4)) ++x;
        if (x == width) continue;
        uint32_t last = width - 1;
        while (samePixel(row + last * 4, oldRow + last * 4)) --last;
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, x);
        right = std::max(right, last);
    }
    // Nothing changed, so the frame is merged into the waiting one by adding its delay.
    if (top == height) {
        writer->delay += delay;
        return true;
    }

    // A pixel that becomes transparent cannot be drawn over the old picture, because index 0 would
    // show the old colour. This case switches to restoring the background.
    bool transparentInside = false;
    for (uint32_t y = top; y <= bottom && !transparentInside; ++y)
        for (uint32_t x = left; x <= right; ++x)
            if (isTransparent(image + (size_t(y) * width + x) * 4)) {
                transparentInside = true;
                break;
            }

    uint32_t disposal = 1;
    bool unchangedAsTransparent = true;
    if (transparentInside) {
        // Pixels turn transparent: the waiting frame's area is restored to the background after it, and this frame
        // draws every opaque pixel anew. The waiting frame's area must take in the pixels that turn transparent
        // (its own pixels there are index 0, showing what lies below), or they would keep their old colour.
        disposal = 2;
        unchangedAsTransparent = false;
        // In the union of the waiting and changed rectangles, cells outside the waiting rectangle
        // get index 0, so the enlarged waiting frame draws nothing new there.
        for (uint32_t y = std::min(top, writer->top); y <= std::max(bottom, writer->bottom); ++y)
            for (uint32_t x = std::min(left, writer->left); x <= std::max(right, writer->right); ++x)
                if (y < writer->top || y > writer->bottom || x < writer->left || x > writer->right)
                    writer->indices[size_t(y) * width + x] = 0;
        writer->top = std::min(top, writer->top);
        writer->bottom = std::max(bottom, writer->bottom);
        writer->left = std::min(left, writer->left);
        writer->right = std::max(right, writer->right);

        // The new frame's rectangle is widened to the bounding box of every opaque pixel in the
        // image so they are all redrawn. With no opaque pixel, the changed rectangle stays as it
        // is.
        uint32_t opaqueTop = height, opaqueBottom = 0, opaqueLeft = width, opaqueRight = 0;
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = image + size_t(y) * width * 4;
            for (uint32_t x = 0; x < width; ++x)
                if (!isTransparent(row + x * 4)) {
                    opaqueTop = std::min(opaqueTop, y);
                    opaqueBottom = y;
                    opaqueLeft = std::min(opaqueLeft, x);
                    opaqueRight = std::max(opaqueRight, x);
                }
        }
        if (opaqueTop < height) {
            top = std::min(top, opaqueTop);
            bottom = std::max(bottom, opaqueBottom);
            left = std::min(left, opaqueLeft);
            right = std::max(right, opaqueRight);
        }
    }

    // This must run before GifMakePalette and GifThresholdImage, which overwrite the palette and
    // index buffer that the waiting frame is written from.
    GifWriteWaitingFrame(writer, disposal);

    const uint32_t rectWidth = right - left + 1, rectHeight = bottom - top + 1;
    GifMakePalette(writer, image + (size_t(top) * width + left) * 4, rectWidth, rectHeight, size_t(width) * 4,
                   &writer->palette);
    GifThresholdImage(writer, image, left, top, rectWidth, rectHeight, unchangedAsTransparent);
    writer->top = top;
    writer->bottom = bottom;
    writer->left = left;
    writer->right = right;
    writer->delay = delay;
    return true;
}

bool GifEnd(GifWriter* writer) {
    if (!writer->file) return false;
    // The final frame is disposed to the background. With no frame ever given, the delay is 0 and
    // no image is written.
    GifWriteWaitingFrame(writer, 2);
    putByte(writer, 0x3B);
    // Combines the failures collected in `writeFailed`, the stream's error state and fclose's
    // result. Clearing `file` makes later calls answer false.
    bool ok = !writer->writeFailed && !std::ferror(writer->file);
    if (std::fclose(writer->file) != 0) ok = false;
    writer->file = nullptr;
    freeBuffers(writer);
    return ok;
}

}  // namespace fm
