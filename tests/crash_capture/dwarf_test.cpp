// DWARF call-frame information on hand-made bytes: LEB128 values and encoded pointers, CIEs and FDEs and their edge
// cases, the expression evaluator and the call-frame programme in tables, and the application of rules.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <map>
#include <string>
#include <vector>

#include "crash_capture/Dwarf.h"
#include "crash_capture/ThreadState.h"
#include "crash_capture/bytes.h"

using namespace fmcrash::async;

namespace {

// A memory object over bytes of this process.
struct Mapped {
    // Maps exactly the bytes' address range in this task. `ok` records whether the init returned
    // 0.
    explicit Mapped(const Bytes& bytes) {
        ok = fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), bytes.address(), bytes.size(), true) == 0;
    }
    ~Mapped() { fmcrash_async_mobject_free(&mobj); }
    fmcrash_async_mobject mobj;
    bool ok;
};

// Every test here reads its hand-made bytes as little-endian.
const fmcrash_async_byteorder* le() { return fmcrash_async_byteorder_little_endian(); }

TEST(DwarfLeb128, ValuesSizesAndLimits) {
    struct Case {
        Bytes bytes;
        bool is_signed;
        fmcrash_error_t err;
        uint64_t value;
        uint64_t size;
    };
    // Nine 0xFF bytes carry 63 one bits; the final 0x01 sets bit 63, giving UINT64_MAX in 10
    // bytes. `eleven` still has its continuation bit set after ten bytes, so it is refused even
    // though every value bit is 0.
    Bytes ten;
    for (int i = 0; i < 9; i++) ten.u8(0xFF);
    ten.u8(0x01);
    Bytes eleven;
    for (int i = 0; i < 10; i++) eleven.u8(0x80);
    eleven.u8(0x00);
    // E5 8E 26 gives 0x65 + 0x0E·128 + 0x26·16384 = 101 + 1792 + 622592 = 624485. In the signed
    // cases the 0x40 bit of the last byte extends the sign: 80 7F gives 16256 − 16384 = −128,
    // while 0x3F stays 63.
    const Case cases[] = {
        {{0x7F}, false, 0, 127, 1},
        {{0xE5, 0x8E, 0x26}, false, 0, 624485, 3},
        {ten, false, 0, UINT64_MAX, 10},
        {eleven, false, FMCRASH_ENOTSUP, 0, 0},  // still going after ten bytes
        {{0x80}, false, FMCRASH_EINVAL, 0, 0},   // runs off the object
        {{0x7F}, true, 0, uint64_t(-1), 1},
        {{0x80, 0x7F}, true, 0, uint64_t(-128), 2},
        {{0xC0, 0xBB, 0x78}, true, 0, uint64_t(-123456), 3},
        {{0x3F}, true, 0, 63, 1},
    };
    for (const Case& c : cases) {
        Mapped m(c.bytes);
        uint64_t value = 0, size = 0;
        fmcrash_error_t err;
        if (c.is_signed) {
            int64_t s = 0;
            // Every case is read from offset 0 of its own mapping. A signed result is compared
            // through its uint64 bit pattern.
            err = fmcrash_async_dwarf_read_sleb128(&m.mobj, c.bytes.address(), 0, &s, &size);
            value = static_cast<uint64_t>(s);
        } else {
            err = fmcrash_async_dwarf_read_uleb128(&m.mobj, c.bytes.address(), 0, &value, &size);
        }
        EXPECT_EQ(err, c.err) << c.bytes.size() << " bytes";
        // The value and size are compared only on success.
        if (err != 0) continue;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size, c.size);
    }
}

TEST(DwarfPointers, EncodingsApplicationsAndIndirection) {
    uint64_t target = 0x1122334455667788;
    struct Case {
        uint8_t encoding;
        Bytes bytes;
        fmcrash_error_t err;
        uint64_t value;  // for pc-relative: added to the address of the value
        uint64_t size;
        bool pcrel;
    };
    // For encoding 0x80 (indirect, absolute) the 8 bytes hold the address of `target`, and the
    // reader must load the final value from there.
    Bytes indirect;
    indirect.u64(reinterpret_cast<uintptr_t>(&target));
    // The low nibble picks the format: absptr, uleb128, udata2/4/8, sleb128, or the signed 2/4/8
    // forms, which sign-extend. 0x1B is pc-relative sdata4: 0xFFFFFF00 becomes −0x100 from the
    // field's own address.
    const Case cases[] = {
        {0x00, Bytes().u64(0xABCDEF), 0, 0xABCDEF, 8, false},
        {0x01, {0xE5, 0x8E, 0x26}, 0, 624485, 3, false},
        {0x02, {0xFF, 0xFF}, 0, 0xFFFF, 2, false},
        {0x0A, {0xFE, 0xFF}, 0, uint64_t(-2), 2, false},
        {0x03, Bytes().u32(0x80000000), 0, 0x80000000, 4, false},
        {0x0B, Bytes().u32(0xFFFFFFF0), 0, uint64_t(-16), 4, false},
        {0x04, Bytes().u64(7), 0, 7, 8, false},
        {0x0C, Bytes().u64(uint64_t(-3)), 0, uint64_t(-3), 8, false},
        {0x09, {0x7F}, 0, uint64_t(-1), 1, false},
        {0x1B, Bytes().u32(0x100), 0, 0x100, 4, true},
        {0x1B, Bytes().u32(0xFFFFFF00), 0, uint64_t(-0x100), 4, true},
        {0x80, indirect, 0, target, 8, false},
        {0xFF, {0}, FMCRASH_ENOTFOUND, 0, 0, false},           // omitted
        {0x30, Bytes().u32(0), FMCRASH_ENOTSUP, 0, 0, false},  // data-relative: no base known
        {0x05, Bytes().u32(0), FMCRASH_ENOTSUP, 0, 0, false},  // no such format
        {0x03, {0x01, 0x02}, FMCRASH_EINVAL, 0, 0, false},     // too short
    };
    // One 64-bit reader is reused for every case.
    gnu_ehptr_reader<uint64_t> reader(le());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "encoding 0x" << std::hex << int(c.encoding));
        Mapped m(c.bytes);
        uint64_t value = 0, size = 0;
        EXPECT_EQ(reader.read(&m.mobj, c.bytes.address(), 0, c.encoding, &value, &size), c.err);
        if (c.err != 0) continue;
        // For pc-relative cases the expected value is the field's address plus the decoded value.
        EXPECT_EQ(value, c.pcrel ? c.bytes.address() + c.value : c.value);
        EXPECT_EQ(size, c.size);
    }
    // The 32-bit member reads absolute pointers as 4 bytes and keeps 32 bits.
    gnu_ehptr_reader<uint32_t> reader32(le());
    // Only the first word is read: a 32-bit absolute pointer takes 4 bytes, so the second word
    // must be ignored.
    Bytes word = Bytes().u32(0xCAFEF00D).u32(0x12345678);
    Mapped m(word);
    uint32_t value32;
    uint64_t size;
    ASSERT_EQ(reader32.read(&m.mobj, word.address(), 0, 0x00, &value32, &size), 0);
    EXPECT_EQ(value32, 0xCAFEF00Du);
    EXPECT_EQ(size, 4u);
}

