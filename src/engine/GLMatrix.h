#pragma once
// Uploading engine matrices to shader uniforms.
#include "util/Geometry.h"

namespace fm {

// Uploads m as the column-major 3x3 matrix (a, b, 0, c, d, 0, tx, ty, 1), not transposed, to the
// mat3 uniform at `location` of the current program.
void glUniformMat23(int location, const Mat23* m);

}  // namespace fm
