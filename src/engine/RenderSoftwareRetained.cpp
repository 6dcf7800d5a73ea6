// Frames drawn over the last one on the cairo route: each op of a frame is kept by a digest of all that decides its
// pixels, with the pixels it may touch (RetainedFrame, RenderDraw.h); the next frame pairs its ops with those and
// draws again only the boxes of the ops left without a partner, each box over the backdrop with every op that reaches
// it, or the frame whole where most of it changed.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/RenderSoftwareBandPool.h"
#include "engine/RenderSoftwareFrame.h"
#include "engine/RuntimeDocument.h"
#include "platform/foundation/Digest.h"

namespace fm {

namespace software {

namespace {

// A digest of an op's words (fm::Digest's word form): equal inputs give equal digests, and different ones different
// digests but for a chance of one in 2^64.
class OpDigest {
public:
    OpDigest& add(uint64_t w) {
        d_.add(w);
        return *this;
    }
    OpDigest& add(float f) {
        d_.add(f);
        return *this;
    }
    OpDigest& add(const Mat23& m) { return add(m.a).add(m.b).add(m.c).add(m.d).add(m.tx).add(m.ty); }
    OpDigest& add(const Rect2& r) { return add(r.origin.x).add(r.origin.y).add(r.size.width).add(r.size.height); }
    OpDigest& add(const char* text) {  // its bytes and length; null differs from empty
        if (!text) return add(~uint64_t(0));
        const size_t n = std::strlen(text);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, text + i, std::min<size_t>(8, n - i));
            add(w);
        }
        return add(uint64_t(n));
    }
    uint64_t value() const { return d_.value(); }

private:
    Digest d_;
};

// Everything that decides the pixels an op leaves over what is under it: its kind, what it draws and, for a layer, the
// pixels it may touch. A group's or a clip's content are ops of their own, and where they reach does not change what
// the group or clip does to a pixel, so its digest leaves their reach out (and its rectangle, which only says that
// reach): a clip whose children move keeps its partner, and only the children are drawn again. A clip that holds
// text running on past its masks lets that text through outside its rectangle, as far as its children reach: there
// both count (`holds_text_beyond`).
uint64_t op_digest(const Op& op, const Frame& frame, const RuntimeDocument* document, bool holds_text_beyond) {
    OpDigest d;
    d.add(uint64_t(op.step->type));
    switch (op.step->type) {
    case StepTypeLayer: {
        d.add(op.top).add(op.bottom).add(op.left).add(op.right);
        const auto* step = reinterpret_cast<const LayerStep*>(op.step);
        const Layer* l = step->layer;
        d.add(step->matrix).add(step->opacity).add(uint64_t(l->kind)).add(l->width).add(l->height);
        d.add(uint64_t(l->background_color));
        if (l->kind == LAYER_TEXT) {
            const Font* font = text_layer_font(document, l);
            d.add(l->opacity).add(l->text.font_size).add(uint64_t(l->text.alignment));
            // The text by the hash of what of it is laid out (taken as it was laid out for this frame), not by its
            // bytes: a long text is not read again for each frame.
            const TextItem& item = frame.texts[size_t(op.item)];
            d.add(text_layer_string(document, l) ? uint64_t(item.text_hash) : ~uint64_t(0));
            d.add(font ? font->name : nullptr).add(uint64_t(item.beyondItsMasks));
        } else {
            d.add(l->basic.corner_radius).add(l->basic.border_width).add(uint64_t(l->basic.border_color));
            d.add(uint64_t(op.item >= 0 ? reinterpret_cast<uintptr_t>(frame.bitmaps[size_t(op.item)].get()) : 0));
        }
        break;
    }
    case StepTypePushBuffer: {
        const auto* p = reinterpret_cast<const PushBufferStep*>(op.step);
        d.add(p->opacity).add(p->shadow.blur_radius).add(p->shadow.offset_x).add(p->shadow.offset_y);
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
        d.add(c->matrix).add(l->width).add(l->height).add(l->basic.corner_radius);
        d.add(l->basic.content_offset_x).add(l->basic.content_offset_y);
        if (holds_text_beyond) d.add(c->rect).add(op.top).add(op.bottom).add(op.left).add(op.right);
        break;
    }
    default: break;  // the ends of groups and clips: their kind (and their starts', see draw_over_last_frame)
    }
    return d.value();
}

// For each op, whether it is a clip mask holding (at any depth) text that runs on past its masks.
std::vector<bool> clips_holding_text_beyond(const Frame& frame) {
    std::vector<bool> holds(frame.ops.size(), false);
    std::vector<size_t> open;  // clip masks not yet ended
    for (size_t i = 0; i < frame.ops.size(); ++i) {
        const Op& op = frame.ops[i];
        if (op.step->type == StepTypeClipMask) {
            open.push_back(i);
        } else if (op.step->type == StepTypeNextDepth && !open.empty()) {
            // What an inner clip holds, its outer one holds too.
            if (holds[open.back()] && open.size() > 1) holds[open[open.size() - 2]] = true;
            open.pop_back();
        } else if (op.step->type == StepTypeLayer && !open.empty() && op.item >= 0 &&
                   reinterpret_cast<const LayerStep*>(op.step)->layer->kind == LAYER_TEXT &&
                   frame.texts[size_t(op.item)].beyondItsMasks) {
            holds[open.back()] = true;
        }
    }
    return holds;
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
// never crosses another): each op's partner, or -1. Any such pairing gives the right picture where the ends of groups
// and clips pair with the ends of their starts' partners (`pair_ops` sees to it); this one, greedy, takes ops that
// changed, came or went in place, and runs in n log n. `never[i]`: before[i] pairs with nothing.
void pair_in_order(const std::vector<uint64_t>& before, const std::vector<bool>& never,
                   const std::vector<uint64_t>& now, std::vector<int>* before_partner, std::vector<int>* now_partner) {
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
    before_partner->assign(size_t(n), -1);
    now_partner->assign(size_t(m), -1);
    int i = 0, j = 0;
    while (i < n && j < m) {
        if (never[size_t(i)]) {
            ++i;
        } else if (before[size_t(i)] == now[size_t(j)]) {
            (*before_partner)[size_t(i)] = j;
            (*now_partner)[size_t(j)] = i;
            ++i, ++j;
        } else {
            const int i2 = next(in_before, now[size_t(j)], i, n), j2 = next(in_now, before[size_t(i)], j, m);
            if (i2 == n) ++j;
            if (j2 == m) ++i;
            if (i2 == n || j2 == m) continue;
            if (i2 - i <= j2 - j)
                i = i2;
            else
                j = j2;
        }
    }
}

// Pairs the ops of the last frame (`before`, with the index of each group's or clip's end) with the frame's, in order,
// and marks those left without a partner. A group or a clip keeps its partner only with its end paired with its
// partner's end: then a pixel that no op without a partner may touch has the same ops reaching it in both frames, in
// the same order and inside the same groups and clips, whose digests leave out where their content reaches.
void pair_ops(const std::vector<uint64_t>& before, const std::vector<int>& before_ends, const std::vector<bool>& never,
              const std::vector<uint64_t>& now, const Frame& frame, std::vector<bool>* before_alone,
              std::vector<bool>* now_alone) {
    // Ops that draw nothing (steps found unnecessary, many alike) take no part: they would only lead the pairing
    // astray.
    const uint64_t nothing = OpDigest().add(uint64_t(StepTypeNone)).value();
    std::vector<int> before_index, now_index;
    std::vector<uint64_t> before_drawing, now_drawing;
    std::vector<bool> never_drawing;
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i] != nothing) {
            before_index.push_back(int(i));
            before_drawing.push_back(before[i]);
            never_drawing.push_back(never[i]);
        }
    for (size_t j = 0; j < now.size(); ++j)
        if (now[j] != nothing) {
            now_index.push_back(int(j));
            now_drawing.push_back(now[j]);
        }
    std::vector<int> drawing_before_partner, drawing_now_partner;
    pair_in_order(before_drawing, never_drawing, now_drawing, &drawing_before_partner, &drawing_now_partner);
    std::vector<int> before_partner(before.size(), -1), now_partner(now.size(), -1);
    for (size_t k = 0; k < before_index.size(); ++k)
        if (const int j = drawing_before_partner[k]; j >= 0) {
            before_partner[size_t(before_index[k])] = now_index[size_t(j)];
            now_partner[size_t(now_index[size_t(j)])] = before_index[k];
        }
    auto unpair_before = [&](int i) {
        if (before_partner[size_t(i)] >= 0) now_partner[size_t(before_partner[size_t(i)])] = -1;
        before_partner[size_t(i)] = -1;
    };
    auto unpair_now = [&](int j) {
        if (now_partner[size_t(j)] >= 0) before_partner[size_t(now_partner[size_t(j)])] = -1;
        now_partner[size_t(j)] = -1;
    };
    for (size_t i = 0; i < before.size(); ++i) {
        const int end = before_ends[i], j = before_partner[i];
        if (end == int(i) || j < 0) continue;  // not a start, or alone already
        const int now_end = frame.ops[size_t(j)].end;
        if (before_partner[size_t(end)] == now_end) continue;
        unpair_before(int(i));
        unpair_before(end);
        unpair_now(now_end);
    }
    before_alone->resize(before.size());
    now_alone->resize(now.size());
    for (size_t i = 0; i < before.size(); ++i) (*before_alone)[i] = before_partner[i] < 0;
    for (size_t j = 0; j < now.size(); ++j) (*now_alone)[j] = now_partner[j] < 0;
}

