/*
 * Walks a stack one frame at a time: init copies the starting register state, and each call to
 * fmframe_cursor_next after that replaces the current frame with its caller's, keeping the frame
 * it left as prev_frame. Stepping asks the readers in the order given, and the first that succeeds
 * supplies the caller frame. Register 0 is read as the instruction pointer and register 1 as the
 * frame pointer. The cursor owns no resources, so free does nothing.
 */
#include "crash_capture/FrameCursor.h"

fmframe_result fmframe_cursor_init(fmframe_cursor* cursor, fmcrash_task_t task,
                                   const fmcrash_async_thread_state* thread_state,
                                   const fmcrash_async_image_list* image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    fmcrash_async_thread_state_copy(&cursor->frame, thread_state);
    return FMFRAME_ESUCCESS;
}

fmframe_result fmframe_cursor_next(fmframe_cursor* cursor) {
    static const fmframe_cursor_frame_reader_t readers[] = {fmframe_cursor_read_compact_unwind,
                                                            fmframe_cursor_read_dwarf_unwind,
                                                            fmframe_cursor_read_frame_ptr};
    return fmframe_cursor_next_with_readers(cursor, readers, sizeof(readers) / sizeof(readers[0]));
}

fmframe_result fmframe_cursor_next_with_readers(fmframe_cursor* cursor, const fmframe_cursor_frame_reader_t* readers,
                                                int count) {
    // The first call yields the starting frame itself without unwinding, so a caller's loop of
    // next calls sees the crashing frame first.
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return FMFRAME_ESUCCESS;
    }
    if (count <= 0) return FMFRAME_EINVAL;
    // Only the starting frame has no predecessor; a null previous tells the readers its
    // instruction pointer is exact rather than a return address.
    const fmcrash_async_thread_state* previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;
    fmcrash_async_thread_state next;
    fmframe_result result = FMFRAME_EINVAL;
    // When every reader fails, the last reader's error is returned.
    for (int i = 0; i < count; i++) {
        result = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &next);
        if (result == FMFRAME_ESUCCESS) break;
    }
    if (result != FMFRAME_ESUCCESS) return result;
    // A caller frame with no instruction pointer, or one at most 0x1000, ends the walk instead of
    // being reported.
    if (!fmcrash_async_thread_state_has_reg(&next, 0) || fmcrash_async_thread_state_get_reg(&next, 0) <= 0x1000)
        return FMFRAME_ENOFRAME;
    // Copied before frame is overwritten, so prev_frame holds the frame just stepped from.
    fmcrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
    fmcrash_async_thread_state_copy(&cursor->frame, &next);
    cursor->depth++;
    return FMFRAME_ESUCCESS;
}

fmframe_result fmframe_cursor_get_reg(const fmframe_cursor* cursor, int regnum, uint64_t* out) {
    if (!fmcrash_async_thread_state_has_reg(&cursor->frame, regnum)) return FMFRAME_ENOTSUP;
    *out = fmcrash_async_thread_state_get_reg(&cursor->frame, regnum);
    return FMFRAME_ESUCCESS;
}

const char* fmframe_cursor_get_regname(const fmframe_cursor* cursor, int regnum) {
    return fmcrash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

int fmframe_cursor_get_regcount(const fmframe_cursor* cursor) {
    return fmcrash_async_thread_state_get_reg_count(&cursor->frame);
}

void fmframe_cursor_free(fmframe_cursor*) {}

fmframe_result fmframe_cursor_read_frame_ptr(fmcrash_task_t task, const fmcrash_async_image_list*,
                                             const fmcrash_async_thread_state* current,
                                             const fmcrash_async_thread_state* previous,
                                             fmcrash_async_thread_state* next) {
    if (!fmcrash_async_thread_state_has_reg(current, 1)) return FMFRAME_EBADFRAME;
    uint64_t fp = fmcrash_async_thread_state_get_reg(current, 1);
    if (fp == 0) return FMFRAME_ENOFRAME;
    // The frame pointer must move away from the stack's top as the walk goes on: with a
    // downward-growing stack, fp 0x6ff0 after a previous 0x7000 is refused.
    if (previous != nullptr && fmcrash_async_thread_state_has_reg(previous, 1)) {
        uint64_t prev_fp = fmcrash_async_thread_state_get_reg(previous, 1);
        uint32_t direction = fmcrash_async_thread_state_get_stack_direction(current);
        if (direction == FMCRASH_STACK_DIRECTION_DOWN && fp < prev_fp) return FMFRAME_EBADFRAME;
        if (direction == FMCRASH_STACK_DIRECTION_UP && fp > prev_fp) return FMFRAME_EBADFRAME;
    }
    uint64_t caller_fp, return_address;
    // The saved frame pointer and return address sit as two words at fp, each as wide as a general
    // register.
    if (fmcrash_async_thread_state_get_greg_size(current) == 8) {
        uint64_t words[2];
        if (fmcrash_async_task_memcpy(task, fp, 0, words, sizeof(words)) != FMCRASH_ESUCCESS) return FMFRAME_EBADFRAME;
        caller_fp = words[0];
        return_address = words[1];
    } else {
        uint32_t words[2];
        if (fmcrash_async_task_memcpy(task, fp, 0, words, sizeof(words)) != FMCRASH_ESUCCESS) return FMFRAME_EBADFRAME;
        caller_fp = words[0];
        return_address = words[1];
    }
    fmcrash_async_thread_state_copy(next, current);
    // All registers are cleared, so only the frame pointer and instruction pointer are claimed for
    // the caller.
    fmcrash_async_thread_state_clear_all_regs(next);
    fmcrash_async_thread_state_set_reg(next, 1, caller_fp);
    fmcrash_async_thread_state_set_reg(next, 0, return_address);
    return FMFRAME_ESUCCESS;
}
