#include "platform/media/YUV420.h"

#include <algorithm>
#include <vector>

#include "platform/foundation/VectorClones.h"

namespace fm::media_detail {

namespace {

// BT.601 in limited range, in units of 2^-15: Y = 16 + 0.256788 R + 0.504129 G + 0.097906 B,
// Cb = 128 - 0.148223 R - 0.290993 G + 0.439216 B, Cr = 128 + 0.439216 R - 0.367788 G - 0.071427 B.
constexpr int32_t kYR = 8414, kYG = 16519, kYB = 3208;
constexpr int32_t kUR = -4857, kUG = -9535, kUB = 14392;
constexpr int32_t kVR = 14392, kVG = -12052, kVB = -2340;

// The kernels read a pixel as one little-endian word (B in its low byte, A in its high byte).

FM_VECTOR_CLONES void lumaRow(const uint32_t* __restrict bgra, int width, uint8_t* __restrict y) {
    constexpr int32_t offset = (16 << 15) + (1 << 14);
    for (int x = 0; x < width; ++x) {
        const uint32_t p = bgra[x];
        const int32_t b = int32_t(p & 0xFF), g = int32_t((p >> 8) & 0xFF), r = int32_t((p >> 16) & 0xFF);
        y[x] = uint8_t((kYR * r + kYG * g + kYB * b + offset) >> 15);
    }
}

// The pair sums of one row: B and R in the low and high halves of one word, G apart.
struct Sums {
    uint32_t* br;
    uint32_t* g;
};

// Each pair of columns of a row summed per channel.
FM_VECTOR_CLONES void pairSums(const uint32_t* __restrict bgra, int pairs, uint32_t* __restrict br,
                               uint32_t* __restrict g) {
    for (int i = 0; i < pairs; ++i) {
        const uint32_t p = bgra[2 * i], q = bgra[2 * i + 1];
        br[i] = (p & 0x00FF00FFu) + (q & 0x00FF00FFu);
        g[i] = ((p >> 8) & 0xFFu) + ((q >> 8) & 0xFFu);
    }
}

// A chroma row from the pair sums of rows 2j-1, 2j, 2j+1, 2j+2, weighted 1, 3, 3, 1 (16 pixels in all).
FM_VECTOR_CLONES void chromaRow(const uint32_t* __restrict abr, const uint32_t* __restrict ag,
                                const uint32_t* __restrict bbr, const uint32_t* __restrict bg,
                                const uint32_t* __restrict cbr, const uint32_t* __restrict cg,
                                const uint32_t* __restrict dbr, const uint32_t* __restrict dg, int pairs,
                                uint8_t* __restrict u, uint8_t* __restrict v) {
    constexpr int32_t offset = (128 << 19) + (1 << 18);
    for (int i = 0; i < pairs; ++i) {
        const uint32_t br = abr[i] + 3 * (bbr[i] + cbr[i]) + dbr[i];  // at most 4,080 a half
        const int32_t sb = int32_t(br & 0xFFFF), sr = int32_t(br >> 16);
        const int32_t sg = int32_t(ag[i] + 3 * (bg[i] + cg[i]) + dg[i]);
        u[i] = uint8_t((kUB * sb + kUG * sg + kUR * sr + offset) >> 19);
        v[i] = uint8_t((kVB * sb + kVG * sg + kVR * sr + offset) >> 19);
    }
}

}  // namespace

void bgraToYUV420(const uint8_t* bgra, size_t stride, int width, int height, int top, int bottom,
                  const YUV420Planes& planes) {
    top = std::clamp(top, 0, height);
    bottom = std::clamp(bottom, top, height);
    if (bottom == top || width < 2 || height < 2) return;
    // Rows are read as words: the picture's rows start on a word (cairo's and the writer's buffers do).
    auto row = [&](int y) {
        return reinterpret_cast<const uint32_t*>(bgra + size_t(std::clamp(y, 0, height - 1)) * stride);
    };
    for (int y = top; y < bottom; ++y) lumaRow(row(y), width, planes.data[0] + ptrdiff_t(y) * planes.linesize[0]);

    // Chroma row j reads rows 2j-1 to 2j+2: those reading [top, bottom) are j = ceil((top-2)/2) to floor(bottom/2).
    const int chromaRows = height / 2, pairs = width / 2;
    const int first = std::max(0, (top - 1) / 2), last = std::min(chromaRows - 1, bottom / 2);
    // The pair sums of the four rows a chroma row reads, kept as the rows move down by two: row r in slot (r+2) % 4.
    std::vector<uint32_t> sums(size_t(pairs) * 8);
    auto slot = [&](int r) {
        return Sums{sums.data() + size_t((r + 2) % 4) * size_t(pairs) * 2,
                    sums.data() + size_t((r + 2) % 4) * size_t(pairs) * 2 + pairs};
    };
    for (int j = first; j <= last; ++j) {
        const int r = 2 * j - 1;  // rows 2j+1 and 2j+2 of one step are 2j'-1 and 2j' of the next
        for (int n = j == first ? 0 : 2; n < 4; ++n) pairSums(row(r + n), pairs, slot(r + n).br, slot(r + n).g);
        const Sums a = slot(r), b = slot(r + 1), c = slot(r + 2), d = slot(r + 3);
        chromaRow(a.br, a.g, b.br, b.g, c.br, c.g, d.br, d.g, pairs, planes.data[1] + ptrdiff_t(j) * planes.linesize[1],
                  planes.data[2] + ptrdiff_t(j) * planes.linesize[2]);
    }
}

}  // namespace fm::media_detail
