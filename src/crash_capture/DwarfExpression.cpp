// The DWARF expression evaluator: a stack machine of 100 machine words on the caller's stack.
#include "crash_capture/Dwarf.h"

namespace fmcrash::async {

namespace {

// Operations one evaluation may run (real call-frame expressions run a handful).
constexpr uint32_t kMaxOperations = 10000;

// A fixed array of kCapacity words held inside the evaluator's own frame, so evaluation never
// allocates. depth_ counts the live entries and values_[depth_ - 1] is the top. push and pop
// report overflow and underflow by returning false rather than touching memory outside the array.
template <typename machine_ptr>
class ExpressionStack {
public:
    static constexpr uint32_t kCapacity = 100;
    // At depth 100 the push is refused and the stack is left unchanged; the evaluator's FM_PUSH
    // turns that refusal into FMCRASH_EINTERNAL.
    bool push(machine_ptr v) {
        if (depth_ >= kCapacity) return false;
        values_[depth_++] = v;
        return true;
    }
    // On an empty stack this returns false and leaves *v unwritten.
    bool pop(machine_ptr* v) {
        if (depth_ == 0) return false;
        *v = values_[--depth_];
        return true;
    }
    // dup, over and pick test this before copying an entry, so they can turn a full stack into
    // their own result.
    bool full() const { return depth_ >= kCapacity; }
    uint32_t depth() const { return depth_; }
    // The entry `i` below the top (0 = top); the caller checks the depth.
    machine_ptr& at(uint32_t i) { return values_[depth_ - 1 - i]; }

private:
    machine_ptr values_[kCapacity];
    uint32_t depth_ = 0;
};

// Reads `size` bytes (1, 2, 4 or 8) of task memory at address, host byte order, zero-extended.
template <typename machine_ptr>
fmcrash_error_t read_sized(fmcrash_task_t task, machine_ptr address, uint8_t size, machine_ptr* out) {
    // Bytes land in a zeroed local buffer and are then copied into a typed local, so the task
    // address needs no alignment. For example, size 2 with bytes 0x34 0x12 gives 0x1234 on a
    // little-endian host, zero-extended to the machine word.
    uint8_t bytes[8] = {};
    // A failed copy (for example, unmapped memory) returns its error unchanged, and the evaluator
    // passes it on to its own caller.
    fmcrash_error_t err = fmcrash_async_task_memcpy(task, address, 0, bytes, size);
    if (err != FMCRASH_ESUCCESS) return err;
    uint64_t value;
    switch (size) {
    case 1: value = bytes[0]; break;
    case 2: {
        uint16_t v;
        fmcrash_async_memcpy(&v, bytes, 2);
        value = v;
        break;
    }
    case 4: {
        uint32_t v;
        fmcrash_async_memcpy(&v, bytes, 4);
        value = v;
        break;
    }
    // This case handles size 8. The callers pass only 1, 2, 4, 8 or sizeof(machine_ptr). For a
    // 32-bit machine word, the cast below keeps only the low four bytes of an 8-byte read.
    default: {
        uint64_t v;
        fmcrash_async_memcpy(&v, bytes, 8);
        value = v;
        break;
    }
    }
    *out = static_cast<machine_ptr>(value);
    return FMCRASH_ESUCCESS;
}

// The value of DWARF register `dwarf_reg` in the state: 4 when it has no engine register, 8 when it has no value.
template <typename machine_ptr>
fmcrash_error_t register_value(const fmcrash_async_thread_state* state, uint64_t dwarf_reg, machine_ptr* out) {
    // The DWARF number is first mapped to the engine's register index (failure gives
    // FMCRASH_ENOTSUP). The state must then hold a captured value for that register (failure gives
    // FMCRASH_ENOTFOUND).
    int reg;
    if (!fmcrash_async_thread_state_map_dwarf_to_reg(state, dwarf_reg, &reg)) return FMCRASH_ENOTSUP;
    if (!fmcrash_async_thread_state_has_reg(state, reg)) return FMCRASH_ENOTFOUND;
    *out = static_cast<machine_ptr>(fmcrash_async_thread_state_get_reg(state, reg));
    return FMCRASH_ESUCCESS;
}

}  // namespace

// Decodes opcodes from the byte range [offset, offset + length) of mobj and runs them on a stack
// seeded from initial_stack, bottom first, so initial_stack[initial_count - 1] starts on top. On
// success *result is the final top. machine_ptr is the target word (32 or 64 bits) and
// machine_ptr_s its signed twin, used for sign extension, abs, shra and the ordered comparisons.
// Malformed operands, misused stacks, zero divisors and runaway loops give FMCRASH_EINVAL;
// unsupported opcodes give FMCRASH_ENOTSUP; memory and register errors pass through.
template <typename machine_ptr, typename machine_ptr_s>
fmcrash_error_t fmcrash_async_dwarf_expression_eval(const fmcrash_async_mobject* mobj, fmcrash_task_t task,
                                                    const fmcrash_async_thread_state* thread_state,
                                                    const fmcrash_async_byteorder* byteorder, uint64_t address,
                                                    uint64_t offset, uint64_t length, const machine_ptr* initial_stack,
                                                    uint32_t initial_count, machine_ptr* result) {
    // This is 32 or 64. In C++, shifting by this many bits or more is undefined, so shl, shr and
    // shra test against it before shifting.
    constexpr unsigned kBits = sizeof(machine_ptr) * 8;
    dwarf_opstream stream;
    // A stream that cannot be set up over the given range returns its error before any stack work.
    fmcrash_error_t err = stream.init(mobj, byteorder, address, offset, length);
    if (err != FMCRASH_ESUCCESS) return err;

    ExpressionStack<machine_ptr> stack;
    // More than 100 seed values fail with FMCRASH_EINTERNAL before any opcode runs.
    for (uint32_t i = 0; i < initial_count; i++)
        if (!stack.push(initial_stack[i])) return FMCRASH_EINTERNAL;

// Each macro returns from the whole evaluator. FM_PUSH and FM_POP map stack overflow and underflow
// to FMCRASH_EINTERNAL, and FM_OPERAND maps a truncated or unreadable operand to FMCRASH_EINVAL.
// FM_PUSH's cast truncates 64-bit operands to the machine word when evaluating for a 32-bit image.
#define FM_PUSH(v)                                                              \
    do {                                                                        \
        if (!stack.push(static_cast<machine_ptr>(v))) return FMCRASH_EINTERNAL; \
    } while (0)
#define FM_POP(v)                                       \
    do {                                                \
        if (!stack.pop(&(v))) return FMCRASH_EINTERNAL; \
    } while (0)
#define FM_OPERAND(ok)                    \
    do {                                  \
        if (!(ok)) return FMCRASH_EINVAL; \
    } while (0)

    // Branches may go backwards: a damaged expression must not keep the crash path looping.
    for (uint32_t steps = 0; !stream.at_end(); steps++) {
        // steps counts operations already run, so 10000 operations complete and the next iteration
        // fails. An expression whose bra keeps jumping back ends here with FMCRASH_EINVAL instead
        // of spinning.
        if (steps >= kMaxOperations) return FMCRASH_EINVAL;
        uint8_t opcode;
        FM_OPERAND(stream.read_u8(&opcode));

        // The literal is opcode - 0x30; for example, 0x35 pushes 5.
        if (opcode >= 0x30 && opcode <= 0x4F) {  // lit0 .. lit31
            FM_PUSH(opcode - 0x30);
            continue;
        }
        // The register is opcode - 0x70. For example, 0x77 with operand -8 pushes register 7 minus
        // 8, with the sum wrapping at the machine width. The operand is read before the register
        // is looked up, so a truncated operand reports FMCRASH_EINVAL first.
        if (opcode >= 0x70 && opcode <= 0x8F) {  // breg0 .. breg31
            int64_t n;
            FM_OPERAND(stream.read_sleb128(&n));
            machine_ptr value;
            if ((err = register_value<machine_ptr>(thread_state, opcode - 0x70, &value)) != FMCRASH_ESUCCESS)
                return err;
            FM_PUSH(value + static_cast<machine_ptr>(n));
            continue;
        }

        switch (opcode) {
        case 0x06: {  // deref
            machine_ptr a, v;
            FM_POP(a);
            // Always reads one full machine word: 4 bytes for 32-bit images and 8 for 64-bit
            // images.
            if ((err = read_sized<machine_ptr>(task, a, sizeof(machine_ptr), &v)) != FMCRASH_ESUCCESS) return err;
            FM_PUSH(v);
            break;
        }
        // const1u: the unsigned byte is zero-extended.
        case 0x08: {
            uint8_t v;
            FM_OPERAND(stream.read_u8(&v));
            FM_PUSH(v);
            break;
        }
        // const1s: the byte is sign-extended through machine_ptr_s, so 0xFF pushes -1, which is
        // 0xFFFFFFFF in a 32-bit evaluation.
        case 0x09: {
            uint8_t v;
            FM_OPERAND(stream.read_u8(&v));
            FM_PUSH(static_cast<machine_ptr_s>(static_cast<int8_t>(v)));
            break;
        }
        case 0x0A: {
            uint16_t v;
            FM_OPERAND(stream.read_u16(&v));
            FM_PUSH(v);
            break;
        }
        case 0x0B: {
            uint16_t v;
            FM_OPERAND(stream.read_u16(&v));
            FM_PUSH(static_cast<machine_ptr_s>(static_cast<int16_t>(v)));
            break;
        }
        case 0x0C: {
            uint32_t v;
            FM_OPERAND(stream.read_u32(&v));
            FM_PUSH(v);
            break;
        }
        case 0x0D: {
            uint32_t v;
            FM_OPERAND(stream.read_u32(&v));
            FM_PUSH(static_cast<machine_ptr_s>(static_cast<int32_t>(v)));
            break;
        }
        // const8u and const8s share this path: in a 32-bit evaluation only the low four bytes
        // survive the push, so the sign makes no difference.
        case 0x0E:
        case 0x0F: {
            uint64_t v;
            FM_OPERAND(stream.read_u64(&v));
            FM_PUSH(v);
            break;
        }
        case 0x10: {
            uint64_t v;
            FM_OPERAND(stream.read_uleb128(&v));
            FM_PUSH(v);
            break;
        }
        // The signed LEB value becomes the machine word by two's-complement truncation, so -1
        // pushes all ones at either width.
        case 0x11: {
            int64_t v;
            FM_OPERAND(stream.read_sleb128(&v));
            FM_PUSH(v);
            break;
        }
        case 0x12:  // dup
            // Both an empty stack and a full stack give FMCRASH_EINVAL here, before FM_PUSH could
            // report FMCRASH_EINTERNAL.
            if (stack.depth() == 0 || stack.full()) return FMCRASH_EINVAL;
            FM_PUSH(stack.at(0));
            break;
        case 0x13: {  // drop
            machine_ptr v;
            if (!stack.pop(&v)) return FMCRASH_EINVAL;
            break;
        }
        // Copies the second entry to the top: A B becomes A B A.
        case 0x14:  // over
            if (stack.depth() < 2) return FMCRASH_EINVAL;
            if (!stack.full()) FM_PUSH(stack.at(1));
            break;
        // The index counts down from the top, so pick 0 acts as dup. An index at or past the depth
        // is rejected.
        case 0x15: {  // pick
            uint8_t index;
            FM_OPERAND(stream.read_u8(&index));
            if (index >= stack.depth()) return FMCRASH_EINVAL;
            if (!stack.full()) FM_PUSH(stack.at(index));
            break;
        }
        case 0x16: {  // swap
            if (stack.depth() < 2) return FMCRASH_EINVAL;
            machine_ptr t = stack.at(0);
            stack.at(0) = stack.at(1);
            stack.at(1) = t;
            break;
        }
        case 0x17: {  // rot: A B C (C on top) become C A B
            if (stack.depth() < 3) return FMCRASH_EINVAL;
            machine_ptr c = stack.at(0), b = stack.at(1), a = stack.at(2);
            stack.at(2) = c;
            stack.at(1) = a;
            stack.at(0) = b;
            break;
        }
        // Pops the address, then the address-space id. The id is discarded and the word is read
        // from the task exactly as deref does.
        case 0x18: {  // xderef
            if (stack.depth() < 2) return FMCRASH_EINVAL;
            machine_ptr a, space, v;
            FM_POP(a);
            FM_POP(space);
            if ((err = read_sized<machine_ptr>(task, a, sizeof(machine_ptr), &v)) != FMCRASH_ESUCCESS) return err;
            FM_PUSH(v);
            break;
        }
        // The top is tested as signed, but negated in unsigned arithmetic so the most negative
        // value wraps to itself instead of overflowing. For example, 32-bit 0x80000000 stays
        // 0x80000000.
        case 0x19: {  // abs
            if (stack.depth() == 0) return FMCRASH_EINTERNAL;
            machine_ptr_s v = static_cast<machine_ptr_s>(stack.at(0));
            if (v < 0) stack.at(0) = static_cast<machine_ptr>(0) - static_cast<machine_ptr>(v);
            break;
        }
        case 0x1F:  // neg
            if (stack.depth() == 0) return FMCRASH_EINTERNAL;
            // Two's-complement negation done in unsigned arithmetic, so it is defined for every
            // value.
            stack.at(0) = static_cast<machine_ptr>(0) - stack.at(0);
            break;
        case 0x20:  // not
            if (stack.depth() == 0) return FMCRASH_EINTERNAL;
            stack.at(0) = static_cast<machine_ptr>(~stack.at(0));
            break;
        // The operand is read before the stack is checked. An empty stack gives FMCRASH_EINTERNAL,
        // and the sum wraps at the machine width.
        case 0x23: {  // plus_uconst
            uint64_t n;
            FM_OPERAND(stream.read_uleb128(&n));
            if (stack.depth() == 0) return FMCRASH_EINTERNAL;
            stack.at(0) = static_cast<machine_ptr>(stack.at(0) + static_cast<machine_ptr>(n));
            break;
        }
        // Binary operators pop the top, then the entry beneath it, and push `second op top`. For
        // example, stack 10 3 (3 on top) with minus gives 7. After two pops there is always room
        // for the push.
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x21:
        case 0x22:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0x29:
        case 0x2A:
        case 0x2B:
        case 0x2C:
        case 0x2D:
        case 0x2E: {
            machine_ptr top, second;
            FM_POP(top);
            FM_POP(second);
            machine_ptr_s stop = static_cast<machine_ptr_s>(top), ssecond = static_cast<machine_ptr_s>(second);
            machine_ptr r = 0;
            switch (opcode) {
            case 0x1A: r = second & top; break;
            case 0x1B:
                // A zero divisor is rejected before dividing; the same check guards mod below.
                if (top == 0) return FMCRASH_EINVAL;
                r = second / top;
                break;
            case 0x1C: r = second - top; break;
            case 0x1D:
                if (top == 0) return FMCRASH_EINVAL;
                r = second % top;
                break;
            case 0x1E: r = second * top; break;
            case 0x21: r = second | top; break;
            case 0x22: r = second + top; break;
            // A shift count of kBits or more yields 0 instead of undefined behaviour; for example,
            // on 64 bits, 1 shl 64 gives 0.
            case 0x24: r = top >= kBits ? 0 : static_cast<machine_ptr>(second << top); break;
            case 0x25: r = top >= kBits ? 0 : static_cast<machine_ptr>(second >> top); break;
            // An oversized shift fills with the sign: -8 shra 70 gives -1, 0 for non-negative
            // values; an in-range shift is arithmetic, so -8 shra 1 gives -4.
            case 0x26: r = static_cast<machine_ptr>(top >= kBits ? (ssecond < 0 ? -1 : 0) : (ssecond >> top)); break;
            case 0x27: r = second ^ top; break;
            // Comparisons are signed, as DWARF defines them.
            case 0x29: r = second == top; break;
            // Each comparison pushes 1 or 0.
            case 0x2A: r = ssecond >= stop; break;
            case 0x2B: r = ssecond > stop; break;
            case 0x2C: r = ssecond <= stop; break;
            case 0x2D: r = ssecond < stop; break;
            case 0x2E: r = second != top; break;
            }
            FM_PUSH(r);
            break;
        }
        // The 2-byte operand is read first and then the condition is popped. A nonzero condition
        // moves the stream by the operand taken as signed, so 0xFFFE moves back 2. A move
        // stream.skip rejects gives FMCRASH_EINVAL.
        case 0x28: {  // bra
            uint16_t raw;
            FM_OPERAND(stream.read_u16(&raw));
            machine_ptr v;
            FM_POP(v);
            if (v != 0 && !stream.skip(static_cast<int16_t>(raw))) return FMCRASH_EINVAL;
            break;
        }
        // This is the unconditional form of bra: the same signed operand and the same rejection of
        // moves stream.skip refuses.
        case 0x2F: {  // skip
            uint16_t raw;
            FM_OPERAND(stream.read_u16(&raw));
            if (!stream.skip(static_cast<int16_t>(raw))) return FMCRASH_EINVAL;
            break;
        }
        // Unlike breg0..31, the register number is a ULEB operand, so registers above 31 can be
        // reached.
        case 0x92: {  // bregx
            uint64_t reg;
            int64_t n;
            FM_OPERAND(stream.read_uleb128(&reg));
            FM_OPERAND(stream.read_sleb128(&n));
            machine_ptr value;
            if ((err = register_value<machine_ptr>(thread_state, reg, &value)) != FMCRASH_ESUCCESS) return err;
            FM_PUSH(value + static_cast<machine_ptr>(n));
            break;
        }
        // The size operand is read first. xderef_size then copies the address on top over the
        // address-space entry beneath it and drops the top, leaving just the address. Both forms
        // then share one pop-read-push path.
        case 0x94:    // deref_size
        case 0x95: {  // xderef_size
            uint8_t size;
            FM_OPERAND(stream.read_u8(&size));
            if (opcode == 0x95) {
                if (stack.depth() < 2) return FMCRASH_EINVAL;
                machine_ptr a = stack.at(0);
                stack.at(1) = a;
                machine_ptr drop;
                FM_POP(drop);
            }
            // Only these sizes reach read_sized; the value read is zero-extended.
            if (size != 1 && size != 2 && size != 4 && size != 8) return FMCRASH_EINVAL;
            machine_ptr a, v;
            FM_POP(a);
            if ((err = read_sized<machine_ptr>(task, a, size, &v)) != FMCRASH_ESUCCESS) return err;
            FM_PUSH(v);
            break;
        }
        case 0x96:  // nop
            break;
        default:
            // addr, reg0-31, regx, fbreg, piece and everything above nop are not supported here.
            return FMCRASH_ENOTSUP;
        }
    }
#undef FM_PUSH
#undef FM_POP
#undef FM_OPERAND

    // The result is the top entry, and anything beneath it is ignored. An empty stack, such as an
    // empty expression with no seed values, gives FMCRASH_EINVAL.
    machine_ptr top;
    if (!stack.pop(&top)) return FMCRASH_EINVAL;
    *result = top;
    return FMCRASH_ESUCCESS;
}

// Explicit instantiations for 32-bit and 64-bit targets; the template is defined only in this
// file, so other word types do not link.
template fmcrash_error_t fmcrash_async_dwarf_expression_eval<uint32_t, int32_t>(
    const fmcrash_async_mobject*, fmcrash_task_t, const fmcrash_async_thread_state*, const fmcrash_async_byteorder*,
    uint64_t, uint64_t, uint64_t, const uint32_t*, uint32_t, uint32_t*);
template fmcrash_error_t fmcrash_async_dwarf_expression_eval<uint64_t, int64_t>(
    const fmcrash_async_mobject*, fmcrash_task_t, const fmcrash_async_thread_state*, const fmcrash_async_byteorder*,
    uint64_t, uint64_t, uint64_t, const uint64_t*, uint32_t, uint64_t*);

}  // namespace fmcrash::async
