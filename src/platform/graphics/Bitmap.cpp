#include "platform/graphics/Bitmap.h"

#include <algorithm>
#include <cstring>

namespace fm {

Bitmap Bitmap::makeUninitialised(int width, int height) {
    Bitmap b;
    b.width = std::max(width, 0);
    b.height = std::max(height, 0);
    b.bytesPerRow = static_cast<size_t>(b.width) * 4;
    b.data.resize(b.bytesPerRow * static_cast<size_t>(b.height));
    return b;
}

Bitmap Bitmap::make(int width, int height) {
    Bitmap b = makeUninitialised(width, height);
    std::fill(b.data.begin(), b.data.end(), 0);
    return b;
}

void premultiplyStraightRGBA(uint8_t* p, size_t count) {
    // Runs of opaque pixels (most pictures are opaque throughout) are passed over four at a time.
    constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
    for (; count >= 4; count -= 4, p += 16) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a & b & kAlphas) != kAlphas) break;
    }
    for (size_t i = 0; i < count; ++i, p += 4) {
        const uint8_t a = p[3];
        if (a == 255) continue;
        p[0] = premultiplyComponent(p[0], a);
        p[1] = premultiplyComponent(p[1], a);
        p[2] = premultiplyComponent(p[2], a);
    }
}

bool Bitmap::samePixels(const Bitmap& other) const {
    if (width != other.width || height != other.height) return false;
    if (empty()) return true;
    size_t n = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        if (std::memcmp(row(y), other.row(y), n) != 0) return false;
    return true;
}

std::vector<uint8_t> Bitmap::tightBytes() const {
    size_t n = static_cast<size_t>(std::max(width, 0)) * 4;
    std::vector<uint8_t> out(n * static_cast<size_t>(std::max(height, 0)));
    for (int y = 0; y < height; ++y) std::memcpy(out.data() + n * y, row(y), n);
    return out;
}

namespace {

// Applies `f(srcPixel, dstPixel)` to every pixel, source rows in and out of a fresh bitmap.
template <typename F>
Bitmap convertIn(const uint8_t* src, int width, int height, size_t srcBytesPerRow, F f) {
    Bitmap b = Bitmap::makeUninitialised(width, height);
    for (int y = 0; y < b.height; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcBytesPerRow;
        uint8_t* d = b.row(y);
        for (int x = 0; x < b.width; ++x, s += 4, d += 4) f(s, d);
    }
    return b;
}

template <typename F>
void convertOut(const Bitmap& b, uint8_t* dst, size_t dstBytesPerRow, F f) {
    for (int y = 0; y < b.height; ++y) {
        const uint8_t* s = b.row(y);
        uint8_t* d = dst + static_cast<size_t>(y) * dstBytesPerRow;
        for (int x = 0; x < b.width; ++x, s += 4, d += 4) f(s, d);
    }
}

// Keeps colour components within alpha, as a premultiplied pixel must be.
inline uint8_t clampTo(uint8_t c, uint8_t a) { return c > a ? a : c; }

}  // namespace

Bitmap bitmapFromPremultipliedARGB(const uint8_t* src, int width, int height, size_t srcBytesPerRow) {
    return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = clampTo(s[1], s[0]);
        d[1] = clampTo(s[2], s[0]);
        d[2] = clampTo(s[3], s[0]);
        d[3] = s[0];
    });
}

void bitmapToPremultipliedARGB(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow) {
    convertOut(bitmap, dst, dstBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[3];
        d[1] = s[0];
        d[2] = s[1];
        d[3] = s[2];
    });
}

std::vector<uint8_t> premultipliedARGBFromBitmap(const Bitmap& bitmap) {
    size_t stride = static_cast<size_t>(std::max(bitmap.width, 0)) * 4;
    std::vector<uint8_t> out(stride * static_cast<size_t>(std::max(bitmap.height, 0)));
    bitmapToPremultipliedARGB(bitmap, out.data(), stride);
    return out;
}

Bitmap bitmapFromBGRA(const uint8_t* src, int width, int height, size_t srcBytesPerRow, AlphaMode mode) {
    switch (mode) {
    case AlphaMode::Premultiplied:
        return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
            d[0] = clampTo(s[2], s[3]);
            d[1] = clampTo(s[1], s[3]);
            d[2] = clampTo(s[0], s[3]);
            d[3] = s[3];
        });
    case AlphaMode::Straight:
        return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
            d[0] = premultiplyComponent(s[2], s[3]);
            d[1] = premultiplyComponent(s[1], s[3]);
            d[2] = premultiplyComponent(s[0], s[3]);
            d[3] = s[3];
        });
    case AlphaMode::Opaque:
        break;
    }
    return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
    });
}

void bitmapToBGRA(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow) {
    convertOut(bitmap, dst, dstBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = s[3];
    });
}

