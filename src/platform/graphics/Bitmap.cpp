#include "platform/graphics/Bitmap.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    case AlphaMode::Opaque: break;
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

// Coverage of the source pixels under each output pixel along one axis, in whole units. Source pixel j spans
// [j*dst, (j+1)*dst) and output pixel i spans [i*src, (i+1)*src), so every overlap is an integer and the weights of
// one output pixel add up to `src` exactly. Output i takes `count[i]` source pixels from `first[i]`, weighed by the
// weights from `offset[i]` on. The weights are kept divided by their greatest common divisor, and `total` (src divided
// by it) is what they add up to: the rounded quotients below are the same (numerator and divisor share the factor).
struct AreaAxis {
    std::vector<int> first, count, offset;
    std::vector<int32_t> weights;
    int most = 0;       // the most source pixels under one output pixel
    int64_t total = 0;  // what each output pixel's weights add up to
};

AreaAxis areaAxis(int src, int dst) {
    AreaAxis axis;
    int64_t divisor = 0;
    for (int i = 0; i < dst; ++i) {
        const int64_t lo = int64_t(i) * src, hi = int64_t(i + 1) * src;
        const int j0 = int(lo / dst), j1 = int((hi - 1) / dst);
        axis.first.push_back(j0);
        axis.count.push_back(j1 - j0 + 1);
        axis.offset.push_back(int(axis.weights.size()));
        for (int j = j0; j <= j1; ++j) {
            const int64_t weight = std::min(hi, int64_t(j + 1) * dst) - std::max(lo, int64_t(j) * dst);
            axis.weights.push_back(int32_t(weight));
            divisor = std::gcd(divisor, weight);
        }
        axis.most = std::max(axis.most, j1 - j0 + 1);
    }
    if (divisor > 1)
        for (int32_t& weight : axis.weights) weight = int32_t(weight / divisor);
    axis.total = divisor > 0 ? src / divisor : src;
    return axis;
}

// A source row reduced horizontally: for each output column its four components' weighted sums (at most 255 * the
// axis's total: a 32-bit integer holds them).
void horizontalSums(const uint8_t* row, const AreaAxis& xs, int32_t* sums) {
    const size_t dw = xs.first.size();
    for (size_t x = 0; x < dw; ++x, sums += 4) {
        const uint8_t* p = row + size_t(xs.first[x]) * 4;
        const int32_t* w = xs.weights.data() + xs.offset[x];
        int32_t r = 0, g = 0, b = 0, a = 0;
        for (int k = 0; k < xs.count[x]; ++k, p += 4) {
            r += p[0] * w[k];
            g += p[1] * w[k];
            b += p[2] * w[k];
            a += p[3] * w[k];
        }
        sums[0] = r, sums[1] = g, sums[2] = b, sums[3] = a;
    }
}

// An output row of the area resample: the horizontal sums of the source rows under it weighed vertically and added
// up; the total divided by both axes' totals is rounded to nearest exactly, by a multiplication and a correction rather
// than a division.
void verticalRow(const int32_t* const* sums, const int32_t* weights, int count, size_t components, int64_t denom,
                 uint8_t* d) {
    const double reciprocal = 1.0 / double(denom);
    const int64_t half = denom / 2;
    for (size_t i = 0; i < components; ++i) {
        int64_t total = half;
        for (int k = 0; k < count; ++k) total += int64_t(sums[k][i]) * weights[k];
        int64_t q = int64_t(double(total) * reciprocal);  // within one of the quotient (total < 2^53)
        q += (q + 1) * denom <= total;
        q -= q * denom > total;
        d[i] = static_cast<uint8_t>(q);
    }
}

#if defined(__SSE2__)
// The same in single-precision floats, four components of a pixel at a time, where every figure stays an integer
// below 2^24 and so exact: both axes' totals multiplied stay below kMostFloatDivisor. The horizontal sums are then
// floats, each output column's weights padded with zeros to the axis's most (the source row padded to match).
constexpr int64_t kMostFloatDivisor = 65000;

