// The step list drawn with cairo in horizontal bands on a persistent pool of threads: where the only OpenGL is a
// software rasteriser, cairo fills the same shapes for a fraction of the CPU. Fills, borders, corners, pictures,
// opacity, translucent groups, clip masks, the shadows of opaque rounded rectangles and text without colour glyphs
// are drawn here; anything else (videos, shadows of content, highlights) is left to the GL renderer.
//
// A frame is prepared once on the calling thread (text laid out, every step's rows, groups matched with their
// ends; the shadow masks the cache lacks are made side by side on the pool) and then drawn band by band; a band
// skips every step and group outside its rows.
// There are a few bands per thread, handed out in turn, so a thread the machine delays holds up little.
//
// drawHierarchy's cairo route draws into the context's pixels and hands them to GL: straight into the target's
// texture where it has one (glTexSubImage2D; read back first where the frame leaves some of it showing), or through
// a texture the context keeps, laid over the target.
#include "engine/RenderSoftware.h"

#include <cairo-ft.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/GLMatrix.h"
#include "engine/GlyphCache.h"
#include "engine/RenderDraw.h"
#include "engine/RoundedRectPaint.h"
#include "engine/RuntimeDocument.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/VectorClones.h"
#include "platform/graphics/PictureCache.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// Threads that stay for the process, each taking band after band of the job in hand. A job is done when its last
// band is: a thread the machine has not woken yet finds nothing left when it wakes, and nobody waits for it.
class BandPool {
public:
    static BandPool& shared() {
        static BandPool pool;
        return pool;
    }
    int threads() const { return int(workers_.size()) + 1; }

    // Calls job(i) for every i in [0, count) on the pool and the calling thread; returns when all are done.
    void run(int count, const std::function<void(int)>& job) {
        std::lock_guard<std::mutex> one_job(run_lock_);
        // Kept by any thread that took it, for as long as it looks at it: one that wakes late only finds every
        // band taken (it calls `job` only for a band it took, and the job is not done before that band is).
        auto current = std::make_shared<Job>(&job, count);
        {
            std::lock_guard<std::mutex> guard(lock_);
            job_ = current;
            ++generation_;
        }
        wake_.notify_all();
        work(*current);
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [&] { return current->done.load() == count; });
        job_.reset();
    }

private:
    struct Job {
        Job(const std::function<void(int)>* f, int n) : function(f), count(n) {}
        const std::function<void(int)>* function;
        const int count;
        std::atomic<int> next{0}, done{0};
    };

    BandPool() {
        const int n = activeProcessorCount();
        for (int i = 1; i < n; ++i) workers_.emplace_back([this] { loop(); });
    }
    ~BandPool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void work(Job& job) {
        for (int i = job.next.fetch_add(1); i < job.count; i = job.next.fetch_add(1)) {
            (*job.function)(i);
            if (job.done.fetch_add(1) + 1 == job.count) {
                std::lock_guard<std::mutex> guard(lock_);  // the caller tests `done` under the lock
                done_.notify_all();
            }
        }
    }
    void loop() {
        uint64_t seen = 0;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            if (job) work(*job);
        }
    }

    std::mutex run_lock_, lock_;
    std::condition_variable wake_, done_;
    std::shared_ptr<Job> job_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// cairo's faces of the fonts text is drawn in, made once (on the drawing thread, before the bands start).
cairo_font_face_t* cairo_face(const TextFontRef& font) {
    static std::mutex lock;
    static std::map<const FontFace*, cairo_font_face_t*> faces;
    static FT_Library library = [] {
        FT_Library l = nullptr;
        return FT_Init_FreeType(&l) == 0 ? l : nullptr;
    }();
    std::lock_guard<std::mutex> guard(lock);
    auto it = faces.find(font->face());
    if (it != faces.end()) return it->second;
    FT_Face face = nullptr;
    cairo_font_face_t* made = nullptr;
    if (library && FT_New_Face(library, font->filePath().c_str(), font->faceIndex(), &face) == 0)
        made = cairo_ft_font_face_create_for_ft_face(face, FT_LOAD_NO_HINTING);  // the face lives with the process
    faces[font->face()] = made;
    return made;
}

// A text layer's lines with the cairo face of each run, in line and run order.
struct TextItem {
    std::shared_ptr<const TextLayout> layout;
    std::vector<cairo_font_face_t*> faces;
    bool beyondItsMasks = false;  // it runs on past its box inside a clip mask
};

// A cairo surface that owns its pixels (and keeps what they came from alive).
struct Surface {
    cairo_surface_t* surface = nullptr;
    Surface() = default;
    explicit Surface(cairo_surface_t* s) : surface(s) {}
    Surface(Surface&& o) noexcept : surface(o.surface) { o.surface = nullptr; }
    Surface& operator=(Surface&& o) noexcept {
        std::swap(surface, o.surface);
        return *this;
    }
    ~Surface() {
        if (surface) cairo_surface_destroy(surface);
    }
};

// What frames make and later frames may ask for again (shadow masks, their notch tables, pictures drawn into layers
// of their own), by key: those a frame did not use are dropped after it, the least recently used first, while the
// values kept take more than their budget. Values are shared, so one a frame holds outlives its entry. Frames of any
// renderer count (the preview's and a recording's).
template <class Key, class Value>
class FrameCache {
public:
    explicit FrameCache(size_t kept_bytes) : kept_bytes_(kept_bytes) {}
    // The value kept for `key`, now used by this frame; null when there is none (or `stale` says it no longer holds).
    template <class Stale>
    std::shared_ptr<const Value> find(const Key& key, Stale&& stale) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = values_.find(key);
        if (it == values_.end()) return nullptr;
        if (stale(*it->second.value)) {
            forget(it);
            return nullptr;
        }
        used(it->second);
        return it->second.value;
    }
    std::shared_ptr<const Value> find(const Key& key) {
        return find(key, [](const Value&) { return false; });
    }
    // Keeps `made` (`bytes` large) for `key`, unless a value was kept for it meanwhile, and answers the one kept.
    std::shared_ptr<const Value> put(const Key& key, std::shared_ptr<const Value> made, size_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        auto [it, added] = values_.try_emplace(key);
        Entry& e = it->second;
        if (added) {
            e.value = std::move(made);
            e.bytes = bytes;
            bytes_ += bytes;
            e.place = order_.insert(order_.end(), it);
        }
        used(e);
        return e.value;
    }
    // The value for `key`, made by `make` (which answers it and its size) when none is kept.
    template <class Make>
    std::shared_ptr<const Value> get(const Key& key, Make&& make) {
        if (auto kept = find(key)) return kept;
        auto [made, bytes] = make();
        return put(key, std::move(made), bytes);
    }
    void end_frame() {
        std::lock_guard<std::mutex> guard(lock_);
        // Least recently used first: the front of the order, up to the first entry this frame used.
        while (bytes_ > kept_bytes_ && !order_.empty() && order_.front()->second.frame != frame_)
            forget(order_.front());
        ++frame_;
    }

private:
    struct Entry;
    using Values = std::map<Key, Entry>;
    struct Entry {
        std::shared_ptr<const Value> value;
        size_t bytes = 0;
        uint64_t frame = 0;
        typename std::list<typename Values::iterator>::iterator place;  // in `order_`
    };
    // Marks an entry used by this frame: it moves to the back of the order.
    void used(Entry& e) {
        e.frame = frame_;
        order_.splice(order_.end(), order_, e.place);
    }
    void forget(typename Values::iterator it) {
        bytes_ -= it->second.bytes;
        order_.erase(it->second.place);
        values_.erase(it);
    }
    const size_t kept_bytes_;
    std::mutex lock_;
    Values values_;
    std::list<typename Values::iterator> order_;  // every entry, least recently used first
    size_t bytes_ = 0;
    uint64_t frame_ = 0;
};

// A blurred shadow: an A8 mask in target pixels with its top-left corner at (x, y), and its colour.
struct ShadowMask {
    std::shared_ptr<const Surface> mask;
    int x = 0, y = 0;
    uint32_t color = 0;
};

// A picture layer drawn into a surface of its own (fill, picture and border, whole), to be laid on the target with its
// top-left corner at whole pixels: the same pixels however a frame is cut into bands and parts, and drawn once while
// only its place on whole pixels changes.
struct LayerRaster {
    Surface surface;
    std::weak_ptr<const Bitmap> bitmap;  // held weakly: the raster does not keep the picture's pixels
};
struct PlacedRaster {
    std::shared_ptr<const LayerRaster> raster;
    int x = 0, y = 0;
    double opacity = 1;
    Surface picture;  // without a raster (too large a layer): the picture, drawn straight
};

