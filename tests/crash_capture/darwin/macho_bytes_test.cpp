// Hand-made Mach-O images and tables for what the tool-built fixtures cannot show: 32-bit and byte-swapped images,
// malformed tables, lazy strings at page edges, the compact unwind index, encodings and their application in
// tables, and the frame readers' order (compact unwind, DWARF from __eh_frame or __debug_frame, frame pointers).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash_capture/FrameCursor.h"
#include "crash_capture/ImageList.h"
#include "crash_capture/bytes.h"
#include "crash_capture/darwin/CompactUnwind.h"
#include "crash_capture/darwin/MachO.h"

namespace {

// ---- a Mach-O image builder ----

struct MOSection {
    // Sections are grouped by segment name into segment commands, in the order their segments
    // first appear.
    std::string segment, name;
    // The section's bytes, placed at a 16-byte aligned address.
    Bytes content;
};
struct MOSymbol {
    std::string name;
    uint8_t type;    // N_SECT 0x0E, with N_EXT 0x01 for exported symbols
    uint64_t value;  // link-time address (the image is linked at 0)
    // n_desc, written as a 16-bit field. ThirtyTwoBitAndSwappedImages sets 0x0008 on its Thumb
    // symbol.
    uint16_t desc = 0;
};

// Lays an image out linked at address 0, file offsets equal to addresses, so that the bytes are the loaded image:
// header and load commands, then each segment's sections in order, then __LINKEDIT with the symbol table.
struct MOBuilder {
    // Chooses the 64-bit magic and the 64-bit sizes of the header, commands and nlist entries.
    bool m64 = true;
    // Byte-reverses every header, command and symbol field, but not names, strings or section
    // contents.
    bool swapped = false;
    uint32_t cputype = 0x01000007;
    bool data_first = false;  // a __DATA segment command before __TEXT's
    // Whether LC_DYSYMTAB follows LC_SYMTAB.
    bool dysymtab = true;
    uint32_t dysymtab_bad = 0;  // added to the exported count
    std::vector<MOSection> sections;
    std::vector<MOSymbol> symbols;  // locals first, then exported, in table order

    // Addresses of the sections once built.
    std::map<std::string, uint64_t> section_address;

    // Every numeric field passes through these, so swapped applies to the whole header, the
    // commands and the symbol table.
    uint32_t s32(uint32_t v) const { return swapped ? __builtin_bswap32(v) : v; }
    uint64_t s64(uint64_t v) const { return swapped ? __builtin_bswap64(v) : v; }
    Bytes& w32(Bytes& b, uint32_t v) const { return b.u32(s32(v)); }
    // A pointer-sized field: 8 bytes in a 64-bit image, otherwise 4 bytes with the value cut to 32
    // bits.
    Bytes& word(Bytes& b, uint64_t v) const { return m64 ? b.u64(s64(v)) : b.u32(s32(static_cast<uint32_t>(v))); }
    // A fixed 16-byte name field, zero-padded. A name of 16 characters or more is cut to 16 with
    // no terminator.
    Bytes& name16(Bytes& b, const std::string& n) const {
        char buffer[16] = {};
        memcpy(buffer, n.data(), std::min<size_t>(16, n.size()));
        return b.put(buffer, 16);
    }

