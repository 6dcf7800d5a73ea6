// A recording holds a copy of the prototype's run: the last holder to let go of it may be any thread, also a render's
// block while the process ends.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/gl/GLContext.h"
#include "preview/Recording.h"

namespace fm {
namespace {

// In a process that never drew with GL, a recording let go of on another thread makes no GL context (made at the
// process's end, it failed and stopped the process).
TEST(Recording, LetGoOfWhereNothingDrewWithGLMakesNoContext) {
    if (sharedGLContextMade()) GTEST_SKIP() << "this process drew with GL before (ctest runs each test alone)";
    auto tape = std::make_shared<Recording>();
    tape->setRecording(true);
    tape->addEvent(InputEvent{0, {0, 0}, {0, 0}, INPUT_MOVE});
    tape->setRecording(false);
    std::thread([held = std::move(tape)]() mutable { held.reset(); }).join();
    EXPECT_FALSE(sharedGLContextMade());
}

}  // namespace
}  // namespace fm
