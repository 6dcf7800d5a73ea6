// DWARF expressions come from images that may be damaged: the evaluator must give a result or an error, never
// fault, overflow its stack or loop. Both members evaluate the bytes against a thread state standing on a small
// stack, with the first bytes as the initial entries.
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crash_capture/Dwarf.h"
#include "crash_capture/ThreadState.h"

using namespace fmcrash::async;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte: how many initial entries (0-3), each 8 bytes after it.
    size_t initial = data[0] & 3;
    if (size < 1 + initial * 8) return 0;
    uint64_t entries64[3];
    uint32_t entries32[3];
    for (size_t i = 0; i < initial; i++) {
        memcpy(&entries64[i], data + 1 + i * 8, 8);
        entries32[i] = static_cast<uint32_t>(entries64[i]);
    }
    std::vector<uint8_t> code(data + 1 + initial * 8, data + size);
    code.push_back(0);  // a memory object needs a byte, even for an empty expression
    fmcrash_async_mobject mobj;
    if (fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), reinterpret_cast<uintptr_t>(code.data()), code.size(),
                                   true) != FMCRASH_ESUCCESS)
        return 0;

    uint64_t stack[32];
    for (int i = 0; i < 32; i++) stack[i] = reinterpret_cast<uintptr_t>(&stack[(i * 7) % 32]);
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&stack[8]));
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(reinterpret_cast<uintptr_t>(&stack[16]));
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, &context);

    const fmcrash_async_byteorder* le = fmcrash_async_byteorder_little_endian();
    uint64_t address = reinterpret_cast<uintptr_t>(code.data()), length = code.size() - 1;
    uint64_t result64 = 0;
    fmcrash_async_dwarf_expression_eval<uint64_t, int64_t>(&mobj, fmcrash_task_self(), &state, le, address, 0, length,
                                                           entries64, static_cast<uint32_t>(initial), &result64);
    uint32_t result32 = 0;
    fmcrash_async_dwarf_expression_eval<uint32_t, int32_t>(&mobj, fmcrash_task_self(), &state, le, address, 0, length,
                                                           entries32, static_cast<uint32_t>(initial), &result32);
    fmcrash_async_mobject_free(&mobj);
    return 0;
}