    // Segment commands follow the order of first appearance, with __TEXT added at the front if no
    // section names it.
    Bytes build() {
        std::vector<std::string> segments;
        for (const MOSection& s : sections)
            if (std::find(segments.begin(), segments.end(), s.segment) == segments.end()) segments.push_back(s.segment);
        if (std::find(segments.begin(), segments.end(), "__TEXT") == segments.end())
            segments.insert(segments.begin(), "__TEXT");
        // stable_partition moves every segment but __TEXT ahead of it and keeps the rest in order,
        // so __TEXT's command comes after __DATA's.
        if (data_first)
            std::stable_partition(segments.begin(), segments.end(), [](const std::string& s) { return s != "__TEXT"; });
        bool has_symbols = !symbols.empty();
        // __LINKEDIT, always last, exists only to hold the symbol and string tables.
        if (has_symbols) segments.push_back("__LINKEDIT");

        // The sizes of mach_header, segment_command and section in their 64-bit or 32-bit forms.
        const uint32_t header_size = m64 ? 32 : 28, seg_size = m64 ? 72 : 56, sect_size = m64 ? 80 : 68;
        uint32_t sizeofcmds = 0, ncmds = 0;
        // Worked example, 64-bit with one __TEXT and one __DATA section and symbols: 72+80 + 72+80
        // + 72 for __LINKEDIT, then 24 for LC_SYMTAB and 80 for LC_DYSYMTAB, gives 480 bytes in
        // five commands.
        for (const std::string& seg : segments) {
            uint32_t n = 0;
            for (const MOSection& s : sections) n += s.segment == seg;
            sizeofcmds += seg_size + n * sect_size;
            ncmds++;
        }
        if (has_symbols) sizeofcmds += 24 + (dysymtab ? 80 : 0), ncmds += 1 + (dysymtab ? 1 : 0);

        // Place the contents: __TEXT first (it holds the header), then the other segments.
        std::map<std::string, std::pair<uint64_t, uint64_t>> extent;  // segment: start, end
        // Contents begin after the header and commands, rounded up to 16. In the example, 32 + 480
        // = 512 is already aligned.
        uint64_t at = (header_size + sizeofcmds + 15) & ~uint64_t(15);
        std::vector<std::string> order = segments;
        // Contents are placed with __TEXT first whatever the command order, so __TEXT starts at 0
        // and covers the header.
        std::stable_partition(order.begin(), order.end(), [](const std::string& s) { return s == "__TEXT"; });
        for (const std::string& seg : order) {
            if (seg == "__LINKEDIT") continue;
            // __TEXT's extent starts at 0 to include the header, and every other segment starts at
            // its first section.
            uint64_t start = seg == "__TEXT" ? 0 : at;
            for (const MOSection& s : sections) {
                if (s.segment != seg) continue;
                section_address[s.segment + "," + s.name] = at;
                // Each section takes its size rounded up to 16, so the next section starts
                // aligned.
                at = (at + s.content.size() + 15) & ~uint64_t(15);
            }
            extent[seg] = {start, at};
        }
        // The symbol table follows the last section. An nlist entry is 16 bytes in 64-bit images
        // and 12 in 32-bit ones.
        uint64_t symoff = at, entry = m64 ? 16 : 12;
        Bytes strings;
        // The string table starts with a zero byte, so no symbol's name begins at index 0.
        strings.u8(0);
        std::vector<uint32_t> strx;
        // strx[i] is the offset of symbol i's name in the string table.
        for (const MOSymbol& s : symbols) strx.push_back(static_cast<uint32_t>(strings.size())), strings.str(s.name);
        uint64_t stroff = symoff + symbols.size() * entry;
        // __LINKEDIT covers the symbol table and the strings after it.
        if (has_symbols) extent["__LINKEDIT"] = {symoff, stroff + strings.size()};

        Bytes image;
        // The magic passes through swapping too, so a swapped image shows the byte-reversed magic.
        w32(image, m64 ? 0xFEEDFACF : 0xFEEDFACE);
        w32(image, cputype).u32(s32(3)).u32(s32(6));  // subtype, filetype (dylib)
        w32(image, ncmds);
        w32(image, sizeofcmds);
        // The flags are 0, and a 64-bit header has one more reserved word.
        w32(image, 0);
        if (m64) image.u32(0);
        for (const std::string& seg : segments) {
            uint32_t n = 0;
            for (const MOSection& s : sections) n += s.segment == seg;
            // LC_SEGMENT_64 or LC_SEGMENT, with a command size that covers its section entries.
            w32(image, m64 ? 0x19 : 0x1);
            w32(image, seg_size + n * sect_size);
            name16(image, seg);
            uint64_t start = extent[seg].first, size = extent[seg].second - start;
            // Address and file offset are the same, and so are memory size and file size, since
            // file offsets equal link addresses.
            word(image, start), word(image, size), word(image, start), word(image, size);
            // Maximum and initial protection, then the section count and the flags.
            w32(image, 7), w32(image, 5), w32(image, n), w32(image, 0);
            for (const MOSection& s : sections) {
                if (s.segment != seg) continue;
                name16(image, s.name);
                name16(image, s.segment);
                uint64_t addr = section_address[s.segment + "," + s.name];
                word(image, addr), word(image, s.content.size());
                // Section file offset, then alignment as a power of two (4, for 16 bytes), then
                // relocation and flag fields left at 0. 64-bit sections add a third reserved word.
                w32(image, static_cast<uint32_t>(addr)), w32(image, 4), w32(image, 0), w32(image, 0), w32(image, 0),
                    w32(image, 0), w32(image, 0);
                if (m64) w32(image, 0);
            }
        }
        if (has_symbols) {
            // LC_SYMTAB: table offset, entry count, string offset and string size.
            w32(image, 0x2), w32(image, 24), w32(image, static_cast<uint32_t>(symoff));
            w32(image, static_cast<uint32_t>(symbols.size())), w32(image, static_cast<uint32_t>(stroff));
            w32(image, static_cast<uint32_t>(strings.size()));
            if (dysymtab) {
                uint32_t locals = 0;
                // Symbols without N_EXT count as locals. The ranges below hold only if locals come
                // first in symbols.
                for (const MOSymbol& s : symbols) locals += (s.type & 1) == 0;
                // LC_DYSYMTAB: locals start at 0 and exported symbols right after them.
                // dysymtab_bad inflates the exported count past the table.
                w32(image, 0xB), w32(image, 80), w32(image, 0), w32(image, locals), w32(image, locals);
                w32(image, static_cast<uint32_t>(symbols.size()) - locals + dysymtab_bad);
                // The remaining fourteen fields of the 80-byte command are zero.
                for (int i = 0; i < 14; i++) w32(image, 0);
            }
        }
        std::vector<const MOSection*> placed;
        for (const MOSection& s : sections) placed.push_back(&s);
        // Contents are written in address order, which can differ from the order of sections when
        // __TEXT sections are listed after others.
        std::sort(placed.begin(), placed.end(), [&](const MOSection* a, const MOSection* b) {
            return section_address[a->segment + "," + a->name] < section_address[b->segment + "," + b->name];
        });
        for (const MOSection* s : placed) {
            uint64_t addr = section_address[s->segment + "," + s->name];
            // The gap up to each section's address is filled with zeros.
            if (image.size() < addr) image.zeros(addr - image.size());
            image.add(s->content);
        }
        if (has_symbols) {
            if (image.size() < symoff) image.zeros(symoff - image.size());
            for (size_t i = 0; i < symbols.size(); i++) {
                const MOSymbol& s = symbols[i];
                // An nlist entry: name offset, type, section 1, desc and value.
                w32(image, strx[i]).u8(s.type).u8(1);
                // desc is 16 bits wide, so it is swapped separately here.
                image.u16(swapped ? __builtin_bswap16(s.desc) : s.desc);
                word(image, s.value);
            }
            image.add(strings);
        }
        return image;
    }
};

// A built image listed for the readers (the bytes are the loaded image).
struct MOListed {
    // The image is read in place from the bytes' own memory. The list holds one image at the
    // bytes' address, and record is that image's entry.
    explicit MOListed(const Bytes& image) : bytes(image) {
        fmcrash_nasync_image_list_init(&list, fmcrash_task_self());
        fmcrash_nasync_image_list_append(&list, bytes.address(), "fixture");
        record = fmcrash_async_image_list_next(&list, nullptr);
    }
    ~MOListed() { fmcrash_nasync_image_list_free(&list); }
    // Converts a link address into the loaded one, since the image is linked at 0.
    uint64_t at(uint64_t link_address) const { return bytes.address(link_address); }
    Bytes bytes;
    fmcrash_async_image_list list;
    const fmcrash_async_image* record;
};

struct Named {
    fmcrash_error_t err;
    std::string name;
    uint64_t address = 0;
};
// The callback stores the found symbol's name and address into the Named passed as its context,
// and err is what the search returned.
Named symbolOf(const fmcrash_async_macho* image, uint64_t pc) {
    Named n;
    n.err = fmcrash_async_macho_find_symbol_by_pc(
        image, pc,
        [](uint64_t address, const char* name, void* context) {
            static_cast<Named*>(context)->name = name;
            static_cast<Named*>(context)->address = address;
        },
        &n);
    return n;
}

TEST(MachOBytes, ThirtyTwoBitAndSwappedImages) {
    struct Form {
        bool m64, swapped, data_first;
    };
    // The four forms cover 32-bit and 64-bit images, each with and without swapping, and with
    // __DATA's command either before or after __TEXT's.
    for (const Form form :
         {Form{false, false, false}, Form{false, true, true}, Form{true, true, false}, Form{true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "m64 " << form.m64 << " swapped " << form.swapped << " data first "
                                        << form.data_first);
        MOBuilder b;
        b.m64 = form.m64;
        b.swapped = form.swapped;
        b.data_first = form.data_first;
        // The 32-bit forms take cputype 7, which cpu_type must report back.
        b.cputype = form.m64 ? 0x01000007 : 7;
        b.sections = {{"__TEXT", "__text", Bytes().zeros(64)}, {"__DATA", "__data", Bytes().zeros(16)}};
        b.symbols = {{"_local", 0x0E, 0},
                     {"_first", 0x0F, 0},
                     {"_second", 0x0F, 0},
                     {"_start", 0x0F, 0},
                     {"_thumb", 0x0F, 0, 0x0008}};
        b.build();  // lays the image out: the symbols' places follow
        uint64_t text = b.section_address["__TEXT,__text"];
        // _first and _second share offset 32, and _start sits at __text's start.
        const uint64_t offsets[] = {16, 32, 32, 0, 48};
        // The values change nothing in the layout, so the second build keeps every address of the
        // first.
        for (size_t i = 0; i < b.symbols.size(); i++) b.symbols[i].value = text + offsets[i];
        MOListed image(b.build());
        ASSERT_NE(image.record, nullptr);
        const fmcrash_async_macho& macho = image.record->macho;
        EXPECT_EQ(macho.m64, form.m64);
        EXPECT_EQ(macho.header_size, form.m64 ? 32u : 28u);
        EXPECT_EQ(image.record->cpu_type, b.cputype);
        EXPECT_EQ(macho.ncmds, 5u);  // three segments, LC_SYMTAB, LC_DYSYMTAB
        // __TEXT is found wherever its command stands; the image ends where __TEXT ends.
        EXPECT_EQ(macho.text_vmaddr, 0u);
        // text_size reaches from the header through the end of __text, rounded up to 16.
        EXPECT_EQ(macho.text_size, (text + 64 + 15) & ~uint64_t(15));
        // The last byte of __TEXT belongs to the image and the next byte does not, so __DATA lies
        // outside the image's range even though the bytes hold it.
        EXPECT_EQ(fmcrash_async_image_containing_address(&image.list, image.at(macho.text_size - 1)), image.record);
        EXPECT_EQ(fmcrash_async_image_containing_address(&image.list, image.at(macho.text_size)), nullptr);
        fmcrash_async_mobject data;
        // Mapping __DATA,__data yields a 16-byte object at its loaded address.
        ASSERT_EQ(fmcrash_async_macho_map_section(&macho, "__DATA", "__data", &data), 0);
        EXPECT_EQ(fmcrash_async_mobject_base_address(&data), image.at(b.section_address["__DATA,__data"]));
        EXPECT_EQ(fmcrash_async_mobject_length(&data), 16u);

        // Symbols: exported before local, the first of equal addresses, Thumb definitions with bit 0.
        EXPECT_EQ(symbolOf(&macho, image.at(text + 40)).name, "_first");
        // text+20 is nearer the local _local at 16 than the exported _start at 0, and the local
        // symbol is reported.
        EXPECT_EQ(symbolOf(&macho, image.at(text + 20)).name, "_local");
        // text+15 lies below _local, so _start at 0 is the nearest symbol.
        EXPECT_EQ(symbolOf(&macho, image.at(text + 15)).name, "_start");
        Named thumb = symbolOf(&macho, image.at(text + 50));
        EXPECT_EQ(thumb.name, "_thumb");
        // The address carries bit 0 set: 48 + 1.
        EXPECT_EQ(thumb.address, image.at(text + 48) + 1);
        // One byte below __text is still inside the image but lies before every symbol.
        EXPECT_EQ(symbolOf(&macho, image.at(text) - 1).err, FMCRASH_ENOTFOUND);
    }
}

TEST(MachOBytes, MalformedImagesAndTables) {
    // An unknown magic is no image.
    Bytes junk = Bytes().u32(0x12345678).zeros(60);
    fmcrash_async_macho macho;
    // The first word is not a Mach-O magic.
    EXPECT_EQ(fmcrash_nasync_macho_init(&macho, fmcrash_task_self(), "junk", junk.address()), FMCRASH_EINVAL);
    // No __TEXT segment.
    MOBuilder no_text;
    no_text.sections = {{"__DATA", "__data", Bytes().zeros(16)}};
    Bytes without = no_text.build();
    // (The builder always adds __TEXT: rename it in the bytes.)
    for (size_t i = 0; i + 6 < without.size(); i++)
        if (memcmp(&without.data[i], "__TEXT", 6) == 0) memcpy(&without.data[i], "__TEXX", 6);
    EXPECT_EQ(fmcrash_nasync_macho_init(&macho, fmcrash_task_self(), "x", without.address()), FMCRASH_EINVAL);

    MOBuilder b;
    b.sections = {{"__TEXT", "__text", Bytes().zeros(32)}};
    b.symbols = {{"_a", 0x0F, 0x40}};
    // Exported range beyond the table.
    b.dysymtab_bad = 5;
    MOListed bad_ranges(b.build());
    ASSERT_NE(bad_ranges.record, nullptr);
    // pc 0x50 is above _a at 0x40, and the bad exported range makes the search fail with EINVAL.
    EXPECT_EQ(symbolOf(&bad_ranges.record->macho, bad_ranges.at(0x50)).err, FMCRASH_EINVAL);
    // Without LC_DYSYMTAB the whole table is searched.
    b.dysymtab_bad = 0;
    b.dysymtab = false;
    MOListed whole(b.build());
    EXPECT_EQ(symbolOf(&whole.record->macho, whole.at(0x50)).name, "_a");
    // Without a symbol table nothing is found.
    b.symbols.clear();
    MOListed none(b.build());
    EXPECT_EQ(symbolOf(&none.record->macho, none.at(0x50)).err, FMCRASH_ENOTFOUND);
}

TEST(MachOBytes, LazyStringsAtPageEdges) {
    // Three pages: strings are read from the first two, and the third is made unreadable.
    long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    memset(pages, 'a', 3 * page);
    // Worked example: the string starts 50 bytes before the end of the first page and ends at page
    // + 100, so its length is 50 + 100 = 150.
    pages[page + 100] = 0;  // a string from the end of page 1 into page 2
    mprotect(pages + 2 * page, page, PROT_NONE);
    // A zeroed image with just this task is enough to read a string at an absolute address.
    fmcrash_async_macho image = {};
    image.task = fmcrash_task_self();
    fmcrash_async_macho_string string;
    uint64_t length;
    fmcrash_async_macho_string_init(&string, &image, reinterpret_cast<uintptr_t>(pages + page - 50));
    ASSERT_EQ(fmcrash_async_macho_string_get_length(&string, &length), 0);
    EXPECT_EQ(length, 150u);
    const char* pointer;
    ASSERT_EQ(fmcrash_async_macho_string_get_pointer(&string, &pointer), 0);
    EXPECT_EQ(std::string(pointer), std::string(150, 'a'));
    fmcrash_async_macho_string_free(&string);
    // A string of more than one page is read whole.
    pages[page + 100] = 'a';
    pages[2 * page - 1] = 0;
    fmcrash_async_macho_string_init(&string, &image, reinterpret_cast<uintptr_t>(pages + 10));
    ASSERT_EQ(fmcrash_async_macho_string_get_length(&string, &length), 0);
    EXPECT_EQ(length, uint64_t(2 * page - 11));
    fmcrash_async_macho_string_free(&string);
    // One that runs into an unreadable page.
    pages[2 * page - 1] = 'a';
    fmcrash_async_macho_string_init(&string, &image, reinterpret_cast<uintptr_t>(pages + page + 10));
    EXPECT_EQ(fmcrash_async_macho_string_get_length(&string, &length), FMCRASH_EINVAL);
    EXPECT_EQ(fmcrash_async_macho_string_get_pointer(&string, &pointer), FMCRASH_EACCESS);
    munmap(pages, 3 * page);
}

// ---- compact unwind tables ----

// A __unwind_info with a regular page for functions 0x100 and 0x140, a compressed page from 0x200 (entries 0x200,
// 0x240, 0x280), and the sentinel at 0x300. Two common encodings; the compressed page has two of its own.
Bytes unwindInfo(uint32_t page_kind_override = 0) {
    Bytes s;
    // Version 1, two common encodings at 28, no personalities at 36, and three index entries at
    // 36.
    s.u32(1).u32(28).u32(2).u32(36).u32(0).u32(36).u32(3);  // header
    s.u32(0x01000000).u32(0x02010000);                      // common encodings at 28
    // index at 36: three entries of 12 bytes
    size_t index = s.size();
    // Each index entry holds a function offset, its page's offset in the section, and an LSDA
    // offset left at 0.
    s.zeros(36);
    size_t regular = s.size();
    // Regular page: kind 2, entries 8 bytes from the page start, two of them, each a function
    // offset and an encoding.
    s.u32(page_kind_override ? page_kind_override : 2).u16(8).u16(2);
    s.u32(0x100).u32(0x0A000000).u32(0x140).u32(0x0B000000);
    size_t compressed = s.size();
    // Compressed page: kind 3, entries at 12, three of them, and the page's own encodings at 24,
    // two of them.
    s.u32(3).u16(12).u16(3).u16(24).u16(2);
    // Each compressed entry has its encoding index in the top byte and its function offset from
    // the index entry's 0x200 in the low 24 bits, so the entries start at 0x200, 0x240 and 0x280.
    s.u32((0u << 24) | 0x00).u32((2u << 24) | 0x40).u32((3u << 24) | 0x80);  // common 0, page 0, page 1
    s.u32(0x0C000000).u32(0x0D000000);                                       // the page's encodings
    // The page offsets are known only once both pages are laid out: 72 for the regular page and 96
    // for the compressed one.
    s.set32(index + 0, 0x100), s.set32(index + 4, static_cast<uint32_t>(regular));
    s.set32(index + 12, 0x200), s.set32(index + 16, static_cast<uint32_t>(compressed));
    // The third entry is the sentinel at 0x300, with no page.
    s.set32(index + 24, 0x300);
    return s;
}

TEST(CompactUnwindTable, TwoLevelLookup) {
    Bytes table = unwindInfo();
    fmcrash_async_mobject mobj;
    ASSERT_EQ(fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), table.address(), table.size(), true), 0);
    fmcrash_async_cfe_reader reader;
    ASSERT_EQ(fmcrash_async_cfe_reader_init(&reader, &mobj, FMCRASH_CPU_TYPE_X86_64), 0);
    struct Case {
        uint64_t pc;
        fmcrash_error_t err;
        uint32_t function, encoding;
    };
    // 0x1FF falls after the regular page's last entry and before the compressed page, so 0x140
    // covers it. Encoding index 0 picks the first common encoding.
    const Case cases[] = {
        {0xFF, FMCRASH_ENOTFOUND, 0, 0},  // below the first function
        {0x100, 0, 0x100, 0x0A000000},   {0x13F, 0, 0x100, 0x0A000000},  {0x140, 0, 0x140, 0x0B000000},
        {0x1FF, 0, 0x140, 0x0B000000},   {0x200, 0, 0x200, 0x01000000},   // a common encoding
        {0x240, 0, 0x240, 0x0C000000},                                    // index = common count: the page's first
        {0x2FF, 0, 0x280, 0x0D000000},   {0x5000, 0, 0x280, 0x0D000000},  // beyond the sentinel: the last entry
    };
    for (const Case& c : cases) {
        uint32_t function = 0, encoding = 0;
        EXPECT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, c.pc, &function, &encoding), c.err) << std::hex << c.pc;
        if (c.err != 0) continue;
        EXPECT_EQ(function, c.function) << std::hex << c.pc;
        EXPECT_EQ(encoding, c.encoding) << std::hex << c.pc;
    }
    fmcrash_async_mobject_free(&mobj);

    // Malformed tables.
    struct Bad {
        const char* name;
        void (*change)(Bytes*);
        uint32_t cpu;
        fmcrash_error_t init_err, find_err;
    };
    // Offset 0 is the version and offset 24 the index count. On this little-endian host, the byte
    // edits hit the regular page's entry count (72 + 6) and the top byte of the compressed page's
    // first entry (96 + 12 + 3). That top byte is its encoding index, and 9 exceeds the four
    // encodings it may name.
    const Bad bad[] = {
        {"version 2", [](Bytes* t) { t->set32(0, 2); }, FMCRASH_CPU_TYPE_X86_64, FMCRASH_ENOTSUP, 0},
        {"a CPU without compact unwinding", [](Bytes*) {}, 18, FMCRASH_ENOTSUP, 0},
        {"one index entry", [](Bytes* t) { t->set32(24, 1); }, FMCRASH_CPU_TYPE_X86_64, 0, FMCRASH_ENOTFOUND},
        {"index beyond the section", [](Bytes* t) { t->set32(24, 1000); }, FMCRASH_CPU_TYPE_X86_64, 0, FMCRASH_EINVAL},
        {"unknown page kind", [](Bytes* t) { *t = unwindInfo(7); }, FMCRASH_CPU_TYPE_X86_64, 0, FMCRASH_EINVAL},
        {"page entries beyond the section", [](Bytes* t) { t->data[72 + 6] = 0xFF; }, FMCRASH_CPU_TYPE_X86_64, 0,
         FMCRASH_EINVAL},
        {"a page encoding index beyond the page's", [](Bytes* t) { t->data[108 + 3] = 9; }, FMCRASH_CPU_TYPE_X86_64, 0,
         FMCRASH_EINVAL},
    };
    for (const Bad& b : bad) {
        Bytes t = unwindInfo();
        b.change(&t);
        ASSERT_EQ(fmcrash_async_mobject_init(&mobj, fmcrash_task_self(), t.address(), t.size(), true), 0);
        EXPECT_EQ(fmcrash_async_cfe_reader_init(&reader, &mobj, b.cpu), b.init_err) << b.name;
        // Only tables that init accepts are searched.
        if (b.init_err == 0) {
            uint32_t function, encoding;
            // The bad encoding index sits in the entry for 0x200, and every other case looks up
            // 0x100.
            uint64_t pc = std::string(b.name) == "a page encoding index beyond the page's" ? 0x200 : 0x100;
            EXPECT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, pc, &function, &encoding), b.find_err) << b.name;
        }
        fmcrash_async_mobject_free(&mobj);
    }
}