// One step of the frame, with the target rows it may touch.
struct Op {
    const Step* step;
    float top, bottom;  // target pixels
    float left, right;  // the columns it may touch (a clip mask: its children's), target pixels
    int end;            // a push or clip mask: the index of its pop or end of clip; otherwise its own
    int item;           // text: index in texts; picture: index in pictures; push with shadow: index in shadows
};

struct Frame {
    std::vector<Op> ops;
    std::vector<TextItem> texts;
    std::vector<PlacedRaster> pictures;
    std::vector<CGImageRef> bitmaps;  // the pictures' bitmaps, in the same order
    std::vector<ShadowMask> shadows;
};

void set_colour(cairo_t* cr, uint32_t c, double opacity) {
    cairo_set_source_rgba(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0,
                          (c >> 24) / 255.0 * opacity);
}

void apply_matrix(cairo_t* cr, const Mat23& m) {
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, m.a, m.b, m.c, m.d, m.tx, m.ty);
    cairo_transform(cr, &matrix);
}

double visible_radius(const Layer* l) {
    return l->kind == LAYER_BASIC ? roundedRectVisibleRadius(l->basic.corner_radius, Size2{l->width, l->height}) : 0;
}

// Lays out the text of `step`; false when a run needs what only the glyph atlas draws (colour glyphs).
bool prepare_text(const LayerStep* step, const RuntimeDocument* document, TextItem* item) {
    const Layer* l = step->layer;
    item->layout = text_layout(text_layer_string(document, l), l->text.alignment, text_layer_font(document, l),
                               l->text.font_size, l->width, l->height);
    if (!item->layout) return true;
    for (const TextLine& line : item->layout->lines)
        for (const TextRun& run : line.runs) {
            if (run.font->hasColorGlyphs()) return false;
            cairo_font_face_t* face = cairo_face(run.font);
            if (!face) return false;
            item->faces.push_back(face);
        }
    return true;
}

// A picture's surface (cairo's pixel order), kept in the process's picture cache beside the pictures it is made
// from, so that a picture is converted once and not every frame. Found by the bitmap it was made from, while that
// lives.
struct PictureSurface {
    std::weak_ptr<const Bitmap> source;
    Surface surface;
};

std::shared_ptr<const PictureSurface> cached_picture(const CGImageRef& bitmap) {
    const picture_cache::Key key{uint64_t(reinterpret_cast<uintptr_t>(bitmap.get())), picture_cache::Kind::Surface, 0};
    auto found = picture_cache::findAs<PictureSurface>(key);
    if (found && found->source.lock() == bitmap) return found;
    auto made = std::make_shared<PictureSurface>();
    made->source = bitmap;
    made->surface = Surface(cairo_picture_surface(*bitmap));
    if (!made->surface.surface) return made;
    const size_t bytes = size_t(cairo_image_surface_get_stride(made->surface.surface)) * size_t(bitmap->height);
    if (found) picture_cache::forget(key);  // of a bitmap gone, whose address this one took
    return picture_cache::insertAs<PictureSurface>(key, std::move(made), bytes);
}

// Φ, the distribution function of the standard normal distribution, from a table (linear interpolation between
// steps of 1/256, within 5e-7): a shadow's mask asks for it thousands of times.
double normal_cdf(double z) {
    constexpr int kPerUnit = 256, kReach = 6;
    static const std::array<double, 2 * kReach * kPerUnit + 2> table = [] {
        std::array<double, 2 * kReach * kPerUnit + 2> t{};
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = 0.5 * std::erfc(-(double(i) / kPerUnit - kReach) / std::sqrt(2.0));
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
// with columns an eighth of a deviation wide (exact within 0.2/255 against the integral of the Gaussian over the shape).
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

// A surface a frame needs that no cache holds (a shadow's mask, a picture layer's raster): how it is made (on any
// thread), and what is done with it once made (on the preparing thread: kept in its cache, handed to the frame).
struct SurfaceToMake {
    std::function<Surface()> make;
    std::function<void(Surface)> keep;
};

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

// The bytes of a surface's pixels.
size_t surface_bytes(const Surface& s) {
    return s.surface
               ? size_t(cairo_image_surface_get_stride(s.surface)) * size_t(cairo_image_surface_get_height(s.surface))
               : 0;
}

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

// The target rows a layer step may touch: its rectangle, a text layer's glyphs wherever its lines reach.
Rect2 layer_step_bounds(const LayerStep* step, const TextItem* text) {
    const Layer* l = step->layer;
    Rect2 r = rect2(0, 0, l->width, l->height);
    if (text && text->layout) {
        const float pad = l->text.font_size;
        const float h = std::fmax(l->height, float(text->layout->height));
        const float w = std::fmax(l->width, float(text->layout->width));
        r = rect2(-pad, -pad, w + 2 * pad, h + 2 * pad);
    }
    return rectApplyTransform(r, step->matrix);
}

void draw_layer(cairo_t* cr, const Layer* l, const Mat23& matrix, double opacity, cairo_surface_t* picture,
                const PixelArea* direct = nullptr);

// Picture layers' rasters, by picture, the layer's look, its matrix's linear part and its place within the pixel, up
// to 64 MB of them: a picture moving by whole pixels, or not at all, is not drawn again (its picture scaled and
// clipped), only laid on the target. An entry whose picture was freed is taken for none (another may have its address).
using RasterKey = std::tuple<const Bitmap*, std::array<float, 10>, uint32_t, uint32_t>;
FrameCache<RasterKey, LayerRaster>& layer_rasters() {
    static FrameCache<RasterKey, LayerRaster> cache(size_t(64) << 20);
    return cache;
}

// The raster of a picture layer's step: from the cache, or added to `to_make` for picture `index` of `frame`. A layer
// larger than 16 million pixels has none (it is drawn straight, its picture sampled there).
PlacedRaster picture_raster(const LayerStep* step, const CGImageRef& bitmap, cairo_surface_t* picture, size_t index,
                            Frame* frame, std::vector<SurfaceToMake>* to_make) {
    const Layer* l = step->layer;
    const Mat23& m = step->matrix;
    // The matrix on whole pixels, and what is left of it: the raster's own.
    const float x = std::floor(m.tx), y = std::floor(m.ty);
    const Mat23 local{m.a, m.b, m.c, m.d, m.tx - x, m.ty - y};
    const Rect2 box = rectOuterIntegral(rectApplyTransform(rect2(0, 0, l->width, l->height), local));
    const float ox = box.origin.x - 1, oy = box.origin.y - 1, w = box.size.width + 2, h = box.size.height + 2;
    PlacedRaster placed{nullptr, 0, 0, std::clamp(double(step->opacity), 0.0, 1.0), Surface{}};
    if (!(w > 0 && h > 0 && w * h <= 16e6f) || !(std::fabs(x) < 1e8f) || !(std::fabs(y) < 1e8f)) {
        placed.picture = Surface{cairo_surface_reference(picture)};
        return placed;
    }
    placed.x = int(x + ox);
    placed.y = int(y + oy);
    const RasterKey key{bitmap.get(),
                        {local.a, local.b, local.c, local.d, local.tx, local.ty, l->width, l->height,
                         l->basic.corner_radius, l->basic.border_width},
                        l->background_color,
                        l->basic.border_color};
    placed.raster = layer_rasters().find(key, [](const LayerRaster& r) { return r.bitmap.expired(); });
    if (placed.raster) return placed;
    // The picture is held until the raster is made (or the frame is given up).
    auto held = std::make_shared<const Surface>(cairo_surface_reference(picture));
    auto make = [l, local, ox, oy, w, h, held] {
        Surface made{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h))};
        cairo_t* cr = cairo_create(made.surface);
        cairo_translate(cr, -ox, -oy);
        draw_layer(cr, l, local, 1, held->surface);
        cairo_destroy(cr);
        cairo_surface_flush(made.surface);
        return made;
    };
    auto keep = [frame, index, key, weak = std::weak_ptr<const Bitmap>(bitmap)](Surface made) {
        const size_t bytes = surface_bytes(made);
        auto raster = std::make_shared<LayerRaster>();
        raster->surface = std::move(made);
        raster->bitmap = weak;
        frame->pictures[index].raster = layer_rasters().put(key, raster, bytes);
    };
    to_make->push_back(SurfaceToMake{make, keep});
    return placed;
}