Bitmap bitmapFromCairoARGB32(const uint8_t* src, int width, int height, size_t srcBytesPerRow) {
    return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        uint32_t w;
        std::memcpy(&w, s, 4);
        uint8_t a = static_cast<uint8_t>(w >> 24);
        d[0] = clampTo(static_cast<uint8_t>(w >> 16), a);
        d[1] = clampTo(static_cast<uint8_t>(w >> 8), a);
        d[2] = clampTo(static_cast<uint8_t>(w), a);
        d[3] = a;
    });
}

void bitmapToCairoARGB32(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow) {
    bitmapRectToCairoARGB32(bitmap, 0, 0, bitmap.width, bitmap.height, dst, dstBytesPerRow);
}

void bitmapRectToCairoARGB32(const Bitmap& bitmap, int x, int y, int width, int height, uint8_t* dst,
                             size_t dstBytesPerRow) {
    for (int row = 0; row < height; ++row) {
        const uint8_t* s = bitmap.pixel(x, y + row);
        uint8_t* d = dst + static_cast<size_t>(row) * dstBytesPerRow;
        for (int column = 0; column < width; ++column, s += 4, d += 4) {
            const uint32_t w = (uint32_t(s[3]) << 24) | (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
            std::memcpy(d, &w, 4);
        }
    }
}

Bitmap bitmapFromStraightRGBA(const uint8_t* src, int width, int height, size_t srcBytesPerRow) {
    return convertIn(src, width, height, srcBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = premultiplyComponent(s[0], s[3]);
        d[1] = premultiplyComponent(s[1], s[3]);
        d[2] = premultiplyComponent(s[2], s[3]);
        d[3] = s[3];
    });
}

void bitmapToStraightRGBA(const Bitmap& bitmap, uint8_t* dst, size_t dstBytesPerRow) {
    convertOut(bitmap, dst, dstBytesPerRow, [](const uint8_t* s, uint8_t* d) {
        d[0] = unpremultiplyComponent(s[0], s[3]);
        d[1] = unpremultiplyComponent(s[1], s[3]);
        d[2] = unpremultiplyComponent(s[2], s[3]);
        d[3] = s[3];
    });
}

std::vector<uint8_t> straightRGBAFromBitmap(const Bitmap& bitmap) {
    size_t stride = static_cast<size_t>(std::max(bitmap.width, 0)) * 4;
    std::vector<uint8_t> out(stride * static_cast<size_t>(std::max(bitmap.height, 0)));
    bitmapToStraightRGBA(bitmap, out.data(), stride);
    return out;
}

namespace {

// Coverage of the source pixels under each output pixel, in whole units. Source pixel j spans
// [j*dst, (j+1)*dst) and output pixel i spans [i*src, (i+1)*src), so every overlap is an integer and
// the weights of one output pixel add up to `src` exactly.
struct Span {
    int first = 0;
    std::vector<int64_t> weights;
};

std::vector<Span> areaSpans(int src, int dst) {
    std::vector<Span> spans(static_cast<size_t>(dst));
    for (int i = 0; i < dst; ++i) {
        int64_t lo = int64_t(i) * src, hi = int64_t(i + 1) * src;
        int j0 = static_cast<int>(lo / dst);
        int j1 = static_cast<int>((hi - 1) / dst);
        Span& s = spans[static_cast<size_t>(i)];
        s.first = j0;
        for (int j = j0; j <= j1; ++j) {
            int64_t a = std::max(lo, int64_t(j) * dst), b = std::min(hi, int64_t(j + 1) * dst);
            s.weights.push_back(b - a);
        }
    }
    return spans;
}

}  // namespace

namespace {

// Output row of an exact halving: each pixel the rounded mean of its 2 x 2 block of rows `a` and `b`. Every source
// pixel weighs dw * dh of a total of 4 * dw * dh, so the rounded area mean is (sum of the block + 2) / 4 exactly.
void halveRow(const uint8_t* a, const uint8_t* b, uint8_t* d, int dw) {
    const size_t bytes = size_t(dw) * 4;
    for (size_t i = 0; i < bytes; ++i) {
        const size_t s = (i >> 2) * 8 + (i & 3);
        d[i] = static_cast<uint8_t>((unsigned(a[s]) + a[s + 4] + b[s] + b[s + 4] + 2) >> 2);
    }
}

// Output row of an area resample: the source rows under it (`rows`, as `sy` spans them) reduced horizontally (sums
// weighted in units of 1/sw), weighted vertically (units of 1/sh) and added up; the total / (sw * sh) is rounded
// exactly. `acc` holds dw * 4 sums.
void areaRow(const Span& sy, const uint8_t* const* rows, const std::vector<Span>& xs, int64_t denom,
             std::vector<int64_t>& acc, uint8_t* d) {
    const int dw = int(xs.size());
    std::fill(acc.begin(), acc.end(), 0);
    for (size_t k = 0; k < sy.weights.size(); ++k) {
        const uint8_t* srcRow = rows[k];
        const int64_t wy = sy.weights[k];
        for (int x = 0; x < dw; ++x) {
            const Span& sx = xs[static_cast<size_t>(x)];
            int64_t r[4] = {0, 0, 0, 0};
            const uint8_t* p = srcRow + static_cast<size_t>(sx.first) * 4;
            for (int64_t w : sx.weights) {
                for (int c = 0; c < 4; ++c) r[c] += p[c] * w;
                p += 4;
            }
            int64_t* a = acc.data() + static_cast<size_t>(x) * 4;
            for (int c = 0; c < 4; ++c) a[c] += r[c] * wy;
        }
    }
    for (size_t i = 0; i < acc.size(); ++i) d[i] = static_cast<uint8_t>((acc[i] + denom / 2) / denom);
}

}  // namespace

