#pragma once
// The one OpenGL context that the whole process shares (EGL on Mesa, surfaceless: every target is
// a framebuffer object), and the per-thread stack through which engine work brackets its GL calls:
//
//   pushFablemarkGLContext();   // saves whatever is current (maybe nothing), makes the shared one current
//   ... GL work ...
//   popFablemarkGLContext();    // makes the saved context current again
//
// Pairs nest. The context is made on first use with RGBA8, depth 24 and stencil 8, OpenGL 4.1 core
// requested, and is never destroyed. It can be current on one thread at a time.
namespace fm {

using GLContextRef = void*;  // an EGLContext

// The shared context, created on the first call. Failure to create it stops the program.
GLContextRef globalGLContext();

void pushFablemarkGLContext();
void popFablemarkGLContext();  // an empty stack is a caller error

// Whether any OpenGL context is current on this thread.
bool activeContextAvaible();

// A function run once inside the shared context right after it is created (the renderer's
// programs and vertex objects). Must be set before the first globalGLContext call to take effect.
void setGlobalGLContextInitializer(void (*initializer)());

// The EGL display and config of the shared context, for contexts that share its objects.
void* fablemarkEGLDisplay();
void* fablemarkEGLConfig();

}  // namespace fm