// A picture layer: its raster laid on whole pixels at its opacity (or, without one, the layer drawn straight).
void draw_raster(cairo_t* cr, const LayerStep* step, const PlacedRaster& placed) {
    if (!placed.raster) {
        draw_layer(cr, step->layer, step->matrix, step->opacity, placed.picture.surface);
        return;
    }
    if (!placed.raster->surface.surface) return;
    cairo_set_source_surface(cr, placed.raster->surface.surface, placed.x, placed.y);
    if (placed.opacity < 1)
        cairo_paint_with_alpha(cr, placed.opacity);
    else
        cairo_paint(cr);
}

// Builds the frame's ops; false when a step needs what only the GL renderer draws.
bool prepare_frame(const Step* first, const RuntimeDocument* document, void* pictureContext,
                   GetPictureFunction getPicture, Frame* frame) {
    std::vector<int> open;  // pushes and clip masks not yet closed
    std::vector<SurfaceToMake> to_make;
    auto close = [&](int end) {
        if (open.empty()) return false;
        Op& start = frame->ops[size_t(open.back())];
        open.pop_back();
        start.end = end;
        frame->ops[size_t(end)].top = start.top;
        frame->ops[size_t(end)].bottom = start.bottom;
        frame->ops[size_t(end)].left = start.left;
        frame->ops[size_t(end)].right = start.right;
        if (!open.empty()) {  // the enclosing group reaches at least as far
            Op& outer = frame->ops[size_t(open.back())];
            outer.top = std::fmin(outer.top, start.top);
            outer.bottom = std::fmax(outer.bottom, start.bottom);
            outer.left = std::fmin(outer.left, start.left);
            outer.right = std::fmax(outer.right, start.right);
        }
        return true;
    };
    auto extend = [&](Rect2 r) {
        Op& op = frame->ops.back();
        op.top = std::fmin(op.top, r.origin.y - 1);
        op.bottom = std::fmax(op.bottom, r.origin.y + r.size.height + 1);
        op.left = std::fmin(op.left, r.origin.x - 1);
        op.right = std::fmax(op.right, r.origin.x + r.size.width + 1);
        if (!open.empty()) {
            Op& outer = frame->ops[size_t(open.back())];
            outer.top = std::fmin(outer.top, op.top);
            outer.bottom = std::fmax(outer.bottom, op.bottom);
            outer.left = std::fmin(outer.left, op.left);
            outer.right = std::fmax(outer.right, op.right);
        }
    };
    for (const Step* s = first; s; s = s->next) {
        const int index = int(frame->ops.size());
        // The list's head is a marker kept inside the list itself, which lives only while the frame is prepared:
        // ops keep a marker of their own for it.
        static const Step kNoStep{nullptr, StepTypeNone};
        const Step* kept = s->type == StepTypeNone ? &kNoStep : s;
        frame->ops.push_back(Op{kept, INFINITY, -INFINITY, INFINITY, -INFINITY, index, -1});
        switch (s->type) {
            case StepTypeLayer: {
                const auto* step = reinterpret_cast<const LayerStep*>(s);
                const Layer* l = step->layer;
                const TextItem* text = nullptr;
                if (l->kind == LAYER_TEXT) {
                    frame->ops.back().item = int(frame->texts.size());
                    frame->texts.emplace_back();
                    if (!prepare_text(step, document, &frame->texts.back())) return false;
                    text = &frame->texts.back();
                    // Text running on past its box may draw outside the reach of the masks it lies in.
                    const TextLayout* layout = text->layout.get();
                    frame->texts.back().beyondItsMasks =
                        layout && (layout->height > l->height + 0.5 || layout->width > l->width + 0.5) &&
                        std::any_of(open.begin(), open.end(),
                                    [&](int o) { return frame->ops[size_t(o)].step->type == StepTypeClipMask; });
                } else if (l->kind != LAYER_BASIC) {
                    return false;
                } else if (l->basic.asset_index) {
                    const uint16_t a = l->basic.asset_index;
                    if (a > uint32_t(sb_count(document->assets_sb)) || document->assets_sb[a - 1].kind != ASSET_IMAGE ||
                        !getPicture)
                        return false;
                    // The size it is drawn at: the layer's sides through the step's matrix.
                    const Mat23& m = step->matrix;
                    const CGImageRef bitmap = getPicture(pictureContext, l, std::fabs(l->width) * std::hypot(m.a, m.b),
                                                         std::fabs(l->height) * std::hypot(m.c, m.d));
                    if (!bitmap || bitmap->empty()) return false;
                    const auto picture = cached_picture(bitmap);
                    if (!picture->surface.surface) return false;
                    frame->ops.back().item = int(frame->pictures.size());
                    frame->pictures.push_back(picture_raster(step, bitmap, picture->surface.surface,
                                                             frame->pictures.size(), frame, &to_make));
                    frame->bitmaps.push_back(bitmap);
                }
                extend(layer_step_bounds(step, text));
                break;
            }
            case StepTypePushBuffer: {
                const auto* p = reinterpret_cast<const PushBufferStep*>(s);
                if (p->shadow.color >> 24) {
                    if (!p->box_shadow_layer) return false;  // a shadow of content
                    Rect2 bounds;
                    frame->ops.back().item = int(frame->shadows.size());
                    frame->shadows.push_back(box_shadow(p, &bounds, frame->shadows.size(), frame, &to_make));
                    extend(bounds);
                }
                open.push_back(index);
                break;
            }
            case StepTypeClipMask: open.push_back(index); break;
            case StepTypePopBuffer:
                if (open.empty() || frame->ops[size_t(open.back())].step->type != StepTypePushBuffer || !close(index))
                    return false;
                break;
            case StepTypeNextDepth:
                if (open.empty() || frame->ops[size_t(open.back())].step->type != StepTypeClipMask || !close(index))
                    return false;
                break;
            case StepTypeNone: break;
            default: return false;  // highlights
        }
    }
    if (!open.empty()) return false;
    // The masks and rasters the caches did not hold, made side by side on the band pool.
    std::vector<Surface> made(to_make.size());
    const std::function<void(int)> make = [&](int i) { made[size_t(i)] = to_make[size_t(i)].make(); };
    if (to_make.size() > 1) BandPool::shared().run(int(to_make.size()), make);
    else if (!to_make.empty()) make(0);
    for (size_t i = 0; i < to_make.size(); ++i) to_make[i].keep(std::move(made[i]));
    return true;
}