// The union of `boxes` as disjoint rectangles, and its area.
std::vector<Box> disjoint_boxes(const std::vector<Box>& boxes, double* area) {
    std::vector<cairo_rectangle_int_t> rectangles;
    for (const Box& b : boxes)
        if (b.x1 > b.x0) rectangles.push_back(cairo_rectangle_int_t{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0});
    cairo_region_t* region = cairo_region_create_rectangles(rectangles.data(), int(rectangles.size()));
    std::vector<Box> disjoint;
    *area = 0;
    for (int k = 0, n = cairo_region_num_rectangles(region); k < n; ++k) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, k, &r);
        disjoint.push_back(Box{r.x, r.y, r.x + r.width, r.y + r.height});
        *area += double(r.width) * double(r.height);
    }
    cairo_region_destroy(region);
    return disjoint;
}

// The area (pixels) that the ops of `frame` whose digest none of `before` has may touch: an open-addressed set of the
// old digests, one look-up per op. (Their boxes overlap much: a clip's, its end's and its children's.)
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
    std::vector<Box> boxes;
    for (size_t i = 0; i < digests.size(); ++i)
        if (!set[slot_of(digests[i]).first]) boxes.push_back(op_box(frame.ops[i], drawn));
    double area = 0;
    disjoint_boxes(boxes, &area);
    return area;
}

