#pragma once
// The crash service's crash-surviving log buffer. TLCrashes keeps a copy of every log the channels are not done
// with (TLCrashes::kBufferSlots slots) in a form the crash path writes to the slots' files without allocating or
// taking a lock; the next launch re-sends what the files hold on "CrashesBuffer". The service's side of it (set-up,
// storing and letting go on the channel events, re-sending, emptying) is TLCrashes' log buffer members, defined
// beside the slots in TLCrashesLogBuffer.cpp.

namespace fm {

// The post-crash writer: every buffer slot to its file. Async-signal-safe.
void tl_save_log_buffer();

}  // namespace fm
