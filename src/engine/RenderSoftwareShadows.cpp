// Shadows on the cairo route: the shadow of an opaque rounded rectangle as an A8 mask of the shape's Gaussian blur,
// evaluated at each pixel's centre as the GL renderer's analytic shadow does (the blurred rectangle, less the blurred
// notches its rounded corners leave out; on the pixel grid from tables per edge), kept across frames with the tables
// it is made of, and laid around what the layer's own fill covers.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "engine/RenderSoftwareFrame.h"
#include "engine/RenderSoftwareFrameCache.h"
#include "engine/RuntimeDocument.h"
#include "platform/foundation/VectorClones.h"

namespace fm::software {

namespace {

// Φ, the distribution function of the standard normal distribution, from a table (linear interpolation between
// steps of 1/256, within 5e-7): a shadow's mask asks for it thousands of times.
double normal_cdf(double z) {
    constexpr int kPerUnit = 256, kReach = 6, kEntries = 2 * kReach * kPerUnit + 2;
    static const std::array<double, kEntries> table = [] {
        std::array<double, kEntries> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = 0.5 * std::erfc(-(double(i) / kPerUnit - kReach) / std::sqrt(2.0));
        return t;
    }();
    const double u = (z + kReach) * kPerUnit;
    if (!(u > 0)) return 0;
    if (u >= 2 * kReach * kPerUnit) return 1;
    const int i = int(u);
    return table[size_t(i)] + (table[size_t(i) + 1] - table[size_t(i)]) * (u - i);
}

// A shadow's blur (deviation `sigma`) reaches no farther than this: beyond four deviations a Gaussian leaves under
// 1/30,000 of its weight.
double blur_reach(double sigma) { return 4 * sigma; }

// What the rounded corners take away from a blurred rectangle. The blur of a rounded rectangle is the blur of its
// rectangle, which is a product of two one-dimensional profiles, less the blur of the four notches that the rounded
// corners leave out of the rectangle's corners. Measured from a corner inwards, with p along one edge and q along the
// other, a notch is the part of the R x R square with (R - p)^2 + (R - q)^2 > R^2. Its half next to the first edge
// (q < p) is, column by column, 0 <= q < lift(p) with lift(p) = min(p, R - sqrt(R^2 - (R - p)^2)), a bound that
// changes smoothly with p (the other half is the mirror image). So a half's blur at (a, b) is a sum over columns of
// width w of the Gaussian's weight over the column, across, times its weight below the column's lift, along:
//   sum (Φ((p + w - a) / sigma) - Φ((p - a) / sigma)) x (Φ((lift(p + w / 2) - b) / sigma) - Φ(-b / sigma)),
// with columns an eighth of a deviation wide (exact within 0.2/255 against the integral of the Gaussian over the
// shape).
struct CornerNotch {
    double sigma = 1, radius = 0, column = 0, reach = 0, highest = 0;  // highest: the largest lift
    std::vector<double> lifts;                                         // at each column's middle
    // Lifts at which heights are taken on the pixel grid (NotchTables), and each column's weights of them: Lagrange's
    // basis at its lift (columns x nodes). Chebyshev nodes of [0, highest], 2 for every deviation it spans and 5 more:
    // within 1e-5 of the Gaussian's weight at any lift of the range; no fewer than the columns.
    std::vector<double> nodes, basis;

