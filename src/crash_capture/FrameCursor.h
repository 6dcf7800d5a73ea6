#pragma once
// Walks a thread's stack from a register state, one frame after another. To step from a frame to its caller the
// cursor asks its frame readers in order; the first that succeeds supplies the caller's frame. Async-signal-safe.
#include <cstdint>

#include "crash_capture/Dwarf.h"
#include "crash_capture/ImageList.h"
#include "crash_capture/ThreadState.h"

typedef int32_t fmframe_result;
enum : fmframe_result {
    FMFRAME_ESUCCESS = 0,
    FMFRAME_ENOFRAME = 2,   // no further frame
    FMFRAME_EBADFRAME = 3,  // a register needed is missing or a stack read failed
    FMFRAME_ENOTSUP = 4,    // no unwind information here, or the register has no value
    FMFRAME_EINVAL = 5,     // no readers, or malformed unwind information
};

struct fmframe_cursor {
    fmcrash_task_t task;
    const fmcrash_async_image_list* image_list;
    uint32_t depth;
    fmcrash_async_thread_state prev_frame;
    fmcrash_async_thread_state frame;
};

// A frame reader: (task, image list, current frame, previous frame or NULL, out new frame).
typedef fmframe_result (*fmframe_cursor_frame_reader_t)(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                                        const fmcrash_async_thread_state* current,
                                                        const fmcrash_async_thread_state* previous,
                                                        fmcrash_async_thread_state* next);

fmframe_result fmframe_cursor_init(fmframe_cursor* cursor, fmcrash_task_t task,
                                   const fmcrash_async_thread_state* thread_state,
                                   const fmcrash_async_image_list* image_list);
// Steps with the standard readers.
fmframe_result fmframe_cursor_next(fmframe_cursor* cursor);
fmframe_result fmframe_cursor_next_with_readers(fmframe_cursor* cursor, const fmframe_cursor_frame_reader_t* readers,
                                                int count);
fmframe_result fmframe_cursor_get_reg(const fmframe_cursor* cursor, int regnum, uint64_t* out);
const char* fmframe_cursor_get_regname(const fmframe_cursor* cursor, int regnum);
int fmframe_cursor_get_regcount(const fmframe_cursor* cursor);
void fmframe_cursor_free(fmframe_cursor* cursor);

// The standard readers, asked in this order by fmframe_cursor_next. Frames after the first stand at a return
// address, which may be just past the end of the calling function (after a call that does not return): the
// compact-unwind and DWARF readers look such frames up one byte earlier, inside the call.
// Steps with the Mach-O compact unwind table of the image holding the instruction pointer (4 for ELF images).
fmframe_result fmframe_cursor_read_compact_unwind(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                                  const fmcrash_async_thread_state* current,
                                                  const fmcrash_async_thread_state* previous,
                                                  fmcrash_async_thread_state* next);
// Steps with DWARF call-frame information: .eh_frame through .eh_frame_hdr for ELF images; __eh_frame, else
// __debug_frame, for Mach-O images.
fmframe_result fmframe_cursor_read_dwarf_unwind(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                                const fmcrash_async_thread_state* current,
                                                const fmcrash_async_thread_state* previous,
                                                fmcrash_async_thread_state* next);
// The FDE covering pc in the image, found as the DWARF reader finds it (through .eh_frame_hdr when the image has
// one); its range is in run-time addresses. 8 when none, 4 when the image has no call-frame section.
fmcrash_error_t fmcrash_async_dwarf_find_image_fde(const fmcrash_async_image* image, uint64_t pc,
                                                   fmcrash::async::fmcrash_async_dwarf_fde_info* fde);
// The table readers' common start: the instruction pointer (3 when the frame has none, 4 when it is 0), the address
// to look up (a caller frame one byte before its return address), and step(image holding it or NULL, address) under
// the image list's reader mark.
template <typename Step>
fmframe_result fmframe_cursor_read_with_image(const fmcrash_async_image_list* image_list,
                                              const fmcrash_async_thread_state* current,
                                              const fmcrash_async_thread_state* previous, Step&& step) {
    if (!fmcrash_async_thread_state_has_reg(current, 0)) return FMFRAME_EBADFRAME;
    uint64_t ip = fmcrash_async_thread_state_get_reg(current, 0);
    if (ip == 0) return FMFRAME_ENOTSUP;
    uint64_t lookup = previous != nullptr ? ip - 1 : ip;
    fmcrash_async_image_list_set_reading(image_list, true);
    fmframe_result result = step(fmcrash_async_image_containing_address(image_list, lookup), lookup);
    fmcrash_async_image_list_set_reading(image_list, false);
    return result;
}

// Steps by the saved frame pointer and return address.
fmframe_result fmframe_cursor_read_frame_ptr(fmcrash_task_t task, const fmcrash_async_image_list* image_list,
                                             const fmcrash_async_thread_state* current,
                                             const fmcrash_async_thread_state* previous,
                                             fmcrash_async_thread_state* next);
