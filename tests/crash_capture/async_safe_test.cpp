// The crash path's building blocks: the limited file, guarded reads and memory objects, thread states, the frame
// cursor, signal tables, the encoder and the UTF-8 prefix count.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/FrameCursor.h"
#include "crash_capture/HostInfo.h"
#include "crash_capture/LogWriter.h"
#include "crash_capture/ThreadState.h"

namespace {

// The limit of 100 refuses a write that would pass it as a whole, with no partial write, while a
// zero-length write still succeeds and total_bytes stays at exactly 100.
TEST(AsyncFile, LimitRefusesWholeWrites) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fds[1], 100);
    char data[50] = {};
    EXPECT_TRUE(fmcrash_async_file_write(&file, data, 50));
    EXPECT_TRUE(fmcrash_async_file_write(&file, data, 50));
    EXPECT_FALSE(fmcrash_async_file_write(&file, data, 1));
    EXPECT_TRUE(fmcrash_async_file_write(&file, data, 0));
    EXPECT_EQ(file.total_bytes, 100u);
    EXPECT_TRUE(fmcrash_async_file_close(&file));
    close(fds[0]);
}

// With a limit of 0 the 300-byte write is still accepted, and buflen stays 0: the pipe already
// holds all 300 bytes before the file is closed.
TEST(AsyncFile, LargeWriteGoesStraightToTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fds[1], 0);
    char data[300];
    memset(data, 'x', sizeof(data));
    ASSERT_TRUE(fmcrash_async_file_write(&file, data, sizeof(data)));
    EXPECT_EQ(file.buflen, 0u);
    char read_back[400];
    EXPECT_EQ(read(fds[0], read_back, sizeof(read_back)), 300);
    fmcrash_async_file_close(&file);
    close(fds[0]);
}

// 8 - 16 would fall below zero and UINT64_MAX + 16 would wrap, so both are refused and out is only
// trusted after a true result.
TEST(GuardedReads, OffsetsAndUnmappedMemory) {
    uint64_t out = 0;
    EXPECT_FALSE(fmcrash_async_address_apply_offset(8, -16, &out));
    EXPECT_FALSE(fmcrash_async_address_apply_offset(UINT64_MAX, 16, &out));
    EXPECT_TRUE(fmcrash_async_address_apply_offset(32, -16, &out));
    EXPECT_EQ(out, 16u);

    uint64_t value = 0x1122334455667788, copy = 0;
    EXPECT_EQ(fmcrash_async_task_memcpy(fmcrash_task_self(), reinterpret_cast<uintptr_t>(&value), 0, &copy, 8), 0);
    EXPECT_EQ(copy, value);
    // Address 16 is unmapped and gives FMCRASH_ENOTFOUND, while an 8-byte range starting at
    // UINT64_MAX - 2 runs past the top of the address space and gives FMCRASH_ENOMEM instead.
    EXPECT_EQ(fmcrash_async_task_memcpy(fmcrash_task_self(), 16, 0, &copy, 8), FMCRASH_ENOTFOUND);
    EXPECT_EQ(fmcrash_async_task_memcpy(fmcrash_task_self(), UINT64_MAX - 2, 0, &copy, 8), FMCRASH_ENOMEM);
    // The low four bytes of value sit in memory as 88 77 66 55, so a native read would give
    // 0x55667788 and the swapped read gives 0x88776655.
    uint32_t swapped = 0;
    fmcrash_async_task_read_uint32(fmcrash_task_self(), fmcrash_async_byteorder_swapped(),
                                   reinterpret_cast<uintptr_t>(&value), 0, &swapped);
    EXPECT_EQ(swapped, 0x88776655u);
}

