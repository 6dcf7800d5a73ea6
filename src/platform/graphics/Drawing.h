#pragma once
// Small drawing helpers on cairo contexts.
#include <cairo.h>

#include "platform/graphics/Geometry.h"

namespace fm {

// Shades `rect` with a linear gradient from black at alpha 0.15 to black at alpha 0, running across the rect
// in the direction `angleDegrees` (0 = towards +x, 90 = towards +y of the context), composited with the
// multiply operator. The context's state is saved and restored around it.
void drawShadowInRect(cairo_t* context, CGRect rect, double angleDegrees);

}  // namespace fm