// A source row as floats, padded with `padding` transparent pixels.
void rowAsFloats(const uint8_t* row, int width, int padding, float* out) {
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 4 <= width; x += 4, row += 16, out += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
        _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
        _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
        _mm_storeu_ps(out + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
        _mm_storeu_ps(out + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
    }
    for (; x < width; ++x, row += 4, out += 4)
        for (int c = 0; c < 4; ++c) out[c] = row[c];
    std::fill(out, out + size_t(padding) * 4, 0.0f);
}

void horizontalFloatSums(const float* row, const AreaAxis& xs, const std::vector<float>& weights, float* sums) {
    const size_t dw = xs.first.size(), taps = size_t(xs.most);
    const float* w = weights.data();
    for (size_t x = 0; x < dw; ++x, sums += 4, w += taps) {
        const float* p = row + size_t(xs.first[x]) * 4;
        __m128 acc = _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[0]));
        for (size_t k = 1; k < taps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p + 4 * k), _mm_set1_ps(w[k])));
        _mm_storeu_ps(sums, acc);
    }
}

void verticalFloatRow(const float* const* sums, const int32_t* weights, int count, size_t pixels, int64_t denom,
                      uint8_t* d) {
    const __m128 divisor = _mm_set1_ps(float(denom)), reciprocal = _mm_set1_ps(1.0f / float(denom));
    const __m128 half = _mm_set1_ps(float(denom / 2)), one = _mm_set1_ps(1.0f);
    __m128 w[8];
    for (int k = 0; k < count; ++k) w[k] = _mm_set1_ps(float(weights[k]));
    auto pixel = [&](size_t i) {
        __m128 total = half;
        for (int k = 0; k < count; ++k) total = _mm_add_ps(total, _mm_mul_ps(_mm_loadu_ps(sums[k] + 4 * i), w[k]));
        __m128 q = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_mul_ps(total, reciprocal)));  // within one of the quotient
        q = _mm_add_ps(q, _mm_and_ps(_mm_cmple_ps(_mm_mul_ps(_mm_add_ps(q, one), divisor), total), one));
        q = _mm_sub_ps(q, _mm_and_ps(_mm_cmpgt_ps(_mm_mul_ps(q, divisor), total), one));
        return _mm_cvttps_epi32(q);
    };
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4, d += 16) {
        const __m128i low = _mm_packs_epi32(pixel(i), pixel(i + 1)), high = _mm_packs_epi32(pixel(i + 2), pixel(i + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(low, high));
    }
    for (; i < pixels; ++i, d += 4) {
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(pixel(i), pixel(i)), _mm_setzero_si128());
        const uint32_t value = uint32_t(_mm_cvtsi128_si32(packed));
        std::memcpy(d, &value, 4);
    }
}
#endif

// Output row of an exact halving: each pixel the rounded mean of its 2 x 2 block of rows `a` and `b`. Every source
// pixel weighs dw * dh of a total of 4 * dw * dh, so the rounded area mean is (sum of the block + 2) / 4 exactly.
void halveRow(const uint8_t* a, const uint8_t* b, uint8_t* d, int dw) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    for (; x + 2 <= dw; x += 2, a += 16, b += 16, d += 8) {
        const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        // Columns in 16-bit lanes: the two rows added, then each pixel added to the one beside it.
        const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
        const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
        const __m128i pairs = _mm_unpacklo_epi64(_mm_add_epi16(low, _mm_srli_si128(low, 8)),
                                                 _mm_add_epi16(high, _mm_srli_si128(high, 8)));
        const __m128i mean = _mm_srli_epi16(_mm_add_epi16(pairs, two), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(mean, zero));
    }
#endif
    for (; x < dw; ++x, a += 8, b += 8, d += 4)
        for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>((unsigned(a[c]) + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
}

}  // namespace

Bitmap scaleBitmap(const Bitmap& source, int width, int height) {
    if (source.empty()) return Bitmap::make(width, height);
    Bitmap out = Bitmap::makeUninitialised(width, height);  // every row is written
    if (out.empty()) return out;
    int y = 0;
    RowScaler scaler(source.width, source.height, out.width, out.height,
                     [&](const uint8_t* row) { std::memcpy(out.row(y++), row, size_t(out.width) * 4); });
    for (int r = 0; r < source.height; ++r) scaler.addRow(source.row(r));
    return out;
}