TEST(CompactUnwindTable, EncodingsAndRegisterPermutations) {
    const uint32_t N = FMCRASH_ASYNC_CFE_NO_REGISTER;
    struct Case {
        uint32_t cpu, encoding;
        fmcrash_error_t err;
        fmcrash_async_cfe_type type;
        uint64_t offset_or_size;
        uint32_t adjust, ra;
        std::vector<uint32_t> saved;
    };
    // Each case gives the entry kind, the offset or stack size, the indirect adjustment, the
    // return-address register (N for none) and the saved registers in slot order. Unknown modes
    // and CPUs give ENOTSUP, and an invalid register slot or count gives EINVAL.
    const Case cases[] = {
        {FMCRASH_CPU_TYPE_X86_64, 0x00000000, 0, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},
        {FMCRASH_CPU_TYPE_X86_64,
         0x01020008,
         0,
         FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR,
         uint64_t(-16),
         0,
         N,
         {N, FMCRASH_X86_64_RBX}},
        {FMCRASH_CPU_TYPE_X86_64,
         0x01030161,
         0,
         FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR,
         uint64_t(-24),
         0,
         N,
         {FMCRASH_X86_64_RBX, FMCRASH_X86_64_R14, FMCRASH_X86_64_R15}},
        {FMCRASH_CPU_TYPE_X86_64,
         0x02051800,
         0,
         FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD,
         40,
         0,
         N,
         {FMCRASH_X86_64_RBX, FMCRASH_X86_64_R12, FMCRASH_X86_64_R13, FMCRASH_X86_64_R14, FMCRASH_X86_64_R15,
          FMCRASH_X86_64_RBP}},
        {FMCRASH_CPU_TYPE_X86_64,
         0x03044400,
         0,
         FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT,
         4,
         16,
         N,
         {FMCRASH_X86_64_RBX}},
        {FMCRASH_CPU_TYPE_X86_64, 0x04001234, 0, FMCRASH_ASYNC_CFE_TYPE_DWARF, 0x1234, 0, N, {}},
        {FMCRASH_CPU_TYPE_X86_64, 0x05000000, FMCRASH_ENOTSUP, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},
        {FMCRASH_CPU_TYPE_X86_64, 0x01000007, FMCRASH_EINVAL, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},  // slot 7
        {FMCRASH_CPU_TYPE_X86_64, 0x02011C00, FMCRASH_EINVAL, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},  // count 7
        {FMCRASH_CPU_TYPE_X86, 0x01020001, 0, FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR, uint64_t(-8), 0, N, {FMCRASH_X86_EBX}},
        {FMCRASH_CPU_TYPE_X86, 0x02030405, 0, FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD, 12, 0, N, {FMCRASH_X86_EBP}},
        {FMCRASH_CPU_TYPE_X86, 0x03082400, 0, FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT, 8, 4, N, {FMCRASH_X86_EBX}},
        {FMCRASH_CPU_TYPE_ARM64, 0x02002011, 0, FMCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD, 32, 0, 32, {31, 30, 23, 22}},
        {FMCRASH_CPU_TYPE_ARM64, 0x03000040, 0, FMCRASH_ASYNC_CFE_TYPE_DWARF, 0x40, 0, N, {}},
        {FMCRASH_CPU_TYPE_ARM64, 0x04000008, 0, FMCRASH_ASYNC_CFE_TYPE_FRAME_PTR, uint64_t(-16), 0, N, {29, 28}},
        {FMCRASH_CPU_TYPE_ARM64, 0x01000000, FMCRASH_ENOTSUP, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},
        {18, 0x01000000, FMCRASH_ENOTSUP, FMCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, N, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cpu << " " << c.encoding);
        fmcrash_async_cfe_entry entry;
        ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, c.cpu, c.encoding), c.err);
        if (c.err != 0) continue;
        EXPECT_EQ(fmcrash_async_cfe_entry_type(&entry), c.type);
        EXPECT_EQ(entry.offset_or_size, c.offset_or_size);
        EXPECT_EQ(entry.indirect_adjust, c.adjust);
        EXPECT_EQ(entry.ra_register, c.ra);
        EXPECT_EQ(std::vector<uint32_t>(entry.saved_registers, entry.saved_registers + entry.saved_count), c.saved);
    }
    // Permutations: digit i picks the i-th of the numbers not yet taken.
    struct Permutation {
        uint32_t permutation, count;
        fmcrash_error_t err;
        std::vector<uint32_t> numbers;
    };
    // Worked example: with count 3, permutation 23 = 1*20 + 0*4 + 3. The picks are index 1 of 1-6
    // (2), index 0 of the rest (1), and index 3 of 3,4,5,6 (6). 720 = 6! has no digits for six
    // picks.
    const Permutation permutations[] = {
        {0, 6, 0, {1, 2, 3, 4, 5, 6}},
        {719, 6, 0, {6, 5, 4, 3, 2, 1}},
        {720, 6, FMCRASH_EINVAL, {}},
        {119, 5, 0, {1, 6, 5, 4, 3}},
        {5, 1, 0, {6}},
        {6, 1, FMCRASH_EINVAL, {}},
        {7, 2, 0, {2, 4}},
        {23, 3, 0, {2, 1, 6}},
        {0, 0, 0, {}},
        {0, 7, FMCRASH_EINVAL, {}},
    };
    for (const Permutation& p : permutations) {
        uint32_t numbers[6] = {};
        ASSERT_EQ(fmcrash_async_cfe_register_decode(p.permutation, p.count, numbers), p.err) << p.permutation;
        if (p.err == 0) {
            EXPECT_EQ(std::vector<uint32_t>(numbers, numbers + p.count), p.numbers) << p.permutation;
        }
    }
    uint32_t reg;
    // Register number 0 maps to no register, 7 is out of range on x86-64, and no numbers are
    // mapped for ARM64.
    EXPECT_EQ(fmcrash_async_map_register_name(0, &reg, FMCRASH_CPU_TYPE_X86_64), 0);
    EXPECT_EQ(reg, N);
    EXPECT_EQ(fmcrash_async_map_register_name(7, &reg, FMCRASH_CPU_TYPE_X86_64), FMCRASH_EINVAL);
    EXPECT_EQ(fmcrash_async_map_register_name(1, &reg, FMCRASH_CPU_TYPE_ARM64), FMCRASH_ENOTSUP);
}