// ---- CIEs and FDEs ----

// Appends an entry with a 32-bit length; `content` starts at the id field. Returns the entry's offset.
size_t entry(Bytes& section, const Bytes& content) {
    // The 32-bit length counts only the content that follows it. The returned offset is that of
    // the length field.
    size_t at = section.size();
    section.u32(static_cast<uint32_t>(content.size())).add(content);
    return at;
}

// Writes the id, version, augmentation string, code alignment 1, data alignment −8 and
// return-address register 16. Augmentation data and its ULEB size are written only when the
// augmentation starts with 'z'.
Bytes cieContent(const std::string& augmentation, const Bytes& augmentation_data, const Bytes& instructions,
                 uint8_t version = 1, uint32_t id = 0) {
    Bytes c;
    c.u32(id).u8(version).str(augmentation).uleb(1).sleb(-8).uleb(16);
    if (!augmentation.empty() && augmentation[0] == 'z') c.uleb(augmentation_data.size()).add(augmentation_data);
    return c.add(instructions);
}

// An .eh_frame FDE: the CIE pointer is the distance back from its own field to the CIE.
size_t fde(Bytes& section, size_t cie, const Bytes& rest) {
    // The CIE pointer field sits 4 bytes into the entry, after the length. A CIE at 0 and an FDE
    // at 0x20 give 0x24.
    size_t at = section.size();
    return entry(section, Bytes().u32(static_cast<uint32_t>(at + 4 - cie)).add(rest));
}

TEST(DwarfCie, PcRelativeStartAndInstructions) {
    Bytes section;
    // Encoding 0x1B makes the FDE's start pc-relative sdata4. 0x0C 0x07 0x08 sets the CFA to
    // register 7 plus 8.
    size_t cie = entry(section, cieContent("zR", {0x1B}, {0x0C, 0x07, 0x08}));  // def_cfa rsp+8
    // Start 0x40 and range 0x20, an empty augmentation block, then advance_loc 1 and
    // def_cfa_offset 16: three bytes of instructions.
    size_t f = fde(section, cie, Bytes().u32(0x40).u32(0x20).uleb(0).u8(0x41).u8(0x0E).u8(16));
    entry(section, Bytes());  // the terminator
    Mapped m(section);

    fmcrash_async_dwarf_fde_info info;
    ASSERT_EQ(fmcrash_async_dwarf_fde_info_init<uint64_t>(&info, &m.mobj, le(), section.address(f), false), 0);
    // The start field follows the 4-byte length and the 4-byte CIE pointer, so a start of 0x40
    // from there and a range of 0x20 end at field + 0x60.
    uint64_t field = section.address(f + 8);
    EXPECT_EQ(info.pc_start, field + 0x40);
    EXPECT_EQ(info.pc_end, field + 0x60);
    EXPECT_EQ(info.cie_offset, cie);
    // `fde_offset` points just past the length field.
    EXPECT_EQ(info.fde_offset, f + 4);
    // 17 = 4 (length) + 4 (CIE pointer) + 4 (start) + 4 (range) + 1 (augmentation length 0).
    EXPECT_EQ(info.instructions_offset, f + 17);
    EXPECT_EQ(info.instructions_length, 3u);

    gnu_ehptr_reader<uint64_t> reader(le());
    fmcrash_async_dwarf_cie_info c;
    ASSERT_EQ(fmcrash_async_dwarf_cie_info_init<uint64_t>(&c, &m.mobj, le(), &reader, section.address(cie)), 0);
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.code_alignment_factor, 1u);
    EXPECT_EQ(c.data_alignment_factor, -8);
    EXPECT_EQ(c.return_address_register, 16u);
    EXPECT_TRUE(c.has_augmentation_data && c.has_pointer_encoding);
    EXPECT_EQ(c.pointer_encoding, 0x1B);
    EXPECT_EQ(c.initial_instructions_length, 3u);

    dwarf_frame_reader frames;
    // The third argument selects 64-bit addresses; the 32-bit .debug_frame case below passes false
    // and true.
    frames.init(&m.mobj, le(), true, false);
    fmcrash_async_dwarf_fde_info found;
    // The search starts at section offset 0. The last byte before pc_end is inside the FDE's
    // range, and pc_end itself is not.
    EXPECT_EQ(frames.find_fde(0, field + 0x5F, &found), 0);
    EXPECT_EQ(found.fde_offset, info.fde_offset);
    EXPECT_EQ(frames.find_fde(0, field + 0x60, &found), FMCRASH_ENOTFOUND);
    // A start offset past the section's end is refused rather than read.
    EXPECT_EQ(frames.find_fde(section.size() + 4, field, &found), FMCRASH_EINVAL);  // outside the section
}

TEST(DwarfCie, PersonalityAndLsdaAugmentation) {
    Bytes section;
    // Each pointer is written with encoding 0x00, so the personality is a plain 8-byte value.
    Bytes data = Bytes().u8(0x00).u64(0x1234).u8(0x00).u8(0x00);  // P absolute, L absolute, R absolute
    size_t cie = entry(section, cieContent("zPLR", data, {}));
    // With absolute encoding, start and range are 8 bytes each. The augmentation block holds the
    // 8-byte LSDA pointer, and one instruction byte follows.
    size_t f = fde(section, cie, Bytes().u64(0x4000).u64(0x100).uleb(8).u64(0xABCD).u8(0x41));
    Mapped m(section);
    gnu_ehptr_reader<uint64_t> reader(le());
    fmcrash_async_dwarf_cie_info c;
    ASSERT_EQ(fmcrash_async_dwarf_cie_info_init<uint64_t>(&c, &m.mobj, le(), &reader, section.address(cie)), 0);
    EXPECT_TRUE(c.has_personality && c.has_lsda_encoding && c.has_pointer_encoding);
    EXPECT_EQ(c.personality_address, 0x1234u);
    fmcrash_async_dwarf_fde_info info;
    ASSERT_EQ(fmcrash_async_dwarf_fde_info_init<uint64_t>(&info, &m.mobj, le(), section.address(f), false), 0);
    EXPECT_EQ(info.pc_start, 0x4000u);
    EXPECT_EQ(info.pc_end, 0x4100u);
    // The instructions start after the 8-byte LSDA pointer of the augmentation data.
    EXPECT_EQ(info.instructions_offset, f + 4 + 4 + 16 + 1 + 8);
    EXPECT_EQ(info.instructions_length, 1u);
}