// Paints a rounded layer without a picture, on whole device axes and not in a group, straight into `direct`'s
// pixels: cairo fills the path of a rounded rectangle for several times the time the coverage of its rows takes.
// False where it is left to cairo (square corners are a box to cairo, which it fills as fast).
bool paint_rounded_layer(cairo_t* cr, const Layer* l, const Mat23& m, double opacity, const PixelArea& direct, double r,
                         bool fill, bool border) {
    const double w = l->width, h = l->height;
    const double outer_r = std::fmin(r, std::fmin(w, h) / 2);
    if (!(outer_r > 0) || m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return false;
    constexpr double kFar = 1 << 20, kLarge = 1 << 15;  // device pixels
    const double dw = m.a * w, dh = m.d * h;
    if (!(std::fabs(m.tx) < kFar && std::fabs(m.ty) < kFar && dw < kLarge && dh < kLarge)) return false;
    RoundedPaint paint;
    paint.outer = RoundedBox{m.tx, m.ty, m.tx + dw, m.ty + dh, m.a * outer_r, m.d * outer_r};
    RoundedBox inner;
    const double b = l->basic.border_width;
    if (border && 2 * b < w && 2 * b < h) {
        const double inner_r = std::fmin(std::fmax(r - b, 0.0), std::fmin(w - 2 * b, h - 2 * b) / 2);
        inner = RoundedBox{m.tx + m.a * b,       m.ty + m.d * b, m.tx + m.a * (w - b),
                           m.ty + m.d * (h - b), m.a * inner_r,  m.d * inner_r};
        paint.inner = &inner;
    }
    paint.fill = fill ? premultipliedWord(l->background_color, opacity) : 0;
    paint.border = border ? premultipliedWord(l->basic.border_color, opacity) : 0;
    cairo_surface_t* target = cairo_get_target(cr);
    cairo_surface_flush(target);
    paintRoundedRect(direct, paint);
    cairo_surface_mark_dirty(target);
    return true;
}

// A layer as the layer program draws it inside its rounded rectangle: its fill, its picture over the fill, its
// border over both, the whole scaled by the step's opacity. `direct` is the target's pixels where nothing (a group,
// a clip mask) stands between them and the layer.
void draw_layer(cairo_t* cr, const Layer* l, const Mat23& matrix, double opacity, cairo_surface_t* picture,
                const PixelArea* direct) {
    const double w = l->width, h = l->height;
    const double r = visible_radius(l);
    const bool border = l->basic.border_width > 0 && (l->basic.border_color >> 24) != 0;
    const bool fill = (l->background_color >> 24) != 0;
    opacity = std::clamp(opacity, 0.0, 1.0);
    const bool group = opacity < 1 && int(fill) + int(picture != nullptr) + int(border) > 1;
    if (direct && !picture && !group && paint_rounded_layer(cr, l, matrix, opacity, *direct, r, fill, border)) return;
    cairo_save(cr);
    apply_matrix(cr, matrix);
    if (group) cairo_push_group(cr);
    const double part_opacity = group ? 1 : opacity;
    if (fill) {
        cairo_rounded_rectangle(cr, w, h, r);
        set_colour(cr, l->background_color, part_opacity);
        cairo_fill(cr);
    }
    if (picture) {
        cairo_rounded_rectangle(cr, w, h, r);
        cairo_clip(cr);
        const int pw = cairo_image_surface_get_width(picture), ph = cairo_image_surface_get_height(picture);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(picture);
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_matrix_t m;
        cairo_matrix_init_scale(&m, pw / w, ph / h);
        cairo_pattern_set_matrix(pattern, &m);
        cairo_set_source(cr, pattern);
        if (part_opacity < 1) cairo_paint_with_alpha(cr, part_opacity);
        else cairo_paint(cr);
        cairo_pattern_destroy(pattern);
    }
    if (border) {
        // The band inside the outline as wide as the border (what a stroke twice as wide, clipped to the shape,
        // covers): the shape less the shape drawn in by the width, whose corners' radius is less by the width
        // (square where the width passes the radius), filled even-odd; a stroke and a clip cost several times more.
        const double b = l->basic.border_width;
        cairo_new_path(cr);
        cairo_rounded_rectangle(cr, w, h, r);
        if (2 * b < w && 2 * b < h) {
            cairo_translate(cr, b, b);
            cairo_rounded_rectangle(cr, w - 2 * b, h - 2 * b, std::fmax(r - b, 0.0));
            cairo_translate(cr, -b, -b);
        }
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        set_colour(cr, l->basic.border_color, part_opacity);
        cairo_fill(cr);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    }
    if (group) {
        cairo_pop_group_to_source(cr);  // also drops the clip
        cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
}

// A text layer as the glyph atlas draws it: unhinted grey-scale glyphs on the laid-out pen positions, the
// baselines on whole units, in the layer's colour at its opacity.
void draw_text(cairo_t* cr, const LayerStep* step, const TextItem& item, cairo_font_options_t* options) {
    if (!item.layout) return;
    const Layer* l = step->layer;
    cairo_save(cr);
    apply_matrix(cr, step->matrix);
    set_colour(cr, l->background_color, std::clamp(double(l->opacity), 0.0, 1.0));
    size_t face = 0;
    std::vector<cairo_glyph_t> glyphs;
    for (const TextLine& line : item.layout->lines) {
        const double baseline = std::round(line.baseline);
        for (const TextRun& run : line.runs) {
            cairo_set_font_face(cr, item.faces[face++]);
            cairo_set_font_size(cr, l->text.font_size);
            cairo_set_font_options(cr, options);
            glyphs.clear();
            for (const LaidOutGlyph& g : run.glyphs)
                glyphs.push_back(cairo_glyph_t{g.glyph, line.x + g.x, baseline + g.y});
            cairo_show_glyphs(cr, glyphs.data(), int(glyphs.size()));
        }
    }
    cairo_restore(cr);
}

// The area a clip mask lets through, as the current path: its layer's rounded bounds and, for text that runs on past
// its box (`beyond`), everything else its children reach outside the mask's rectangle (their extent, on whole units
// and grown by one: the GL steps raise the depth only there), so that such text shows below its masking parent as it
// does on the GL steps. Non-zero winding: the rectangle runs against the area around it, the bounds with it. Every
// other child draws inside that rectangle, where the bounds alone are the same clip and a cheaper one.
void mask_path(cairo_t* cr, const Op& op, bool beyond) {
    const auto* c = reinterpret_cast<const ClipMaskStep*>(op.step);
    const Layer* l = c->layer;
    beyond = beyond && op.right > op.left && op.bottom > op.top;
    cairo_new_path(cr);
    cairo_save(cr);
    const bool mirrored = beyond && c->matrix.a * c->matrix.d - c->matrix.b * c->matrix.c < 0;
    if (beyond) cairo_rectangle(cr, op.left, op.top, op.right - op.left, op.bottom - op.top);
    apply_matrix(cr, c->matrix);
    if (beyond) {
        const Rect2 o = rectOuterIntegral(c->rect);
        const double x = o.origin.x - 1, y = o.origin.y - 1, w = o.size.width + 2, h = o.size.height + 2;
        if (mirrored) {
            cairo_rectangle(cr, x, y, w, h);
        } else {
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x, y + h);
            cairo_line_to(cr, x + w, y + h);
            cairo_line_to(cr, x + w, y);
            cairo_close_path(cr);
        }
    }
    cairo_translate(cr, l->basic.content_offset_x, l->basic.content_offset_y);  // the bounds scroll
    if (mirrored) {  // the same outline, run the other way
        cairo_translate(cr, 0, l->height);
        cairo_scale(cr, 1, -1);
    }
    cairo_rounded_rectangle(cr, l->width, l->height, visible_radius(l));
    cairo_restore(cr);  // the path outlives the state
}

// What a clip mask leaves of `outer` to painting straight into pixels: the part within its bounds where they are a
// rectangle on whole pixels; none (null pixels) otherwise.
PixelArea mask_pixel_area(const Op& op, const PixelArea* outer) {
    const auto* c = reinterpret_cast<const ClipMaskStep*>(op.step);
    const Layer* l = c->layer;
    const Mat23& m = c->matrix;
    if (!outer || visible_radius(l) > 0 || m.b != 0 || m.c != 0 || !(m.a > 0) || !(m.d > 0)) return PixelArea{};
    const double x0 = m.tx + double(m.a) * l->basic.content_offset_x, x1 = x0 + double(m.a) * l->width;
    const double y0 = m.ty + double(m.d) * l->basic.content_offset_y, y1 = y0 + double(m.d) * l->height;
    constexpr double kFar = 1 << 24;
    for (const double v : {x0, x1, y0, y1})
        if (!(std::fabs(v) < kFar) || v != std::floor(v)) return PixelArea{};
    PixelArea inner = *outer;
    inner.x0 = std::clamp(int(x0), outer->x0, outer->x1);
    inner.x1 = std::clamp(int(x1), inner.x0, outer->x1);
    inner.y0 = std::clamp(int(y0), outer->y0, outer->y1);
    inner.y1 = std::clamp(int(y1), inner.y0, outer->y1);
    return inner;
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

// The frame's ops that reach rows [top, bottom) and columns [left, right).
void draw_ops(cairo_t* cr, const Frame& frame, float top, float bottom, float left, float right, const Rect2& clip,
              cairo_font_options_t* options, const PixelArea* direct) {
    std::vector<const PushBufferStep*> groups;  // open pushes: null where no group was pushed
    std::vector<const Op*> masks;               // open clip masks
    std::vector<PixelArea> mask_areas;          // what each leaves to `direct` (none: null pixels)
    int buffers = 0;                            // groups pushed
    // Where a layer may be painted straight into the pixels: nothing but clips on whole pixels stands between.
    auto direct_now = [&]() -> const PixelArea* {
        if (buffers > 0) return nullptr;
        if (masks.empty()) return direct;
        return mask_areas.back().pixels ? &mask_areas.back() : nullptr;
    };
    const size_t n = frame.ops.size();
    for (size_t i = 0; i < n; ++i) {
        const Op& op = frame.ops[i];
        if (op.step->type == StepTypeNone) continue;
        if (!(op.bottom > top && op.top < bottom && op.right > left && op.left < right)) {
            // Outside the area: a group or clip is passed over whole.
            i = size_t(op.end);
            continue;
        }
        switch (op.step->type) {
            case StepTypeLayer: {
                const auto* step = reinterpret_cast<const LayerStep*>(op.step);
                if (step->layer->kind != LAYER_TEXT) {
                    if (op.item >= 0)
                        draw_raster(cr, step, frame.pictures[size_t(op.item)]);
                    else
                        draw_layer(cr, step->layer, step->matrix, step->opacity, nullptr, direct_now());
                    break;
                }
                const TextItem& text = frame.texts[size_t(op.item)];
                if (!text.beyondItsMasks) {
                    draw_text(cr, step, text, options);
                    break;
                }
                // Clipped by its masks as they let such text through (within the area drawn and the frame's clip).
                cairo_save(cr);
                cairo_reset_clip(cr);
                cairo_rectangle(cr, left, top, right - left, bottom - top);
                cairo_clip(cr);
                cairo_rectangle(cr, clip.origin.x, clip.origin.y, clip.size.width, clip.size.height);
                cairo_clip(cr);
                for (const Op* mask : masks) {
                    mask_path(cr, *mask, true);
                    cairo_clip(cr);
                }
                draw_text(cr, step, text, options);
                cairo_restore(cr);
                break;
            }
            case StepTypePushBuffer: {
                const auto* p = reinterpret_cast<const PushBufferStep*>(op.step);
                if (op.item >= 0) {
                    const ShadowMask& shadow = frame.shadows[size_t(op.item)];
                    if (shadow.mask && shadow.mask->surface) {
                        // Around the part of it the layer's own fill hides, on whole pixels: a clip of boxes.
                        const Rect2 hidden = shadow_hidden_by_its_layer(p, i + 1 < n ? &frame.ops[i + 1] : nullptr);
                        cairo_save(cr);
                        if (!rectIsZeroSized(hidden)) {
                            cairo_rectangle(cr, shadow.x, shadow.y, cairo_image_surface_get_width(shadow.mask->surface),
                                            cairo_image_surface_get_height(shadow.mask->surface));
                            cairo_rectangle(cr, hidden.origin.x, hidden.origin.y, hidden.size.width,
                                            hidden.size.height);
                            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
                            cairo_clip(cr);
                        }
                        set_colour(cr, shadow.color, 1);
                        cairo_mask_surface(cr, shadow.mask->surface, shadow.x, shadow.y);
                        cairo_restore(cr);
                    }
                }
                const bool buffer = p->opacity < 1 && !(p->box_shadow_layer && p->content_straight);
                groups.push_back(buffer ? p : nullptr);
                if (buffer) {
                    cairo_push_group(cr);
                    ++buffers;
                }
                break;
            }
            case StepTypePopBuffer:
                if (groups.back()) {
                    cairo_pop_group_to_source(cr);
                    cairo_paint_with_alpha(cr, std::clamp(double(groups.back()->opacity), 0.0, 1.0));
                    --buffers;
                }
                groups.pop_back();
                break;
            case StepTypeClipMask: {
                mask_path(cr, op, false);
                cairo_save(cr);
                cairo_clip(cr);
                mask_areas.push_back(mask_pixel_area(op, direct_now()));
                masks.push_back(&op);
                break;
            }
            case StepTypeNextDepth:
                cairo_restore(cr);
                masks.pop_back();
                mask_areas.pop_back();
                break;
            default: break;
        }
    }
}

// Whether `first` is an opaque plain rectangle whose fill covers all of `area` (target pixels).
bool covers(const Step* first, Rect2 area) {
    if (first->type != StepTypeLayer) return false;
    const auto* step = reinterpret_cast<const LayerStep*>(first);
    const Layer* l = step->layer;
    if (l->kind != LAYER_BASIC || l->basic.asset_index || (l->background_color >> 24) != 255 || step->opacity < 1 ||
        visible_radius(l) > 0)
        return false;
    const Mat23& m = step->matrix;
    if (m.b != 0 || m.c != 0) return false;
    const Rect2 r = rectApplyTransform(rect2(0, 0, l->width, l->height), m);
    return r.origin.x <= area.origin.x && r.origin.y <= area.origin.y &&
           r.origin.x + r.size.width >= area.origin.x + area.size.width &&
           r.origin.y + r.size.height >= area.origin.y + area.size.height;
}

}  // namespace

cairo_surface_t* cairo_picture_surface(const Bitmap& b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b.width, b.height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    bitmapToCairoARGB32(b, cairo_image_surface_get_data(s), size_t(cairo_image_surface_get_stride(s)));
    cairo_surface_mark_dirty(s);
    return s;
}

void cairo_rounded_rectangle(cairo_t* cr, double w, double h, double r) {
    r = std::fmin(r, std::fmin(w, h) / 2);
    if (r <= 0) {
        cairo_rectangle(cr, 0, 0, w, h);
        return;
    }
    // Each corner one cubic curve, as cairo sets a quarter circle of this size, without its trigonometry.
    const double k = r * (1 - 0.5522847498307936);
    cairo_move_to(cr, r, 0);
    cairo_line_to(cr, w - r, 0);
    cairo_curve_to(cr, w - k, 0, w, k, w, r);
    cairo_line_to(cr, w, h - r);
    cairo_curve_to(cr, w, h - k, w - k, h, w - r, h);
    cairo_line_to(cr, r, h);
    cairo_curve_to(cr, k, h, 0, h - k, 0, h - r);
    cairo_line_to(cr, 0, r);
    cairo_curve_to(cr, 0, k, k, 0, r, 0);
    cairo_close_path(cr);
}

namespace {

// The rows [top, bottom) a frame may draw in (full width), and whether an opaque first layer covers them whole.
struct DrawnRows {
    int top = 0, bottom = 0;
    bool opaque = false;
};

// A frame ready to be drawn into a width x height image.
struct Prepared {
    Frame frame;
    Rect2 clip;      // pixels
    Rect2 drawn;     // the clip on whole pixels, within the image
    bool covered;    // an opaque first layer covers `drawn`
    DrawnRows rows;  // the rows of the clip the frame reaches
};

// What is under the frame where it draws nothing: a colour, or what the pixels already hold.
struct Backdrop {
    bool kept = false;
    uint32_t pixel = 0;  // cairo's premultiplied 0xAARRGGBB word
};

// The step list of the tree, and the frame made of it; false when a step needs what only the GL renderer draws.
bool prepare_software(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                      int width, int height, void* pictureContext, GetPictureFunction getPicture, Prepared* p) {
    if (!root || width <= 0 || height <= 0) return false;
    const float rx = root->kind == LAYER_COMPONENT ? 0 : root->width / 2;
    const float ry = root->kind == LAYER_COMPONENT ? 0 : root->height / 2;
    mat23_translate(&modelView, rx - root->x, ry - root->y);
    StepList list;
    steplist_init(&list, frame_arena(ctx));
    Shape* uncovered = steplist_root_region(&list, root, modelView);
    StepResult result;
    generate_steps(&result, root, document, &list, &uncovered, modelView);
    const bool drawable = prepare_frame(list.head, document, pictureContext, getPicture, &p->frame);
    shadow_masks().end_frame();
    corner_notches().end_frame();
    notch_tables().end_frame();
    layer_rasters().end_frame();
    if (!drawable) return false;

    p->clip = clip;
    p->drawn = rectIntersection(rectOuterIntegral(clip), rect2(0, 0, float(width), float(height)));
    p->covered = !p->frame.ops.empty() && covers(p->frame.ops.front().step, p->drawn);
    float reach_top = INFINITY, reach_bottom = -INFINITY;
    for (const Op& op : p->frame.ops) {
        reach_top = std::fmin(reach_top, op.top);
        reach_bottom = std::fmax(reach_bottom, op.bottom);
    }
    const Rect2& d = p->drawn;
    int top = int(std::clamp(std::floor(std::fmax(reach_top, d.origin.y)), 0.0f, float(height)));
    int bottom = int(std::clamp(std::ceil(std::fmin(reach_bottom, d.origin.y + d.size.height)), float(top), float(height)));
    if (p->covered) {
        top = int(d.origin.y);
        bottom = int(d.origin.y + d.size.height);
    }
    p->rows = DrawnRows{top, bottom, p->covered && d.origin.x <= 0 && d.size.width >= float(width)};
    return true;
}

// A pixel word, or a vector of them, with its first and third bytes swapped: an R, G, B, A pixel (the engine's
// packed colours) to cairo's word and back.
template <class Words>
Words red_blue_swapped(Words v) {
    return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
}

// Swaps the first and third bytes of every pixel of columns [x0, x1) of rows [y0, y1): R, G, B, A bytes to cairo's
// words and back.
void swap_red_blue(uint8_t* pixels, int x0, int x1, size_t stride, int y0, int y1) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "cairo's words are B, G, R, A bytes here");
    using Pixels4 = uint32_t __attribute__((vector_size(16)));  // four pixels a step
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = pixels + size_t(y) * stride;
        int x = x0;
        for (; x + 4 <= x1; x += 4) {
            Pixels4 v;
            std::memcpy(&v, row + size_t(x) * 4, sizeof v);
            v = red_blue_swapped(v);
            std::memcpy(row + size_t(x) * 4, &v, sizeof v);
        }
        for (; x < x1; ++x) {
            uint32_t v;
            std::memcpy(&v, row + size_t(x) * 4, 4);
            v = red_blue_swapped(v);
            std::memcpy(row + size_t(x) * 4, &v, 4);
        }
    }
}

