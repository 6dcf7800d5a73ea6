#include "engine/RoundedRectPaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/foundation/VectorClones.h"

namespace fm {

namespace {

constexpr int kSamples = 15;  // sample lines a pixel row, as cairo's scan converter takes them

// Every byte of x times a / 255, rounded.
inline uint32_t scale_bytes(uint32_t x, uint32_t a) {
    uint32_t rb = (x & 0xFF00FFu) * a + 0x800080u;
    rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
    uint32_t ag = ((x >> 8) & 0xFF00FFu) * a + 0x800080u;
    ag = (ag + ((ag >> 8) & 0xFF00FFu)) & 0xFF00FF00u;
    return rb | ag;
}

// The columns of one row where a shape's coverage is partial: [l0, l1) at its left end and [r0, r1) at its right;
// it is whole (as far as the row's sample lines reach) between them and nothing outside.
struct Zones {
    int l0 = 0, l1 = 0, r0 = 0, r1 = 0;
    bool holds(int x) const { return (x >= l0 && x < l1) || (x >= r0 && x < r1); }
};

// floor and ceil of values well within int's range (without the library call a baseline x86-64 build makes).
inline int floor_int(double v) {
    const int i = int(v);
    return i - int(v < i);
}
inline int ceil_int(double v) {
    const int i = int(v);
    return i + int(v > i);
}

inline int32_t round_int(float v) { return int32_t(v + (v < 0 ? -0.5f : 0.5f)); }

inline uint8_t cover_byte(float samples) {
    return uint8_t(std::clamp(samples, 0.0f, float(kSamples)) * (255.0f / kSamples) + 0.5f);
}

// Lines a pixel row, padded to a vector's multiple; a line that does not cross the shape starts and ends far out.
// Spans are in 256ths of a pixel, as cairo's fixed point takes them.
constexpr int kLanes = 16;
constexpr int kOne = 256;
constexpr int32_t kFarOut = 1 << 28;

// The coverage of columns [0, count) by the spans [start[k], end[k]) (in 256ths, relative to the first column), as
// bytes.
FM_VECTOR_CLONES void spans_to_bytes(const int32_t* __restrict start, const int32_t* __restrict end, int count,
                                     uint8_t* __restrict out) {
    for (int x = 0; x < count; ++x) {
        const int32_t left = x * kOne, right = left + kOne;
        int32_t sum = 0;
        for (int k = 0; k < kLanes; ++k) sum += std::max(std::min(end[k], right) - std::max(start[k], left), 0);
        out[x] = uint8_t((sum * 255 + kSamples * kOne / 2) / (kSamples * kOne));
    }
}

// How far in from a rounded side (corner radii rx across and 1 / per_ry down) each of a row's lines starts: line k
// lies `above` - (k + 1/2) / kSamples under the upper corners' arc and `below` + (k + 1/2) / kSamples under the
// lower ones' (positive where it crosses the arc).
FM_VECTOR_CLONES void corner_insets(float above, float below, float per_ry, float rx, float* __restrict inset) {
    for (int k = 0; k < kLanes; ++k) {
        const float line = (float(k) + 0.5f) / kSamples;
        const float t = std::max(std::max(above - line, below + line), 0.0f);
        const float u = std::min(t * per_ry, 1.0f);
        inset[k] = rx - rx * std::sqrt(1 - u * u);
    }
}

// The coverage of `s` on pixel row y, as bytes of columns [c0, c1) into `bytes`; returns its zones.
Zones row_cover(const RoundedBox& s, int y, int c0, int c1, uint8_t* bytes) {
    const size_t count = size_t(c1 - c0);
    // The sample lines [k0, k1) of the row cross the shape; line k is at y + (k + 1/2) / kSamples.
    const int k0 = ceil_int(std::clamp((s.top - y) * kSamples - 0.5, -1.0, double(kSamples)));
    const int k1 = ceil_int(std::clamp((s.bottom - y) * kSamples - 0.5, -1.0, double(kSamples)));
    const int first = std::max(k0, 0), last = std::min(k1, kSamples);
    const int n = last - first;
    std::memset(bytes, 0, count);
    if (n <= 0) return Zones{c0, c0, c0, c0};
    // How far in from the sides each line starts: only where it crosses a corner's arc.
    float inset[kLanes] = {};
    float dmin = 0, dmax = 0;
    const double arc_top = s.top + s.ry, arc_bottom = s.bottom - s.ry;
    if (s.rx > 0 && s.ry > 0 && (y < arc_top || y + 1 > arc_bottom)) {
        corner_insets(float(arc_top - y), float(y - arc_bottom), float(1 / s.ry), float(s.rx), inset);
        dmin = dmax = inset[first];
        for (int k = first + 1; k < last; ++k) {
            dmin = std::min(dmin, inset[k]);
            dmax = std::max(dmax, inset[k]);
        }
    }
    Zones z;
    z.l0 = floor_int(s.left + dmin);
    z.l1 = ceil_int(s.left + dmax);
    z.r0 = floor_int(s.right - dmax);
    z.r1 = ceil_int(s.right - dmin);
    if (z.l1 > z.r0) z = Zones{z.l0, z.r1, z.r1, z.r1};  // narrower than its two ends: one zone
    // The middle whole as far as the lines reach.
    const int m0 = std::clamp(z.l1, c0, c1), m1 = std::clamp(z.r0, m0, c1);
    std::memset(bytes + (m0 - c0), cover_byte(float(n)), size_t(m1 - m0));
    // Each zone's columns within [c0, c1) from the lines' spans, relative to the zone's first column there.
    auto zone = [&](int z0, int z1) {
        const int from = std::max(z0, c0), to = std::min(z1, c1);
        if (from >= to) return;
        int32_t start[kLanes], end[kLanes];
        const float left = float(s.left - from) * kOne, right = float(s.right - from) * kOne;
        for (int k = 0; k < kLanes; ++k) {
            const bool crosses = k >= first && k < last;
            start[k] = crosses ? round_int(left + inset[k] * kOne) : kFarOut;
            end[k] = crosses ? round_int(right - inset[k] * kOne) : -kFarOut;
        }
        spans_to_bytes(start, end, to - from, bytes + (from - c0));
    };
    zone(z.l0, z.l1);
    zone(z.r0, z.r1);
    return z;
}

// Each thread's rows of coverage and of what is laid over the zones, kept from paint to paint (every byte is
// written before it is read).
struct RowScratch {
    std::vector<uint8_t> outer, inner;
    std::vector<uint32_t> source;
};

RowScratch& row_scratch(size_t columns) {
    thread_local RowScratch scratch;
    if (scratch.outer.size() < columns) {
        scratch.outer.resize(columns);
        scratch.inner.resize(columns);
        scratch.source.resize(columns);
    }
    return scratch;
}

// A row of coverage for both shapes, and how it is laid over the pixels.
class Painter {
public:
    Painter(const RoundedPaint& paint, int c0, int c1)
        : paint_(paint), ring_(paint.border && paint.inner), c0_(c0), c1_(c1) {
        RowScratch& scratch = row_scratch(size_t(c1 - c0));
        outer_ = scratch.outer.data();
        inner_ = scratch.inner.data();
        source_ = scratch.source.data();
    }

