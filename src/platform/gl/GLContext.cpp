#include "platform/gl/GLContext.h"

#include <epoxy/egl.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace fm {

namespace {

struct SavedContext {
    EGLDisplay display;
    EGLContext context;
    EGLSurface draw;
    EGLSurface read;
};

std::once_flag g_once;
EGLDisplay s_display = EGL_NO_DISPLAY;
EGLConfig s_config = nullptr;
EGLContext s_glContext = EGL_NO_CONTEXT;
std::mutex g_initializer_lock;
void (*g_initializer)() = nullptr;
bool g_initializer_pending = false;  // set after the context was made: runs at the next push
bool g_created = false;
std::vector<void (*)(GLContextRef)> g_destroy_hooks;

// The shared context is current on one thread at a time: the first push of a thread takes this
// lock, the pop that empties its pushes of the shared context gives it back.
std::mutex g_shared_owner;
thread_local int g_shared_pushes = 0;

// The contexts that were current before each unmatched push on this thread. Plain storage without a destructor on
// purpose: destructors that run as a thread ends (a thread-local cache giving its textures back) push and pop too,
// and C++ runs the thread's destructors in an order of its own; a container's storage could already be freed then,
// and writing into it corrupts the heap.
constexpr int kMaxNesting = 64;
thread_local SavedContext g_CGLContextStack_sb[kMaxNesting];
thread_local int g_CGLContextStack_count = 0;
// Whether the last make-current of this thread (all of them go through this file) left the shared context current
// without surfaces: a push nested in another one then has nothing to switch, nor its pop.
thread_local bool t_shared_current = false;

// Set in a child forked after the shared context was made: the context, its renderer's threads and the lock that
// guards it stayed with the parent.
bool g_forked_after_creation = false;
std::atomic<bool> g_made{false};  // the shared context exists

[[noreturn]] void gl_fatal(const char* file, int line, const char* what) {
    const EGLint error = eglGetError();
    std::fflush(stdout);
    std::fprintf(stderr, "%s:%d: assertion failed: %s (EGL error 0x%x%s)\n", file, line, what, unsigned(error),
                 error == EGL_BAD_ACCESS ? ": the context is current on another thread" : "");
    std::fflush(stderr);
    std::abort();
}
#define GL_FATAL_UNLESS(condition, text) ((condition) ? (void)0 : gl_fatal(__FILE__, __LINE__, text))

// Checks, as a thread ends, that it left no push of the shared context open. One that did would keep the context
// current on a thread that is gone and the lock taken for ever (every later push would wait without end): the
// pushes are closed, with a message that names the fault.
struct ThreadEndCheck {
    ~ThreadEndCheck();
};

SavedContext current_context() {
    eglBindAPI(EGL_OPENGL_API);
    return SavedContext{eglGetCurrentDisplay(), eglGetCurrentContext(), eglGetCurrentSurface(EGL_DRAW),
                        eglGetCurrentSurface(EGL_READ)};
}

bool is_shared(const SavedContext& saved) {
    return saved.context != EGL_NO_CONTEXT && saved.context == s_glContext && saved.display == s_display &&
           saved.draw == EGL_NO_SURFACE && saved.read == EGL_NO_SURFACE;
}

void make_current(const SavedContext& saved) {
    t_shared_current = is_shared(saved);
    EGLBoolean ok;
    if (saved.context == EGL_NO_CONTEXT) {
        EGLDisplay display = eglGetCurrentDisplay();
        ok = display == EGL_NO_DISPLAY ? EGL_TRUE
                                       : eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    } else {
        ok = eglMakeCurrent(saved.display, saved.draw, saved.read, saved.context);
    }
    GL_FATAL_UNLESS(ok, "eglMakeCurrent");
}

EGLDisplay open_display() {
    EGLDisplay display = EGL_NO_DISPLAY;
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
        if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base"))
            display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        else
            display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return EGL_NO_DISPLAY;
    return display;
}

void create_shared_context() {
    s_display = open_display();
    GL_FATAL_UNLESS(s_display != EGL_NO_DISPLAY, "pixFormatObj");
    GL_FATAL_UNLESS(eglBindAPI(EGL_OPENGL_API), "pixFormatObj");
    const EGLint pixelFormatAttribs[] = {EGL_RED_SIZE,
                                         8,
                                         EGL_GREEN_SIZE,
                                         8,
                                         EGL_BLUE_SIZE,
                                         8,
                                         EGL_ALPHA_SIZE,
                                         8,
                                         EGL_DEPTH_SIZE,
                                         24,
                                         EGL_STENCIL_SIZE,
                                         8,
                                         EGL_CONFORMANT,
                                         EGL_OPENGL_BIT,
                                         EGL_RENDERABLE_TYPE,
                                         EGL_OPENGL_BIT,
                                         EGL_SURFACE_TYPE,
                                         EGL_PBUFFER_BIT,
                                         EGL_NONE};
    EGLint count = 0;
    EGLConfig pixFormatObj = nullptr;
    if (!eglChooseConfig(s_display, pixelFormatAttribs, &pixFormatObj, 1, &count)) count = 0;
    GL_FATAL_UNLESS(count > 0 && pixFormatObj, "pixFormatObj");
    s_config = pixFormatObj;
    const EGLint contextAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 1, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    s_glContext = eglCreateContext(s_display, s_config, EGL_NO_CONTEXT, contextAttribs);
    GL_FATAL_UNLESS(s_glContext != EGL_NO_CONTEXT, "s_glContext");
    std::lock_guard<std::mutex> lock(g_initializer_lock);
    if (g_initializer) {
        std::lock_guard<std::mutex> owner(g_shared_owner);
        SavedContext previous = current_context();
        GL_FATAL_UNLESS(eglMakeCurrent(s_display, EGL_NO_SURFACE, EGL_NO_SURFACE, s_glContext), "eglMakeCurrent");
        g_initializer();
        make_current(previous);
    }
    g_initializer_pending = false;
    g_created = true;
}

}  // namespace