TEST(DwarfCie, SectionsAndEntryForms) {
    // A first entry of length 0 ends the section: nothing is ever found.
    {
        Bytes section;
        // The zero-length first entry stops the search before the CIE and the FDE covering 0 to
        // 0x1000.
        entry(section, Bytes());
        size_t cie = entry(section, cieContent("", {}, {}));
        fde(section, cie, Bytes().u64(0).u64(0x1000));
        Mapped m(section);
        dwarf_frame_reader frames;
        frames.init(&m.mobj, le(), true, false);
        fmcrash_async_dwarf_fde_info info;
        EXPECT_EQ(frames.find_fde(0, 0x10, &info), FMCRASH_ENOTFOUND);
    }
    // 64-bit lengths: 0xFFFFFFFF, an 8-byte length and an 8-byte id.
    {
        Bytes section;
        Bytes cie_body = Bytes().u64(0).u8(1).str("").uleb(1).sleb(-8).uleb(16);
        section.u32(0xFFFFFFFF).u64(cie_body.size()).add(cie_body);
        size_t f = section.size();
        // The FDE's CIE pointer field sits at f + 12, after the 4-byte escape and the 8-byte
        // length. Its distance back to the CIE at 0 is therefore f + 12.
        Bytes fde_body = Bytes().u64(f + 12).u64(0x2000).u64(0x10);
        section.u32(0xFFFFFFFF).u64(fde_body.size()).add(fde_body);
        Mapped m(section);
        dwarf_frame_reader frames;
        frames.init(&m.mobj, le(), true, false);
        fmcrash_async_dwarf_fde_info info;
        // 0x2008 falls inside the FDE's range of 0x2000 plus 0x10.
        ASSERT_EQ(frames.find_fde(0, 0x2008, &info), 0);
        EXPECT_EQ(info.fde_offset, f + 12);
        EXPECT_EQ(info.cie_offset, 0u);
    }
    // .debug_frame of a 32-bit image: CIE ids are all ones, CIE pointers are section offsets, addresses 4 bytes.
    {
        Bytes section;
        // A version 3 CIE whose instructions set the CFA to register 4 plus 4.
        entry(section, cieContent("", {}, {0x0C, 0x04, 0x04}, 3, 0xFFFFFFFF));
        // The CIE pointer 0 is the CIE's section offset, followed by a 4-byte start of 0x8000, a
        // range of 0x40 and one instruction.
        entry(section, Bytes().u32(0).u32(0x8000).u32(0x40).u8(0x41));
        Mapped m(section);
        dwarf_frame_reader frames;
        frames.init(&m.mobj, le(), false, true);
        fmcrash_async_dwarf_fde_info info;
        ASSERT_EQ(frames.find_fde(0, 0x803F, &info), 0);
        EXPECT_EQ(info.pc_start, 0x8000u);
        EXPECT_EQ(info.instructions_length, 1u);
        // Read as .eh_frame the same bytes mean other things: an id of all ones is no CIE there.
        frames.init(&m.mobj, le(), false, false);
        EXPECT_NE(frames.find_fde(0, 0x803F, &info), 0);
    }
    // Malformed CIEs.
    struct Bad {
        Bytes content;
        fmcrash_error_t err;
    };
    // The last case stops after the code alignment factor, before the data alignment factor and
    // the return-address register.
    const Bad bad[] = {
        {cieContent("", {}, {}, 2), FMCRASH_EINVAL},               // version 2
        {cieContent("eh", {}, {}), FMCRASH_ENOTSUP},               // augmentation without 'z'
        {cieContent("", {}, {}, 1, 5), FMCRASH_EINVAL},            // id neither 0 nor all ones
        {Bytes().u32(0).u8(1).str("zR").uleb(1), FMCRASH_EINVAL},  // runs out
    };
    for (const Bad& b : bad) {
        Bytes section;
        entry(section, b.content);
        Mapped m(section);
        gnu_ehptr_reader<uint64_t> reader(le());
        fmcrash_async_dwarf_cie_info c;
        EXPECT_EQ(fmcrash_async_dwarf_cie_info_init<uint64_t>(&c, &m.mobj, le(), &reader, section.address()), b.err);
    }
    // An FDE whose CIE pointer reaches before the section.
    Bytes section;
    // The FDE's pointer field is at offset 4, so a distance of 0x100 back would land before the
    // section's start.
    entry(section, Bytes().u32(0x100).u64(0).u64(0x10));
    Mapped m(section);
    fmcrash_async_dwarf_fde_info info;
    EXPECT_EQ(fmcrash_async_dwarf_fde_info_init<uint64_t>(&info, &m.mobj, le(), section.address(), false),
              FMCRASH_EINVAL);
}

// ---- expressions ----

fmcrash_async_thread_state state64(uint64_t rsp, uint64_t rbp) {
    // Rsp and rbp come from the arguments; rip, rbx and r12 are fixed. The r12 register rule and
    // the breg cases below rely on rbx 7 and on the given rsp and rbp.
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp);
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(rbp);
    context.uc_mcontext.gregs[REG_RIP] = 0x5000;
    context.uc_mcontext.gregs[REG_RBX] = 7;
    context.uc_mcontext.gregs[REG_R12] = 12;
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, &context);
    return state;
}

// W is the machine word and S its signed type. The evaluator computes in W, so the 32-bit
// instantiation wraps at 32 bits.
template <typename W, typename S>
fmcrash_error_t evaluate(const Bytes& code, const std::vector<W>& initial, W* result,
                         const fmcrash_async_thread_state& state) {
    // The mapping gets one byte, but the length passed stays code.size(), so an empty expression
    // still evaluates nothing.
    Bytes storage = code.size() == 0 ? Bytes{0} : code;  // a memory object needs a byte
    Mapped m(storage);
    // Evaluates from offset 0, with `initial` as the stack before the first operation; its last
    // element is the top.
    return fmcrash_async_dwarf_expression_eval<W, S>(&m.mobj, fmcrash_task_self(), &state, le(), storage.address(), 0,
                                                     code.size(), initial.data(), static_cast<uint32_t>(initial.size()),
                                                     result);
}

