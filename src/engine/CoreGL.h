#pragma once
// The OpenGL the engine's core draws with and the GL context it brackets its work with. The desktop program takes
// them from libepoxy and platform/gl; the web page, which emscripten compiles from the core and src/web, takes the
// web player's stand-ins (OpenGL ES 3.0 as WebGL 2 gives it, a context that is always current). The files the web
// page compiles include GL only through here.
#if defined(__EMSCRIPTEN__)
#include "web/standin/WebGLContext.h"
#include "web/standin/WebGLES3.h"
#else
#include <epoxy/gl.h>

#include "platform/gl/GLContext.h"
#endif
