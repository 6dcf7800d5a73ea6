#pragma once
// Step lists: a runtime layer tree turned into a flat, back-to-front list of drawing steps, with
// occlusion culling. The tree is walked front to back while a Shape holds the part of the target
// still uncovered; steps are prepended, so the finished list runs in drawing order. Group opacity
// and shadows become push/pop buffer pairs; layers that clip their children to rounded bounds get a
// depth mask. Everything comes from one arena; nothing is freed during a frame.
#include <cstdint>

#include "engine/Render.h"
#include "engine/Shape.h"
#include "util/Allocator.h"
#include "util/Geometry.h"

namespace fm {

struct Layer;
struct RuntimeDocument;

enum StepType : uint32_t {
    StepTypeLayer = 0,
    StepTypeHighlightClear = 1,
    StepTypeHighlight = 2,
    StepTypePushBuffer = 4,
    StepTypePopBuffer = 5,
    StepTypeClipMask = 6,
    StepTypeNextDepth = 7,
    StepTypeNone = 8,
};

struct Step {
    Step* next;
    uint32_t type;
};

struct LayerStep {  // StepTypeLayer, StepTypeHighlightClear, StepTypeHighlight
    Step super;
    const Layer* layer;
    Mat23 matrix;
    uint8_t alpha;  // highlight only
    // A translucent layer that is drawn alone (nothing else inside its group) carries its opacity here and
    // needs no buffer: the opacity scales the final colour of its quad.
    float opacity = 1;
};

struct PushBufferStep {
    Step super;
    Rect2 rect;  // target pixels
    float opacity;
    Shadow shadow;
    // Set when the layer is opaque with opacity 1 and nothing it draws leaves its rounded rectangle:
    // its shadow is then that rectangle's, drawn directly below it, and the buffer pair is not opened.
    // The layer's opacity scales that shadow too; a translucent layer still opens a buffer (without shadow)
    // for its content unless `content_straight` (its only step carries the opacity).
    const Layer* box_shadow_layer;
    Mat23 matrix;  // the layer's matrix with its content offset (box shadows)
    bool content_straight;
};

struct ClipMaskStep {
    Step super;
    const Layer* layer;
    Mat23 matrix;
    uint32_t depth_count;
    Rect2 rect;  // layer coordinates
};

struct StepResult {
    uint32_t depth_count;
    Rect2 extent;
};

struct StepList {
    Step sentinel;
    Arena* arena;          // steps
    SlabAllocator shapes;  // every Shape built during generation (over the same arena)
    Step* head;
};

// A fresh list over `arena` (which the caller resets between frames).
void steplist_init(StepList* list, Arena* arena);
Allocator steplist_shape_allocator(StepList* list);

// Opaque areas smaller than this (pixels) are not subtracted from the uncovered region.
inline constexpr float kMinimumOccluderArea = 101;
// The uncovered region is not refined beyond this many spans: a layer whose subtraction would
// make it more complex occludes nothing (it is still drawn). Keeps generation linear.
inline constexpr uint64_t kMaximumRegionSpans = 256;

void generate_steps(StepResult* result, const Layer* layer, RuntimeDocument* document, StepList* list,
                    Shape** uncovered, Mat23 matrix);
void generate_basic_layer_steps(StepResult* result, const Layer* layer, RuntimeDocument* document, StepList* list,
                                Shape** uncovered, Mat23 matrix);
void generate_text_step(StepResult* result, const Layer* layer, StepList* list, Mat23 matrix);
bool basic_layer_has_visible_properties(const Layer* layer);

// The uncovered region for a root: its bounds with scroll under `matrix` and its own transform,
// rounded outward to whole pixels.
Shape* steplist_root_region(StepList* list, const Layer* root, Mat23 matrix);

// Highlight of the areas that react to input.
void generate_highlight_steps(StepResult* result, const Layer* layer, RuntimeDocument* document,
                              const struct Map* runtime_to_design_map, StepList* list, Shape** uncovered, uint8_t alpha,
                              Mat23 matrix, const struct Set* hover_set, bool inherited);
int interaction_type_for_layer(RuntimeDocument* document, const struct Map* runtime_to_design_map, const Layer* layer,
                               const struct Set* hover_set);

}  // namespace fm