    CornerNotch(double sigma_, double radius_) : sigma(sigma_), radius(radius_), reach(blur_reach(sigma_)) {
        const int columns = radius > 1e-3 ? int(std::ceil(radius / (sigma / 8))) : 0;
        column = columns ? radius / columns : 0;
        for (int k = 0; k < columns; ++k) {
            const double p = (k + 0.5) * column, d = radius - p;
            lifts.push_back(std::fmin(p, radius - std::sqrt(std::fmax(radius * radius - d * d, 0.0))));
            highest = std::fmax(highest, lifts.back());
        }
        const int wanted = highest > 1e-6 ? int(std::ceil(2 * highest / sigma)) + 5 : 1;
        if (wanted >= columns) {  // the columns' own lifts
            nodes = lifts;
            basis.assign(size_t(columns) * size_t(columns), 0.0);
            for (size_t k = 0; k < size_t(columns); ++k) basis[k * size_t(columns) + k] = 1;
            return;
        }
        const size_t J = size_t(wanted);
        for (size_t j = 0; j < J; ++j)
            nodes.push_back(highest / 2 * (1 - std::cos((2 * double(j) + 1) * M_PI / (2 * double(J)))));
        basis.resize(size_t(columns) * J);
        for (size_t k = 0; k < size_t(columns); ++k)
            for (size_t j = 0; j < J; ++j) {
                double v = 1;
                for (size_t m = 0; m < J; ++m)
                    if (m != j) v *= (lifts[k] - nodes[m]) / (nodes[j] - nodes[m]);
                basis[k * J + j] = v;
            }
    }
    // The columns whose Gaussian weight at `a` is not negligible.
    std::pair<int, int> columns_near(double a) const {
        return {std::max(0, int(std::floor((a - reach) / column))),
                std::min(int(lifts.size()) - 1, int(std::floor((a + reach) / column)))};
    }
    // The blur of the half next to the first edge at a along it and b across it.
    double half(double a, double b) const {
        if (lifts.empty() || a < -reach || a > radius + reach || b < -reach || b > highest + reach) return 0;
        const double below = normal_cdf(-b / sigma);
        const auto [first, last] = columns_near(a);
        double sum = 0, before = normal_cdf((first * column - a) / sigma);
        for (int k = first; k <= last; ++k) {
            const double after = normal_cdf(((k + 1) * column - a) / sigma);
            sum += (after - before) * (normal_cdf((lifts[size_t(k)] - b) / sigma) - below);
            before = after;
        }
        return sum;
    }
    // The blur of the whole notch at (a, b), both measured inwards from the corner.
    double at(double a, double b) const { return half(a, b) + half(b, a); }
};

// The notches of recent frames, by deviation and radius (shadows of cards of one shape share them), up to 4 MB.
FrameCache<std::pair<double, double>, CornerNotch>& corner_notches() {
    static FrameCache<std::pair<double, double>, CornerNotch> cache(size_t(4) << 20);
    return cache;
}

// The blur of a segment of half length h centred at 0, at p.
double blurred_segment(double p, double h, double sigma) {
    return normal_cdf((h - p) / sigma) - normal_cdf((-h - p) / sigma);
}

// The Gaussian-blurred coverage (0..1) of a rounded rectangle of half size (hw, hh) centred at the origin, whose
// corners are `notch`, at (x, y).
double blurred_rounded_rect(double x, double y, double hw, double hh, const CornerNotch& notch) {
    double cover = blurred_segment(x, hw, notch.sigma) * blurred_segment(y, hh, notch.sigma);
    for (const double sx : {-1.0, 1.0})
        for (const double sy : {-1.0, 1.0}) cover -= notch.at(hw - sx * x, hh - sy * y);
    return cover;
}

// A notch's blur is a sum over its columns of a weight along one edge of the rectangle (the column's Gaussian mass)
// times a weight across it (the column's blurred height): at a corner, one half of the notch takes the mass from the
// edge beside the corner that crosses its columns and the height from the edge its columns stand on, the other half
// the other way round. On the pixel grid, each edge's inward distance at a pixel is a whole number plus the same
// fraction (the edge's place within the pixel), so each edge's weights are tables of that fraction, shared by the two
// corners it meets and by every edge at the same place within the pixel with the same notch (cards of one size and
// corner moving on a grid, a card that grows without moving its other edges): a shadow is made of the tables of its
// four edges, its two profiles and the corners' sums of products.
struct NotchTables {
    // A column's height across the edge depends on the column only through its lift, smoothly (over a deviation), so
    // the heights of all columns are interpolated (Lagrange, at Chebyshev nodes of the lifts' range) from the heights
    // of a few lifts, within 1e-5: the products over the columns become products over those nodes, folded into the
    // masses (mass x basis).
    // For inward distances d = first + r + offset (r = 0, 1, ...):
    int mass_first = 0, mass_rows = 0;
    std::vector<float> mass;  // mass_rows x nodes: the Gaussian weights over the columns at d, times the basis
    int height_first = 0, height_rows = 0, height_stride = 0;  // the stride: rows padded to whole vectors of zeros
    std::vector<float> height;  // nodes x height_stride: the Gaussian weight over [0, node] at d, across the edge