Bitmap scaleBitmap(const Bitmap& source, int width, int height) {
    Bitmap out = Bitmap::make(width, height);
    if (out.empty() || source.empty()) return out;
    const int sw = source.width, sh = source.height, dw = out.width, dh = out.height;
    if (sw == 2 * dw && sh == 2 * dh) {
        for (int y = 0; y < dh; ++y) halveRow(source.row(2 * y), source.row(2 * y + 1), out.row(y), dw);
        return out;
    }
    // Row by row: memory stays proportional to the output width.
    const std::vector<Span> xs = areaSpans(sw, dw), ys = areaSpans(sh, dh);
    std::vector<int64_t> acc(static_cast<size_t>(dw) * 4);
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < dh; ++y) {
        const Span& sy = ys[static_cast<size_t>(y)];
        rows.clear();
        for (size_t k = 0; k < sy.weights.size(); ++k) rows.push_back(source.row(sy.first + static_cast<int>(k)));
        areaRow(sy, rows.data(), xs, int64_t(sw) * sh, acc, out.row(y));
    }
    return out;
}

struct RowScaler::State {
    int sw, sh, dw, dh;
    bool halving;
    std::vector<Span> xs, ys;
    size_t ringRows = 2;        // the source rows kept: the most one output row covers
    std::vector<uint8_t> ring;  // source rows, row r at r % ringRows
    std::vector<uint8_t> out;   // the output row being made
    std::vector<int64_t> acc;
    std::vector<const uint8_t*> rows;
    int rowsIn = 0, rowsOut = 0;
    Output output;
};

RowScaler::RowScaler(int sourceWidth, int sourceHeight, int width, int height, Output output)
    : s_(std::make_unique<State>()) {
    State& s = *s_;
    s.sw = std::max(sourceWidth, 0);
    s.sh = std::max(sourceHeight, 0);
    s.dw = std::max(width, 0);
    s.dh = std::max(height, 0);
    s.output = std::move(output);
    s.halving = s.sw == 2 * s.dw && s.sh == 2 * s.dh;
    if (s.sw == 0 || s.sh == 0 || s.dw == 0 || s.dh == 0) return;
    if (!s.halving) {
        s.xs = areaSpans(s.sw, s.dw);
        s.ys = areaSpans(s.sh, s.dh);
        for (const Span& span : s.ys) s.ringRows = std::max(s.ringRows, span.weights.size());
        s.acc.resize(size_t(s.dw) * 4);
    }
    s.ring.resize(s.ringRows * size_t(s.sw) * 4);
    s.out.resize(size_t(s.dw) * 4);
}

RowScaler::~RowScaler() = default;

void RowScaler::addRow(const uint8_t* row) {
    State& s = *s_;
    if (s.rowsIn >= s.sh || s.dw == 0 || s.dh == 0) return;
    const size_t stride = size_t(s.sw) * 4;
    auto slot = [&](int r) { return s.ring.data() + size_t(r) % s.ringRows * stride; };
    std::memcpy(slot(s.rowsIn), row, stride);
    ++s.rowsIn;
    if (s.halving) {
        if (s.rowsIn % 2 == 0) {
            halveRow(slot(s.rowsIn - 2), slot(s.rowsIn - 1), s.out.data(), s.dw);
            ++s.rowsOut;
            s.output(s.out.data());
        }
        return;
    }
    // Every output row whose source rows are all in.
    while (s.rowsOut < s.dh) {
        const Span& sy = s.ys[size_t(s.rowsOut)];
        if (sy.first + int(sy.weights.size()) > s.rowsIn) break;
        s.rows.clear();
        for (size_t k = 0; k < sy.weights.size(); ++k) s.rows.push_back(slot(sy.first + int(k)));
        areaRow(sy, s.rows.data(), s.xs, int64_t(s.sw) * s.sh, s.acc, s.out.data());
        ++s.rowsOut;
        s.output(s.out.data());
    }
}

int RowScaler::rowsOut() const { return s_->rowsOut; }

}  // namespace fm