struct RowScaler::State {
    int sw, sh, dw, dh;
    bool halving;
    bool floats = false;  // the single-precision road (exact for these sizes)
    AreaAxis xs, ys;
    // Halving: the source row before (a copy). Otherwise: the horizontal sums of the source rows one output row may
    // cover, row r at r % ringRows.
    std::vector<uint8_t> previous;
    size_t ringRows = 0;
    std::vector<int32_t> sums;
    std::vector<float> floatSums, floatRow, floatWeights;
    std::vector<const void*> rows;
    std::vector<uint8_t> out;  // the output row being made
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
    s.out.resize(size_t(s.dw) * 4);
    if (s.halving) {
        s.previous.resize(size_t(s.sw) * 4);
        return;
    }
    s.xs = areaAxis(s.sw, s.dw);
    s.ys = areaAxis(s.sh, s.dh);
    s.ringRows = size_t(s.ys.most);
    const size_t components = size_t(s.dw) * 4;
#if defined(__SSE2__)
    s.floats = s.xs.total * s.ys.total <= kMostFloatDivisor && s.ys.most <= 8;
#endif
    if (!s.floats) {
        s.sums.resize(s.ringRows * components);
        return;
    }
    s.floatSums.resize(s.ringRows * components);
    s.floatRow.resize((size_t(s.sw) + size_t(s.xs.most)) * 4);
    const size_t taps = size_t(s.xs.most);
    s.floatWeights.assign(size_t(s.dw) * taps, 0.0f);
    for (size_t x = 0; x < size_t(s.dw); ++x)
        for (int k = 0; k < s.xs.count[x]; ++k)
            s.floatWeights[x * taps + size_t(k)] = float(s.xs.weights[size_t(s.xs.offset[x] + k)]);
}

RowScaler::~RowScaler() = default;

void RowScaler::addRow(const uint8_t* row) {
    State& s = *s_;
    if (s.rowsIn >= s.sh || s.dw == 0 || s.dh == 0) return;
    const int in = s.rowsIn++;
    if (s.halving) {
        if (in % 2 == 0) {
            std::memcpy(s.previous.data(), row, s.previous.size());
        } else {
            halveRow(s.previous.data(), row, s.out.data(), s.dw);
            ++s.rowsOut;
            s.output(s.out.data());
        }
        return;
    }
    const size_t components = size_t(s.dw) * 4;
    const int64_t denom = s.xs.total * s.ys.total;
#if defined(__SSE2__)
    if (s.floats) {
        rowAsFloats(row, s.sw, s.xs.most, s.floatRow.data());
        horizontalFloatSums(s.floatRow.data(), s.xs, s.floatWeights,
                            s.floatSums.data() + size_t(in) % s.ringRows * components);
    }
#endif
    if (!s.floats) horizontalSums(row, s.xs, s.sums.data() + size_t(in) % s.ringRows * components);
    // Every output row whose source rows are all in.
    while (s.rowsOut < s.dh) {
        const int first = s.ys.first[size_t(s.rowsOut)], count = s.ys.count[size_t(s.rowsOut)];
        if (first + count > s.rowsIn) break;
        const int32_t* weights = s.ys.weights.data() + s.ys.offset[size_t(s.rowsOut)];
        s.rows.clear();
#if defined(__SSE2__)
        if (s.floats) {
            for (int k = 0; k < count; ++k)
                s.rows.push_back(s.floatSums.data() + size_t(first + k) % s.ringRows * components);
            verticalFloatRow(reinterpret_cast<const float* const*>(s.rows.data()), weights, count, size_t(s.dw), denom,
                             s.out.data());
        }
#endif
        if (!s.floats) {
            for (int k = 0; k < count; ++k)
                s.rows.push_back(s.sums.data() + size_t(first + k) % s.ringRows * components);
            verticalRow(reinterpret_cast<const int32_t* const*>(s.rows.data()), weights, count, components, denom,
                        s.out.data());
        }
        ++s.rowsOut;
        s.output(s.out.data());
    }
}

int RowScaler::rowsOut() const { return s_->rowsOut; }

}  // namespace fm
