#pragma once
// DWARF call-frame information read from inside the crashed process: LEB128 values, encoded pointers, CIEs and
// FDEs of .eh_frame and .debug_frame sections, the expression evaluator, the rule table with its call-frame
// programme, and the frame reader that steps a frame with them. Sections are read through memory objects, other
// memory through guarded task reads: no heap, no locks. Unwinding code that must read 32-bit and 64-bit images is
// one family of templates over the machine word, instantiated for uint32_t and uint64_t.
#include <cstdint>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/ThreadState.h"

// LEB128 values of at most 10 bytes at (address + offset) of a memory object; *size receives the bytes used.
// 4 for a value that continues past its tenth byte, 5 for a byte outside the object.
fmcrash_error_t fmcrash_async_dwarf_read_uleb128(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset,
                                                 uint64_t* result, uint64_t* size);
fmcrash_error_t fmcrash_async_dwarf_read_sleb128(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset,
                                                 int64_t* result, uint64_t* size);
// One ULEB128 value read from task memory (a page's worth is mapped at address + offset).
fmcrash_error_t fmcrash_async_dwarf_read_task_uleb128(fmcrash_task_t task, uint64_t address, uint64_t offset,
                                                      uint64_t* result, uint64_t* size);
// An unsigned value of 1, 2, 4 or 8 bytes through the byte order; 5 for other sizes or an unreadable range.
fmcrash_error_t fmcrash_async_dwarf_read_uintmax64(const fmcrash_async_mobject* mobj,
                                                   const fmcrash_async_byteorder* byteorder, uint64_t address,
                                                   uint64_t offset, uint8_t size, uint64_t* out);

namespace fmcrash::async {

// Pointer encodings (DW_EH_PE_*): low 4 bits the format, bits 4-6 the application, bit 7 indirection.
enum : uint8_t {
    DW_EH_PE_absptr = 0x00,
    DW_EH_PE_uleb128 = 0x01,
    DW_EH_PE_udata2 = 0x02,
    DW_EH_PE_udata4 = 0x03,
    DW_EH_PE_udata8 = 0x04,
    DW_EH_PE_sleb128 = 0x09,
    DW_EH_PE_sdata2 = 0x0A,
    DW_EH_PE_sdata4 = 0x0B,
    DW_EH_PE_sdata8 = 0x0C,
    DW_EH_PE_pcrel = 0x10,
    DW_EH_PE_textrel = 0x20,
    DW_EH_PE_datarel = 0x30,
    DW_EH_PE_funcrel = 0x40,
    DW_EH_PE_aligned = 0x50,
    DW_EH_PE_indirect = 0x80,
    DW_EH_PE_omit = 0xFF,
};

// Decodes encoded pointers. Only absolute and pc-relative applications are supported: no base addresses are given.
template <typename machine_ptr>
class gnu_ehptr_reader {
public:
    explicit gnu_ehptr_reader(const fmcrash_async_byteorder* byteorder) : byteorder_(byteorder) {}
    // Reads the pointer at address + offset; *size receives the bytes it occupies. 8 for the omitted encoding, 4 for
    // an unsupported format or application.
    fmcrash_error_t read(const fmcrash_async_mobject* mobj, uint64_t address, uint64_t offset, uint8_t encoding,
                         machine_ptr* result, uint64_t* size) const;

private:
    const fmcrash_async_byteorder* byteorder_;
};

struct fmcrash_async_dwarf_cie_info {
    uint64_t cie_offset;  // section offset of the content, just after the length field
    uint64_t cie_length;  // content length
    uint64_t cie_id;
    uint8_t version;  // 1, 3 or 4
    uint8_t address_size;
    uint8_t segment_size;
    uint64_t code_alignment_factor;
    int64_t data_alignment_factor;
    uint64_t return_address_register;
    bool has_augmentation_data;
    bool has_lsda_encoding;
    uint8_t lsda_encoding;
    bool has_personality;
    uint64_t personality_address;
    bool has_pointer_encoding;
    uint8_t pointer_encoding;
    bool signal_frame;
    uint64_t initial_instructions_offset;  // section offset
    uint64_t initial_instructions_length;
};

struct fmcrash_async_dwarf_fde_info {
    uint64_t fde_offset;  // section offset of the content, just after the length field
    uint64_t fde_length;
    uint64_t cie_offset;  // section offset of the CIE
    uint64_t pc_start;    // covered range [pc_start, pc_end)
    uint64_t pc_end;
    uint64_t instructions_offset;  // section offset
    uint64_t instructions_length;
};

// Parses the CIE whose length field is at `address` of the section object.
template <typename machine_ptr>
fmcrash_error_t fmcrash_async_dwarf_cie_info_init(fmcrash_async_dwarf_cie_info* info, const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder,
                                                  const gnu_ehptr_reader<machine_ptr>* reader, uint64_t address);
void fmcrash_async_dwarf_cie_info_free(fmcrash_async_dwarf_cie_info* info);
// Parses the FDE whose length field is at `fde_address` of the section object.
template <typename machine_ptr>
fmcrash_error_t fmcrash_async_dwarf_fde_info_init(fmcrash_async_dwarf_fde_info* info, const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t fde_address,
                                                  bool debug_frame);
void fmcrash_async_dwarf_fde_info_free(fmcrash_async_dwarf_fde_info* info);

// A walker over the entries of one .eh_frame or .debug_frame section.
class dwarf_frame_reader {
public:
    fmcrash_error_t init(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder, bool m64,
                         bool debug_frame);
    // The first FDE, from section offset `offset` on, whose range holds pc (a linear walk); 8 when none.
    fmcrash_error_t find_fde(uint64_t offset, uint64_t pc, fmcrash_async_dwarf_fde_info* info) const;
    // Parses the FDE at section offset `offset`.
    fmcrash_error_t fde_at(uint64_t offset, fmcrash_async_dwarf_fde_info* info) const;

private:
    const fmcrash_async_mobject* mobj_ = nullptr;
    const fmcrash_async_byteorder* byteorder_ = nullptr;
    bool m64_ = true;
    bool debug_frame_ = false;
};

// A cursor over a byte range of a memory object. Bytes are fetched through guarded reads into a small window.
class dwarf_opstream {
public:
    // The range [address + offset, + length) must lie inside the object; 5 otherwise.
    fmcrash_error_t init(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder, uint64_t address,
                         uint64_t offset, uint64_t length);
    bool read_u8(uint8_t* out) { return read_bytes(out, 1); }
    bool read_u16(uint16_t* out);
    bool read_u32(uint32_t* out);
    bool read_u64(uint64_t* out);
    bool read_uleb128(uint64_t* out);
    bool read_sleb128(int64_t* out);
    // Moves the position by `delta` bytes; the new position must lie in [0, length]; false otherwise.
    bool skip(int64_t delta);
    uint64_t position() const { return pos_; }
    uint64_t length() const { return length_; }
    uint64_t remaining() const { return length_ - pos_; }
    bool at_end() const { return pos_ >= length_; }
    // Task address of the current position.
    uint64_t task_address() const { return start_ + pos_; }
    const fmcrash_async_mobject* mobject() const { return mobj_; }
    const fmcrash_async_byteorder* byteorder() const { return byteorder_; }

private:
    bool read_bytes(void* out, uint64_t n);

