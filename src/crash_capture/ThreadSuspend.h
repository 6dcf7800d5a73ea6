#pragma once
// The other threads of the process at crash time. Linux has no call that stops a thread and hands out its
// registers, so each thread is asked, with a reserved real-time signal, to park itself: its handler publishes the
// interrupted context and waits until it is released. The same signal gives threads that existed before capture
// was enabled their alternate signal stack (see fmcrash_nasync_enable_alternate_stacks); threads created later get
// one from the thread-creation wrapper. That wrapper also starts every thread, before capture is enabled too, with
// the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) unblocked, whatever its creator blocked.
#include <signal.h>
#include <ucontext.h>

#include "crash_capture/AsyncSafe.h"

// The reserved signal (a real-time signal near the top of the range).
int fmcrash_park_signal();

// Most threads a report covers; threads past this number are not listed.
constexpr int FMCRASH_MAX_THREADS = 1024;

// Installs the park signal's handler (once per process). Not async-safe.
bool fmcrash_nasync_thread_support_install();

// Gives every thread of the process, and every thread created from now on, an alternate signal stack of
// `size` bytes (behind a guard page), unless it has one already. It waits (bounded) for the running threads to take
// theirs, except those that block the park signal: such a thread takes its stack when it unblocks the signal.
// Returns false when the park handler could not be installed. Not async-safe. A thread that was running before this
// call keeps its stack's mapping after it ends (one per such thread, touched pages only).
bool fmcrash_nasync_enable_alternate_stacks(size_t size);

// Whether the thread of this process blocks the signal now (its mask as /proc shows it); false when that cannot be
// read. Not async-safe.
bool fmcrash_nasync_thread_blocks_signal(fmcrash_thread_t thread, int signo);

// The thread ids of the process (from /proc/self/task), at most `max`; -1 when they cannot be listed.
int fmcrash_async_list_threads(fmcrash_thread_t* out, int max);

// Parks every listed thread except the caller, waiting a bounded time for each (a thread that blocks the signal
// or does not answer is left running and has no context). Only one suspension runs at a time: while another is
// under way nothing is parked. Returns how many threads are parked.
int fmcrash_async_suspend_threads(const fmcrash_thread_t* threads, int count);
// The context a parked thread was interrupted in, or NULL.
const ucontext_t* fmcrash_async_parked_context(fmcrash_thread_t thread);
// For a thread that crashed while another thread writes the report: waits until the process ends, never
// returning. A suspension parks the thread with `context` (where it crashed) as its state.
[[noreturn]] void fmcrash_async_hold_thread(const ucontext_t* context);
// Releases every parked thread and waits (bounded) until each has left its handler.
void fmcrash_async_resume_threads();