    NotchTables(const CornerNotch& notch, double offset) {
        const double sigma = notch.sigma, reach = notch.reach, c = notch.column;
        const size_t nodes = notch.nodes.size();
        mass_first = int(std::ceil(-reach - offset));
        mass_rows = std::max(0, int(std::floor(notch.radius + reach - offset)) - mass_first + 1);
        mass.assign(size_t(mass_rows) * nodes, 0.0f);
        for (int r = 0; r < mass_rows; ++r) {
            const double d = mass_first + r + offset;
            const auto [first, last] = notch.columns_near(d);
            float* row = mass.data() + size_t(r) * nodes;
            double before = normal_cdf((first * c - d) / sigma);
            for (int k = first; k <= last; ++k) {
                const double after = normal_cdf(((k + 1) * c - d) / sigma);
                const double* basis = notch.basis.data() + size_t(k) * nodes;
                for (size_t j = 0; j < nodes; ++j) row[j] += float((after - before) * basis[j]);
                before = after;
            }
        }
        height_first = int(std::ceil(-reach - offset));
        height_rows = std::max(0, int(std::floor(notch.highest + reach - offset)) - height_first + 1);
        height_stride = (height_rows + 7) / 8 * 8;
        height.assign(nodes * size_t(height_stride), 0.0f);
        for (int n = 0; n < height_rows; ++n) {
            const double d = height_first + n + offset, below = normal_cdf(-d / sigma);
            for (size_t j = 0; j < nodes; ++j)
                height[j * size_t(height_stride) + size_t(n)] = float(normal_cdf((notch.nodes[j] - d) / sigma) - below);
        }
    }
    size_t bytes() const { return (mass.size() + height.size()) * sizeof(float); }
};

// The tables of recent frames, by deviation, radius and place within the pixel (to 1/256), up to 16 MB of them.
FrameCache<std::tuple<double, double, int>, NotchTables>& notch_tables() {
    static FrameCache<std::tuple<double, double, int>, NotchTables> cache(size_t(16) << 20);
    return cache;
}

// One edge of a rectangle on the pixel grid: pixel index `base + direction * m` lies at inward distance m + offset
// from it (offset in [0, 1), a multiple of 1/256), and the notch tables for that offset.
struct GridEdge {
    int base = 0, direction = 1;
    double at = 0;  // where the tables take the edge: its place to 1/256 of a pixel
    std::shared_ptr<const NotchTables> tables;
    // The edge at `at` (pixel coordinates along its axis) bounding the rectangle on the side of larger coordinates
    // (`inward` +1: the left or top edge) or smaller ones (-1).
    GridEdge(double at, int inward, const CornerNotch& notch) : direction(inward) {
        // Inward distance at pixel i: inward * (i + 0.5 - at) = m + offset.
        const double d0 = inward * (0.5 - at);  // at pixel 0
        const double whole = std::floor(d0);
        const int offset256 = std::clamp(int(std::lround((d0 - whole) * 256)), 0, 256);
        const int carry = offset256 == 256 ? 1 : 0;
        // i = inward * (m - (whole + carry)) gives distance m + offset.
        base = -inward * int(whole + carry);
        this->at = 0.5 - inward * (whole + carry + (offset256 % 256) / 256.0);
        if (notch.lifts.empty()) return;
        tables = notch_tables().get(std::make_tuple(notch.sigma, notch.radius, offset256 % 256), [&] {
            auto made = std::make_shared<const NotchTables>(notch, (offset256 % 256) / 256.0);
            return std::make_pair(made, made->bytes());
        });
    }
    int pixel(int m) const { return base + direction * m; }
};

// The products of one row of a notch's masses with its heights, summed over the nodes in order, for the heights'
// rows [from, to) (`from` a multiple of 8; the rows are padded to whole vectors of 8): into sum[from, to).
FM_VECTOR_CLONES void mass_times_heights(const float* __restrict mass, size_t nodes, const float* __restrict height,
                                         size_t count, size_t from, size_t to, float* __restrict sum) {
    for (size_t n0 = from; n0 < to; n0 += 8) {
        float products[8] = {};
        for (size_t j = 0; j < nodes; ++j) {
            const float a = mass[j];
            const float* h = height + j * count + n0;
            for (size_t k = 0; k < 8; ++k) products[k] += a * h[k];
        }
        for (size_t k = 0; k < 8; ++k) sum[n0 + k] = products[k];
    }
}

// to[k * step] -= values[k] for k < count.
void subtract_strided(float* to, ptrdiff_t step, const float* __restrict values, int count) {
    if (step == 1) {
        for (int k = 0; k < count; ++k) to[k] -= values[k];
    } else if (step == -1) {
        for (int k = 0; k < count; ++k) to[-k] -= values[k];
    } else {
        for (int k = 0; k < count; ++k) to[k * step] -= values[k];
    }
}

// Coverage (clamped to 0..1) as the bytes of an A8 mask, rounded.
FM_VECTOR_CLONES void cover_to_bytes(const float* __restrict cover, int count, uint8_t* __restrict out) {
    for (int x = 0; x < count; ++x) out[x] = uint8_t(std::fmin(std::fmax(cover[x], 0.0f), 1.0f) * 255 + 0.5f);
}

// The coverage of the rectangle between the four edges (of a grid of w pixels a row) with rounded corners `notch`,
// blurred, at the centres of the pixels of rows [j0, j1): into `cover` (w x (j1 - j0)).
void blurred_rounded_rect_grid(float* cover, int w, int j0, int j1, const GridEdge& left, const GridEdge& right,
                               const GridEdge& top, const GridEdge& bottom, const CornerNotch& notch) {
    const double sigma = notch.sigma, x0 = left.at, x1 = right.at, y0 = top.at, y1 = bottom.at;
    // Scratch rows of this thread, written before they are read: a frame of moving shadows makes hundreds of masks.
    thread_local std::vector<float> across, sum;
    across.resize(static_cast<size_t>(w));
    for (int i = 0; i < w; ++i)
        across[size_t(i)] = float(normal_cdf((x1 - (i + 0.5)) / sigma) - normal_cdf((x0 - (i + 0.5)) / sigma));
    for (int j = j0; j < j1; ++j) {
        const float along = float(normal_cdf((y1 - (j + 0.5)) / sigma) - normal_cdf((y0 - (j + 0.5)) / sigma));
        float* row = cover + size_t(j - j0) * size_t(w);
        for (int i = 0; i < w; ++i) row[i] = across[size_t(i)] * along;
    }
    if (notch.lifts.empty()) return;
    const size_t nodes = notch.nodes.size();
    // One half of a corner's notch: the mass from edge `m` (its pixels along x when `m_along_x`), the height from
    // edge `h` (along the other axis). Each of m's rows that falls in the grid (and in the band) sums, for h's rows,
    // the products over the nodes, and those of h's rows that fall in the grid (and band) are taken off.
    auto half = [&](const GridEdge& m, const GridEdge& h, bool m_along_x) {
        const NotchTables& M = *m.tables;
        const NotchTables& H = *h.tables;
        const int m_limit0 = m_along_x ? 0 : j0, m_limit1 = m_along_x ? w : j1;
        const int h_limit0 = m_along_x ? j0 : 0, h_limit1 = m_along_x ? j1 : w;
        // H's rows whose pixels lie within its limits: [n0, n1).
        int n0 = H.height_rows, n1 = 0;
        for (int n = 0; n < H.height_rows; ++n) {
            const int p = h.pixel(H.height_first + n);
            if (p >= h_limit0 && p < h_limit1) n0 = std::min(n0, n), n1 = std::max(n1, n + 1);
        }
        if (n0 >= n1) return;
        const size_t count = size_t(H.height_stride);
        sum.resize(count);
        for (int r = 0; r < M.mass_rows; ++r) {
            const int p = m.pixel(M.mass_first + r);
            if (p < m_limit0 || p >= m_limit1) continue;
            mass_times_heights(M.mass.data() + size_t(r) * nodes, nodes, H.height.data(), count, size_t(n0) / 8 * 8,
                               size_t(n1), sum.data());
            // H's rows n0, n0 + 1, ... lie at pixels q0, q0 + direction, ... across: one apart along the grid's row
            // (m along y), or a row of the grid apart (m along x).
            const int q0 = h.pixel(H.height_first + n0);
            float* first = m_along_x ? cover + size_t(q0 - j0) * size_t(w) + size_t(p)
                                     : cover + size_t(p - j0) * size_t(w) + size_t(q0);
            subtract_strided(first, m_along_x ? ptrdiff_t(h.direction) * w : h.direction, sum.data() + n0, n1 - n0);
        }
    };
    for (const GridEdge* x : {&left, &right})
        for (const GridEdge* y : {&top, &bottom}) {
            half(*x, *y, true);
            half(*y, *x, false);
        }
}

// Blurred masks of rounded rectangles, by shape, turn, deviation and position within a pixel: a card keeps its mask
// while it moves by whole pixels, and while it comes back to a place within the pixel it had, up to 32 MB of masks.
using ShadowKey = std::array<float, 10>;
FrameCache<ShadowKey, Surface>& shadow_masks() {
    static FrameCache<ShadowKey, Surface> cache(size_t(32) << 20);
    return cache;
}

// An A8 surface whose bytes are left as they come, for a caller that writes every pixel: a frame of moving shadows
// makes hundreds of masks, and clearing each first would be a pass over all of them for nothing.
cairo_surface_t* uncleared_a8_surface(int w, int h) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
    void* data = stride > 0 && h > 0 ? std::malloc(size_t(stride) * size_t(h)) : nullptr;
    if (!data) return cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);  // cleared, or cairo's error surface
    cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data), CAIRO_FORMAT_A8, w, h,
                                                             stride);
    static cairo_user_data_key_t owner;  // the surface frees its bytes when it goes
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_set_user_data(s, &owner, data, std::free) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        std::free(data);
        return cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    }
    return s;
}

}  // namespace

