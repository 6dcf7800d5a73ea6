#pragma once
// Work on a thread or a queue of its own: an exception out of a job's body (memory that could not be had, a thread
// that could not be started, any other) is that job's failure, which the job reports as it reports its other
// failures. It never leaves the thread, where it would end the program and lose every unsaved change.
#include <optional>
#include <string>
#include <utility>

namespace fm {

struct JobFailure {
    // Memory could not be had: an allocation, a buffer larger than can be made, a thread's stack.
    bool outOfMemory = false;
    // The exception's own text, for the log (kept without allocating: memory may be what failed).
    char what[160] = {};

    // In the user's words: "There was not enough memory." or the exception's text.
    std::string reason() const;
};

// The failure the exception being handled stands for (inside a catch block), logged as the end of `job`.
JobFailure currentJobFailure(const char* job) noexcept;

// Runs `body`: the failure when an exception left it (logged as the end of `job`), none when it ran to its end.
template <typename Body>
std::optional<JobFailure> runJob(const char* job, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return std::nullopt;
    } catch (...) {
        return currentJobFailure(job);
    }
}

}  // namespace fm