TEST(DwarfExpression, OperationsAndLimitsTable) {
    uint64_t memory = 0x0102030405060708;
    uint64_t at = reinterpret_cast<uintptr_t>(&memory);
    Bytes hundred, hundred_and_one, full_then_over, full_over;
    // A hundred lit5 operations fill the stack to the depth the cases below treat as full: the
    // 101st push fails with FMCRASH_EINTERNAL.
    for (int i = 0; i < 100; i++) hundred.u8(0x35);  // lit5
    hundred_and_one.add(hundred).u8(0x31);
    full_over.add(hundred).u8(0x14);
    full_then_over.add(hundred).u8(0x14).u8(0x36);  // over on a full stack changes nothing; lit6 then overflows
    // A dup on the full stack is refused with FMCRASH_EINVAL, unlike the overflowing push.
    Bytes full_then_dup = Bytes().add(hundred).u8(0x12);
    struct Case {
        const char* name;
        Bytes code;
        std::vector<uint64_t> initial;
        fmcrash_error_t err;
        uint64_t result;
    };
    // Worked results: mul, plus, and, or, xor gives 3·4 = 12, +1 = 13, &15 = 13, |0 = 13, ^1 = 12.
    // rot on 1 2 3 leaves 2 on top, and pick 2 copies the 1. In "bra taken" the branch skips lit9
    // and 5 + 2 = 7; untaken it gives 9 + 2 = 11. The comparison row gives 2 eq 2 = 1, 1 ne 1 = 0,
    // 0 ge 1 = 0.
    const Case cases[] = {
        {"lit1 lit2 minus wraps", {0x31, 0x32, 0x1C}, {}, 0, UINT64_MAX},
        {"lit0 bra(+1) leaves nothing", {0x30, 0x28, 0x01, 0x00}, {}, FMCRASH_EINVAL, 0},
        {"empty expression gives the CFA", {}, {0x7000}, 0, 0x7000},
        {"101 pushes", hundred_and_one, {}, FMCRASH_EINTERNAL, 0},
        {"over on a full stack", full_over, {}, 0, 5},
        {"over on a full stack, then a push", full_then_over, {}, FMCRASH_EINTERNAL, 0},
        {"dup on a full stack", full_then_dup, {}, FMCRASH_EINVAL, 0},
        {"shr of -16 by 2", Bytes().u8(0x11).sleb(-16).u8(0x32).u8(0x25), {}, 0, uint64_t(-16) >> 2},
        {"shra of -16 by 2", Bytes().u8(0x11).sleb(-16).u8(0x32).u8(0x26), {}, 0, uint64_t(-4)},
        {"shl", {0x33, 0x34, 0x24}, {}, 0, 48},
        {"shift by 64 and more", Bytes().u8(0x31).u8(0x08).u8(64).u8(0x24), {}, 0, 0},
        {"deref_size 3", {0x30, 0x94, 0x03}, {}, FMCRASH_EINVAL, 0},
        {"div", {0x3A, 0x33, 0x1B}, {}, 0, 3},
        {"div by zero", {0x31, 0x30, 0x1B}, {}, FMCRASH_EINVAL, 0},
        {"mod by zero", {0x31, 0x30, 0x1D}, {}, FMCRASH_EINVAL, 0},
        {"mod", {0x3A, 0x33, 0x1D}, {}, 0, 1},
        {"mul and plus and and or xor", {0x33, 0x34, 0x1E, 0x31, 0x22, 0x3F, 0x1A, 0x30, 0x21, 0x31, 0x27}, {}, 0, 12},
        {"neg not abs", Bytes().u8(0x35).u8(0x1F).u8(0x19), {}, 0, 5},
        {"not", {0x30, 0x20}, {}, 0, UINT64_MAX},
        {"plus_uconst", Bytes().u8(0x31).u8(0x23).uleb(300), {}, 0, 301},
        {"const1s const2u const4s const8u", Bytes().u8(0x09).u8(0xFF).u8(0x0A).u16(0xFFFF).u8(0x22), {}, 0, 0xFFFE},
        {"const4s", Bytes().u8(0x0D).u32(0xFFFFFFFE), {}, 0, uint64_t(-2)},
        {"const8u", Bytes().u8(0x0E).u64(0x8877665544332211), {}, 0, 0x8877665544332211},
        {"constu consts", Bytes().u8(0x10).uleb(1000).u8(0x11).sleb(-1).u8(0x22), {}, 0, 999},
        {"drop swap", {0x31, 0x32, 0x33, 0x13, 0x16}, {}, 0, 1},
        {"rot", {0x31, 0x32, 0x33, 0x17}, {}, 0, 2},
        {"pick 2", {0x31, 0x32, 0x33, 0x15, 0x02}, {}, 0, 1},
        {"pick beyond the depth", {0x31, 0x15, 0x01}, {}, FMCRASH_EINVAL, 0},
        {"dup of nothing", {0x12}, {}, FMCRASH_EINVAL, 0},
        {"drop of nothing", {0x13}, {}, FMCRASH_EINVAL, 0},
        {"swap of one", {0x31, 0x16}, {}, FMCRASH_EINVAL, 0},
        {"rot of two", {0x31, 0x32, 0x17}, {}, FMCRASH_EINVAL, 0},
        {"over of one", {0x31, 0x14}, {}, FMCRASH_EINVAL, 0},
        {"abs of nothing", {0x19}, {}, FMCRASH_EINTERNAL, 0},
        {"plus of one", {0x31, 0x22}, {}, FMCRASH_EINTERNAL, 0},
        {"bra taken", {0x35, 0x31, 0x28, 0x01, 0x00, 0x39, 0x32, 0x22}, {}, 0, 7},
        {"bra not taken", {0x35, 0x30, 0x28, 0x01, 0x00, 0x39, 0x32, 0x22}, {}, 0, 11},
        {"bra out of range", {0x31, 0x28, 0x10, 0x00}, {}, FMCRASH_EINVAL, 0},
        {"bra of nothing", {0x28, 0x00, 0x00}, {}, FMCRASH_EINTERNAL, 0},
        {"skip", {0x31, 0x2F, 0x01, 0x00, 0x39, 0x32, 0x22}, {}, 0, 3},
        {"skip backwards out of range", {0x31, 0x2F, 0xF0, 0xFF}, {}, FMCRASH_EINVAL, 0},
        {"a loop is stopped", {0x2F, 0xFD, 0xFF}, {}, FMCRASH_EINVAL, 0},
        {"signed comparisons", Bytes().u8(0x11).sleb(-1).u8(0x30).u8(0x2D), {}, 0, 1},
        {"eq ne ge gt le", {0x32, 0x32, 0x29, 0x31, 0x2E, 0x31, 0x2A}, {}, 0, 0},
        {"breg7 (rsp) + 8", Bytes().u8(0x77).sleb(8), {}, 0, 0x9008},
        {"bregx 6 (rbp) - 16", Bytes().u8(0x92).uleb(6).sleb(-16), {}, 0, 0xA000 - 16},
        {"breg16: no engine register", Bytes().u8(0x80).sleb(0), {}, FMCRASH_ENOTSUP, 0},
        {"deref", Bytes().u8(0x0E).u64(at).u8(0x06), {}, 0, memory},
        {"deref_size 2", Bytes().u8(0x0E).u64(at).u8(0x94).u8(2), {}, 0, 0x0708},
        {"xderef_size 1", Bytes().u8(0x30).u8(0x0E).u64(at).u8(0x95).u8(1), {}, 0, 0x08},
        {"xderef", Bytes().u8(0x30).u8(0x0E).u64(at).u8(0x18), {}, 0, memory},
        {"deref of unmapped memory", {0x30, 0x06}, {}, FMCRASH_ENOTFOUND, 0},
        {"truncated operand", {0x0C, 0x01, 0x02}, {}, FMCRASH_EINVAL, 0},
        {"addr is not supported", Bytes().u8(0x03).u64(0), {}, FMCRASH_ENOTSUP, 0},
        {"reg0 is not supported", {0x50}, {}, FMCRASH_ENOTSUP, 0},
        {"above nop", {0x97}, {}, FMCRASH_ENOTSUP, 0},
        {"nop", {0x31, 0x96}, {}, 0, 1},
        {"initial entries", {0x22}, {40, 2}, 0, 42},
    };
    // The breg cases read rsp 0x9000 and rbp 0xA000 from this state: 0x9000 + 8 = 0x9008 and
    // 0xA000 − 16.
    fmcrash_async_thread_state state = state64(0x9000, 0xA000);
    for (const Case& c : cases) {
        // Starting from 0xDEAD shows whether a failed evaluation wrote the result.
        uint64_t result = 0xDEAD;
        EXPECT_EQ((evaluate<uint64_t, int64_t>(c.code, c.initial, &result, state)), c.err) << c.name;
        if (c.err == 0) {
            EXPECT_EQ(result, c.result) << c.name;
        } else {
            EXPECT_EQ(result, 0xDEADu) << c.name << ": the result is written only on success";
        }
    }
    // A register without a value.
    fmcrash_async_thread_state_clear_reg(&state, FMCRASH_X86_64_RBP);
    uint64_t result;
    // 0x76 is breg6 (rbp). With rbp cleared it has no value, so the evaluation fails with
    // FMCRASH_ENOTFOUND.
    EXPECT_EQ((evaluate<uint64_t, int64_t>(Bytes().u8(0x76).sleb(0), {}, &result, state)), FMCRASH_ENOTFOUND);
    // More than 100 initial entries.
    std::vector<uint64_t> many(101, 1);
    // 101 initial entries exceed the stack's depth before any operation runs, so even a single nop
    // fails.
    EXPECT_EQ((evaluate<uint64_t, int64_t>(Bytes{0x96}, many, &result, state)), FMCRASH_EINTERNAL);
}