    // Computes the coverage of row y and how it is laid: pieces of one word (what is laid over each of their
    // pixels), and the zones' pixels each their own.
    void cover(int y) {
        zo_ = row_cover(paint_.outer, y, c0_, c1_, outer_);
        if (ring_) zi_ = row_cover(*paint_.inner, y, c0_, c1_, inner_);
        int b[10] = {c0_, c1_, zo_.l0, zo_.l1, zo_.r0, zo_.r1, c0_, c0_, c0_, c0_};
        if (ring_) {
            b[6] = zi_.l0;
            b[7] = zi_.l1;
            b[8] = zi_.r0;
            b[9] = zi_.r1;
        }
        for (int& v : b) v = std::clamp(v, c0_, c1_);
        std::sort(std::begin(b), std::end(b));
        const int cuts = int(std::unique(std::begin(b), std::end(b)) - std::begin(b));
        pieces_ = 0;
        for (int c = 0; c + 1 < cuts; ++c) {
            Piece piece{b[c], b[c + 1], 0, in_zone(b[c])};
            if (piece.zone) {
                for (int x = piece.from; x < piece.to; ++x) source_[size_t(x - c0_)] = source_at(x);
            } else {
                piece.word = source_at(piece.from);
                if (piece.word == 0) continue;
            }
            pieces_list_[pieces_++] = piece;
        }
    }

