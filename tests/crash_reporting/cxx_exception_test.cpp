// The C++ exception capture in this process: the handler list and the terminate handler it installs, the
// program's own __cxa_throw as the one every library binds to, and the wrapper exception's texts.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <exception>
#include <typeinfo>

#include "crash_reporting/TLCrashesCXXException.h"

namespace fm {
namespace {

void handlerA(const TLCrashesUncaughtCXXExceptionInfo*) {}
void otherTerminate() { abort(); }

TEST(CxxExceptionCaptureTest, HandlerListAndTerminateHandler) {
    const std::terminate_handler before = std::get_terminate();
    TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    EXPECT_EQ(TLCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler(), 2u);
    EXPECT_NE(std::get_terminate(), before);
    TLCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(TLCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler(), 1u);
    EXPECT_NE(std::get_terminate(), before);
    TLCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), before);

    // A terminate handler installed after ours stays when the list empties.
    TLCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(handlerA);
    std::set_terminate(otherTerminate);
    TLCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(handlerA);
    EXPECT_EQ(std::get_terminate(), otherTerminate);
    std::set_terminate(before);
}

TEST(CxxExceptionCaptureTest, EveryLibraryBindsToTheProgramsThrow) {
    // The C++ library calls __cxa_throw through its procedure linkage table, so the definition the dynamic
    // linker finds first (the program's, exported) is the one its own throws reach.
    void* found = dlsym(RTLD_DEFAULT, "__cxa_throw");
    ASSERT_TRUE(found);
    Dl_info info{};
    ASSERT_NE(dladdr(found, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("libstdc++"), std::string::npos) << info.dli_fname;
    EXPECT_NE(found, dlsym(RTLD_NEXT, "__cxa_throw"));
    // Throws still work through it.
    EXPECT_THROW(std::vector<int>().at(1), std::out_of_range);
}

TEST(CxxExceptionCaptureTest, WrapperExceptionTexts) {
    const uintptr_t frames[] = {1, 2, 3};
    TLCrashesUncaughtCXXExceptionInfo info;
    info.exceptionTypeName = typeid(std::length_error).name();
    info.exceptionMessage = "x";
    info.frameCount = 3;
    info.frames = frames;
    Exception e = TLCrashesCXXExceptionWrapperException(info);
    EXPECT_EQ(e.name, "std::length_error");
    EXPECT_EQ(e.reason, "x");
    EXPECT_EQ(e.callStackReturnAddresses, (std::vector<uint64_t>{1, 2, 3}));
    info.exceptionTypeName = "not a mangled name";
    info.exceptionMessage = nullptr;
    e = TLCrashesCXXExceptionWrapperException(info);
    EXPECT_EQ(e.name, "not a mangled name");
    EXPECT_EQ(e.reason, "");
}

}  // namespace
}  // namespace fm
