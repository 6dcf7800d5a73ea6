// The rule table of DWARF unwinding, the call-frame programme that fills it, and the step that applies it.
#include "crash_capture/Dwarf.h"

namespace fmcrash::async {

// All six states start with a zeroed CFA rule, whose type 0 is
// FMCRASH_DWARF_CFA_RULE_TYPE_UNDEFINED, no register rules and empty buckets. The pool's entries
// are chained 0, 1, …, 99 with kEmpty ending the chain, so the first take_entry hands out index 0.
template <typename machine_ptr, typename machine_ptr_s>
dwarf_cfa_state<machine_ptr, machine_ptr_s>::dwarf_cfa_state() {
    current_ = 0;
    for (uint8_t s = 0; s < kStates; s++) {
        fmcrash_async_memset(&states_[s].cfa, 0, sizeof(states_[s].cfa));
        states_[s].count = 0;
        for (uint8_t b = 0; b < kBuckets; b++) states_[s].buckets[b] = kEmpty;
    }
    for (uint8_t i = 0; i < kEntries; i++) entries_[i].next = static_cast<uint8_t>(i + 1 < kEntries ? i + 1 : kEmpty);
    free_list_ = 0;
}

// Pops the head of the free list. It returns kEmpty when all 100 entries are in use, and every
// caller must check for that before indexing entries_.
template <typename machine_ptr, typename machine_ptr_s>
uint8_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::take_entry() {
    uint8_t index = free_list_;
    if (index != kEmpty) free_list_ = entries_[index].next;
    return index;
}

// A register has at most one entry per state. When regnum is already in its bucket, its rule and
// value are overwritten in place and count stays the same. Otherwise a new entry is appended at
// the chain's tail; for example, register 30 goes to bucket 30 % 14 = 2. Returns false only when
// the pool is exhausted, and the state is then left unchanged.
template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_register(uint32_t regnum, fmcrash_dwarf_cfa_reg_rule_t rule,
                                                               uint64_t value) {
    state& s = states_[current_];
    // link always points at the slot to patch, either the bucket head or the last entry's next, so
    // appending needs no second walk of the chain.
    uint8_t* link = &s.buckets[regnum % kBuckets];
    while (*link != kEmpty) {
        entry& e = entries_[*link];
        if (e.regnum == regnum) {
            e.rule = rule;
            e.value = value;
            return true;
        }
        link = &e.next;
    }
    // Reached only when regnum is absent from the chain.
    uint8_t index = take_entry();
    if (index == kEmpty) return false;
    entries_[index] = {value, regnum, rule, kEmpty};
    *link = index;
    s.count++;
    return true;
}

// Looks only at the current state, not at remembered ones. On false, *rule and *value are left
// untouched.
template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::get_register_rule(uint32_t regnum, fmcrash_dwarf_cfa_reg_rule_t* rule,
                                                                    uint64_t* value) const {
    for (uint8_t i = states_[current_].buckets[regnum % kBuckets]; i != kEmpty; i = entries_[i].next) {
        if (entries_[i].regnum == regnum) {
            *rule = entries_[i].rule;
            *value = entries_[i].value;
            return true;
        }
    }
    return false;
}

// The absence of an entry is how a register's undefined rule is represented. The entry is unlinked
// by rewriting its predecessor's link or the bucket head, then pushed onto the free list. Nothing
// happens when the register has no entry.
template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::remove_register(uint32_t regnum) {
    state& s = states_[current_];
    uint8_t* link = &s.buckets[regnum % kBuckets];
    while (*link != kEmpty) {
        uint8_t index = *link;
        if (entries_[index].regnum == regnum) {
            *link = entries_[index].next;
            entries_[index].next = free_list_;
            free_list_ = index;
            s.count--;
            return;
        }
        link = &entries_[index].next;
    }
}

// Replaces the whole CFA rule, so any expression fields from an earlier rule are cleared to zero.
template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_register(uint32_t regnum, machine_ptr offset) {
    states_[current_].cfa = {FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER, regnum, offset, 0, 0};
}

// The signed offset is kept as its two's-complement bit pattern in the unsigned word. For example,
// -8 is kept as 0xFFFFFFF8 in a 32-bit image, and later unsigned addition to a register wraps to
// the same sum as signed addition.
template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_register_signed(uint32_t regnum, machine_ptr_s offset) {
    states_[current_].cfa = {FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED, regnum, static_cast<machine_ptr>(offset), 0,
                             0};
}

template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::set_cfa_expression(uint64_t address, uint64_t length) {
    states_[current_].cfa = {FMCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION, 0, 0, address, length};
}

// Makes a deep copy of the current state in the slot above it, keeping each chain's order, so
// later edits to the new top never reach the remembered state. A push needs as many free entries
// as the current state has rules. At most five pushes can be outstanding.
template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::push_state() {
    // current_ + 1 is computed in int, so the comparison cannot wrap.
    if (current_ + 1 >= kStates) return false;
    const state& from = states_[current_];
    state& to = states_[current_ + 1];
    to.cfa = from.cfa;
    to.count = 0;
    for (uint8_t b = 0; b < kBuckets; b++) to.buckets[b] = kEmpty;
    for (uint8_t b = 0; b < kBuckets; b++) {
        uint8_t* link = &to.buckets[b];
        // Each copied entry is appended through link, so the copy keeps the source chain's order.
        for (uint8_t i = from.buckets[b]; i != kEmpty; i = entries_[i].next) {
            uint8_t copy = take_entry();
            if (copy == kEmpty) {
                // Give back what this push took, so a failed push leaves the pool as it was.
                release_chain_entries(static_cast<uint8_t>(current_ + 1));
                return false;
            }
            entries_[copy] = entries_[i];
            entries_[copy].next = kEmpty;
            *link = copy;
            link = &entries_[copy].next;
            to.count++;
        }
    }
    // current_ advances only after the whole copy has succeeded.
    current_++;
    return true;
}

// Returns every rule of a state to the pool.
template <typename machine_ptr, typename machine_ptr_s>
void dwarf_cfa_state<machine_ptr, machine_ptr_s>::release_chain_entries(uint8_t state_index) {
    // Entries are pushed one by one onto the head of the free list. The buckets and count are then
    // reset, so the state is empty but can be reused.
    state& s = states_[state_index];
    for (uint8_t b = 0; b < kBuckets; b++) {
        uint8_t i = s.buckets[b];
        while (i != kEmpty) {
            uint8_t next = entries_[i].next;
            entries_[i].next = free_list_;
            free_list_ = i;
            i = next;
        }
        s.buckets[b] = kEmpty;
    }
    s.count = 0;
}

// Fails at the bottom state, which eval_program reports as EINVAL for a restore_state with no
// matching remember_state. The state below is the one the push copied from; edits after the push
// went only to the copy, so it still holds the remembered rules.
template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state<machine_ptr, machine_ptr_s>::pop_state() {
    if (current_ == 0) return false;
    // The popped state's rules go back to the pool: code with many epilogues remembers and restores often.
    release_chain_entries(current_);
    current_--;
    return true;
}

// Starts at bucket 0's head, which may already be kEmpty; next() then skips ahead.
template <typename machine_ptr, typename machine_ptr_s>
dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>::dwarf_cfa_state_iterator(
    const dwarf_cfa_state<machine_ptr, machine_ptr_s>* table)
    : table_(table), bucket_(0), entry_(table->states_[table->current_].buckets[0]) {}

// Empty buckets are skipped. Once the last bucket is passed, every further call returns false.
// Registers that share a bucket, such as 1 and 15, come out in insertion order. The table must not
// be changed while it is being iterated.
template <typename machine_ptr, typename machine_ptr_s>
bool dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>::next(uint32_t* regnum, fmcrash_dwarf_cfa_reg_rule_t* rule,
                                                                uint64_t* value) {
    using table_t = dwarf_cfa_state<machine_ptr, machine_ptr_s>;
    const auto& s = table_->states_[table_->current_];
    while (entry_ == table_t::kEmpty) {
        if (++bucket_ >= table_t::kBuckets) return false;
        entry_ = s.buckets[bucket_];
    }
    const auto& e = table_->entries_[entry_];
    *regnum = e.regnum;
    *rule = e.rule;
    *value = e.value;
    entry_ = e.next;
    return true;
}

// ---- the call-frame programme ----

template <typename machine_ptr, typename machine_ptr_s>
fmcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::eval_program(
    const fmcrash_async_mobject* mobj, machine_ptr pc, machine_ptr initial_location,
    const fmcrash_async_dwarf_cie_info* cie, const gnu_ehptr_reader<machine_ptr>* ptr_reader,
    const fmcrash_async_byteorder* byteorder, uint64_t address, uint64_t offset, uint64_t length) {
    // The rules in force when the programme starts are the initial rules of the restore opcodes.
    dwarf_cfa_state initial;
    {
        // Only the current state's register rules are copied into initial; its CFA rule stays
        // undefined, because restore never touches the CFA. A copy that runs out of entries fails
        // the whole programme with ENOMEM.
        dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
        uint32_t regnum;
        fmcrash_dwarf_cfa_reg_rule_t rule;
        uint64_t value;
        while (it.next(&regnum, &rule, &value))
            if (!initial.set_register(regnum, rule, value)) return FMCRASH_ENOMEM;
    }

    // set_loc operands are absolute pointers unless the CIE's augmentation gives a pointer
    // encoding and a reader was passed to decode it.
    uint8_t set_loc_encoding = DW_EH_PE_absptr;
    if (cie->has_augmentation_data && ptr_reader != nullptr && cie->has_pointer_encoding)
        set_loc_encoding = cie->pointer_encoding;

    dwarf_opstream stream;
    fmcrash_error_t err = stream.init(mobj, byteorder, address, offset, length);
    if (err != FMCRASH_ESUCCESS) return err;

    machine_ptr location = initial_location;
    // When the programme's start already lies past pc, no instruction applies and the table is
    // returned unchanged. For example, initial_location 0x1000 with pc 0x0FFF returns at once.
    if (pc != 0 && location > pc) return FMCRASH_ESUCCESS;

    const machine_ptr code_align = static_cast<machine_ptr>(cie->code_alignment_factor);
    const machine_ptr_s data_align = static_cast<machine_ptr_s>(cie->data_alignment_factor);

    // A truncated or unreadable number is EINVAL, while a number that does not fit 32 bits is
    // ENOTSUP.
    auto read_reg = [&](uint32_t* out) -> fmcrash_error_t {
        uint64_t r;
        if (!stream.read_uleb128(&r)) return FMCRASH_EINVAL;
        if (r > UINT32_MAX) return FMCRASH_ENOTSUP;
        *out = static_cast<uint32_t>(r);
        return FMCRASH_ESUCCESS;
    };
    // The CFA rule when it is a register plus an offset: the form that def_cfa_register and def_cfa_offset change.
    auto register_cfa = [&]() -> dwarf_cfa_rule<machine_ptr>* {
        dwarf_cfa_rule<machine_ptr>& cfa = states_[current_].cfa;
        bool by_register = cfa.type == FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER ||
                           cfa.type == FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED;
        return by_register ? &cfa : nullptr;
    };
    // A factored offset times the data alignment factor, in the machine's signed word; false when the product
    // does not fit it (damaged data: an entry with such an offset is refused).
    auto scaled = [&](int64_t factored, machine_ptr_s* out) {
        return !__builtin_mul_overflow(static_cast<machine_ptr_s>(factored), data_align, out);
    };
    auto store = [&](uint32_t reg, fmcrash_dwarf_cfa_reg_rule_t rule, uint64_t value) {
        return set_register(reg, rule, value) ? FMCRASH_ESUCCESS : FMCRASH_ENOMEM;
    };
    // Puts back the rule the register had when the programme started. A register that had no rule
    // then becomes undefined.
    auto restore = [&](uint32_t reg) {
        fmcrash_dwarf_cfa_reg_rule_t rule;
        uint64_t value;
        if (initial.get_register_rule(reg, &rule, &value)) return store(reg, rule, value);
        remove_register(reg);
        return FMCRASH_ESUCCESS;
    };
    // An expression in the stream: its length and bytes; the stream moves past them.
    auto skip_expression = [&](uint64_t* expr_length) -> fmcrash_error_t {
        if (!stream.read_uleb128(expr_length)) return FMCRASH_EINVAL;
        if (*expr_length > stream.remaining()) return FMCRASH_EINVAL;
        stream.skip(static_cast<int64_t>(*expr_length));
        return FMCRASH_ESUCCESS;
    };

    // The high two bits of each opcode select the three primary forms, whose low six bits carry
    // the operand, either a register or a delta. For example, 0x44 advances by 4 code-alignment
    // units and 0x86 is an offset rule for register 6. High bits of 00 defer to the full-byte
    // opcodes.
    while (!stream.at_end()) {
        uint8_t opcode;
        if (!stream.read_u8(&opcode)) return FMCRASH_EINVAL;
        uint8_t operand = opcode & 0x3F;
        uint32_t reg;
        switch (opcode & 0xC0) {
        case 0x40:  // advance_loc
            // The sum wraps in the machine word; for example, location 0x1000 with operand 4 and
            // code alignment 1 becomes 0x1004.
            location = static_cast<machine_ptr>(location + operand * code_align);
            break;
        // For example, 0x9E 0x02 with data alignment -8 stores register 30 as saved at CFA - 16.
        // The value kept is the signed offset's bit pattern in the machine word, which apply_state
        // adds to the CFA.
        case 0x80: {  // offset
            uint64_t n;
            machine_ptr_s offset;
            if (!stream.read_uleb128(&n)) return FMCRASH_EINVAL;
            if (!scaled(static_cast<int64_t>(n), &offset)) return FMCRASH_EINVAL;
            if ((err = store(operand, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, static_cast<machine_ptr>(offset))) != 0)
                return err;
            break;
        }
        case 0xC0:  // restore
            if ((err = restore(operand)) != FMCRASH_ESUCCESS) return err;
            break;
        default:
            switch (opcode) {
            case 0x00:  // nop
                break;
            case 0x01: {  // set_loc
                // Segment selectors before the address are not supported, so any nonzero segment
                // size stops the programme.
                if (cie->segment_size != 0) return FMCRASH_ENOTSUP;
                machine_ptr target;
                uint64_t size;
                gnu_ehptr_reader<machine_ptr> absolute(byteorder);
                const gnu_ehptr_reader<machine_ptr>* reader = ptr_reader != nullptr ? ptr_reader : &absolute;
                // The pointer is decoded straight from the object at the stream's task address.
                // *size tells how far to skip, and it is checked against the bytes remaining
                // because the reader is not bounded by the stream.
                if (reader->read(mobj, stream.task_address(), 0, set_loc_encoding, &target, &size) != FMCRASH_ESUCCESS)
                    return FMCRASH_EINVAL;
                if (size > stream.remaining()) return FMCRASH_EINVAL;
                stream.skip(static_cast<int64_t>(size));
                // The location is set outright and may move backwards; the pc check after the
                // switch still applies.
                location = target;
                break;
            }
            case 0x02:    // advance_loc1
            case 0x03:    // advance_loc2
            case 0x04: {  // advance_loc4
                uint8_t d8;
                uint16_t d16;
                uint32_t d32;
                // The comma expressions widen the one- and two-byte deltas into d32 only when
                // their read succeeded.
                bool read = opcode == 0x02   ? (stream.read_u8(&d8) && (d32 = d8, true))
                            : opcode == 0x03 ? (stream.read_u16(&d16) && (d32 = d16, true))
                                             : stream.read_u32(&d32);
                if (!read) return FMCRASH_EINVAL;
                location = static_cast<machine_ptr>(location + d32 * code_align);
                break;
            }
            // Each form reads a register and then a factored offset: 0x05 and 0x14 read a ULEB128
            // into n's bits, and 0x11 and 0x15 read an SLEB128. The offset forms give a
            // saved-at-CFA+N rule, while the val forms give the value CFA+N with no memory read.
            case 0x05:    // offset_extended
            case 0x14:    // val_offset
            case 0x11:    // offset_extended_sf
            case 0x15: {  // val_offset_sf
                int64_t n;
                if ((err = read_reg(&reg)) != 0) return err;
                bool is_signed = opcode == 0x11 || opcode == 0x15;
                if (!(is_signed ? stream.read_sleb128(&n) : stream.read_uleb128(reinterpret_cast<uint64_t*>(&n))))
                    return FMCRASH_EINVAL;
                auto rule = opcode == 0x05 || opcode == 0x11 ? FMCRASH_DWARF_CFA_REG_RULE_OFFSET
                                                             : FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET;
                machine_ptr_s offset;
                if (!scaled(n, &offset)) return FMCRASH_EINVAL;
                if ((err = store(reg, rule, static_cast<machine_ptr>(offset))) != 0) return err;
                break;
            }
            case 0x06:  // restore_extended
                if ((err = read_reg(&reg)) != 0) return err;
                if ((err = restore(reg)) != FMCRASH_ESUCCESS) return err;
                break;
            // With no entry, apply_state sets nothing for this register.
            case 0x07:  // undefined
                if ((err = read_reg(&reg)) != 0) return err;
                remove_register(reg);
                break;
            case 0x08:  // same_value
                if ((err = read_reg(&reg)) != 0) return err;
                // The value is unused for this rule.
                if ((err = store(reg, FMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0)) != 0) return err;
                break;
            case 0x09: {  // register
                uint32_t other;
                if ((err = read_reg(&reg)) != 0) return err;
                if ((err = read_reg(&other)) != 0) return err;
                // The other register's DWARF number is stored as the value and is mapped only when
                // apply_state runs.
                if ((err = store(reg, FMCRASH_DWARF_CFA_REG_RULE_REGISTER, other)) != 0) return err;
                break;
            }
            case 0x0A:  // remember_state
                // Both a full state stack and an exhausted pool report ENOMEM.
                if (!push_state()) return FMCRASH_ENOMEM;
                break;
            case 0x0B:  // restore_state
                if (!pop_state()) return FMCRASH_EINVAL;
                break;
            case 0x0C: {  // def_cfa
                uint64_t n;
                if ((err = read_reg(&reg)) != 0) return err;
                if (!stream.read_uleb128(&n)) return FMCRASH_EINVAL;
                // Unlike def_cfa_sf, this offset is not scaled by the data alignment factor.
                set_cfa_register(reg, static_cast<machine_ptr>(n));
                break;
            }
            case 0x12: {  // def_cfa_sf
                int64_t n;
                if ((err = read_reg(&reg)) != 0) return err;
                machine_ptr_s offset;
                if (!stream.read_sleb128(&n)) return FMCRASH_EINVAL;
                if (!scaled(n, &offset)) return FMCRASH_EINVAL;
                set_cfa_register_signed(reg, offset);
                break;
            }
            case 0x0D: {  // def_cfa_register
                if ((err = read_reg(&reg)) != 0) return err;
                dwarf_cfa_rule<machine_ptr>* cfa = register_cfa();
                if (cfa == nullptr) return FMCRASH_EINVAL;
                // Only the register changes; the offset and its signedness kind are kept.
                cfa->reg = reg;
                break;
            }
            case 0x0E: {  // def_cfa_offset
                uint64_t n;
                if (!stream.read_uleb128(&n)) return FMCRASH_EINVAL;
                dwarf_cfa_rule<machine_ptr>* cfa = register_cfa();
                if (cfa == nullptr) return FMCRASH_EINVAL;
                // Keeps the register, but resets the rule to the unsigned kind with an unscaled
                // offset.
                set_cfa_register(cfa->reg, static_cast<machine_ptr>(n));
                break;
            }
            case 0x13: {  // def_cfa_offset_sf
                int64_t n;
                machine_ptr_s offset;
                if (!stream.read_sleb128(&n)) return FMCRASH_EINVAL;
                if (!scaled(n, &offset)) return FMCRASH_EINVAL;
                dwarf_cfa_rule<machine_ptr>* cfa = register_cfa();
                if (cfa == nullptr) return FMCRASH_EINVAL;
                // The offset is scaled by the data alignment factor and stored with the signed
                // kind.
                set_cfa_register_signed(cfa->reg, offset);
                break;
            }
            case 0x0F: {  // def_cfa_expression
                uint64_t expr_length;
                if ((err = skip_expression(&expr_length)) != FMCRASH_ESUCCESS) return err;
                // Stores the address of the first expression byte. For example, with the length
                // field at 0x2000 holding 3, the stream stops at 0x2004 and the address kept is
                // 0x2001.
                set_cfa_expression(stream.task_address() - expr_length, expr_length);
                break;
            }
            case 0x10:    // expression
            case 0x16: {  // val_expression
                if ((err = read_reg(&reg)) != 0) return err;
                // Unlike def_cfa_expression, the rule keeps the address of the length field, so
                // its value is a single word; apply_state reads the ULEB128 length again from
                // there.
                uint64_t length_field = stream.task_address();
                uint64_t expr_length;
                if ((err = skip_expression(&expr_length)) != FMCRASH_ESUCCESS) return err;
                auto rule = opcode == 0x10 ? FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                           : FMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION;
                if ((err = store(reg, rule, length_field)) != 0) return err;
                break;
            }
            case 0x2E: {  // GNU_args_size: bytes of outgoing arguments pushed, for landing pads; no rule
                uint64_t n;
                if (!stream.read_uleb128(&n)) return FMCRASH_EINVAL;
                break;
            }
            // An unknown opcode stops the programme with ENOTSUP, and the rules set so far stay in
            // the table.
            default: return FMCRASH_ENOTSUP;
            }
        }
        // The check runs after each instruction, so rules at a location equal to pc still apply.
        // For example, with pc 0x1004, an advance from 0x1000 to 0x1004 continues, and the next
        // advance, to 0x1008, ends the programme before any rule placed there.
        if (pc != 0 && location > pc) return FMCRASH_ESUCCESS;
    }
    return FMCRASH_ESUCCESS;
}

// ---- applying the rules ----

namespace {

// Reads one machine word from task memory and converts it through the byte order, with the swap
// width chosen at compile time from the word size. A failed copy's error is returned as it is.
template <typename machine_ptr>
fmcrash_error_t read_word(fmcrash_task_t task, const fmcrash_async_byteorder* byteorder, machine_ptr address,
                          machine_ptr* out) {
    machine_ptr word;
    fmcrash_error_t err = fmcrash_async_task_memcpy(task, address, 0, &word, sizeof(word));
    if (err != FMCRASH_ESUCCESS) return err;
    if constexpr (sizeof(machine_ptr) == 8)
        *out = byteorder->swap64(word);
    else
        *out = byteorder->swap32(word);
    return FMCRASH_ESUCCESS;
}

// Evaluates the expression at (address, length) of task memory.
template <typename machine_ptr, typename machine_ptr_s>
fmcrash_error_t eval_mapped(fmcrash_task_t task, const fmcrash_async_thread_state* state,
                            const fmcrash_async_byteorder* byteorder, uint64_t address, uint64_t length,
                            const machine_ptr* initial, uint32_t initial_count, machine_ptr* result) {
    if (length == 0) {
        // Nothing to map: the result is the initial top, if any.
        if (initial_count == 0) return FMCRASH_EINVAL;
        *result = initial[initial_count - 1];
        return FMCRASH_ESUCCESS;
    }
    // The expression's range of task memory is mapped as an object for the evaluator, and it is
    // freed after the evaluation whatever the evaluation returns.
    fmcrash_async_mobject mobj;
    fmcrash_error_t err = fmcrash_async_mobject_init(&mobj, task, address, length, true);
    if (err != FMCRASH_ESUCCESS) return err;
    err = fmcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(&mobj, task, state, byteorder, address, 0,
                                                                          length, initial, initial_count, result);
    fmcrash_async_mobject_free(&mobj);
    return err;
}

}  // namespace

// Every value is read from the current frame's thread_state and written to new_thread_state, so
// the results do not depend on the order in which the iterator visits rules. Registers without a
// rule keep what the copy left after the volatile ones were cleared.
template <typename machine_ptr, typename machine_ptr_s>
fmcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::apply_state(
    fmcrash_task_t task, const fmcrash_async_dwarf_cie_info* cie, const fmcrash_async_thread_state* thread_state,
    const fmcrash_async_byteorder* byteorder, fmcrash_async_thread_state* new_thread_state) const {
    fmcrash_async_thread_state_copy(new_thread_state, thread_state);
    fmcrash_async_thread_state_clear_volatile_regs(new_thread_state);

    // The canonical frame address.
    const dwarf_cfa_rule<machine_ptr>& rule = states_[current_].cfa;
    machine_ptr cfa;
    fmcrash_error_t err;
    switch (rule.type) {
    case FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER:
    case FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED: {
        int reg;
        // A DWARF number with no thread-state register is ENOTSUP, and a mapped register with no
        // value in this frame is ENOTFOUND.
        if (!fmcrash_async_thread_state_map_dwarf_to_reg(thread_state, rule.reg, &reg)) return FMCRASH_ENOTSUP;
        if (!fmcrash_async_thread_state_has_reg(thread_state, reg)) return FMCRASH_ENOTFOUND;
        // The offset's bit pattern is added with wrap-around, which gives the signed sum for both
        // register rule kinds.
        cfa = static_cast<machine_ptr>(fmcrash_async_thread_state_get_reg(thread_state, reg) + rule.offset);
        break;
    }
    case FMCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION:
        // No initial stack entries are given, so the expression must push its own result; an empty
        // expression therefore fails with EINVAL.
        err = eval_mapped<machine_ptr, machine_ptr_s>(task, thread_state, byteorder, rule.expression_address,
                                                      rule.expression_length, nullptr, 0, &cfa);
        if (err != FMCRASH_ESUCCESS) return err;
        break;
    // A programme that never defined the CFA cannot step a frame.
    default: return FMCRASH_EINVAL;
    }
    // Register index 2 of the new state receives the CFA.
    fmcrash_async_thread_state_set_reg(new_thread_state, 2, cfa);

    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    uint32_t dwarf_reg;
    fmcrash_dwarf_cfa_reg_rule_t reg_rule;
    uint64_t value;
    while (it.next(&dwarf_reg, &reg_rule, &value)) {
        int target;
        bool mapped = fmcrash_async_thread_state_map_dwarf_to_reg(thread_state, dwarf_reg, &target);
        // Only the return address column may lack a thread-state register; its result then goes to
        // index 0. Any other unmapped register fails the whole step with EINVAL.
        bool is_ra = dwarf_reg == cie->return_address_register;
        if (!mapped) {
            if (!is_ra) return FMCRASH_EINVAL;
            target = 0;  // the return address column becomes the instruction pointer
        }
        machine_ptr result;
        switch (reg_rule) {
        // For example, a CFA of 0x7000 with the value -8 stored as its bit pattern reads the word
        // at 0x6FF8.
        case FMCRASH_DWARF_CFA_REG_RULE_OFFSET:
            if ((err = read_word<machine_ptr>(
                     task, byteorder, static_cast<machine_ptr>(cfa + static_cast<machine_ptr>(value)), &result)) != 0)
                return err;
            break;
        case FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
            result = static_cast<machine_ptr>(cfa + static_cast<machine_ptr>(value));
            break;
        case FMCRASH_DWARF_CFA_REG_RULE_REGISTER: {
            int source;
            if (!fmcrash_async_thread_state_map_dwarf_to_reg(thread_state, value, &source)) return FMCRASH_EINVAL;
            if (!fmcrash_async_thread_state_has_reg(thread_state, source)) return FMCRASH_ENOTFOUND;
            result = static_cast<machine_ptr>(fmcrash_async_thread_state_get_reg(thread_state, source));
            break;
        }
        case FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
        case FMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
            uint64_t expr_length, size;
            // value is the task address of the expression's length field, and the expression bytes
            // start size bytes later. The CFA is pushed as the only initial stack entry. The
            // expression rule then reads memory at the computed address, while the val rule uses
            // the computed value itself.
            if ((err = fmcrash_async_dwarf_read_task_uleb128(task, value, 0, &expr_length, &size)) != 0) return err;
            machine_ptr computed;
            err = eval_mapped<machine_ptr, machine_ptr_s>(task, thread_state, byteorder, value + size, expr_length,
                                                          &cfa, 1, &computed);
            if (err != FMCRASH_ESUCCESS) return err;
            if (reg_rule == FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION) {
                if ((err = read_word<machine_ptr>(task, byteorder, computed, &result)) != 0) return err;
            } else {
                result = computed;
            }
            break;
        }
        case FMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
            // An unmapped return address column has no current value to keep, so it fails here
            // with ENOTFOUND.
            if (!mapped || !fmcrash_async_thread_state_has_reg(thread_state, target)) return FMCRASH_ENOTFOUND;
            result = static_cast<machine_ptr>(fmcrash_async_thread_state_get_reg(thread_state, target));
            break;
        default: return FMCRASH_EINVAL;
        }
        fmcrash_async_thread_state_set_reg(new_thread_state, target, result);
        // When the return address column is a real register, its restored value also becomes index
        // 0, the caller's instruction pointer.
        if (is_ra && mapped) fmcrash_async_thread_state_set_reg(new_thread_state, 0, result);
    }

    // When the rules have left no value at index 0, the current frame's return address register
    // supplies it. The step fails with EINVAL if that register cannot be mapped or has no value.
    if (!fmcrash_async_thread_state_has_reg(new_thread_state, 0)) {
        int ra;
        if (!fmcrash_async_thread_state_map_dwarf_to_reg(thread_state, cie->return_address_register, &ra) ||
            !fmcrash_async_thread_state_has_reg(thread_state, ra))
            return FMCRASH_EINVAL;
        fmcrash_async_thread_state_set_reg(new_thread_state, 0, fmcrash_async_thread_state_get_reg(thread_state, ra));
    }
    return FMCRASH_ESUCCESS;
}

// The member definitions live only in this file, so these explicit instantiations provide the
// 32-bit and 64-bit versions that other files link against.
template class dwarf_cfa_state<uint32_t, int32_t>;
template class dwarf_cfa_state<uint64_t, int64_t>;
template class dwarf_cfa_state_iterator<uint32_t, int32_t>;
template class dwarf_cfa_state_iterator<uint64_t, int64_t>;

}  // namespace fmcrash::async