TEST(DwarfExpression, TheThirtyTwoBitMemberWrapsInThirtyTwoBits) {
    fmcrash_async_thread_state state = state64(0x9000, 0xA000);
    uint32_t result;
    // 1 − 2 wraps to 0xFFFFFFFF here.
    ASSERT_EQ((evaluate<uint32_t, int32_t>({0x31, 0x32, 0x1C}, {}, &result, state)), 0);
    EXPECT_EQ(result, 0xFFFFFFFFu);
    // const8u keeps only its low 32 bits.
    ASSERT_EQ((evaluate<uint32_t, int32_t>(Bytes().u8(0x0E).u64(0x1122334455667788), {}, &result, state)), 0);
    EXPECT_EQ(result, 0x55667788u);
    // The logical shift acts on the 32-bit pattern 0xFFFFFFF0, giving 0x3FFFFFFC.
    ASSERT_EQ((evaluate<uint32_t, int32_t>(Bytes().u8(0x11).sleb(-16).u8(0x32).u8(0x25), {}, &result, state)), 0);
    EXPECT_EQ(result, 0xFFFFFFF0u >> 2);
}

// ---- the call-frame programme ----

using State = dwarf_cfa_state<uint64_t, int64_t>;
using Rules = std::map<uint32_t, std::pair<int, int64_t>>;

// Collects each register that has a rule as register → (rule kind, value read as signed), so
// offsets such as −8 compare directly.
Rules rulesOf(const State& table) {
    Rules rules;
    dwarf_cfa_state_iterator<uint64_t, int64_t> it(&table);
    uint32_t reg;
    fmcrash_dwarf_cfa_reg_rule_t rule;
    uint64_t value;
    while (it.next(&reg, &rule, &value)) rules[reg] = {rule, static_cast<int64_t>(value)};
    return rules;
}

// Runs a CIE's initial instructions and then `program` (as FDE instructions) up to pc, from location 0x1000.
struct Programme {
    // The default CIE instructions set the CFA to register 7 plus 8. 0x90 0x01 saves register 16
    // at offset 1 × −8 = −8, the {16, {O, −8}} rule most cases expect.
    explicit Programme(const Bytes& program, const Bytes& cie_instructions = Bytes{0x0C, 0x07, 0x08, 0x90, 0x01},
                       const std::string& augmentation = "") {
        Bytes augmentation_data;
        // Augmentation data 0x00 makes set_loc read an 8-byte absolute address.
        if (augmentation == "zR") augmentation_data.u8(0x00);
        cie = entry(section, cieContent(augmentation, augmentation_data, cie_instructions));
        program_offset = section.size();
        section.add(program).u8(0);  // a byte more, so that an empty programme still has a mapping
        program_length = program.size();
    }
    // The CIE's instructions run first into the same table, so the programme starts from its rules
    // and its restore operations return to them. Both runs start at location 0x1000 and stop at
    // pc. The cases use pc 0 to run to the end.
    fmcrash_error_t run(uint64_t pc, State* table) {
        Mapped m(section);
        gnu_ehptr_reader<uint64_t> reader(le());
        fmcrash_async_dwarf_cie_info info;
        fmcrash_error_t err = fmcrash_async_dwarf_cie_info_init<uint64_t>(&info, &m.mobj, le(), &reader,
                                                                          section.address(cie));
        if (err != 0) return err;
        err = table->eval_program(&m.mobj, pc, 0x1000, &info, &reader, le(), section.address(),
                                  info.initial_instructions_offset, info.initial_instructions_length);
        if (err != 0) return err;
        return table->eval_program(&m.mobj, pc, 0x1000, &info, &reader, le(), section.address(), program_offset,
                                   program_length);
    }
    Bytes section;
    size_t cie, program_offset, program_length;
};