// Only the first of the two pages stays mapped. start is base + 16, and the requested 2 * page -
// 32 bytes reach into the unmapped page, so init with true fails while init with false clips the
// object to page - 16 bytes.
TEST(MemoryObject, ClipsAtTheFirstUnreadablePage) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* memory = static_cast<uint8_t*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(memory, MAP_FAILED);
    munmap(memory + page, page);
    memory[page - 4] = 0x2A;
    uint64_t start = reinterpret_cast<uintptr_t>(memory) + 16;

    fmcrash_async_mobject mobj;
    EXPECT_NE(fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), start, 2 * page - 32, true), FMCRASH_ESUCCESS);
    ASSERT_EQ(fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), start, 2 * page - 32, false), FMCRASH_ESUCCESS);
    EXPECT_EQ(fmcrash_async_mobject_length(&mobj), page - 16);
    EXPECT_EQ(fmcrash_async_mobject_base_address(&mobj), start);
    uint8_t byte = 0;
    // The byte written at base + page - 4 is offset page - 20 from start.
    EXPECT_EQ(fmcrash_async_mobject_read_uint8(&mobj, start, static_cast<int64_t>(page - 20), &byte), FMCRASH_ESUCCESS);
    EXPECT_EQ(byte, 0x2A);
    uint32_t word;
    // A 4-byte read at offset page - 18 covers base + page - 2 through base + page + 1, which
    // crosses the clipped end.
    EXPECT_EQ(fmcrash_async_mobject_read_uint32(&mobj, fmcrash_async_byteorder_little_endian(), start,
                                                static_cast<int64_t>(page - 18), &word),
              FMCRASH_EINVAL);
    EXPECT_EQ(fmcrash_async_mobject_remap_address(&mobj, start, -1, 1), nullptr);
    fmcrash_async_mobject_free(&mobj);
    // start + page lies wholly in the unmapped page, so not even 8 bytes can be mapped.
    EXPECT_NE(fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), start + page, 8, false), FMCRASH_ESUCCESS);
    munmap(memory, page);
}

// Register index 0 is rip, 2 is rsp and 16 is r15, out of 21 in all, and index 21 has no name.
TEST(ThreadState, RegistersOfASignalContextAndVolatileClearing) {
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    context.uc_mcontext.gregs[REG_RSP] = 0x7000;
    context.uc_mcontext.gregs[REG_R15] = 15;
    context.uc_mcontext.gregs[REG_CSGSFS] = 0x0000002B00000033;  // fs 0x2b, gs 0, cs 0x33
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, &context);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg_count(&state), 21);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&state, 0), 0x401000u);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&state, 2), 0x7000u);
    EXPECT_STREQ(fmcrash_async_thread_state_get_reg_name(&state, 16), "r15");
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&state, 16), 15u);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&state, FMCRASH_X86_64_CS), 0x33u);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&state, FMCRASH_X86_64_FS), 0x2Bu);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg_name(&state, 21), nullptr);

    // Only rbx, rsp, rbp and r12 to r15 survive the clearing, which are the callee-saved registers
    // of the System V x86-64 convention.
    fmcrash_async_thread_state_clear_volatile_regs(&state);
    for (int reg = 0; reg < 21; reg++) {
        bool kept = reg == FMCRASH_X86_64_RBX || reg == FMCRASH_X86_64_RSP || reg == FMCRASH_X86_64_RBP ||
                    (reg >= FMCRASH_X86_64_R12 && reg <= FMCRASH_X86_64_R15);
        EXPECT_EQ(fmcrash_async_thread_state_has_reg(&state, reg), kept) << reg;
    }
    int mapped = -1;
    // DWARF number 6 is rbp, while DWARF number 16 maps to no register of this state.
    EXPECT_TRUE(fmcrash_async_thread_state_map_dwarf_to_reg(&state, 6, &mapped));
    EXPECT_EQ(mapped, FMCRASH_X86_64_RBP);
    EXPECT_FALSE(fmcrash_async_thread_state_map_dwarf_to_reg(&state, 16, &mapped));
}

// Copies the captured state out through context and returns 7, so the test can see that
// thread_state_current hands back the callback's own result.
fmcrash_error_t captureInto(fmcrash_async_thread_state* state, void* context) {
    fmcrash_async_thread_state_copy(static_cast<fmcrash_async_thread_state*>(context), state);
    return 7;
}

TEST(ThreadState, CurrentStateIsTheCallersAtItsReturn) {
    fmcrash_async_thread_state state;
    uint64_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    EXPECT_EQ(fmcrash_async_thread_state_current(captureInto, &state), 7);
    // All 21 registers are marked valid, a mask of (1 << 21) - 1.
    EXPECT_EQ(state.valid_regs, (1ULL << 21) - 1);
    uint64_t sp = fmcrash_async_thread_state_get_reg(&state, 2);
    // The capture describes a frame below this one, on this thread's stack.
    EXPECT_LT(sp, here);
    EXPECT_GT(sp, here - 64 * 1024);
}

