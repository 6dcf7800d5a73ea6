#pragma once
// Small drawing helpers on cairo contexts.
#include <cairo.h>

#include "platform/graphics/Geometry.h"

namespace fm {

// Shades `rect` with a linear gradient from black at alpha 0.15 to black at alpha 0, running across the rect
// in the direction `angleDegrees` (0 = towards +x, 90 = towards +y of the context), composited with the
// multiply operator. The context's state is saved and restored around it.
void drawShadowInRect(cairo_t* context, CGRect rect, double angleDegrees);

// Adds the path of a w x h rectangle at the origin with corners of radius r (at most half the shorter side; none for
// 0 or less): each corner one cubic curve, as cairo draws a quarter circle up to a radius of a few hundred pixels,
// without its trigonometry.
void cairoRoundedRectangle(cairo_t* context, double w, double h, double r);

}  // namespace fm