// Only rip, rsp and rbp are set; every other register of the zeroed context is 0.
fmcrash_async_thread_state stateAt(uint64_t rip, uint64_t rsp, uint64_t rbp) {
    ucontext_t context;
    memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(rip);
    context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(rsp);
    context.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(rbp);
    fmcrash_async_thread_state state;
    fmcrash_async_thread_state_mcontext_init(&state, &context);
    return state;
}

TEST(CompactUnwindTable, ApplyingEntries) {
    // Each stack word holds 0x1000 plus its index, so a restored value names the slot it came
    // from.
    uint64_t stack[16];
    for (int i = 0; i < 16; i++) stack[i] = 0x1000 + i;
    uint64_t sp = reinterpret_cast<uintptr_t>(stack);
    auto reg = [](const fmcrash_async_thread_state& s, int r) { return fmcrash_async_thread_state_get_reg(&s, r); };
    fmcrash_async_cfe_entry entry;
    fmcrash_async_thread_state next;

    // Frame based, slot 0 empty and slot 1 rbx: only rbx, from fp + offset + 8.
    fmcrash_async_thread_state framed = stateAt(0x5000, sp, sp + 8 * 4);
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x01020008), 0);
    ASSERT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &framed, &entry, &next), 0);
    // Worked example: fp = stack[4] gives rbp 0x1004, rip stack[5] = 0x1005, rsp fp + 16 = sp +
    // 48, and rbx at fp - 16 + 8 = stack[3].
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RBP), 0x1004u);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RIP), 0x1005u);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RSP), sp + 8 * 6);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RBX), 0x1003u);                            // fp - 16 + 8
    EXPECT_FALSE(fmcrash_async_thread_state_has_reg(&next, FMCRASH_X86_64_RAX));  // volatile

    // Frameless, count 6 and permutation 0: rbx, r12, r13, r14, r15, rbp from the lowest address.
    fmcrash_async_thread_state frameless = stateAt(0x5000, sp, 0);
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x02081800), 0);  // 64 bytes
    ASSERT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &frameless, &entry, &next), 0);
    // The return address is the last word of the 64-byte frame, stack[7], and the six registers
    // are stack[1] to stack[6].
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RSP), sp + 64);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RIP), 0x1007u);
    const int order[] = {FMCRASH_X86_64_RBX, FMCRASH_X86_64_R12, FMCRASH_X86_64_R13,
                         FMCRASH_X86_64_R14, FMCRASH_X86_64_R15, FMCRASH_X86_64_RBP};
    for (int i = 0; i < 6; i++) EXPECT_EQ(reg(next, order[i]), 0x1001u + i) << i;

    // Frameless indirect: the stack size is read from the function's code, plus 8 x bits 13-15.
    Bytes code = Bytes().u8(0x53).u8(0x48).u8(0x81).u8(0xEC).u32(32).u8(0xC3);                // push rbx; sub rsp, 32
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x03044400), 0);  // +16, one register
    // The code's address is passed as the function start, and the stack size 32 is read from the
    // sub instruction's immediate. 32 + 16 = 48 bytes, so rip is stack[5] and rbx is stack[4].
    ASSERT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), code.address(), &frameless, &entry, &next), 0);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RSP), sp + 48);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RIP), 0x1005u);
    EXPECT_EQ(reg(next, FMCRASH_X86_64_RBX), 0x1004u);

    // Entries that carry no rule, missing registers, other processors.
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x04000010), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &framed, &entry, &next), FMCRASH_ENOTSUP);
    // Encoding 0 carries no unwind information.
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &framed, &entry, &next), FMCRASH_ENOTSUP);
    fmcrash_async_thread_state bare = framed;
    // With every register cleared, the frame-based and frameless entries lack the registers they
    // start from.
    fmcrash_async_thread_state_clear_all_regs(&bare);
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x01000000), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &bare, &entry, &next), FMCRASH_ENOTFOUND);
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86_64, 0x02010000), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &bare, &entry, &next), FMCRASH_ENOTFOUND);
    // Entries for ARM64 and 32-bit x86 decode, but applying them gives ENOTSUP.
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_ARM64, 0x02001000), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &framed, &entry, &next), FMCRASH_ENOTSUP);
    ASSERT_EQ(fmcrash_async_cfe_entry_init(&entry, FMCRASH_CPU_TYPE_X86, 0x01000000), 0);
    EXPECT_EQ(fmcrash_async_cfe_entry_apply(fmcrash_task_self(), 0, &framed, &entry, &next), FMCRASH_ENOTSUP);
}