TEST(DwarfCfaProgramme, RowsAtAddressesTable) {
    const int O = FMCRASH_DWARF_CFA_REG_RULE_OFFSET;
    // The 99 offset_extended rules for registers 17 to 115, plus the CIE's rule for 16, make the
    // 100 the table accepts; register 200 is the 101st.
    Bytes many;  // 99 rules beside the CIE's: 100 in all
    for (uint32_t r = 17; r < 17 + 99; r++) many.u8(0x05).uleb(r).uleb(1);
    Bytes too_many = many;
    too_many.u8(0x05).uleb(200).uleb(1);
    Bytes nested, too_nested;
    // Five nested remember_state operations fit; a sixth fails with FMCRASH_ENOMEM.
    for (int i = 0; i < 5; i++) nested.u8(0x0A);
    too_nested = nested;
    too_nested.u8(0x0A);
    Bytes pairs;  // seven rules, then many remember/restore pairs: popped states give their rules back
    for (uint32_t r = 0; r < 7; r++) pairs.u8(0x80 | r).uleb(r + 2);
    // Never more than one state is remembered at once, so 40 pairs succeed only if each restore
    // frees the saved state's storage for reuse. Each restore brings the CFA offset back to 8.
    for (int i = 0; i < 40; i++) pairs.u8(0x0A).u8(0x0E).uleb(32).u8(0x0B);

    struct Case {
        const char* name;
        Bytes program;
        uint64_t pc;
        fmcrash_error_t err;
        uint32_t cfa_reg;
        uint64_t cfa_offset;
        Rules rules;
    };
    // Traces: def_cfa_offset 16, then advance_loc 4 to 0x1004. At pc 0x1002 the run stops before
    // offset r3 (2 × −8 = −16); at 0x1004 that rule is applied. In the restore_extended row, r3
    // goes back to no rule, since the CIE had none, and r16 goes back to the CIE's −8. The signed
    // forms give −2 × −8 = 16 and 1 × −8 = −8.
    const Case cases[] = {
        {"advance_loc past pc stops", {0x0E, 16, 0x44, 0x83, 0x02}, 0x1002, 0, 7, 16, {{16, {O, -8}}}},
        {"at the advanced location the rule holds",
         {0x0E, 16, 0x44, 0x83, 0x02},
         0x1004,
         0,
         7,
         16,
         {{16, {O, -8}}, {3, {O, -16}}}},
        {"pc 0 runs to the end", {0x0E, 16, 0x44, 0x83, 0x02}, 0, 0, 7, 16, {{16, {O, -8}}, {3, {O, -16}}}},
        {"between remember and restore",
         {0x0E, 32, 0x86, 0x02, 0x41, 0x0A, 0x0E, 0x08, 0x07, 0x06, 0x41, 0x0B},
         0x1001,
         0,
         7,
         8,
         {{16, {O, -8}}}},
        {"after restore",
         {0x0E, 32, 0x86, 0x02, 0x41, 0x0A, 0x0E, 0x08, 0x07, 0x06, 0x41, 0x0B},
         0x1002,
         0,
         7,
         32,
         {{16, {O, -8}}, {6, {O, -16}}}},
        {"five nested remembers", nested, 0, 0, 7, 8, {{16, {O, -8}}}},
        {"a sixth nested remember", too_nested, 0, FMCRASH_ENOMEM, 0, 0, {}},
        {"restore with nothing remembered", {0x0B}, 0, FMCRASH_EINVAL, 0, 0, {}},
        {"100 rules", many, 0, 0, 7, 8, {}},
        {"the 101st rule", too_many, 0, FMCRASH_ENOMEM, 0, 0, {}},
        {"remember and restore many times", pairs, 0, 0, 7, 8, {}},
        {"restore_extended of a register the CIE had no rule for",
         Bytes().u8(0x83).uleb(2).u8(0x8C).uleb(3).u8(0x90).uleb(4).u8(0x06).uleb(3).u8(0xC0 | 16),
         0,
         0,
         7,
         8,
         {{16, {O, -8}}, {12, {O, -24}}}},
        {"undefined", {0x07, 16}, 0, 0, 7, 8, {}},
        {"same_value register val_offset",
         Bytes().u8(0x08).uleb(3).u8(0x09).uleb(12).uleb(13).u8(0x14).uleb(6).uleb(2),
         0,
         0,
         7,
         8,
         {{16, {O, -8}},
          {3, {FMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0}},
          {12, {FMCRASH_DWARF_CFA_REG_RULE_REGISTER, 13}},
          {6, {FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, -16}}}},
        {"signed forms",
         Bytes().u8(0x11).uleb(3).sleb(-2).u8(0x15).uleb(6).sleb(1).u8(0x12).uleb(6).sleb(-2),
         0,
         0,
         6,
         16,
         {{16, {O, -8}}, {3, {O, 16}}, {6, {FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, -8}}}},
        {"def_cfa_offset_sf", Bytes().u8(0x13).sleb(-4), 0, 0, 7, 32, {{16, {O, -8}}}},
        {"def_cfa_register keeps the offset", Bytes().u8(0x0E).uleb(24).u8(0x0D).uleb(6), 0, 0, 6, 24, {{16, {O, -8}}}},
        {"advance_loc1 2 4",
         Bytes().u8(0x02).u8(1).u8(0x03).u16(1).u8(0x04).u32(1).u8(0x83).uleb(2),
         0x1002,
         0,
         7,
         8,
         {{16, {O, -8}}}},
        {"GNU_args_size is passed over",
         Bytes().u8(0x2E).uleb(16).u8(0x83).uleb(2),
         0,
         0,
         7,
         8,
         {{16, {O, -8}}, {3, {O, -16}}}},
        {"expression past the end", Bytes().u8(0x10).uleb(3).uleb(10).u8(0x30), 0, FMCRASH_EINVAL, 0, 0, {}},
        {"register number beyond 32 bits", Bytes().u8(0x07).uleb(uint64_t(1) << 32), 0, FMCRASH_ENOTSUP, 0, 0, {}},
        {"operand past the end", {0x05, 0x03}, 0, FMCRASH_EINVAL, 0, 0, {}},
        {"unknown opcode", {0x3F}, 0, FMCRASH_ENOTSUP, 0, 0, {}},
    };
    for (const Case& c : cases) {
        Programme programme(c.program);
        State table;
        EXPECT_EQ(programme.run(c.pc, &table), c.err) << c.name;
        if (c.err != 0) continue;
        // The CFA's register and offset are checked in every case that succeeds.
        dwarf_cfa_rule<uint64_t> cfa = table.get_cfa_rule();
        EXPECT_EQ(cfa.reg, c.cfa_reg) << c.name;
        EXPECT_EQ(cfa.offset, c.cfa_offset) << c.name;
        // An empty `rules` means the rules are not compared, so "undefined", "100 rules" and the
        // remember/restore pairs check only the CFA.
        if (!c.rules.empty()) {
            EXPECT_EQ(rulesOf(table), c.rules) << c.name;
        }
    }
}

