#pragma once
// The canvas's questions to the model about what lies where: overflow extents, screen edge insets, the
// selectable layer under a point, the layers under a point, and the resize cursor for a handle's angle.
#include <string>

#include "model/FMLayer.h"
#include "model/FMScreen.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/TKGeometry.h"

namespace fm {

// What the layer and its subtree visibly cover, in the coordinates `transform` maps into (the null rectangle
// for nothing). Trees deeper than a few thousand levels are cut off there.
CGRect overflowExtents(const FMLayer& layer, const CGAffineTransform& transform);
// How far the screen's visible content stays inside its rectangle on each side (negative: it overflows).
NSEdgeInsets edgeInsetsForScreen(const FMScreen& screen);
struct HitNode;
// `selectableLayerAtPoint:selection:outLockSkipped:` of the layer, the point in its coordinates. With the layer's
// entry of a HitTestIndex, subtrees whose reach misses the point are not visited (the answer is the same).
FMLayerPtr selectableLayerAtPoint(const FMLayerPtr& layer, CGPoint point, const FMLayerList& selection,
                                  bool* outLockSkipped, const HitNode* index = nullptr);
// Every visible layer of the trees containing the world point, each followed by its own (topmost first).
FMLayerList layersUnderPoint(const FMLayerList& layers, CGPoint point);
// The resize cursor's image for a handle direction in degrees.
std::string imageNameForAngle(double degrees);

}  // namespace fm