// The shadow of an opaque rounded rectangle (a push step's box shadow): the rectangle in target pixels blurred
// with the deviation the renderer's analytic shadow uses, at the layer's opacity. Its mask comes from the cache, or
// is added to `to_make` for shadow `index` of `frame`.
ShadowMask box_shadow(const PushBufferStep* p, Rect2* bounds, size_t index, Frame* frame,
                      std::vector<SurfaceToMake>* to_make) {
    ShadowMask m;
    const Layer* l = p->box_shadow_layer;
    const double sigma = std::fmax(p->shadow.blur_radius / 2, 0.05f);
    const double grow = std::ceil(3 * sigma) + 2;
    Rect2 r = rectApplyTransform(rect2(0, 0, l->width, l->height), p->matrix);
    r = rectOffset(r, p->shadow.offset_x, p->shadow.offset_y);
    const Rect2 shape = r;
    r = rectOuterIntegral(Rect2{{float(r.origin.x - grow), float(r.origin.y - grow)},
                                {float(r.size.width + 2 * grow), float(r.size.height + 2 * grow)}});
    *bounds = r;
    if (!(r.size.width > 0 && r.size.height > 0) || r.size.width * r.size.height > 64e6f) return m;
    m.x = int(r.origin.x);
    m.y = int(r.origin.y);
    // Positions within a pixel to 1/256: an edge moves by under 0.4/255 for a deviation of half a pixel or more.
    const float fx = std::round((shape.origin.x - r.origin.x) * 256) / 256;
    const float fy = std::round((shape.origin.y - r.origin.y) * 256) / 256;
    const Mat23& t = p->matrix;
    const ShadowKey key{l->width, l->height, float(visible_radius(l)), t.a, t.b, t.c, t.d, float(sigma), fx, fy};
    const float o = std::clamp(p->opacity, 0.0f, 1.0f);
    m.color = (p->shadow.color & 0x00FFFFFFu) | uint32_t(std::lround(float(p->shadow.color >> 24) * o)) << 24;
    if ((m.mask = shadow_masks().find(key))) return m;
    auto keep = [frame, index, key](Surface made) {
        const size_t bytes = surface_bytes(made);
        frame->shadows[index].mask = shadow_masks().put(key, std::make_shared<const Surface>(std::move(made)), bytes);
    };
    auto make = [l, t, r, fx, fy, sigma] {
        const int w = int(r.size.width), h = int(r.size.height);
        Surface made{uncleared_a8_surface(w, h)};  // every pixel is written below
        if (cairo_surface_status(made.surface) != CAIRO_STATUS_SUCCESS) return Surface{};
        auto clear = [&] {
            cairo_surface_flush(made.surface);
            std::memset(cairo_image_surface_get_data(made.surface), 0,
                        size_t(cairo_image_surface_get_stride(made.surface)) * size_t(h));
            cairo_surface_mark_dirty(made.surface);
            return std::move(made);
        };
        // The shape in its own pixels (the layer's units times the scale), as the GL renderer's analytic shadow
        // takes it.
        const double scale = mat23_get_scale(&t), hw = l->width * scale / 2, hh = l->height * scale / 2;
        if (!(scale > 0)) return clear();
        const double radius = std::fmin(visible_radius(l) * scale, std::fmin(hw, hh));
        const auto kept = corner_notches().get(std::make_pair(sigma, radius), [&] {
            auto made = std::make_shared<const CornerNotch>(sigma, radius);
            return std::make_pair(made,
                                  (made->lifts.size() + made->nodes.size() + made->basis.size()) * sizeof(double));
        });
        const CornerNotch& notch = *kept;
        cairo_surface_flush(made.surface);
        uint8_t* data = cairo_image_surface_get_data(made.surface);
        const size_t stride = size_t(cairo_image_surface_get_stride(made.surface));
        auto store = [&](int x, int y, double cover) {
            data[size_t(y) * stride + size_t(x)] = uint8_t(std::lround(std::clamp(cover, 0.0, 1.0) * 255));
        };
        // In the pixels' axes (turned by none or half a turn, or mirrored: the shape is the same) the profiles and
        // corners are summed over the grid, the shape's bounding box with its corner (fx, fy) inside the mask. The
        // corners' sums cost about their columns times their pixels: a large corner under a narrow blur (more
        // than 512 columns, a radius over 64 deviations) costs less pixel by pixel, where the blur reaches.
        if (t.b == 0 && t.c == 0 && std::fabs(t.a) == std::fabs(t.d) && notch.lifts.size() <= 512) {
            const GridEdge left(fx, 1, notch), right(fx + 2 * hw, -1, notch);
            const GridEdge top(fy, 1, notch), bottom(fy + 2 * hh, -1, notch);
            // In bands of rows, so that a large shadow needs no large buffer.
            constexpr int kBand = 64;
            // Each band is written whole before it is read: this thread's scratch, not zeroed.
            thread_local std::vector<float> cover;
            cover.resize(std::max(cover.size(), size_t(w) * size_t(std::min(h, kBand))));
            for (int y0 = 0; y0 < h; y0 += kBand) {
                const int y1 = std::min(h, y0 + kBand);
                blurred_rounded_rect_grid(cover.data(), w, y0, y1, left, right, top, bottom, notch);
                for (int y = y0; y < y1; ++y)
                    cover_to_bytes(cover.data() + size_t(y - y0) * size_t(w), w, data + size_t(y) * stride);
            }
        } else {
            // Each pixel's centre taken into the shape's axes, from its centre.
            cairo_t* cr = cairo_create(made.surface);
            const Rect2 at_origin = rectApplyTransform(rect2(0, 0, l->width, l->height),
                                                       Mat23{t.a, t.b, t.c, t.d, 0, 0});
            cairo_translate(cr, fx - at_origin.origin.x, fy - at_origin.origin.y);
            cairo_matrix_t linear;
            cairo_matrix_init(&linear, t.a, t.b, t.c, t.d, 0, 0);
            cairo_transform(cr, &linear);
            cairo_matrix_t to_shape;
            cairo_get_matrix(cr, &to_shape);
            cairo_destroy(cr);
            if (cairo_matrix_invert(&to_shape) != CAIRO_STATUS_SUCCESS) return clear();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double px = x + 0.5, py = y + 0.5;
                    cairo_matrix_transform_point(&to_shape, &px, &py);
                    px = px * scale - hw;
                    py = py * scale - hh;
                    // Farther from the outline than the blur reaches, the shape's own coverage.
                    const double qx = std::fabs(px) - (hw - radius), qy = std::fabs(py) - (hh - radius);
                    const double distance = std::hypot(std::fmax(qx, 0.0), std::fmax(qy, 0.0)) +
                                            std::fmin(std::fmax(qx, qy), 0.0) - radius;
                    store(x, y,
                          distance > notch.reach    ? 0
                          : distance < -notch.reach ? 1
                                                    : blurred_rounded_rect(px, py, hw, hh, notch));
                }
        }
        cairo_surface_mark_dirty(made.surface);
        return made;
    };
    to_make->push_back(SurfaceToMake{make, keep});
    return m;
}