// ---- the readers in order ----

// .eh_frame bytes with one CIE (CFA rsp+8, return address at CFA-8) and one FDE for [start, start + 0x40) whose
// programme is `program`; addresses are absolute (no augmentation).
Bytes ehFrame(uint64_t start, const Bytes& program, bool debug_frame = false) {
    Bytes s;
    // CIE: id 0 in __eh_frame or 0xFFFFFFFF in __debug_frame, version 1, empty augmentation, code
    // alignment 1, data alignment -8, and return address column 16.
    Bytes cie = Bytes().u32(debug_frame ? 0xFFFFFFFF : 0).u8(1).str("").uleb(1).sleb(-8).uleb(16);
    // DW_CFA_def_cfa sets the CFA to register 7 + 8, and DW_CFA_offset puts column 16 at 1 x -8,
    // which is CFA-8.
    cie.u8(0x0C).u8(7).u8(8).u8(0x90).u8(1);
    s.u32(static_cast<uint32_t>(cie.size())).add(cie);
    // In __eh_frame the CIE pointer is the distance back from this field to the CIE's start; in
    // __debug_frame it is offset 0 in the section. An 8-byte start and the 0x40 range follow.
    Bytes fde = Bytes().u32(debug_frame ? 0 : static_cast<uint32_t>(s.size() + 4)).u64(start).u64(0x40).add(program);
    s.u32(static_cast<uint32_t>(fde.size())).add(fde);
    // A zero length ends the table.
    return s.u32(0);
}