// Where and how a frame is drawn: the image, its byte order, what lies under the frame and the text's options.
struct Canvas {
    uint8_t* pixels;
    int width;
    size_t stride;
    PixelOrder order;
    Backdrop backdrop;
    const uint32_t* backdrop_row;  // `width` backdrop pixels (unless kept)
    cairo_font_options_t* options;
};

// Draws the part [x0, x1) x [y0, y1) of the frame (the rest of the image is not touched): the backdrop where the
// frame is not known to cover it, then every op that reaches the part. The image is cairo's surface from its first
// pixel on, whichever part is drawn, so that a pixel comes out the same however the frame is cut into parts (pictures
// are sampled from the surface's origin).
void draw_area(const Prepared& p, const Canvas& c, int x0, int y0, int x1, int y1) {
    const bool swapped = c.order == PixelOrder::RGBA;
    if (c.backdrop.kept && swapped) swap_red_blue(c.pixels, x0, x1, c.stride, y0, y1);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(c.pixels + size_t(y0) * c.stride + size_t(x0) * 4,
                                                                   CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0,
                                                                   int(c.stride));
    cairo_t* cr = cairo_create(surface);
    cairo_translate(cr, -x0, -y0);
    if (!c.backdrop.kept) {  // the colour where the frame is not known to cover the pixels
        const Rect2& drawn = p.drawn;
        const bool covered = p.covered && !rectIsZeroSized(drawn);
        const int cx0 = covered ? std::clamp(int(drawn.origin.x), x0, x1) : x1;
        const int cx1 = covered ? std::clamp(int(drawn.origin.x + drawn.size.width), cx0, x1) : x1;
        for (int y = y0; y < y1; ++y) {
            uint8_t* row = c.pixels + size_t(y) * c.stride;
            const bool beside = covered && y >= drawn.origin.y && y < drawn.origin.y + drawn.size.height;
            std::memcpy(row + size_t(x0) * 4, c.backdrop_row, size_t((beside ? cx0 : x1) - x0) * 4);
            if (beside) std::memcpy(row + size_t(cx1) * 4, c.backdrop_row, size_t(x1 - cx1) * 4);
        }
    }
    const Rect2& clip = p.clip;
    cairo_rectangle(cr, clip.origin.x, clip.origin.y, clip.size.width, clip.size.height);
    cairo_clip(cr);
    // Layers may be painted straight into the pixels within the clip where it is on whole pixels (otherwise its
    // edges are partly covered, which only cairo's clip keeps).
    const Rect2 whole = rectOuterIntegral(clip);
    const bool on_pixels = std::isfinite(clip.origin.x) && std::isfinite(clip.origin.y) &&
                           std::isfinite(clip.size.width) && std::isfinite(clip.size.height) &&
                           whole.origin.x == clip.origin.x && whole.origin.y == clip.origin.y &&
                           whole.size.width == clip.size.width && whole.size.height == clip.size.height;
    PixelArea direct{c.pixels, c.stride, x0, y0, x1, y1};
    if (on_pixels) {
        auto within = [](double v, int lo, int hi) { return int(std::clamp(v, double(lo), double(hi))); };
        direct.x0 = within(clip.origin.x, x0, x1);
        direct.y0 = within(clip.origin.y, y0, y1);
        direct.x1 = within(double(clip.origin.x) + clip.size.width, direct.x0, x1);
        direct.y1 = within(double(clip.origin.y) + clip.size.height, direct.y0, y1);
    }
    draw_ops(cr, p.frame, float(y0), float(y1), float(x0), float(x1), clip, c.options, on_pixels ? &direct : nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    if (swapped) swap_red_blue(c.pixels, x0, x1, c.stride, y0, y1);
}

// The options text is drawn with: grey-scale anti-aliasing, no hinting.
struct TextOptions {
    cairo_font_options_t* options = cairo_font_options_create();
    TextOptions() {
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    }
    ~TextOptions() { cairo_font_options_destroy(options); }
    TextOptions(const TextOptions&) = delete;
    TextOptions& operator=(const TextOptions&) = delete;
};

// Draws the frame in bands over rows [top, bottom) of `pixels` on the pool's threads.
void draw_bands(const Prepared& p, int top, int bottom, uint8_t* pixels, int width, size_t stride, PixelOrder order,
                Backdrop backdrop) {
    if (bottom <= top) return;
    const TextOptions text;
    const std::vector<uint32_t> backdrop_row(backdrop.kept ? 0 : size_t(width), backdrop.pixel);
    const Canvas canvas{pixels, width, stride, order, backdrop, backdrop_row.data(), text.options};
    BandPool& pool = BandPool::shared();
    // Three bands a thread even out the threads' shares; one thread draws the rows whole (every band sets up again
    // each op that reaches it).
    const int threads = pool.threads();
    const int bands = std::clamp(threads > 1 ? 3 * threads : 1, 1, std::max(1, (bottom - top) / 16));
    pool.run(bands, [&](int i) {
        draw_area(p, canvas, 0, top + (bottom - top) * i / bands, width, top + (bottom - top) * (i + 1) / bands);
    });
}

// A digest of words: equal inputs give equal digests, and different ones different digests but for a chance of one
// in 2^64.
class Digest {
public:
    Digest& add(uint64_t w) {
        h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 29;
        return *this;
    }
    Digest& add(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return add(uint64_t(u));
    }
    Digest& add(const Mat23& m) { return add(m.a).add(m.b).add(m.c).add(m.d).add(m.tx).add(m.ty); }
    Digest& add(const Rect2& r) { return add(r.origin.x).add(r.origin.y).add(r.size.width).add(r.size.height); }
    Digest& add(const char* text) {  // its bytes and length; null differs from empty
        if (!text) return add(~uint64_t(0));
        const size_t n = std::strlen(text);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, text + i, std::min<size_t>(8, n - i));
            add(w);
        }
        return add(uint64_t(n));
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 0xCBF29CE484222325ull;
};

