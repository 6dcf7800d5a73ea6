#pragma once
// Stand-in for the web page (chosen by engine/CoreGL.h): the OpenGL of the engine's core is OpenGL ES 3.0 as
// WebGL 2 gives it, under the names the core uses.
#include <GLES3/gl3.h>

#define glClearDepth glClearDepthf