// A fake stack of frame-pointer records: {caller frame pointer, return address}.
TEST(FrameCursor, WalksFramePointersAndStopsAtTheEnd) {
    // stack[0..1] is the record that rbp points at, with caller frame at(2) and return 0x1001, and
    // stack[2..3] is the next record, with caller 0 and return 0x2000.
    uint64_t stack[8] = {};
    auto at = [&](int i) { return reinterpret_cast<uintptr_t>(&stack[i]); };
    stack[0] = at(2);  // frame 1 -> frame 2
    stack[1] = 0x1001;
    stack[2] = 0;  // frame 2: end of the chain
    stack[3] = 0x2000;
    fmcrash_async_thread_state state;
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RIP] = 0x5000;
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(at(0));
    fmcrash_async_thread_state_mcontext_init(&state, &context);

    fmframe_cursor cursor;
    fmframe_cursor_init(&cursor, fmcrash_task_self(), &state, nullptr);
    const fmframe_cursor_frame_reader_t none[] = {nullptr};
    EXPECT_EQ(fmframe_cursor_next_with_readers(&cursor, none, 0), FMFRAME_ESUCCESS);  // frame 0 needs no reader
    uint64_t pc = 0;
    fmframe_cursor_get_reg(&cursor, 0, &pc);
    EXPECT_EQ(pc, 0x5000u);
    // Frame 1 is read from the record at rbp, so its pc is the return address stored in stack[1].
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_ESUCCESS);
    fmframe_cursor_get_reg(&cursor, 0, &pc);
    EXPECT_EQ(pc, 0x1001u);
    EXPECT_EQ(fmframe_cursor_get_reg(&cursor, 2, &pc), FMFRAME_ENOTSUP);  // the stack pointer is not known
    // Frame 2 follows the saved frame pointer at(2), where the return address is 0x2000.
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_ESUCCESS);
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_ENOFRAME);  // saved frame pointer 0

    // A return address of 0x1000 ends the walk; a caller frame pointer below the callee's is a bad frame.
    stack[1] = 0x1000;
    // Re-initialising restarts the walk from frame 0, so the first next yields the register frame
    // and the second reads the changed record.
    fmframe_cursor_init(&cursor, fmcrash_task_self(), &state, nullptr);
    fmframe_cursor_next(&cursor);
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_ENOFRAME);
    stack[1] = 0x1001;
    // The record at at(2) now names a caller 64 bytes below the first record, so frame 2 itself
    // still comes out.
    stack[2] = at(0) - 64;
    fmframe_cursor_init(&cursor, fmcrash_task_self(), &state, nullptr);
    fmframe_cursor_next(&cursor);
    fmframe_cursor_next(&cursor);
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_ESUCCESS);  // frame 2, whose saved frame pointer points down
    EXPECT_EQ(fmframe_cursor_next(&cursor), FMFRAME_EBADFRAME);
}

// Signal 40 has no name, so signame gives nullptr. sigcode formats SIGTRAP's code 0 as "#0" but
// gives nullptr for the unknown SIGSEGV code 9.
TEST(SignalTables, HostNumbersWithConventionalNames) {
    EXPECT_STREQ(fmcrash_async_signal_signame(SIGBUS), "SIGBUS");
    EXPECT_STREQ(fmcrash_async_signal_signame(SIGABRT), "SIGABRT");
    EXPECT_EQ(fmcrash_async_signal_signame(40), nullptr);
    EXPECT_STREQ(fmcrash_async_signal_sigcode(SIGTRAP, 0), "#0");
    EXPECT_STREQ(fmcrash_async_signal_sigcode(SIGFPE, FPE_INTDIV), "FPE_INTDIV");
    EXPECT_EQ(fmcrash_async_signal_sigcode(SIGSEGV, 9), nullptr);
    char buffer[16];
    fmcrash_async_format_number(buffer, 40);
    EXPECT_STREQ(buffer, "#40");
    // The sign is kept for INT32_MIN: "#-2147483648" is 12 characters plus the NUL, inside the
    // 16-byte buffer.
    fmcrash_async_format_number(buffer, INT32_MIN);
    EXPECT_STREQ(buffer, "#-2147483648");
}

