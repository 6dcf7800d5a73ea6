#pragma once
// The one OpenGL context that the whole process shares (EGL on Mesa, surfaceless: every target is
// a framebuffer object), and the per-thread stack through which engine work brackets its GL calls:
//
//   pushFablemarkGLContext();   // saves whatever is current (maybe nothing), makes the shared one current
//   ... GL work ...
//   popFablemarkGLContext();    // makes the saved context current again
//
// Pairs nest (up to 64 deep), also inside destructors that run as a thread ends. The context is made on
// first use with RGBA8, depth 24 and stencil 8, OpenGL 4.1 core requested, and is never destroyed. It can
// be current on one thread at a time: a push on another thread waits until the thread that holds it has
// popped its last pair.
namespace fm {

using GLContextRef = void*;  // an EGLContext

// The shared context, created on the first call. Failure to create it stops the program.
GLContextRef globalGLContext();
// Whether the shared context has been made: until it is, no GL object exists, and releasing what could hold one
// needs no context (nor makes one, which at the process's end may fail).
bool sharedGLContextMade();

void pushFablemarkGLContext();
void popFablemarkGLContext();  // an empty stack is a caller error

// A push for the lifetime of a scope.
struct GLContextScope {
    GLContextScope() { pushFablemarkGLContext(); }
    ~GLContextScope() { popFablemarkGLContext(); }
    GLContextScope(const GLContextScope&) = delete;
    GLContextScope& operator=(const GLContextScope&) = delete;
};

// Whether any OpenGL context is current on this thread.
bool activeContextAvaible();

// A function run once inside the shared context: right after it is created, or, when set after
// that, at the next push.
void setGlobalGLContextInitializer(void (*initializer)());

// The context current on this thread (null for none).
GLContextRef currentGLContext();

// A context of its own that shares objects (textures, buffers, programs) with the shared one, for
// work on another thread while the shared context is in use (the exporter's queue). Make it current
// on that thread with makeGLContextCurrent (null makes none current); destroy it from any thread
// where it is not current elsewhere. Destroying runs the destroy hooks with the context current.
GLContextRef createSharingGLContext();
void makeGLContextCurrent(GLContextRef context);
void destroySharingGLContext(GLContextRef context);
// Called with a context current just before it is destroyed (per-context state can be released).
void addGLContextDestroyHook(void (*hook)(GLContextRef context));

// The EGL display and config of the shared context, for contexts that share its objects.
void* fablemarkEGLDisplay();
void* fablemarkEGLConfig();

}  // namespace fm
