#include "platform/foundation/JobFailure.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/Log.h"

namespace fm {

namespace {

void copyText(JobFailure& failure, const char* text) {
    std::snprintf(failure.what, sizeof failure.what, "%s", text ? text : "");
}

// Whether a system error says a resource ran out: a thread that could not be started (its stack could not be
// mapped) or memory refused.
bool resourcesRanOut(const std::system_error& error) {
    return error.code() == std::errc::resource_unavailable_try_again || error.code() == std::errc::not_enough_memory;
}

}  // namespace

std::string JobFailure::reason() const {
    if (outOfMemory || what[0] == '\0') return "There was not enough memory.";
    return what;
}

JobFailure currentJobFailure(const char* job) noexcept {
    JobFailure failure;
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        failure.outOfMemory = true;
        copyText(failure, e.what());
    } catch (const std::length_error& e) {  // a buffer larger than can be made
        failure.outOfMemory = true;
        copyText(failure, e.what());
    } catch (const std::system_error& e) {
        failure.outOfMemory = resourcesRanOut(e);
        copyText(failure, e.what());
    } catch (const std::exception& e) {
        copyText(failure, e.what());
    } catch (...) {
        copyText(failure, "an exception of an unknown type");
    }
    try {
        logLine(std::string(job ? job : "a job") + " failed: " + failure.what);
    } catch (...) {
        // (no memory for the line either)
    }
    return failure;
}

}  // namespace fm
