/*
 * Turns the exception being handled into a JobFailure, and a JobFailure into one sentence for the
 * user. currentJobFailure rethrows the active exception so its catch clauses can sort it into a
 * Kind. It copies the exception's text into the fixed buffer and logs the job's end. reason and
 * jobFailureReason then map the Kind, and for System the error number, to localized text. No
 * exception leaves this code: if the log line's own allocation throws, that is swallowed too.
 */
#include "platform/foundation/JobFailure.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// snprintf cuts the text to the buffer's size and always ends it with a terminator. A null text is
// written as empty, so no allocation happens even when memory is what failed.
void copyText(JobFailure& failure, const char* text) {
    std::snprintf(failure.what, sizeof failure.what, "%s", text ? text : "");
}

// A system error's kind: memory refused, a thread that could not be started (std::thread's error when the system
// has no memory for its stack, or no thread left), or another refusal of the system's.
JobFailure::Kind kindOf(const std::system_error& error) {
    // not_enough_memory is tested before the category check, so it becomes Memory rather than
    // System. resource_unavailable_try_again is the code std::thread gives when it cannot start a
    // thread. Codes of any other category fall through to Internal.
    if (error.code() == std::errc::not_enough_memory) return JobFailure::Kind::Memory;
    if (error.code() == std::errc::resource_unavailable_try_again) return JobFailure::Kind::Thread;
    const auto& category = error.code().category();
    if (category == std::generic_category() || category == std::system_category()) return JobFailure::Kind::System;
    return JobFailure::Kind::Internal;
}

}  // namespace

std::string jobFailureReason(JobFailure::Kind kind, std::string_view toDo, int systemError) {
    const std::string what(toDo);
    switch (kind) {
    case JobFailure::Kind::Memory:
        return what.empty() ? localized("There was not enough memory.")
                            : format(localized("There was not enough memory to %@."), what);
    case JobFailure::Kind::Thread:
        return format(localized(what.empty() ? "Fablemark could not start a thread for it: the system is short of "
                                               "memory or of threads."
                                             : "Fablemark could not start a thread to %@: the system is short of "
                                               "memory or of threads."),
                      what);
    case JobFailure::Kind::System: {
        char buffer[128];
        const char* said = ::strerror_r(systemError, buffer, sizeof buffer);  // (GNU: the text, maybe not `buffer`)
        return std::string(said) + ".";
    }
    case JobFailure::Kind::Internal: break;
    }
    // Internal, and any Kind value that matches no case, end here with the sentence that points to
    // the log.
    return localized("An internal error stopped it. Fablemark's log has the details.");
}

std::string JobFailure::reason(std::string_view toDo) const { return jobFailureReason(kind, toDo, systemError); }

JobFailure currentJobFailure(const char* job) noexcept {
    JobFailure failure;
    try {
        // Rethrowing the active exception lets the catch clauses below sort it. Called outside a
        // catch block, a bare throw calls std::terminate. The clauses run in order: bad_alloc,
        // length_error and system_error must come before the std::exception catch-all, or they
        // would land there as Internal.
        throw;
    } catch (const std::bad_alloc& e) {
        failure.kind = JobFailure::Kind::Memory;
        copyText(failure, e.what());
    } catch (const std::length_error& e) {  // a buffer larger than can be made
        failure.kind = JobFailure::Kind::Memory;
        copyText(failure, e.what());
    } catch (const std::system_error& e) {
        failure.kind = kindOf(e);
        failure.systemError = e.code().value();
        copyText(failure, e.what());
    } catch (const std::exception& e) {
        copyText(failure, e.what());
    } catch (...) {
        copyText(failure, "an exception of an unknown type");
    }
    // Thread counts as out of memory too: a thread fails to start when there is no memory for its
    // stack or no thread left.
    failure.outOfMemory = failure.kind == JobFailure::Kind::Memory || failure.kind == JobFailure::Kind::Thread;
    try {
        // Building the log line allocates. If that throws, the failure is still returned, which
        // keeps the noexcept promise.
        logLine(std::string(job ? job : "a job") + " failed: " + failure.what);
    } catch (...) {
        // (no memory for the line either)
    }
    return failure;
}

}  // namespace fm
