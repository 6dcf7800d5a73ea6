#pragma once
// Lining up layers: align an edge or centre line of several layers (or of single layers to their parent),
// space three or more layers evenly, and put layers on whole points. Every move goes through the edit
// controller's generic setter, so it is undoable and drivers follow; no action is named here. Geometry is in
// each layer's parent's space; screens are never moved.
#include <cstdint>

#include "editing/FMEditController.h"
#include "model/FMLayer.h"
#include "platform/graphics/Geometry.h"

namespace fm {

// Maps a rectangle to one coordinate (CGRectGetMinX, CGRectGetMidY, ...).
using RectFunction = double (*)(const CGRect&);

// Moves each layer (property 1 for x functions, 2 for y functions) so that f of its rectangle in the parent is
// `target`; answers the largest distance moved (0 for no layers).
double align(const FMLayerList& layers, int64_t propertyId, RectFunction f, FMEditController& editor, double target);
// Aligns siblings among themselves; single layers, layers of different parents, and siblings already aligned
// (within half a point) go to their parent's edge.
void edgeAligner(const FMLayerList& layers, int64_t propertyId, RectFunction f, FMEditController& editor);
void pixelAlign(const FMLayerList& layers, int64_t propertyId, FMEditController& editor);
// Three or more layers: the first and last (by their middles) stay, the others are spaced evenly between them.
void distribute(const FMLayerList& layers, FMEditController& editor, bool horizontal);

}  // namespace fm