    const fmcrash_async_mobject* mobj_ = nullptr;
    const fmcrash_async_byteorder* byteorder_ = nullptr;
    uint64_t start_ = 0;  // task address of the first byte
    uint64_t length_ = 0;
    uint64_t pos_ = 0;
    uint64_t window_pos_ = 0;  // stream position of window_[0]
    uint64_t window_len_ = 0;
    uint8_t window_[64];
};

// ---- expressions ----

// Evaluates the DWARF expression at (address + offset, length) of the object against a thread state and the task's
// memory, on a fixed 100-entry stack that starts with the initial entries. The result is the top entry. An
// expression that runs more than 10,000 operations (branches can loop) is refused with 5.
template <typename machine_ptr, typename machine_ptr_s>
fmcrash_error_t fmcrash_async_dwarf_expression_eval(const fmcrash_async_mobject* mobj, fmcrash_task_t task,
                                                    const fmcrash_async_thread_state* thread_state,
                                                    const fmcrash_async_byteorder* byteorder, uint64_t address,
                                                    uint64_t offset, uint64_t length, const machine_ptr* initial_stack,
                                                    uint32_t initial_count, machine_ptr* result);

// ---- rule table and call-frame programme ----

enum fmcrash_dwarf_cfa_reg_rule_t : uint8_t {
    FMCRASH_DWARF_CFA_REG_RULE_OFFSET = 0,          // saved at CFA + N
    FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET = 1,      // the value is CFA + N
    FMCRASH_DWARF_CFA_REG_RULE_REGISTER = 2,        // the value is the caller's register R
    FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION = 3,      // saved at the address the expression computes
    FMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION = 4,  // the value is what the expression computes
    FMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE = 5,      // unchanged from the current frame
};

enum : uint32_t {
    FMCRASH_DWARF_CFA_RULE_TYPE_UNDEFINED = 0,
    FMCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION = 1,
    FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER = 2,         // register plus unsigned offset
    FMCRASH_DWARF_CFA_RULE_TYPE_REGISTER_SIGNED = 3,  // register plus signed offset
};

template <typename machine_ptr>
struct dwarf_cfa_rule {
    uint32_t type;
    uint32_t reg;                 // register types
    machine_ptr offset;           // register types
    uint64_t expression_address;  // expression type: task address of the bytes
    uint64_t expression_length;
};

template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator;

// The rule table: six states (a stack for remember/restore) over one pool of 100 register rules, each state hashing
// its rules into 14 buckets. Lives on the stack of one unwinding step.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state {
public:
    static constexpr uint8_t kStates = 6;
    static constexpr uint8_t kEntries = 100;
    static constexpr uint8_t kBuckets = 14;
    static constexpr uint8_t kEmpty = 0xFF;