// Everything that decides the pixels an op leaves over what is under it: its kind, the pixels it may touch and what
// it draws there (a group's or a clip's content are ops of their own).
uint64_t op_digest(const Op& op, const Frame& frame, const RuntimeDocument* document) {
    Digest d;
    d.add(uint64_t(op.step->type)).add(op.top).add(op.bottom).add(op.left).add(op.right);
    switch (op.step->type) {
    case StepTypeLayer: {
        const auto* step = reinterpret_cast<const LayerStep*>(op.step);
        const Layer* l = step->layer;
        d.add(step->matrix).add(step->opacity).add(uint64_t(l->kind)).add(l->width).add(l->height);
        d.add(uint64_t(l->background_color));
        if (l->kind == LAYER_TEXT) {
            const Font* font = text_layer_font(document, l);
            d.add(l->opacity).add(l->text.font_size).add(uint64_t(l->text.alignment));
            d.add(text_layer_string(document, l)).add(font ? font->name : nullptr);
            d.add(uint64_t(frame.texts[size_t(op.item)].beyondItsMasks));
        } else {
            d.add(l->basic.corner_radius).add(l->basic.border_width).add(uint64_t(l->basic.border_color));
            d.add(uint64_t(op.item >= 0 ? reinterpret_cast<uintptr_t>(frame.bitmaps[size_t(op.item)].get()) : 0));
        }
        break;
    }
    case StepTypePushBuffer: {
        const auto* p = reinterpret_cast<const PushBufferStep*>(op.step);
        d.add(p->rect).add(p->opacity).add(p->shadow.blur_radius).add(p->shadow.offset_x).add(p->shadow.offset_y);
        d.add(uint64_t(p->shadow.color)).add(uint64_t(p->content_straight));
        if (const Layer* l = p->box_shadow_layer)
            d.add(p->matrix).add(l->width).add(l->height).add(l->basic.corner_radius);
        else
            d.add(uint64_t(0));
        break;
    }
    case StepTypeClipMask: {
        const auto* c = reinterpret_cast<const ClipMaskStep*>(op.step);
        const Layer* l = c->layer;
        d.add(c->matrix).add(c->rect).add(l->width).add(l->height).add(l->basic.corner_radius);
        d.add(l->basic.content_offset_x).add(l->basic.content_offset_y);
        break;
    }
    default: break;  // the ends of groups and clips: their place
    }
    return d.value();
}

