#pragma once
// The web page's OpenGL: OpenGL ES 3.0 as WebGL 2 gives it, under the names the renderer uses.
#include <GLES3/gl3.h>

#define glClearDepth glClearDepthf
inline int epoxy_gl_version() { return 30; }