    // Lays the last covered row over `row` (the row's pixel words from column 0).
    void lay(uint32_t* row) const {
        for (int i = 0; i < pieces_; ++i) {
            const Piece& piece = pieces_list_[i];
            if (piece.zone) {
                const uint32_t* source = source_ - c0_;
                for (int x = piece.from; x < piece.to; ++x) row[x] = over(row[x], source[x]);
            } else if (piece.word >> 24 == 255) {
                std::fill(row + piece.from, row + piece.to, piece.word);
            } else {
                for (int x = piece.from; x < piece.to; ++x) row[x] = over(row[x], piece.word);
            }
        }
    }

private:
    bool in_zone(int x) const { return zo_.holds(x) || (ring_ && zi_.holds(x)); }

    // `source` (premultiplied, wholly laid) over `dest`.
    static uint32_t over(uint32_t dest, uint32_t source) {
        const uint32_t a = source >> 24;
        return a == 255 ? source : source + scale_bytes(dest, 255 - a);
    }

    // What is laid over column x of the row: the border's band over the fill, at their coverage, as one
    // premultiplied word.
    uint32_t source_at(int x) const {
        const uint32_t mo = outer_[size_t(x - c0_)];
        if (mo == 0) return 0;
        const uint32_t f = paint_.fill ? (mo == 255 ? paint_.fill : scale_bytes(paint_.fill, mo)) : 0;
        if (!paint_.border) return f;
        const uint32_t mi = ring_ ? inner_[size_t(x - c0_)] : 0;
        const uint32_t mb = mo > mi ? mo - mi : 0;
        const uint32_t b = mb == 255 ? paint_.border : scale_bytes(paint_.border, mb);
        return b + scale_bytes(f, 255 - (b >> 24));
    }

    const RoundedPaint& paint_;
    const bool ring_;
    const int c0_, c1_;
    uint8_t* outer_;    // coverage by the shape, columns [c0, c1)
    uint8_t* inner_;    // by the border's inner edge
    uint32_t* source_;  // what is laid over each column of the zones
    Zones zo_, zi_;
    struct Piece {
        int from, to;
        uint32_t word;  // what is laid over each pixel, unless a zone's
        bool zone;
    };
    Piece pieces_list_[9] = {};
    int pieces_ = 0;
};

}  // namespace

void paintRoundedRect(const PixelArea& area, const RoundedPaint& paint) {
    if (!paint.fill && !paint.border) return;
    const RoundedBox& o = paint.outer;
    if (!(o.right > o.left && o.bottom > o.top)) return;
    const int c0 = int(std::fmax(double(area.x0), std::floor(o.left)));
    const int c1 = int(std::fmin(double(area.x1), std::ceil(o.right)));
    const int y0 = int(std::fmax(double(area.y0), std::floor(o.top)));
    const int y1 = int(std::fmin(double(area.y1), std::ceil(o.bottom)));
    if (c0 >= c1 || y0 >= y1) return;
    // The rows whose every sample line crosses both shapes' straight sides share one row of coverage.
    double straight_top = o.top + o.ry, straight_bottom = o.bottom - o.ry;
    if (paint.border && paint.inner) {
        straight_top = std::fmax(straight_top, paint.inner->top + paint.inner->ry);
        straight_bottom = std::fmin(straight_bottom, paint.inner->bottom - paint.inner->ry);
    }
    const int middle0 = int(std::clamp(std::ceil(straight_top), double(y0), double(y1)));
    const int middle1 = int(std::clamp(std::floor(straight_bottom), double(middle0), double(y1)));
    Painter painter(paint, c0, c1);
    auto row = [&](int y) { return reinterpret_cast<uint32_t*>(area.pixels + size_t(y) * area.stride); };
    for (int y = y0; y < middle0; ++y) {
        painter.cover(y);
        painter.lay(row(y));
    }
    if (middle1 > middle0) {
        painter.cover(middle0);
        for (int y = middle0; y < middle1; ++y) painter.lay(row(y));
    }
    for (int y = std::max(middle1, middle0); y < y1; ++y) {
        painter.cover(y);
        painter.lay(row(y));
    }
}

uint32_t premultipliedWord(uint32_t rgba, double opacity) {
    const double alpha = std::clamp((rgba >> 24) / 255.0 * opacity, 0.0, 1.0);
    auto channel = [](double v) { return uint32_t(v * 65535.0 + 0.5) >> 8; };
    return channel(alpha) << 24 | channel((rgba & 0xFF) / 255.0 * alpha) << 16 |
           channel(((rgba >> 8) & 0xFF) / 255.0 * alpha) << 8 | channel(((rgba >> 16) & 0xFF) / 255.0 * alpha);
}

}  // namespace fm
