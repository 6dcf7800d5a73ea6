#pragma once
// Work on a thread or a queue of its own: an exception out of a job's body (memory that could not be had, a thread
// that could not be started, any other) is that job's failure, which the job reports as it reports its other
// failures. It never leaves the thread, where it would end the program and lose every unsaved change.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fm {

struct JobFailure {
    // What ran out or went wrong.
    enum class Kind {
        Memory,    // memory could not be had: an allocation, a buffer larger than can be made
        Thread,    // a thread could not be started (the system had no memory for its stack, or no thread left)
        System,    // the system refused something else (`systemError` says what)
        Internal,  // any other exception: a fault of the program
    };
    Kind kind = Kind::Internal;
    // Memory, or a thread's stack, could not be had (Memory and Thread).
    bool outOfMemory = false;
    int systemError = 0;  // System: the error number
    // The exception's own text, for the log (kept without allocating: memory may be what failed).
    char what[160] = {};

    // In the user's words, one sentence: why the job could not `toDo` ("export it", "write it"; empty: why it
    // failed). "There was not enough memory to export it.", ...; never the exception's own text, which only the
    // log has.
    std::string reason(std::string_view toDo = {}) const;
};

// The sentence JobFailure::reason answers for a failure of `kind` (System: of error number `systemError`).
std::string jobFailureReason(JobFailure::Kind kind, std::string_view toDo, int systemError = 0);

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
