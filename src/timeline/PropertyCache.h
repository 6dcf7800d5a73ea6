#pragma once
// Which rows the timeline shows for one event: for every pair of same-named layers of the source artboard and
// the destination screen, the property ids that change between them or could be made to animate (frozen or
// driven); then the pairs that agree on everything, and the layers without a counterpart.
#include <cstdint>
#include <vector>

#include "model/FMEvent.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "timeline/TimelineSnapping.h"

namespace fm {

struct PropertyCache {
    // One entry per destination layer with at least one row, in layer-list order (artboard first, each layer
    // before its sublayers, front-most sibling first).
    std::vector<PropertyCacheEntry> entries;
    // Destination layers whose counterpart shows no difference and nothing animatable.
    FMLayerList identicalLayers;
    // Destination layers with no same-named counterpart on the source artboard, and the reverse.
    FMLayerList unmatchedDestinationLayers;
    FMLayerList unmatchedSourceLayers;
    // Property rows plus one row per identical or unmatched layer.
    int rowCount = 0;
};

// The rows of the event (empty for none).
PropertyCache buildPropertyCache(const FMEvent* event);

// Whether the property keeps a row even when both screens agree: frozen on either layer, or the output of a
// driver of the source layer's screen onto either layer.
bool isAnimatable(const FMLayerPtr& source, const FMLayerPtr& destination, int64_t propertyId);

// Whether a driver of the layer's screen outputs this property of the layer.
bool isDrivenProperty(const FMLayerPtr& layer, int64_t propertyId);

// The ids whose rows hold no keyframes ("Not Animatable" and the component row).
bool propertyHasNoKeyframes(int64_t propertyId);

}  // namespace fm
