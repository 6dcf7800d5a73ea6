#pragma once
// Pictures of four bytes a pixel (B, G, R, A in memory) turned into 8-bit 4:2:0 planes for the H.264 encoder, on the
// calling thread (internal to src/platform/media).
//
// The result is what the movie writer's general scaler gives for an even-sized picture, within one level: BT.601
// coefficients in limited range ("studio swing", luma 16-235, chroma 16-240), alpha ignored, each chroma sample the
// mean of its two columns and, down the rows, of rows 2j-1, 2j, 2j+1 and 2j+2 weighted 1, 3, 3, 1 (the first and last
// rows standing in for the rows beyond the picture).
#include <cstddef>
#include <cstdint>

namespace fm::media_detail {

struct YUV420Planes {
    uint8_t* data[3];  // Y, U (Cb), V (Cr)
    int linesize[3];
};

// Writes the luma rows [top, bottom) of a width x height picture (both even) and every chroma row that reads one of
// them; the other rows of the planes are left as they are. `stride` is the picture's bytes a row.
void bgraToYUV420(const uint8_t* bgra, size_t stride, int width, int height, int top, int bottom,
                  const YUV420Planes& planes);

}  // namespace fm::media_detail
