/*
 * Widens the engine's 2x3 affine matrix into the 3x3 form GL mat3 uniforms take.
 */
#include "engine/GLMatrix.h"

#include "engine/CoreGL.h"

namespace fm {

void glUniformMat23(int location, const Mat23* m) {
    const GLfloat columns[9] = {m->a, m->b, 0, m->c, m->d, 0, m->tx, m->ty, 1};
    glUniformMatrix3fv(location, 1, GL_FALSE, columns);
}

}  // namespace fm