// The whole target pixels where a box shadow is never seen: those its own layer, drawn by the op after it, covers
// with an opaque fill (no picture raster, full opacity, on whole device axes). Laid there, the shadow would only be
// painted over. Empty where that is not known.
Rect2 shadow_hidden_by_its_layer(const PushBufferStep* p, const Op* next) {
    if (!next || next->step->type != StepTypeLayer || next->item >= 0) return Rect2{};
    const auto* step = reinterpret_cast<const LayerStep*>(next->step);
    const Layer* l = step->layer;
    const Mat23& m = step->matrix;
    const Mat23& s = p->matrix;
    if (l != p->box_shadow_layer || l->kind != LAYER_BASIC || (l->background_color >> 24) != 255 ||
        !(step->opacity >= 1) || !(p->opacity >= 1) || m.b != 0 || m.c != 0 || m.a != s.a || m.b != s.b || m.c != s.c ||
        m.d != s.d || m.tx != s.tx || m.ty != s.ty)
        return Rect2{};
    // The largest rectangle inside the rounded one touches each corner's arc at its middle, 1 - 1/sqrt(2) of the
    // radius in from both sides; a quarter pixel more for the chords a curve is filled along.
    const Rect2 r = rectApplyTransform(rect2(0, 0, l->width, l->height), m);
    const double radius = std::fmin(visible_radius(l), std::fmin(l->width, l->height) / 2);
    const double inset_x = std::fabs(m.a) * radius * (1 - M_SQRT1_2) + 0.25;
    const double inset_y = std::fabs(m.d) * radius * (1 - M_SQRT1_2) + 0.25;
    const double x0 = std::ceil(r.origin.x + inset_x), x1 = std::floor(r.origin.x + r.size.width - inset_x);
    const double y0 = std::ceil(r.origin.y + inset_y), y1 = std::floor(r.origin.y + r.size.height - inset_y);
    constexpr double kFar = 1 << 24;
    if (!(x1 > x0 && y1 > y0) ||
        !(std::fabs(x0) < kFar && std::fabs(x1) < kFar && std::fabs(y0) < kFar && std::fabs(y1) < kFar))
        return Rect2{};
    return rect2(float(x0), float(y0), float(x1 - x0), float(y1 - y0));
}

void shadow_caches_end_frame() {
    shadow_masks().end_frame();
    corner_notches().end_frame();
    notch_tables().end_frame();
}

}  // namespace fm::software