// An image with code at __text, its call-frame information in __eh_frame (or __debug_frame), and optionally a
// compact unwind table whose one function has `encoding`.
struct ReaderImage {
    ReaderImage(const Bytes& program, bool debug_frame, bool compact, uint32_t encoding = 0) {
        MOBuilder b;
        // The FDE's absolute range is written once the image is in place (below).
        Bytes frames = ehFrame(0, program, debug_frame);
        b.sections = {{"__TEXT", "__text", Bytes().zeros(0x40)},
                      {debug_frame ? "__DWARF" : "__TEXT", debug_frame ? "__debug_frame" : "__eh_frame", frames}};
        // A 68-byte placeholder reserves the table's space, so the second build keeps __text's
        // address.
        if (compact) b.sections.push_back({"__TEXT", "__unwind_info", Bytes().zeros(68)});
        b.build();  // lays the image out
        uint64_t text = b.section_address["__TEXT,__text"];
        if (compact) {
            b.sections.pop_back();
            Bytes u;
            // Version 1, no common encodings and no personalities at 28, and two index entries at
            // 28.
            u.u32(1).u32(28).u32(0).u32(28).u32(0).u32(28).u32(2);
            // The index holds __text's function with its page at 52, then the sentinel at __text +
            // 0x40.
            u.u32(static_cast<uint32_t>(text)).u32(52).u32(0).u32(static_cast<uint32_t>(text + 0x40)).u32(0).u32(0);
            // One regular page with one entry, for __text, carrying encoding.
            u.u32(2).u16(8).u16(1).u32(static_cast<uint32_t>(text)).u32(encoding);
            b.sections.push_back({"__TEXT", "__unwind_info", u});
        }
        image = std::make_unique<MOListed>(b.build());
        function = image->at(text);
        // The FDE's absolute start: the loaded address of __text.
        uint64_t section = b.section_address[debug_frame ? "__DWARF,__debug_frame" : "__TEXT,__eh_frame"];
        // Worked offset: 4 for the CIE length, then 14 for the CIE (4 id, 1 version, 1
        // augmentation, 1 each for the two alignments and the return column, 5 of instructions),
        // then 4 for the FDE length and 4 for its CIE pointer.
        uint64_t start_field = section + 4 + (4 + 1 + 1 + 1 + 1 + 1 + 5) + 4 + 4;
        // The loaded function address is written into the listed bytes themselves.
        image->bytes.set64(start_field, function);
    }
    std::unique_ptr<MOListed> image;
    uint64_t function;
};