// A null file only measures the field. The tag for field 1 << 29 is 2^32, a 33-bit varint that
// takes 5 bytes, plus 10 bytes for UINT64_MAX gives 15.
TEST(Encoder, FieldSizesAndBytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fmcrash_async_file file;
    fmcrash_async_file_init(&file, fds[1], 0);
    int32_t minus_one = -1;
    EXPECT_EQ(fmcrash_writer_pack(nullptr, 1, FMCRASH_PB_INT32, &minus_one), 11u);  // sign-extended to 10 bytes
    EXPECT_EQ(fmcrash_writer_pack(nullptr, 1, FMCRASH_PB_SINT32, &minus_one), 2u);  // zigzag 1
    uint64_t big = UINT64_MAX;
    EXPECT_EQ(fmcrash_writer_pack(nullptr, 1, FMCRASH_PB_UINT64, &big), 11u);
    EXPECT_EQ(fmcrash_writer_pack(nullptr, 1 << 29, FMCRASH_PB_UINT64, &big), 15u);  // a 5-byte tag
    // Field 2 with wire type 2 gives tag 0x12, then length 3, then the three bytes, which makes 5.
    EXPECT_EQ(fmcrash_writer_pack(&file, 2, FMCRASH_PB_STRING, "abc"), 5u);
    uint32_t body = 300;
    // A MESSAGE field writes only its tag 0x1A and the length 300 as AC 02, not a body, which is
    // why the pipe holds just 8 bytes after close.
    EXPECT_EQ(fmcrash_writer_pack(&file, 3, FMCRASH_PB_MESSAGE, &body), 3u);
    fmcrash_async_file_close(&file);
    uint8_t bytes[16];
    ASSERT_EQ(read(fds[0], bytes, sizeof(bytes)), 8);
    const uint8_t expected[] = {0x12, 3, 'a', 'b', 'c', 0x1A, 0xAC, 0x02};
    EXPECT_EQ(memcmp(bytes, expected, sizeof(expected)), 0);
    close(fds[0]);
}

TEST(HostInfo, Utf8PrefixAndReleaseParsing) {
    struct Case {
        std::vector<uint8_t> bytes;
        size_t max;
        size_t expected;
    } cases[] = {
        {{'a', 'b', 0xC3, 'x'}, 4, 2},
        {{0xEF, 0xBB, 0xBF, 'a'}, 4, 4},
        {{'a', 0, 'b'}, 3, 1},
        {{0xC3, 0xA9, 'z'}, 3, 3},
        {{0xE2, 0x82, 0xAC}, 2, 0},
        {{'a', 0x80}, 2, 1},
        {{0xF0, 0x9F, 0x98, 0x80, 'q'}, 5, 5},
        {{'a', 0xF8}, 2, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(fmcrash_sysctl_valid_utf8_bytes_max(c.bytes.data(), c.max), c.expected);

    // Parsing stops at the first non-digit in each part, so "-18-amd64" is ignored and the "x" of
    // "5.x" leaves minor at 0.
    FMCrashHostInfoVersion v = FMCrashHostInfo::parseRelease("6.1.0-18-amd64");
    EXPECT_EQ(v.major, 6u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.revision, 0u);
    v = FMCrashHostInfo::parseRelease("5.x");
    EXPECT_EQ(v.major, 5u);
    EXPECT_EQ(v.minor, 0u);
    ASSERT_TRUE(FMCrashHostInfo::currentHostInfo());

    auto process = FMCrashProcessInfo::currentProcessInfo();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->processID(), getpid());
    EXPECT_EQ(process->parentProcessID(), getppid());
    EXPECT_TRUE(process->processName());
    EXPECT_GT(process->startTime().seconds, 1500000000);
    // No process info is made for the process id INT_MAX.
    EXPECT_FALSE(FMCrashProcessInfo::initWithProcessID(INT_MAX));
}

}  // namespace