// Where a frame differs from the one `retained` holds (whole pixels, within the drawn area), as disjoint rectangles;
// `*whole` when the frame must be drawn whole instead.
std::vector<Box> changed_area(const RetainedFrame& retained, const Frame& frame, const std::vector<uint64_t>& digests,
                              const Rect2& drawn, bool* whole) {
    std::vector<uint64_t> before(retained.ops.size());
    std::vector<int> before_ends(retained.ops.size());
    std::vector<bool> never(retained.ops.size());
    for (size_t i = 0; i < retained.ops.size(); ++i) {
        const RetainedFrame::Drawn& o = retained.ops[i];
        before[i] = o.digest;
        before_ends[i] = o.end;
        never[i] = o.has_picture && o.picture.expired();  // its address may be another picture's now
    }
    // A frame where most of the area changed is drawn whole, without pairing: the new ops whose digest the last frame
    // has nowhere (a lower bound of what the pairing leaves alone) already cover half of it.
    const double half = 0.5 * double(drawn.size.width) * double(drawn.size.height);
    if (new_ops_area(before, frame, digests, drawn) > half) {
        *whole = true;
        return {};
    }
    std::vector<bool> before_alone, now_alone;
    pair_ops(before, before_ends, never, digests, frame, &before_alone, &now_alone);
    std::vector<Box> changed;
    for (size_t i = 0; i < retained.ops.size(); ++i)
        if (before_alone[i]) {
            const RetainedFrame::Drawn& o = retained.ops[i];
            changed.push_back(Box{o.x0, o.y0, o.x1, o.y1});
        }
    for (size_t i = 0; i < frame.ops.size(); ++i)
        if (now_alone[i]) changed.push_back(op_box(frame.ops[i], drawn));
    double area = 0;
    std::vector<Box> boxes = disjoint_boxes(changed, &area);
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

}  // namespace

void draw_over_last_frame(const Prepared& p, const RuntimeDocument* document, Rect2 clip, uint8_t* pixels, int width,
                          int height, size_t stride, PixelOrder order, uint32_t backdrop, Backdrop under,
                          RetainedFrame* retained) {
    const std::vector<bool> beyond = clips_holding_text_beyond(p.frame);
    std::vector<uint64_t> digests(p.frame.ops.size());
    for (size_t i = 0; i < digests.size(); ++i) digests[i] = op_digest(p.frame.ops[i], p.frame, document, beyond[i]);
    // The end of a group or clip by its start's digest: ends of different groups do not look alike to the pairing.
    for (size_t i = 0; i < digests.size(); ++i)
        if (const size_t end = size_t(p.frame.ops[i].end); end != i)
            digests[end] = OpDigest().add(uint64_t(p.frame.ops[end].step->type)).add(digests[i]).value();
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
            picture,
            op.end};
    }
}

}  // namespace software

void retained_frame_forget(RetainedFrame* retained) {
    retained->valid = false;
    retained->ops.clear();
}

}  // namespace fm