// The instruction pointer of the frame the standard readers find above `at`; 0 when they find none.
uint64_t callerPc(const fmcrash_async_thread_state& at, const fmcrash_async_image_list* list) {
    fmframe_cursor cursor;
    fmframe_cursor_init(&cursor, fmcrash_task_self(), &at, list);
    uint64_t pc = 0;
    // The first step yields the frame at `at` and the second its caller, whose register 0 is read
    // as the pc.
    if (fmframe_cursor_next(&cursor) != 0 || fmframe_cursor_next(&cursor) != 0) return 0;
    fmframe_cursor_get_reg(&cursor, 0, &pc);
    return pc;
}

TEST(FrameReaders, CompactThenDwarfThenFramePointer) {
    // stack[0] is read as the saved rbx and stack[1] as the return address.
    uint64_t stack[8] = {0xAAAA, 0x7777, 0, 0, 0, 0, 0, 0};
    // A frame-pointer frame: saved rbp 0 and return address 0x9999.
    uint64_t fp_frame[2] = {0, 0x9999};  // saved frame pointer, return address
    uint64_t sp = reinterpret_cast<uintptr_t>(stack);
    fmcrash_async_thread_state next;

    // DWARF: rbx saved at CFA-16 after one push (CFA rsp+16).
    Bytes program = Bytes().u8(0x0E).u8(16).u8(0x83).u8(2);
    {
        // The programme applies DW_CFA_def_cfa_offset 16 and then DW_CFA_offset for rbx (3) at 2 x
        // -8. With CFA = sp + 16, rbx is read at sp and the return address at sp + 8.
        ReaderImage image(program, false, false);
        fmcrash_async_thread_state at = stateAt(image.function + 4, sp, 0);
        ASSERT_EQ(fmframe_cursor_read_dwarf_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next), 0);
        EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_64_RIP), 0x7777u);
        EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_64_RBX), 0xAAAAu);
        EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_64_RSP), sp + 16);
        // No compact unwind table: the compact reader has nothing to say.
        EXPECT_EQ(fmframe_cursor_read_compact_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next),
                  FMFRAME_ENOTSUP);
        // A pc outside every FDE.
        fmcrash_async_thread_state outside = stateAt(image.function + 0x3F + 1, sp, 0);
        EXPECT_EQ(fmframe_cursor_read_dwarf_unwind(fmcrash_task_self(), &image.image->list, &outside, nullptr, &next),
                  FMFRAME_ENOTSUP);
    }
    // From __debug_frame when there is no __eh_frame.
    {
        ReaderImage image(program, true, false);
        fmcrash_async_thread_state at = stateAt(image.function + 4, sp, 0);
        ASSERT_EQ(fmframe_cursor_read_dwarf_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next), 0);
        EXPECT_EQ(fmcrash_async_thread_state_get_reg(&next, FMCRASH_X86_64_RIP), 0x7777u);
    }
    // A compact entry that defers to DWARF: the compact reader fails, the cursor goes on to DWARF.
    {
        ReaderImage image(program, false, true, 0x04000000);
        fmcrash_async_thread_state at = stateAt(image.function + 4, sp, 0);
        EXPECT_NE(fmframe_cursor_read_compact_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next), 0);
        EXPECT_EQ(callerPc(at, &image.image->list), 0x7777u);
    }
    // A compact entry with no unwind information ends the walk.
    {
        ReaderImage image(program, false, true, 0x00000000);
        fmcrash_async_thread_state at = stateAt(image.function + 4, sp, 0);
        EXPECT_EQ(fmframe_cursor_read_compact_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next),
                  FMFRAME_ENOFRAME);
    }
    // A programme that saves a register without an engine register: the DWARF step fails and the cursor falls back
    // to the frame pointer.
    {
        // DW_CFA_offset_extended for register 40, which has no engine register. The cursor then
        // follows rbp to fp_frame.
        ReaderImage image(Bytes().u8(0x0E).u8(16).u8(0x05).uleb(40).uleb(2), false, false);
        fmcrash_async_thread_state at = stateAt(image.function + 4, sp, reinterpret_cast<uintptr_t>(fp_frame));
        EXPECT_EQ(fmframe_cursor_read_dwarf_unwind(fmcrash_task_self(), &image.image->list, &at, nullptr, &next),
                  FMFRAME_ENOFRAME);
        EXPECT_EQ(callerPc(at, &image.image->list), 0x9999u);
    }
}

}  // namespace