    dwarf_cfa_state();

    // Rule values are offsets and register numbers held in the machine word, or task addresses of expressions
    // (kept whole: the task reading a 32-bit image may itself be 64-bit).
    bool set_register(uint32_t regnum, fmcrash_dwarf_cfa_reg_rule_t rule, uint64_t value);
    bool get_register_rule(uint32_t regnum, fmcrash_dwarf_cfa_reg_rule_t* rule, uint64_t* value) const;
    void remove_register(uint32_t regnum);
    void set_cfa_register(uint32_t regnum, machine_ptr offset);
    void set_cfa_register_signed(uint32_t regnum, machine_ptr_s offset);
    void set_cfa_expression(uint64_t address, uint64_t length);
    dwarf_cfa_rule<machine_ptr> get_cfa_rule() const { return states_[current_].cfa; }
    uint8_t get_register_count() const { return states_[current_].count; }
    bool push_state();
    bool pop_state();

    // Runs the call-frame instructions at (address + offset, length) of the object, starting at `initial_location`,
    // until the location passes pc (pc 0: to the end).
    fmcrash_error_t eval_program(const fmcrash_async_mobject* mobj, machine_ptr pc, machine_ptr initial_location,
                                 const fmcrash_async_dwarf_cie_info* cie,
                                 const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                                 const fmcrash_async_byteorder* byteorder, uint64_t address, uint64_t offset,
                                 uint64_t length);
    // Applies the rules to the current frame, giving the caller's.
    fmcrash_error_t apply_state(fmcrash_task_t task, const fmcrash_async_dwarf_cie_info* cie,
                                const fmcrash_async_thread_state* thread_state,
                                const fmcrash_async_byteorder* byteorder,
                                fmcrash_async_thread_state* new_thread_state) const;

private:
    friend class dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>;
    struct entry {
        uint64_t value;
        uint32_t regnum;
        fmcrash_dwarf_cfa_reg_rule_t rule;
        uint8_t next;
    };
    struct state {
        dwarf_cfa_rule<machine_ptr> cfa;
        uint8_t count;
        uint8_t buckets[kBuckets];
    };
    uint8_t take_entry();
    void release_chain_entries(uint8_t state_index);

    state states_[kStates];
    uint8_t current_;
    entry entries_[kEntries];
    uint8_t free_list_;
};

// Visits the current state's rules bucket by bucket, each chain in order.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator {
public:
    explicit dwarf_cfa_state_iterator(const dwarf_cfa_state<machine_ptr, machine_ptr_s>* table);
    bool next(uint32_t* regnum, fmcrash_dwarf_cfa_reg_rule_t* rule, uint64_t* value);

private:
    const dwarf_cfa_state<machine_ptr, machine_ptr_s>* table_;
    uint8_t bucket_;
    uint8_t entry_;
};

// The .eh_frame_hdr of an ELF image: its binary search table, when it has one in the form linkers write.
// Finds the address of the FDE with the greatest initial location at most pc; 8 when none, 4 when the header has no
// usable table (then the section must be walked), 5 when it is malformed.
fmcrash_error_t fmcrash_async_dwarf_eh_frame_hdr_search(fmcrash_task_t task, uint64_t hdr_address, uint64_t hdr_size,
                                                        uint64_t pc, uint64_t* fde_address);
// The .eh_frame address that an .eh_frame_hdr names; 5 when it cannot be read.
fmcrash_error_t fmcrash_async_dwarf_eh_frame_hdr_section(fmcrash_task_t task, uint64_t hdr_address, uint64_t hdr_size,
                                                         uint64_t* eh_frame_address);

}  // namespace fmcrash::async