TEST(DwarfCfaProgramme, CfaForms) {
    // No CFA yet: its register or offset cannot be changed.
    {
        // With empty CIE instructions no CFA is defined, so def_cfa_register has nothing to
        // change.
        Programme programme({0x0D, 0x06}, Bytes());
        State table;
        EXPECT_EQ(programme.run(0, &table), FMCRASH_EINVAL);
    }
    {
        // Here the CFA is defined as an expression (0x0F, one byte lit0), so def_cfa_offset has no
        // register offset to change and fails as well.
        Programme programme({0x0F, 0x01, 0x30, 0x0E, 0x08});
        State table;
        EXPECT_EQ(programme.run(0, &table), FMCRASH_EINVAL);
    }
    // Expressions are kept by the address of their bytes.
    Programme programme(
        Bytes().u8(0x0F).uleb(2).u8(0x77).u8(0x08).u8(0x10).uleb(3).uleb(1).u8(0x31).u8(0x16).uleb(6).uleb(1).u8(0x32));
    State table;
    ASSERT_EQ(programme.run(0, &table), 0);
    dwarf_cfa_rule<uint64_t> cfa = table.get_cfa_rule();
    EXPECT_EQ(cfa.type, FMCRASH_DWARF_CFA_RULE_TYPE_EXPRESSION);
    // The CFA's expression is kept by the address of its bytes, at +2, past the opcode and the
    // length byte.
    EXPECT_EQ(cfa.expression_address, programme.section.address(programme.program_offset + 2));
    EXPECT_EQ(cfa.expression_length, 2u);
    Rules rules = rulesOf(table);
    // A register's expression is kept by the address of its ULEB length, at +6 (the opcode at +4,
    // register 3 at +5), not by its first byte.
    EXPECT_EQ(rules[3], std::make_pair(int(FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION),
                                       int64_t(programme.section.address(programme.program_offset + 6))));
    EXPECT_EQ(rules[6].first, FMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION);
    // set_loc moves to an absolute location (the CIE's pointer encoding).
    Programme located(Bytes().u8(0x01).u64(0x1010).u8(0x83).uleb(2), Bytes{0x0C, 0x07, 0x08}, "zR");
    State before, after;
    // One byte before 0x1010 the set_loc row is not reached; at 0x1010 it is.
    ASSERT_EQ(located.run(0x100F, &before), 0);
    EXPECT_TRUE(rulesOf(before).empty());
    ASSERT_EQ(located.run(0x1010, &after), 0);
    EXPECT_EQ(rulesOf(after).size(), 1u);
}

// Runs `program` alone for a CIE whose data alignment factor is -8, with the machine word W (signed S).
template <typename W, typename S>
fmcrash_error_t runFactored(const Bytes& program) {
    Bytes section;
    section.add(program).u8(0);
    Mapped m(section);
    // A zeroed CIE with only the two factors set. The reader is null because none of these
    // programmes reads an encoded pointer.
    fmcrash_async_dwarf_cie_info cie = {};
    cie.code_alignment_factor = 1;
    cie.data_alignment_factor = -8;
    dwarf_cfa_state<W, S> table;
    return table.eval_program(&m.mobj, 0, 0x1000, &cie, nullptr, le(), section.address(), 0, program.size());
}

TEST(DwarfCfaProgramme, FactoredOffsetsBeyondTheSignedWordAreRefused) {
    // Damaged data: an offset times the data alignment factor that does not fit the machine's signed word refuses
    // the entry; the largest product that fits is taken.
    const int64_t limit32 = int64_t(1) << 28, limit64 = int64_t(1) << 60;  // times -8: the most negative word
    struct Case {
        const char* name;
        bool m64;
        Bytes program;
        fmcrash_error_t err;
    };
    const Case cases[] = {
        {"32-bit offset at the limit", false, Bytes().u8(0x83).uleb(limit32), FMCRASH_ESUCCESS},
        {"32-bit offset past it", false, Bytes().u8(0x83).uleb(limit32 + 1), FMCRASH_EINVAL},
        {"32-bit offset_extended", false, Bytes().u8(0x05).uleb(3).uleb(limit32 + 1), FMCRASH_EINVAL},
        {"32-bit offset_extended_sf", false, Bytes().u8(0x11).uleb(3).sleb(-limit32), FMCRASH_EINVAL},
        {"32-bit val_offset", false, Bytes().u8(0x14).uleb(3).uleb(limit32 + 1), FMCRASH_EINVAL},
        {"32-bit val_offset_sf", false, Bytes().u8(0x15).uleb(3).sleb(limit32 + 1), FMCRASH_EINVAL},
        {"32-bit def_cfa_sf", false, Bytes().u8(0x12).uleb(5).sleb(limit32 + 1), FMCRASH_EINVAL},
        {"32-bit def_cfa_offset_sf", false, Bytes().u8(0x0C).uleb(5).uleb(8).u8(0x13).sleb(limit32 + 1),
         FMCRASH_EINVAL},
        {"64-bit offset at the limit", true, Bytes().u8(0x83).uleb(limit64), FMCRASH_ESUCCESS},
        {"64-bit offset past it", true, Bytes().u8(0x83).uleb(limit64 + 1), FMCRASH_EINVAL},
        {"64-bit def_cfa_sf", true, Bytes().u8(0x12).uleb(5).sleb(-limit64), FMCRASH_EINVAL},
    };
    for (const Case& c : cases) {
        const fmcrash_error_t err = c.m64 ? runFactored<uint64_t, int64_t>(c.program)
                                          : runFactored<uint32_t, int32_t>(c.program);
        EXPECT_EQ(err, c.err) << c.name;
    }
}

// ---- applying the rules ----

