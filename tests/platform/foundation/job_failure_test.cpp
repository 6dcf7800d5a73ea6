// A job's exception in the user's words: what it stands for (memory, a thread, the system's refusal, a fault of the
// program) as one sentence for an alert, the exception's own text in the log alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/JobFailure.h"

namespace fm {
namespace {

// Each row pairs one way a job can fail with the kind, memory flag and two sentences runJob is
// expected to report. The length_error row gets its exception from the standard library itself,
// because reserving more than max_size throws std::length_error.
TEST(JobFailure, AnExceptionIsToldAsASentenceAndLoggedAsItIs) {
    const std::string internal = "An internal error stopped it. Fablemark's log has the details.";
    const struct {
        const char* thrown;
        std::function<void()> raise;
        JobFailure::Kind kind;
        bool outOfMemory;
        std::string toExport;  // reason("export it")
        std::string alone;     // reason()
    } cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, JobFailure::Kind::Memory, true,
         "There was not enough memory to export it.", "There was not enough memory."},
        {"length_error", [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); },
         JobFailure::Kind::Memory, true, "There was not enough memory to export it.", "There was not enough memory."},
        {"ENOMEM", [] { throw std::system_error(ENOMEM, std::generic_category(), "mapping a chunk"); },
         JobFailure::Kind::Memory, true, "There was not enough memory to export it.", "There was not enough memory."},
        {"a thread not started", [] { throw std::system_error(EAGAIN, std::system_category(), "pthread_create"); },
         JobFailure::Kind::Thread, true,
         "Fablemark could not start a thread to export it: the system is short of memory or of threads.",
         "Fablemark could not start a thread for it: the system is short of memory or of threads."},
        {"a file system's refusal",
         [] {
             // A filesystem_error that carries an error code is expected as Kind::System with
             // outOfMemory false, and it gives the same sentence whether or not an action is
             // named.
             throw std::filesystem::filesystem_error("cannot copy", "/a", "/b",
                                                     std::make_error_code(std::errc::no_space_on_device));
         },
         JobFailure::Kind::System, false, "No space left on device.", "No space left on device."},
        {"logic_error", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3)"); },
         JobFailure::Kind::Internal, false, internal, internal},
        {"a stream's failure", [] { throw std::ios_base::failure("basic_ios::clear"); }, JobFailure::Kind::Internal,
         false, internal, internal},
        {"an int", [] { throw 7; }, JobFailure::Kind::Internal, false, internal, internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thrown);
        ::testing::internal::CaptureStderr();  // the log, in a test program
        const auto failure = runJob("a test's job", c.raise);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        // Every row throws something, including a bare int, so runJob must catch it and return a
        // failure rather than let the exception out.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->outOfMemory, c.outOfMemory);
        EXPECT_EQ(failure->reason("export it"), c.toExport);
        EXPECT_EQ(failure->reason(), c.alone);
        // The log has to carry the job's name followed by the exception's own text, while the next
        // check keeps that text out of the sentence meant for the user.
        EXPECT_NE(logged.find(std::string("a test's job failed: ") + failure->what), std::string::npos) << logged;
        EXPECT_EQ(c.toExport.find(failure->what), std::string::npos) << "the exception's own text is shown";
    }
    // A job that returns normally gives an empty optional, not a failure.
    EXPECT_FALSE(runJob("a test's job", [] {}).has_value());
}

}  // namespace
}  // namespace fm
