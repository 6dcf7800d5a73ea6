#include <gtest/gtest.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gl/GLContext.h"

namespace fm {
namespace {

std::atomic<int> g_initializer_calls{0};
EGLContext g_context_during_init = EGL_NO_CONTEXT;

// Set before any test asks for the context: the initializer runs once, inside the new context.
const bool g_registered = [] {
    setGlobalGLContextInitializer([] {
        g_initializer_calls++;
        g_context_during_init = eglGetCurrentContext();
    });
    return true;
}();

TEST(GLContext, SharedContextIsOpenGL41CoreAndInitialisedOnce) {
    ASSERT_TRUE(g_registered);
    GLContextRef context = globalGLContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(globalGLContext(), context);
    EXPECT_EQ(g_initializer_calls.load(), 1);
    EXPECT_EQ(g_context_during_init, context);
    EXPECT_FALSE(activeContextAvaible());  // creation leaves the previous state (none) current

    pushFablemarkGLContext();
    EXPECT_TRUE(activeContextAvaible());
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major * 10 + minor, 41);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    popFablemarkGLContext();
    EXPECT_FALSE(activeContextAvaible());
    // The pixel format: 8 bits a colour channel, 24-bit depth, 8-bit stencil.
    const struct {
        EGLint attribute, bits;
    } format[] = {{EGL_RED_SIZE, 8}, {EGL_ALPHA_SIZE, 8}, {EGL_DEPTH_SIZE, 24}, {EGL_STENCIL_SIZE, 8}};
    for (const auto& f : format) {
        EGLint value = 0;
        ASSERT_TRUE(eglGetConfigAttrib(fablemarkEGLDisplay(), fablemarkEGLConfig(), f.attribute, &value));
        EXPECT_EQ(value, f.bits) << f.attribute;
    }
    EXPECT_FALSE(activeContextAvaible());
}

TEST(GLContext, RendersIntoAFramebufferWithoutASurface) {
    pushFablemarkGLContext();
    GLuint texture = 0, framebuffer = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 4, 4);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t pixel[4] = {};
    glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[3], 255);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    popFablemarkGLContext();
}

TEST(GLContext, NestedPairsRestoreWhatWasCurrent) {
    // Another context of our own is current; pushes replace it and pops bring it back.
    EGLDisplay display = fablemarkEGLDisplay();
    const EGLint attribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    eglBindAPI(EGL_OPENGL_API);
    EGLContext own = eglCreateContext(display, fablemarkEGLConfig(), globalGLContext(), attribs);
    ASSERT_NE(own, EGL_NO_CONTEXT);
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own));

    pushFablemarkGLContext();
    EXPECT_EQ(eglGetCurrentContext(), globalGLContext());
    pushFablemarkGLContext();
    EXPECT_EQ(eglGetCurrentContext(), globalGLContext());
    popFablemarkGLContext();
    EXPECT_EQ(eglGetCurrentContext(), globalGLContext());
    popFablemarkGLContext();
    EXPECT_EQ(eglGetCurrentContext(), own);

    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, own);
    EXPECT_FALSE(activeContextAvaible());
}

TEST(GLContext, EachThreadHasItsOwnStack) {
    pushFablemarkGLContext();
    popFablemarkGLContext();
    bool worker_ok = false;
    std::thread worker([&] {
        pushFablemarkGLContext();
        worker_ok = activeContextAvaible() && eglGetCurrentContext() == globalGLContext();
        popFablemarkGLContext();
        worker_ok = worker_ok && !activeContextAvaible();
    });
    worker.join();
    EXPECT_TRUE(worker_ok);
    EXPECT_FALSE(activeContextAvaible());
}

std::atomic<int> g_late_calls{0};
EGLContext g_late_context = EGL_NO_CONTEXT;

