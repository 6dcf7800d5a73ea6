#pragma once
// cairo shapes of the software path, also used by the benchmarks' cairo references.
#include <cairo.h>

namespace fm {

// The path of a w x h rectangle at the origin with corners of radius r (at most half the shorter side).
void cairo_rounded_rectangle(cairo_t* cr, double w, double h, double r);

}  // namespace fm