GLContextRef globalGLContext() {
    std::call_once(g_once, [] {
        create_shared_context();
        pthread_atfork(nullptr, nullptr, [] { g_forked_after_creation = true; });
        g_made.store(true);
    });
    return s_glContext;
}

bool sharedGLContextMade() { return g_made.load(); }

void pushFablemarkGLContext() {
    EGLContext context = globalGLContext();
    GL_FATAL_UNLESS(!g_forked_after_creation,
                    "pushFablemarkGLContext: the shared GL context was made before this process was forked; a "
                    "forked child cannot use it");
    GL_FATAL_UNLESS(g_CGLContextStack_count < kMaxNesting, "sb_count(g_CGLContextStack_sb) < kMaxNesting");
    static thread_local ThreadEndCheck check;
    (void)check;
    // Another thread holding the context: wait until it has popped its last push.
    if (g_shared_pushes++ == 0) g_shared_owner.lock();
    if (g_CGLContextStack_count > 0 && t_shared_current) {
        // Nested in a push of this thread that left the shared context current (and the API bound).
        g_CGLContextStack_sb[g_CGLContextStack_count++] = SavedContext{s_display, context, EGL_NO_SURFACE,
                                                                       EGL_NO_SURFACE};
    } else {
        g_CGLContextStack_sb[g_CGLContextStack_count++] = current_context();
        // No GL call may follow a failed make-current: the stop names the push.
        GL_FATAL_UNLESS(eglMakeCurrent(s_display, EGL_NO_SURFACE, EGL_NO_SURFACE, context),
                        "pushFablemarkGLContext: eglMakeCurrent of the shared GL context");
        t_shared_current = true;
    }
    void (*pending)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_initializer_lock);
        if (g_initializer_pending) pending = g_initializer;
        g_initializer_pending = false;
    }
    if (pending) pending();
}

void popFablemarkGLContext() {
    GL_FATAL_UNLESS(g_CGLContextStack_count > 0, "sb_count(g_CGLContextStack_sb)");
    const SavedContext& saved = g_CGLContextStack_sb[--g_CGLContextStack_count];
    if (!(t_shared_current && is_shared(saved))) make_current(saved);
    if (--g_shared_pushes == 0) g_shared_owner.unlock();
}

ThreadEndCheck::~ThreadEndCheck() {
    if (g_CGLContextStack_count == 0) return;
    std::fprintf(stderr, "a thread ended with %d open push(es) of the shared GL context; they are closed\n",
                 g_CGLContextStack_count);
    std::fflush(stderr);
    while (g_CGLContextStack_count > 1) popFablemarkGLContext();
    // What was current before the first push may have belonged to this thread alone: nothing stays current.
    g_CGLContextStack_count = 0;
    make_current(SavedContext{});
    g_shared_pushes = 0;
    g_shared_owner.unlock();
}

bool activeContextAvaible() {
    eglBindAPI(EGL_OPENGL_API);
    return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

void setGlobalGLContextInitializer(void (*initializer)()) {
    std::lock_guard<std::mutex> lock(g_initializer_lock);
    g_initializer = initializer;
    g_initializer_pending = g_created && initializer;
}

GLContextRef currentGLContext() {
    eglBindAPI(EGL_OPENGL_API);
    EGLContext context = eglGetCurrentContext();
    return context == EGL_NO_CONTEXT ? nullptr : context;
}

GLContextRef createSharingGLContext() {
    EGLContext shared = globalGLContext();
    const EGLint contextAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 1, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    eglBindAPI(EGL_OPENGL_API);
    EGLContext context = eglCreateContext(s_display, s_config, shared, contextAttribs);
    GL_FATAL_UNLESS(context != EGL_NO_CONTEXT, "sharing context");
    return context;
}

void makeGLContextCurrent(GLContextRef context) {
    make_current(
        SavedContext{s_display, context ? EGLContext(context) : EGL_NO_CONTEXT, EGL_NO_SURFACE, EGL_NO_SURFACE});
}

void destroySharingGLContext(GLContextRef context) {
    if (!context || context == s_glContext) return;
    std::vector<void (*)(GLContextRef)> hooks;
    {
        std::lock_guard<std::mutex> lock(g_initializer_lock);
        hooks = g_destroy_hooks;
    }
    SavedContext previous = current_context();
    GL_FATAL_UNLESS(eglMakeCurrent(s_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGLContext(context)), "eglMakeCurrent");
    t_shared_current = false;
    for (auto hook : hooks) hook(context);
    make_current(previous.context == EGLContext(context) ? SavedContext{} : previous);
    eglDestroyContext(s_display, EGLContext(context));
}

void addGLContextDestroyHook(void (*hook)(GLContextRef context)) {
    std::lock_guard<std::mutex> lock(g_initializer_lock);
    g_destroy_hooks.push_back(hook);
}

void* fablemarkEGLDisplay() {
    globalGLContext();
    return s_display;
}

void* fablemarkEGLConfig() {
    globalGLContext();
    return s_config;
}

}  // namespace fm