TEST(DwarfCfaApply, RulesGiveTheCallersRegisters) {
    uint64_t stack[8] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888};
    // With CFA = rsp + 32 = &stack[4]: the return address at CFA − 8 is stack[3] = 0x4444, rbx at
    // CFA − 16 is stack[2] = 0x3333, and rbp as a value is CFA − 24 = sp + 8.
    uint64_t sp = reinterpret_cast<uintptr_t>(&stack[0]);
    fmcrash_async_thread_state current = state64(sp, 0xB000);
    fmcrash_async_dwarf_cie_info cie = {};
    cie.return_address_register = 16;
    // An expression in memory: its ULEB length, then lit8 minus (CFA - 8).
    Bytes expression = Bytes().uleb(2).u8(0x38).u8(0x1C);
    Bytes cfa_expression = Bytes().u8(0x77).sleb(32);  // rsp + 32

    State table;
    table.set_cfa_register(7, 32);
    table.set_register(16, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, uint64_t(-8));      // return address at CFA-8
    table.set_register(3, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, uint64_t(-16));      // rbx
    table.set_register(6, FMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, uint64_t(-24));  // rbp = CFA-24
    // The register rule takes rbx's value in the current frame, 7, not the rbx restored for the
    // caller.
    table.set_register(12, FMCRASH_DWARF_CFA_REG_RULE_REGISTER, 3);               // r12 = rbx of this frame
    table.set_register(13, FMCRASH_DWARF_CFA_REG_RULE_EXPRESSION, expression.address());
    table.set_register(14, FMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION, expression.address());
    fmcrash_async_thread_state next;
    ASSERT_EQ(table.apply_state(fmcrash_task_self(), &cie, &current, le(), &next), 0);
    auto reg = [&](int r) { return fmcrash_async_thread_state_get_reg(&next, r); };
    // The caller's rsp is the CFA itself.
    EXPECT_EQ(reg(FMCRASH_X86_64_RSP), sp + 32);
    EXPECT_EQ(reg(FMCRASH_X86_64_RIP), 0x4444u);
    EXPECT_EQ(reg(FMCRASH_X86_64_RBX), 0x3333u);
    EXPECT_EQ(reg(FMCRASH_X86_64_RBP), sp + 8);
    EXPECT_EQ(reg(FMCRASH_X86_64_R12), 7u);
    EXPECT_EQ(reg(FMCRASH_X86_64_R13), 0x4444u);
    EXPECT_EQ(reg(FMCRASH_X86_64_R14), sp + 24);
    EXPECT_FALSE(fmcrash_async_thread_state_has_reg(&next, FMCRASH_X86_64_RAX));  // volatile

    // The same CFA through an expression.
    table.set_cfa_expression(cfa_expression.address(), cfa_expression.size());
    ASSERT_EQ(table.apply_state(fmcrash_task_self(), &cie, &current, le(), &next), 0);
    EXPECT_EQ(reg(FMCRASH_X86_64_RIP), 0x4444u);

    struct Failure {
        const char* name;
        void (*change)(State*);
        fmcrash_error_t err;
    };
    // In the last case the CFA becomes rbp + 0 = 0xB000 from state64. The return address is then
    // read at 0xAFF8, and that read fails.
    const Failure failures[] = {
        {"undefined CFA", [](State* t) { *t = State(); }, FMCRASH_EINVAL},
        {"CFA register without an engine register", [](State* t) { t->set_cfa_register(16, 8); }, FMCRASH_ENOTSUP},
        {"a rule for a register without an engine register",
         [](State* t) { t->set_register(40, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, 0); }, FMCRASH_EINVAL},
        {"no return address rule", [](State* t) { t->remove_register(16); }, FMCRASH_EINVAL},
        {"a saved value in unreadable memory", [](State* t) { t->set_cfa_register(6, 0); }, FMCRASH_ENOTFOUND},
    };
    // Each failure starts from a table that would otherwise work: CFA = rsp + 32 and the return
    // address at CFA − 8.
    for (const Failure& f : failures) {
        State t;
        t.set_cfa_register(7, 32);
        t.set_register(16, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, uint64_t(-8));
        f.change(&t);
        EXPECT_EQ(t.apply_state(fmcrash_task_self(), &cie, &current, le(), &next), f.err) << f.name;
    }
    fmcrash_async_thread_state no_sp = current;
    // Without rsp the CFA's register has no value, so no CFA can be computed.
    fmcrash_async_thread_state_clear_reg(&no_sp, FMCRASH_X86_64_RSP);
    State t;
    t.set_cfa_register(7, 32);
    EXPECT_EQ(t.apply_state(fmcrash_task_self(), &cie, &no_sp, le(), &next), FMCRASH_ENOTFOUND);
}

TEST(DwarfCfaApply, ThirtyTwoBitFramesMapTheReturnAddressColumnToEip) {
    // A 32-bit state addresses the low 4 GiB only.
    auto* stack = static_cast<uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ASSERT_NE(stack, MAP_FAILED);
    stack[0] = 0x10, stack[1] = 0x20, stack[2] = 0x30, stack[3] = 0x40;
    fmcrash_async_thread_state current;
    // The 32-bit state is built field by field: stack growing down, 4-byte registers and the
    // 32-bit x86 flavor.
    memset(&current, 0, sizeof(current));
    current.stack_direction = FMCRASH_STACK_DIRECTION_DOWN;
    current.greg_size = 4;
    current.thread.flavor = FMCRASH_X86_THREAD_STATE32;
    fmcrash_async_thread_state_set_reg(&current, FMCRASH_X86_EIP, 0x8000);
    uint64_t base = reinterpret_cast<uintptr_t>(stack);
    fmcrash_async_thread_state_set_reg(&current, FMCRASH_X86_ESP, static_cast<uint32_t>(base));
    dwarf_cfa_state<uint32_t, int32_t> table;
    table.set_cfa_register(5 /* esp in this numbering */, 8);
    table.set_register(8 /* eip */, FMCRASH_DWARF_CFA_REG_RULE_OFFSET, uint32_t(-4));
    fmcrash_async_dwarf_cie_info cie = {};
    cie.return_address_register = 8;
    fmcrash_async_thread_state next;
    ASSERT_EQ(table.apply_state(fmcrash_task_self(), &cie, &current, le(), &next), 0);
    // CFA = esp + 8, so the saved return address at CFA − 4 is stack[1] = 0x20. Column 8 lands in
    // EIP.
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_EIP), 0x20u);
    EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_ESP), base + 8);
    // The page is unmapped only on this path; a failed ASSERT above returns before reaching it.
    munmap(stack, 4096);
}

}  // namespace