// The pixels an op may touch, within `area` (whole pixels); empty when x1 <= x0.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Box op_box(const Op& op, const Rect2& area) {
    const float x0 = std::fmax(std::floor(op.left), area.origin.x);
    const float y0 = std::fmax(std::floor(op.top), area.origin.y);
    const float x1 = std::fmin(std::ceil(op.right), area.origin.x + area.size.width);
    const float y1 = std::fmin(std::ceil(op.bottom), area.origin.y + area.size.height);
    if (!(x1 > x0 && y1 > y0)) return Box{};
    return Box{int(x0), int(y0), int(x1), int(y1)};
}

// Pairs equal digests of `before` and `now` in the order of both lists (an op is paired at most once, and a pair
// never crosses another), and marks those left without a partner. Any such pairing gives the right picture; this one,
// greedy, takes ops that changed, came or went in place, and runs in n log n. `never[i]`: before[i] pairs with nothing.
void mark_unpaired(const std::vector<uint64_t>& before, const std::vector<bool>& never,
                   const std::vector<uint64_t>& now, std::vector<bool>* before_alone, std::vector<bool>* now_alone) {
    using Positions = std::vector<std::pair<uint64_t, int>>;  // (digest, index), sorted
    auto positions = [](const std::vector<uint64_t>& digests, const std::vector<bool>* skip) {
        Positions p;
        p.reserve(digests.size());
        for (size_t i = 0; i < digests.size(); ++i)
            if (!skip || !(*skip)[i]) p.emplace_back(digests[i], int(i));
        std::sort(p.begin(), p.end());
        return p;
    };
    const Positions in_before = positions(before, &never), in_now = positions(now, nullptr);
    // The first index at or after `from` whose digest is `digest`, or `end`.
    auto next = [](const Positions& p, uint64_t digest, int from, int end) {
        const auto it = std::lower_bound(p.begin(), p.end(), std::make_pair(digest, from));
        return it != p.end() && it->first == digest ? it->second : end;
    };
    const int n = int(before.size()), m = int(now.size());
    before_alone->assign(size_t(n), false);
    now_alone->assign(size_t(m), false);
    int i = 0, j = 0;
    while (i < n && j < m) {
        if (never[size_t(i)]) {
            (*before_alone)[size_t(i++)] = true;
        } else if (before[size_t(i)] == now[size_t(j)]) {
            ++i, ++j;
        } else {
            const int i2 = next(in_before, now[size_t(j)], i, n), j2 = next(in_now, before[size_t(i)], j, m);
            if (i2 == n) (*now_alone)[size_t(j++)] = true;
            if (j2 == m) (*before_alone)[size_t(i++)] = true;
            if (i2 == n || j2 == m) continue;
            if (i2 - i <= j2 - j)
                while (i < i2) (*before_alone)[size_t(i++)] = true;
            else
                while (j < j2) (*now_alone)[size_t(j++)] = true;
        }
    }
    while (i < n) (*before_alone)[size_t(i++)] = true;
    while (j < m) (*now_alone)[size_t(j++)] = true;
}

// The area (pixels, overlaps counted) of the ops of `frame` whose digest none of `before` has: an open-addressed set
// of the old digests, one look-up per op.
double new_ops_area(const std::vector<uint64_t>& before, const Frame& frame, const std::vector<uint64_t>& digests,
                    const Rect2& drawn) {
    size_t slots = 16;
    while (slots < 2 * before.size()) slots *= 2;
    std::vector<uint64_t> set(slots, 0);  // 0: empty (a digest of 0 is kept as 1)
    auto slot_of = [&](uint64_t d) {
        d = d ? d : 1;
        size_t i = size_t(d ^ (d >> 31)) & (slots - 1);
        while (set[i] && set[i] != d) i = (i + 1) & (slots - 1);
        return std::make_pair(i, d);
    };
    for (const uint64_t d : before) {
        const auto [i, v] = slot_of(d);
        set[i] = v;
    }
    double area = 0;
    for (size_t i = 0; i < digests.size(); ++i) {
        if (set[slot_of(digests[i]).first]) continue;
        const Box b = op_box(frame.ops[i], drawn);
        if (b.x1 > b.x0) area += double(b.x1 - b.x0) * double(b.y1 - b.y0);
    }
    return area;
}

// Where a frame differs from the one `retained` holds (whole pixels, within the drawn area), as disjoint rectangles;
// `*whole` when the frame must be drawn whole instead.
std::vector<Box> changed_area(const RetainedFrame& retained, const Frame& frame, const std::vector<uint64_t>& digests,
                              const Rect2& drawn, bool* whole) {
    std::vector<uint64_t> before(retained.ops.size());
    std::vector<bool> never(retained.ops.size());
    for (size_t i = 0; i < retained.ops.size(); ++i) {
        const RetainedFrame::Drawn& o = retained.ops[i];
        before[i] = o.digest;
        never[i] = o.has_picture && o.picture.expired();  // its address may be another picture's now
    }
    // A frame where most of the area changed is drawn whole, without pairing: the new ops whose digest the last frame
    // has nowhere (a lower bound of what the pairing leaves alone) already cover half of it, counted with overlaps.
    const double half = 0.5 * double(drawn.size.width) * double(drawn.size.height);
    if (new_ops_area(before, frame, digests, drawn) > half) {
        *whole = true;
        return {};
    }
    std::vector<bool> before_alone, now_alone;
    mark_unpaired(before, never, digests, &before_alone, &now_alone);
    std::vector<Box> changed;
    for (size_t i = 0; i < retained.ops.size(); ++i)
        if (before_alone[i]) {
            const RetainedFrame::Drawn& o = retained.ops[i];
            changed.push_back(Box{o.x0, o.y0, o.x1, o.y1});
        }
    for (size_t i = 0; i < frame.ops.size(); ++i)
        if (now_alone[i]) changed.push_back(op_box(frame.ops[i], drawn));
    std::vector<cairo_rectangle_int_t> rectangles;
    for (const Box& b : changed)
        if (b.x1 > b.x0) rectangles.push_back(cairo_rectangle_int_t{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0});
    cairo_region_t* region = cairo_region_create_rectangles(rectangles.data(), int(rectangles.size()));
    std::vector<Box> boxes;
    double area = 0;
    for (int k = 0, n = cairo_region_num_rectangles(region); k < n; ++k) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, k, &r);
        boxes.push_back(Box{r.x, r.y, r.x + r.width, r.y + r.height});
        area += double(r.width) * double(r.height);
    }
    cairo_region_destroy(region);
    // Past half the frame, drawing it whole in bands costs about as much and spreads better over the threads.
    *whole = area > half;
    return boxes;
}

// Draws the parts `boxes` of the frame: on the calling thread when they are small, else on the pool in pieces of at
// most 64 rows.
void draw_boxes(const Prepared& p, const std::vector<Box>& boxes, uint8_t* pixels, int width, size_t stride,
                PixelOrder order, Backdrop backdrop) {
    if (boxes.empty()) return;
    const TextOptions text;
    const std::vector<uint32_t> backdrop_row(size_t(width), backdrop.pixel);
    const Canvas canvas{pixels, width, stride, order, backdrop, backdrop_row.data(), text.options};
    // Pieces of 64 rows for the pool's threads; one thread draws each box whole.
    const int rows = BandPool::shared().threads() > 1 ? 64 : std::numeric_limits<int>::max();
    std::vector<Box> pieces;
    double area = 0;
    for (const Box& b : boxes) {
        area += double(b.x1 - b.x0) * double(b.y1 - b.y0);
        for (int y = b.y0; y<b.y1; y = b.y1 - y> rows ? y + rows : b.y1)
            pieces.push_back(Box{b.x0, y, b.x1, b.y1 - y > rows ? y + rows : b.y1});
    }
    auto draw = [&](int i) {
        const Box& b = pieces[size_t(i)];
        draw_area(p, canvas, b.x0, b.y0, b.x1, b.y1);
    };
    // Waking the pool's threads costs more than a few thousand pixels take.
    if (area < 256 * 1024) {
        for (int i = 0; i < int(pieces.size()); ++i) draw(i);
        return;
    }
    BandPool::shared().run(int(pieces.size()), draw);
}

