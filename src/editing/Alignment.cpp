/*
 * Lines up layers by moving them through the edit controller's generic setter. `align` does the
 * moving: it shifts a chosen property by the distance between a target and one coordinate of each
 * layer's rectangle in its parent. `edgeAligner` chooses that target, either the union of the
 * siblings or each layer's own parent. `distribute` spaces the inner layers of a sorted row, and
 * `pixelAlign` rewrites a centre from `positionForLocation`. Each entry point first drops layers
 * without a parent through `withoutScreens`.
 */
#include "editing/Alignment.h"

#include <algorithm>
#include <cmath>

namespace fm {

namespace {

// Drops null layers and layers with no `superPicture` (screens), so the callers may dereference
// the parent without checking.
FMLayerList withoutScreens(const FMLayerList& layers) {
    FMLayerList kept;
    for (const auto& layer : layers)
        if (layer && layer->superPicture()) kept.push_back(layer);
    return kept;
}

}  // namespace

// The delta is added to the property's current value. For example, target 100 and f giving 90
// moves the layer by +10. Null layers are skipped, and the largest absolute delta is returned.
double align(const FMLayerList& layers, int64_t propertyId, RectFunction f, FMEditController& editor, double target) {
    double largest = 0;
    for (const auto& layer : layers) {
        if (!layer) continue;
        double delta = target - f(layer->extentsInSuperLayer());
        largest = std::max(largest, std::fabs(delta));
        editor.setValue(layer->valueForProperty(propertyId) + delta, propertyId, layer);
    }
    return largest;
}

void edgeAligner(const FMLayerList& layers, int64_t propertyId, RectFunction f, FMEditController& editor) {
    FMLayerList kept = withoutScreens(layers);
    if (kept.empty()) return;
    FMLayerPtr parent = kept.front()->superPicture();
    bool siblings = std::all_of(kept.begin(), kept.end(),
                                [&](const FMLayerPtr& l) { return l->superPicture() == parent; });
    if (siblings && kept.size() >= 2) {
        CGRect all = CGRectNull;
        for (const auto& layer : kept) all = CGRectUnion(all, layer->extentsInSuperLayer());
        // If any sibling moved more than half a point, the group alignment stands. If all were
        // already aligned (largest delta at most 0.5), control falls through and each layer goes
        // to its parent's edge instead.
        if (align(kept, propertyId, f, editor, f(all)) > 0.5) return;
    }
    // Reached for one layer, for layers of different parents, or for siblings that were already
    // aligned. Each layer is aligned to f of its own parent's bounds.
    for (const auto& layer : kept)
        if (auto own = layer->superPicture()) align({layer}, propertyId, f, editor, f(own->bounds()));
}

void pixelAlign(const FMLayerList& layers, int64_t propertyId, FMEditController& editor) {
    for (const auto& layer : withoutScreens(layers)) {
        CGPoint p = layer->positionForLocation(layer->position(), layer->anchorPoint(), true);
        // Only the x or the y of the computed point is written: x when the property is CenterX, y
        // otherwise.
        editor.setValue(propertyId == PropertyId::CenterX ? p.x : p.y, propertyId, layer);
    }
}

void distribute(const FMLayerList& layers, FMEditController& editor, bool horizontal) {
    FMLayerList sorted = withoutScreens(layers);
    if (sorted.size() < 3) return;
    RectFunction mid = horizontal ? RectFunction(CGRectGetMidX) : RectFunction(CGRectGetMidY);
    RectFunction length = horizontal ? RectFunction(CGRectGetWidth) : RectFunction(CGRectGetHeight);
    RectFunction leading = horizontal ? RectFunction(CGRectGetMinX) : RectFunction(CGRectGetMinY);
    RectFunction trailing = horizontal ? RectFunction(CGRectGetMaxX) : RectFunction(CGRectGetMaxY);
    const int64_t propertyId = horizontal ? PropertyId::CenterX : PropertyId::CenterY;

    // Sizes and gaps are measured where the layers are placed: in their parent when they share one (a scaled or
    // turned parent would otherwise get gaps in canvas units), on the canvas when they do not.
    FMLayerPtr parent = sorted.front()->superPicture();
    bool siblings = std::all_of(sorted.begin(), sorted.end(),
                                [&](const FMLayerPtr& l) { return l->superPicture() == parent; });
    auto extents = [&](const FMLayerPtr& layer) { return siblings ? layer->extentsInSuperLayer() : layer->extents(); };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const FMLayerPtr& a, const FMLayerPtr& b) { return mid(extents(a)) < mid(extents(b)); });
    CGRect all = CGRectNull;
    double sizes = 0;
    for (const auto& layer : sorted) {
        all = CGRectUnion(all, extents(layer));
        sizes += length(extents(layer));
    }
    // The free length is shared equally between the n-1 gaps. Three layers of widths 10, 20 and 10
    // spanning 100 give a gap of (100-40)/2 = 30.
    double gap = (length(all) - sizes) / double(sorted.size() - 1);

    // The first and last layers by middle are never moved. Each inner layer starts at the previous
    // layer's trailing edge plus the gap, rounded half away from zero.
    for (size_t i = 1; i + 1 < sorted.size(); ++i) {
        const FMLayerPtr& layer = sorted[i];
        // The previous rectangle is taken in this layer's parent, so that the edge and `own` are
        // in the same space.
        CGRect previous = sorted[i - 1]->extentsInLayer(layer->superPicture().get());
        double edge = roundHalfAway(trailing(previous) + gap);
        CGRect own = layer->extentsInSuperLayer();
        double position = horizontal ? layer->position().x : layer->position().y;
        // Shifts the position by the edge minus the current leading edge. For example, position
        // 50, leading 40 and edge 45 give 55.
        editor.setValue(position - leading(own) + edge, propertyId, layer);
    }
}

}  // namespace fm