TEST(GLContext, AnInitializerSetAfterCreationRunsAtTheNextPush) {
    globalGLContext();
    setGlobalGLContextInitializer([] {
        g_late_calls++;
        g_late_context = eglGetCurrentContext();
    });
    EXPECT_EQ(g_late_calls.load(), 0);
    pushFablemarkGLContext();
    EXPECT_EQ(g_late_calls.load(), 1);
    EXPECT_EQ(g_late_context, globalGLContext());
    popFablemarkGLContext();
    pushFablemarkGLContext();
    popFablemarkGLContext();
    EXPECT_EQ(g_late_calls.load(), 1);
}

TEST(GLContext, SharingContextsShareTexturesAndRunDestroyHooks) {
    static std::atomic<int> hooks{0};
    static GLContextRef hooked = nullptr;
    addGLContextDestroyHook([](GLContextRef context) {
        hooks++;
        hooked = context;
        EXPECT_EQ(currentGLContext(), context);  // current while the hook runs
    });
    pushFablemarkGLContext();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    const uint8_t red[4] = {255, 0, 0, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, red);
    glFinish();
    popFablemarkGLContext();
    GLContextRef own = createSharingGLContext();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, globalGLContext());
    makeGLContextCurrent(own);
    EXPECT_TRUE(glIsTexture(texture));
    makeGLContextCurrent(nullptr);
    EXPECT_FALSE(activeContextAvaible());
    destroySharingGLContext(own);
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_EQ(hooked, own);
    EXPECT_FALSE(activeContextAvaible());
    pushFablemarkGLContext();
    glDeleteTextures(1, &texture);
    popFablemarkGLContext();
}

// GL objects a thread keeps for itself and gives back when it ends, from a thread-local destructor: the context
// stack must still work then, whatever order the thread's destructors run in.
struct ThreadExitRelease {
    GLuint texture = 0;
    ~ThreadExitRelease() {
        pushFablemarkGLContext();
        glDeleteTextures(1, &texture);
        popFablemarkGLContext();
    }
};

// In a fresh child process (a forked one would lack the renderer's threads), round after round: workers push
// while the main thread holds the context (their pushes wait for its pop), draw, and end, giving their textures
// back from thread-local destructors. A worker that ends with a push still open closes it with a message, so that
// nothing stays current on a thread that is gone and the next push does not wait for ever.
TEST(GLContextDeathTest, PushesWhileAnotherThreadHoldsTheContextWaitRoundAfterRound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);  // a push waiting for ever fails as SIGALRM
            globalGLContext();
            for (int round = 0; round < 40; ++round) {
                pushFablemarkGLContext();  // held here while the workers start
                std::vector<std::thread> workers;
                for (int i = 0; i < 6; ++i)
                    workers.emplace_back([i] {
                        static thread_local ThreadExitRelease kept;
                        pushFablemarkGLContext();
                        glGenTextures(1, &kept.texture);
                        glBindTexture(GL_TEXTURE_2D, kept.texture);
                        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
                        glFinish();
                        if (i != 0) popFablemarkGLContext();  // the first ends with its push open
                    });
                GLuint texture = 0;
                glGenTextures(1, &texture);
                glDeleteTextures(1, &texture);
                popFablemarkGLContext();
                for (auto& worker : workers) worker.join();
                pushFablemarkGLContext();
                const bool current = eglGetCurrentContext() == globalGLContext();
                popFablemarkGLContext();
                if (!current) std::exit(2);
            }
            // Freed memory written to shows at the latest when the allocator next walks its lists.
            for (int i = 0; i < 64; ++i) delete[] new char[size_t(16) << (i % 12)];
            std::exit(activeContextAvaible() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "a thread ended with 1 open push\\(es\\) of the shared GL context");
}

TEST(GLContextDeathTest, AForkedChildStopsAtItsFirstPush) {
    globalGLContext();
    pushFablemarkGLContext();
    popFablemarkGLContext();
    EXPECT_DEATH(pushFablemarkGLContext(), "forked child cannot use it");
}

TEST(GLContextDeathTest, PoppingAnEmptyStackStops) {
    EXPECT_DEATH(popFablemarkGLContext(), "sb_count\\(g_CGLContextStack_sb\\)");
}

}  // namespace
}  // namespace fm