// The 2D RGBA8 texture (level 0, not sRGB, width x height) that is the colour of `framebuffer`, or 0.
uint32_t target_texture(uint32_t framebuffer, int width, int height) {
    if (framebuffer == 0) return 0;  // the window's: no texture
    GLint type = 0, name = 0, level = -1, face = -1, layered = 1, encoding = 0, samples = 1;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &type);
    if (type != GL_TEXTURE) return 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &name);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_LEVEL, &level);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE, &face);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_LAYERED,
                                          &layered);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
    glGetIntegerv(GL_SAMPLES, &samples);
    if (level != 0 || face != 0 || layered || encoding != GL_LINEAR || samples != 0) return 0;
    save_glBindTexture2D(uint32_t(name));
    GLint w = 0, h = 0, format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    save_glBindTexture2D(0);
    return w == width && h == height && format == GL_RGBA8 ? uint32_t(name) : 0;
}

// Binds no pixel buffer objects for the life of the object (a caller's read-back may have one bound).
struct NoPixelBuffers {
    GLint pack = 0, unpack = 0;
    NoPixelBuffers() {
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    ~NoPixelBuffers() {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack));
    }
};

}  // namespace

// The cairo route's frame in CPU memory and, for targets whose texture it cannot write, the texture it is
// uploaded into; both kept at the target's size.
struct SoftwareTarget {
    std::vector<uint8_t> pixels;  // rows top first
    uint32_t texture = 0;
    int texture_width = 0, texture_height = 0;
};

bool drawHierarchySoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document, Mat23 modelView, Rect2 clip,
                           uint8_t* pixels, int width, int height, size_t stride, PixelOrder order,
                           void* pictureContext, GetPictureFunction getPicture, uint32_t backdrop,
                           RetainedFrame* retained) {
    Prepared p;
    if (!prepare_software(ctx, root, document, modelView, clip, width, height, pictureContext, getPicture, &p)) {
        if (retained) retained_frame_forget(retained);
        return false;
    }
    // The engine's colours hold R in the lowest byte, cairo's words B.
    const Backdrop under{false, red_blue_swapped(backdrop)};
    if (!retained) {
        draw_bands(p, 0, height, pixels, width, stride, order, under);
        return true;
    }
    std::vector<uint64_t> digests(p.frame.ops.size());
    for (size_t i = 0; i < digests.size(); ++i) digests[i] = op_digest(p.frame.ops[i], p.frame, document);
    RetainedFrame& r = *retained;
    bool whole = !r.valid || r.pixels != pixels || r.width != width || r.height != height || r.stride != stride ||
                 r.order != order || r.backdrop != backdrop || std::memcmp(&r.clip, &clip, sizeof clip) != 0;
    std::vector<Box> boxes;
    if (!whole) boxes = changed_area(r, p.frame, digests, p.drawn, &whole);
    if (whole) {
        draw_bands(p, 0, height, pixels, width, stride, order, under);
        r.redrawn_bounds = rect2(0, 0, float(width), float(height));
        r.redrawn_pixels = double(width) * double(height);
    } else {
        draw_boxes(p, boxes, pixels, width, stride, order, under);
        r.redrawn_bounds = Rect2{};
        r.redrawn_pixels = 0;
        for (const Box& b : boxes) {
            r.redrawn_bounds = rectUnion(r.redrawn_bounds,
                                         rect2(float(b.x0), float(b.y0), float(b.x1 - b.x0), float(b.y1 - b.y0)));
            r.redrawn_pixels += double(b.x1 - b.x0) * double(b.y1 - b.y0);
        }
    }
    r.redrawn_whole = whole;
    r.valid = true;
    r.pixels = pixels;
    r.width = width;
    r.height = height;
    r.stride = stride;
    r.order = order;
    r.backdrop = backdrop;
    r.clip = clip;
    r.ops.resize(p.frame.ops.size());
    for (size_t i = 0; i < p.frame.ops.size(); ++i) {
        const Op& op = p.frame.ops[i];
        const Box b = op_box(op, p.drawn);
        const bool picture = op.step->type == StepTypeLayer && op.item >= 0 &&
                             reinterpret_cast<const LayerStep*>(op.step)->layer->kind == LAYER_BASIC;
        r.ops[i] = RetainedFrame::Drawn{
            digests[i],
            b.x0,
            b.y0,
            b.x1,
            b.y1,
            picture ? std::weak_ptr<const Bitmap>(p.frame.bitmaps[size_t(op.item)]) : std::weak_ptr<const Bitmap>(),
            picture};
    }
    return true;
}

void retained_frame_forget(RetainedFrame* retained) {
    retained->valid = false;
    retained->ops.clear();
}

bool drawHierarchyThroughSoftware(RenderContext* ctx, Layer* root, RuntimeDocument* document) {
    const int width = int(ctx->width), height = int(ctx->height);
    Prepared p;
    if (!prepare_software(ctx, root, document, ctx->modelView, rect2(0, 0, float(width), float(height)), width,
                          height, ctx->picture_context, ctx->get_picture, &p))
        return false;
    const int top = p.rows.top, bottom = p.rows.bottom;
    if (bottom <= top) return true;
    if (!ctx->software) ctx->software = new SoftwareTarget;
    SoftwareTarget& t = *ctx->software;
    const size_t stride = size_t(width) * 4;
    if (t.pixels.size() != stride * size_t(height)) t.pixels.assign(stride * size_t(height), 0);
    uint8_t* rows = t.pixels.data() + size_t(top) * stride;

    contextFlushQueuedDraws(ctx);
    save_glBindFramebuffer(ctx->fbo);
    glActiveTexture(GL_TEXTURE0);
    NoPixelBuffers no_buffers;
    // Framebuffer row y is pixel row y (the renderer's projection puts layer y 0 on row 0).
    if (const uint32_t texture = target_texture(ctx->fbo, width, height)) {
        // Straight into the target's texture: its rows read back unless the frame covers them, drawn over, written.
        if (!p.rows.opaque) glReadPixels(0, top, width, bottom - top, GL_RGBA, GL_UNSIGNED_BYTE, rows);
        draw_bands(p, top, bottom, t.pixels.data(), width, stride, PixelOrder::RGBA,
                   Backdrop{!p.rows.opaque, 0});
        save_glBindTexture2D(texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, width, bottom - top, GL_RGBA, GL_UNSIGNED_BYTE, rows);
        save_glBindTexture2D(0);
        return true;
    }

    // Otherwise through a texture of its own, laid over the target pixel for pixel: premultiplied over what it
    // holds, or replacing it where the frame is opaque throughout.
    draw_bands(p, top, bottom, t.pixels.data(), width, stride, PixelOrder::CairoARGB32, Backdrop{});
    if (!t.texture || t.texture_width != width || t.texture_height != height) {
        if (!t.texture) glGenTextures(1, &t.texture);
        save_glBindTexture2D(t.texture);
        // Storage in cairo's byte order (B, G, R, A here), so that an upload is a copy.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        t.texture_width = width;
        t.texture_height = height;
    }
    save_glBindTexture2D(t.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, width, bottom - top, GL_BGRA, GL_UNSIGNED_BYTE, rows);
    RenderGLState& s = render_state();
    save_glViewport(0, 0, float(width), float(height));
    if (p.rows.opaque) glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    const TexturedQuadProgram& q = s.programs.texturedQuad;
    glUseProgram(q.prog_id);
    glBindVertexArray(s.normal_vao);
    const Mat23 m = quad_matrix(float(width), float(height), 0, float(top), float(width), float(bottom - top));
    glUniformMat23(q.uProjectionMatrix, &m);
    glUniform4f(q.uv_window, 0, float(top) / float(height), 1, float(bottom) / float(height));
    glUniform4f(q.tint, 1, 1, 1, 1);
    glVertexAttrib1f(GLuint(q.depth), 0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    save_glBindTexture2D(0);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    return true;
}

void software_target_destroy(RenderContext* ctx) {
    if (!ctx->software) return;
    if (ctx->software->texture) glDeleteTextures(1, &ctx->software->texture);
    if (render_state().glState.texture == ctx->software->texture) render_state().glState.texture = 0;
    delete ctx->software;
    ctx->software = nullptr;
}

}  // namespace fm
