// The Mach-O reader, the symbol lookup, the Objective-C metadata parser and the compact unwind reader on fixture
// images built at test time for the macOS target, each compared with llvm-objdump-14 and llvm-nm-14. The compact
// unwind reader also walks a live stack through the fixture's own code, run in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_capture/FrameCursor.h"
#include "crash_capture/ImageList.h"
#include "crash_capture/Symbols.h"
#include "crash_capture/darwin/CompactUnwind.h"
#include "crash_capture/darwin/macho_fixtures.h"

namespace {

// A fixture loaded and listed.
struct Fixture {
    // The fixture is appended only if it loaded, so a failed load leaves the list empty. `record`
    // then holds whatever `next` returns after nullptr, and each test checks it with ASSERT_NE
    // before using it.
    explicit Fixture(const std::string& path) : image(path) {
        fmcrash_nasync_image_list_init(&list, fmcrash_task_self());
        if (image.loaded()) fmcrash_nasync_image_list_append(&list, image.header(), path.c_str());
        record = fmcrash_async_image_list_next(&list, nullptr);
    }
    // The destructor body frees the image list before the members are destroyed, so the list is
    // released while the fixture's pages are still mapped.
    ~Fixture() { fmcrash_nasync_image_list_free(&list); }
    LoadedMachO image;
    fmcrash_async_image_list list;
    const fmcrash_async_image* record = nullptr;
};

// Holds one lookup's outcome. `name` and `address` change only when the callback runs, so a failed
// lookup leaves an empty name and address 0 beside the error.
struct Found {
    fmcrash_error_t err;
    std::string name;
    uint64_t address = 0;
};

// Passes `strategy` through unchanged; the tests use 1, 2 and 3. `cache` may be nullptr for
// lookups that keep no state between calls. The capture-less lambda converts to a plain function
// pointer, and `found` reaches it as the context.
Found lookup(const fmcrash_async_image* image, uint32_t strategy, uint64_t pc, fmcrash_async_symbol_cache* cache) {
    Found found;
    found.err = fmcrash_async_find_symbol(
        image, strategy, cache, pc,
        [](uint64_t address, const char* name, void* context) {
            // Assigning the C string to a std::string copies it, so the result does not depend on
            // the lifetime of the callback's buffer.
            static_cast<Found*>(context)->name = name;
            static_cast<Found*>(context)->address = address;
        },
        &found);
    return found;
}

// Maps llvm-objdump's load command names to their numeric `cmd` values. An unknown name gives 0,
// which the caller takes as "check the size only". LC_DYLD_INFO_ONLY carries the LC_REQ_DYLD high
// bit, hence 0x80000022.
uint32_t loadCommandNumber(const std::string& name) {
    static const std::map<std::string, uint32_t> kNumbers = {
        {"LC_SEGMENT_64", 0x19},      {"LC_SYMTAB", 0x2},        {"LC_DYSYMTAB", 0xB},
        {"LC_ID_DYLIB", 0xD},         {"LC_UUID", 0x1B},         {"LC_BUILD_VERSION", 0x32},
        {"LC_FUNCTION_STARTS", 0x26}, {"LC_DATA_IN_CODE", 0x29}, {"LC_DYLD_INFO_ONLY", 0x80000022},
        {"LC_LOAD_DYLIB", 0xC}};
    auto it = kNumbers.find(name);
    return it == kNumbers.end() ? 0 : it->second;
}

TEST(MachOReader, LoadCommandsSegmentsAndSectionsAgreeWithLlvmObjdump) {
    REQUIRE_MACHO_FIXTURES();
    Fixture f(machOFixtures().all);
    ASSERT_NE(f.record, nullptr);
    const fmcrash_async_macho& macho = f.record->macho;
    EXPECT_TRUE(macho.m64);
    // 0x01000007 is CPU_TYPE_X86_64: the x86 type with the 64-bit ABI flag.
    EXPECT_EQ(f.record->cpu_type, 0x01000007u);
    EXPECT_EQ(static_cast<uint64_t>(macho.vmaddr_slide), f.image.slide());

    struct Command {
        std::string name;
        uint32_t size = 0;
        std::map<std::string, std::string> fields;
    };
    struct Section {
        std::string segment, name;
        uint64_t addr = 0, size = 0;
    };
    std::vector<Command> commands;
    std::vector<Section> sections;
    uint32_t ncmds = 0, sizeofcmds = 0;
    std::string uuid;
    bool in_section = false;
    for (const std::string& line :
         splitLines(runCommand("llvm-objdump-14 --macho --private-headers " + f.image.path()).out)) {
        std::vector<std::string> w = splitWords(line);
        if (w.empty()) continue;
        // The MH_MAGIC_64 header row lists magic, cputype, cpusubtype, caps, filetype, ncmds,
        // sizeofcmds and flags, so words 5 and 6 are the command count and total size.
        if (w[0] == "MH_MAGIC_64" && w.size() >= 7) ncmds = std::stoul(w[5]), sizeofcmds = std::stoul(w[6]);
        // A "Load command N" row is exactly three words. It opens a new command and ends any
        // section block of the previous segment.
        if (w[0] == "Load" && w.size() == 3) commands.emplace_back(), in_section = false;
        // Each "Section" row opens a section record, and the rows that follow fill it until the
        // next load command.
        if (w[0] == "Section") sections.emplace_back(), in_section = true;
        // Skips single-word rows and everything before the first load command, such as the header
        // rows.
        if (w.size() < 2 || commands.empty()) continue;
        if (in_section) {
            if (w[0] == "sectname") sections.back().name = w[1];
            if (w[0] == "segname") sections.back().segment = w[1];
            if (w[0] == "addr") sections.back().addr = hexValue(w[1]);
            if (w[0] == "size") sections.back().size = hexValue(w[1]);
            continue;
        }
        if (w[0] == "cmd") commands.back().name = w[1];
        if (w[0] == "cmdsize") commands.back().size = std::stoul(w[1]);
        // Every field of a command is kept by key, so the segment checks below can look up
        // segname, vmaddr, vmsize, fileoff and filesize. A repeated key keeps its last value.
        commands.back().fields[w[0]] = w[1];
        if (w[0] == "uuid") uuid = w[1];
    }
    // Compares the parsed rows with the header's count first, so a parse that missed commands
    // fails here rather than in the comparisons below.
    ASSERT_EQ(commands.size(), ncmds);
    EXPECT_EQ(macho.ncmds, ncmds);
    EXPECT_EQ(macho.header.sizeofcmds, sizeofcmds);

    // The load commands in order, with their types and sizes.
    std::vector<std::pair<uint32_t, uint32_t>> ours;
    // The walk starts at offset 0 and ends when `next_command` returns 0. Each step yields that
    // command's type and size.
    uint32_t cmd, size;
    for (uint64_t at = fmcrash_async_macho_next_command(&macho, 0, &cmd, &size); at != 0;
         at = fmcrash_async_macho_next_command(&macho, at, &cmd, &size))
        ours.push_back({cmd, size});
    ASSERT_EQ(ours.size(), commands.size());
    for (size_t i = 0; i < commands.size(); i++) {
        EXPECT_EQ(ours[i].second, commands[i].size) << commands[i].name;
        // Commands with no known number are compared by size only.
        if (loadCommandNumber(commands[i].name) != 0) {
            EXPECT_EQ(ours[i].first, loadCommandNumber(commands[i].name));
        }
    }
    // Segments by name, and the sections mapped where they were loaded.
    for (const Command& c : commands) {
        if (c.name != "LC_SEGMENT_64") continue;
        fmcrash_macho_segment segment;
        ASSERT_TRUE(fmcrash_async_macho_find_segment_cmd(&macho, c.fields.at("segname").c_str(), &segment));
        // llvm-objdump prints vmaddr and vmsize in hex but fileoff and filesize in decimal, hence
        // hexValue here and stoull below.
        EXPECT_EQ(segment.vmaddr, hexValue(c.fields.at("vmaddr")));
        EXPECT_EQ(segment.vmsize, hexValue(c.fields.at("vmsize")));
        EXPECT_EQ(segment.fileoff, std::stoull(c.fields.at("fileoff")));
        EXPECT_EQ(segment.filesize, std::stoull(c.fields.at("filesize")));
    }
    ASSERT_GE(sections.size(), 8u);
    for (const Section& s : sections) {
        fmcrash_async_mobject mobj;
        // A section is expected where it was loaded: its link-time address plus the slide. Each
        // mapping is freed before the next one is made.
        ASSERT_EQ(fmcrash_async_macho_map_section(&macho, s.segment.c_str(), s.name.c_str(), &mobj), 0) << s.name;
        EXPECT_EQ(fmcrash_async_mobject_base_address(&mobj), s.addr + f.image.slide()) << s.name;
        EXPECT_EQ(fmcrash_async_mobject_length(&mobj), s.size) << s.name;
        fmcrash_async_mobject_free(&mobj);
    }
    fmcrash_async_mobject none;
    // The name must match in both segment and section: an unknown section in a known segment and a
    // known section in an unknown segment both give FMCRASH_ENOTFOUND.
    EXPECT_EQ(fmcrash_async_macho_map_section(&macho, "__TEXT", "__nothing", &none), FMCRASH_ENOTFOUND);
    EXPECT_EQ(fmcrash_async_macho_map_section(&macho, "__NOTHING", "__text", &none), FMCRASH_ENOTFOUND);

    // The image's extent and its UUID.
    EXPECT_TRUE(fmcrash_async_macho_contains_address(&macho, f.image.header() + macho.text_size - 1));
    EXPECT_FALSE(fmcrash_async_macho_contains_address(&macho, f.image.header() + macho.text_size));
    ASSERT_TRUE(f.record->has_uuid);
    // 32 hex digits, 4 dashes and the NUL make 37 bytes, so 40 is enough. The uppercase 8-4-4-4-12
    // form is how llvm-objdump prints the uuid.
    char text[40];
    const uint8_t* u = f.record->uuid;
    snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
             u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    EXPECT_EQ(std::string(text), uuid);
}

// Every defined symbol llvm-nm lists is found at its own address, and just after it, by the rule of the symbol
// table search: the greatest address at most pc, exported symbols before local ones, the first in table order.
TEST(MachOSymbols, LookupByAddressAgreesWithLlvmNm) {
    REQUIRE_MACHO_FIXTURES();
    Fixture f(machOFixtures().all);
    ASSERT_NE(f.record, nullptr);
    struct Symbol {
        uint64_t address;
        std::string name;
        bool global;
        size_t order;
    };
    std::vector<Symbol> symbols;
    for (const std::string& line : splitLines(runCommand("llvm-nm-14 -p --defined-only " + f.image.path()).out)) {
        // With -p, llvm-nm keeps table order. Each row has a 16-digit address, the type letter at
        // column 17 and the name from column 19. Absolute symbols ('A', 'a') have no place in the
        // image and are skipped.
        if (line.size() < 20 || line[17] == 'A' || line[17] == 'a') continue;
        // An uppercase type letter marks an external symbol. `order` records the position in table
        // order.
        symbols.push_back({hexValue(line.substr(0, 16)), line.substr(19), isupper(line[17]) != 0, symbols.size()});
    }
    ASSERT_GE(symbols.size(), 20u);
    // Models the lookup rule. A candidate replaces the best only at a strictly greater address, or
    // at the same address when it is global and the best is local.
    auto expected = [&](uint64_t pc) {
        const Symbol* best = nullptr;
        for (const Symbol& s : symbols) {
            if (s.address > pc) continue;
            if (best == nullptr || s.address > best->address ||
                (s.address == best->address && s.global && !best->global))
                best = &s;
            // Equal addresses and kind: the first in table order stays.
        }
        return best;
    };
    std::set<uint64_t> addresses;
    for (const Symbol& s : symbols) addresses.insert(s.address);
    int checked = 0;
    for (uint64_t address : addresses) {
        // Each address is checked exactly and one byte past it. The second check is skipped when
        // address + 1 starts another symbol, which is then checked as its own address.
        for (uint64_t pc : {address, address + 1}) {
            if (pc != address && addresses.count(pc)) continue;
            const Symbol* want = expected(pc);
            // llvm-nm gives link-time addresses, so the slide is added to get the loaded pc and
            // taken back out of nothing: the expected address gets the slide too.
            Found got = lookup(f.record, 1, pc + f.image.slide(), nullptr);
            ASSERT_EQ(got.err, 0) << std::hex << pc;
            EXPECT_EQ(got.name, want->name) << std::hex << pc;
            EXPECT_EQ(got.address, want->address + f.image.slide());
            checked++;
        }
    }
    EXPECT_GT(checked, 30);
    // The two exported names of one function: the first in table order.
    std::map<std::string, uint64_t> nm = nmAddresses(f.image.path());
    uint64_t alias = nm.at("_mo_alias_first");
    EXPECT_EQ(lookup(f.record, 1, alias + f.image.slide(), nullptr).name, expected(alias)->name);
    // The local alias shares the address of `_mo_alias_first`, so this checks that the global name
    // wins over the local one.
    EXPECT_NE(expected(alias)->name, "_mo_local_alias");
    // Below every symbol: nothing.
    EXPECT_EQ(lookup(f.record, 1, f.image.header() + 16, nullptr).err, FMCRASH_ENOTFOUND);
}

// The Objective-C metadata names every method llvm-objdump finds in it, as "-[Class selector]" or "+[Class
// selector]" (category methods under their class), in classes realized the three ways the runtime leaves them.
TEST(MachOObjC, MethodNamesAgreeWithLlvmObjdump) {
    REQUIRE_MACHO_FIXTURES();
    Fixture f(machOFixtures().all);
    ASSERT_NE(f.record, nullptr);
    std::string metadata = runCommand("llvm-objdump-14 --macho --objc-meta-data " + f.image.path()).out;
    std::map<std::string, uint64_t> classes;
    std::set<std::string> imps;
    for (const std::string& line : splitLines(metadata)) {
        std::vector<std::string> w = splitWords(line);
        // A class row has three words: a 16-digit location, the class's link-time address, and the
        // `_OBJC_CLASS_$_` symbol. The 14-character prefix is dropped to key the map by class
        // name.
        if (w.size() == 3 && w[0].size() == 16 && w[2].rfind("_OBJC_CLASS_$_", 0) == 0)
            classes[w[2].substr(14)] = hexValue(w[1]);
        size_t imp = line.find("imp ");
        // The text after "imp " is taken as the implementation's symbol name and must appear in
        // llvm-nm's list below.
        if (imp != std::string::npos && w.size() >= 3 && w[0] == "imp") imps.insert(line.substr(imp + 4));
    }
    ASSERT_EQ(classes.size(), 4u);
    const std::string long_class =
        "MOAVeryLongClassNameThatGoesOnAndOnToMakeTheCombinedMethodNameLongerThanTheSymbolBuffer"
        "CanHoldAtAllForSureAndThenSomeMoreCharactersBeyondThat";
    // Three classes are realized in three different ways, so the metadata reader is checked on
    // each form of class data.
    f.image.realize(classes.at("MOShape"), LoadedMachO::Realize::Extension);
    f.image.realize(classes.at("MOCircle"), LoadedMachO::Realize::CopiedReadOnly);
    f.image.realize(classes.at(long_class), LoadedMachO::Realize::Plain);
    // MOUnrealized stays as the file has it: not realized.

    std::map<std::string, uint64_t> nm = nmAddresses(f.image.path());
    // One cache serves every lookup in the loop.
    fmcrash_async_symbol_cache cache;
    fmcrash_async_symbol_cache_init(&cache);
    int checked = 0;
    ASSERT_GE(imps.size(), 9u);
    for (const std::string& imp : imps) {
        SCOPED_TRACE(imp);
        ASSERT_TRUE(nm.count(imp));
        uint64_t pc = nm.at(imp) + f.image.slide();
        // The metadata's name: the category dropped.
        std::string name = imp;
        // Drops a category from the name, e.g. "-[MOShape(Extra) area]" becomes "-[MOShape area]":
        // the erase covers '(' through ')' inclusive.
        size_t open = name.find('('), close = name.find(')');
        if (open != std::string::npos) name.erase(open, close - open + 1);
        Found objc = lookup(f.record, 2, pc, &cache);
        // An unrealized class's methods are not named from metadata, so the test only requires
        // that the result does not claim MOUnrealized.
        if (imp.find("MOUnrealized") != std::string::npos) {
            // Not realized: its methods are unknown, and the closest method before it is named.
            EXPECT_TRUE(objc.err != 0 || objc.name.find("MOUnrealized") == std::string::npos) << objc.name;
            EXPECT_EQ(lookup(f.record, 3, pc, &cache).name, imp);  // the symbol table is closer
            continue;
        }
        ASSERT_EQ(objc.err, 0);
        EXPECT_EQ(objc.address, pc);
        // The long class name pushes some method names past 255 characters. The metadata name is
        // then cut to its first 255 characters.
        if (name.size() > 255) {
            EXPECT_EQ(objc.name, name.substr(0, 255));  // cut, without the closing bracket
        } else {
            EXPECT_EQ(objc.name, name);
        }
        // Symbol table only: the linker's name; both: the metadata's name wins at the same address.
        EXPECT_EQ(lookup(f.record, 1, pc, &cache).name, imp.substr(0, 255));
        EXPECT_EQ(lookup(f.record, 3, pc, &cache).name, objc.name);
        // Inside the method as well.
        EXPECT_EQ(lookup(f.record, 2, pc + 2, &cache).name, objc.name);
        checked++;
    }
    // Eight methods belong to the realized classes; the MOUnrealized ones skip this count through
    // `continue`.
    EXPECT_EQ(checked, 8);
    EXPECT_EQ(cache.class_cache_size, 1024u);  // read-only data addresses kept across lookups
    fmcrash_async_symbol_cache_free(&cache);

    // An image without Objective-C metadata: the symbol table's name, and nothing from metadata.
    Fixture plain(machOFixtures().plain);
    ASSERT_NE(plain.record, nullptr);
    uint64_t leaf = nmAddresses(plain.image.path()).at("_mo_leaf") + plain.image.slide();
    fmcrash_async_symbol_cache_init(&cache);
    // With no Objective-C metadata, strategy 2 finds nothing, while strategy 3 still gives the
    // symbol table's name.
    EXPECT_EQ(lookup(plain.record, 2, leaf, &cache).err, FMCRASH_ENOTFOUND);
    EXPECT_EQ(lookup(plain.record, 3, leaf, &cache).name, "_mo_leaf");
    fmcrash_async_symbol_cache_free(&cache);
}

// find_pc gives, for each function llvm-objdump lists in __unwind_info, its offset and encoding.
TEST(CompactUnwind, LookupAgreesWithLlvmObjdump) {
    REQUIRE_MACHO_FIXTURES();
    Fixture f(machOFixtures().all);
    ASSERT_NE(f.record, nullptr);
    std::vector<uint32_t> common;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // function offset, encoding
    for (const std::string& line :
         splitLines(runCommand("llvm-objdump-14 --macho --unwind-info " + f.image.path()).out)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() == 2 && w[0].rfind("encoding[", 0) == 0) common.push_back(static_cast<uint32_t>(hexValue(w[1])));
        // Entry rows carry both "function offset=" and "encoding"; rows that mention "2nd level"
        // are page headers and are left out.
        size_t fn = line.find("function offset="), enc = line.find("encoding");
        if (fn != std::string::npos && enc != std::string::npos && line.find("2nd level") == std::string::npos) {
            // "function offset=" is 16 characters. The next 10 characters are "0x" and eight hex
            // digits; the encoding is what follows the '=' after "encoding".
            uint32_t offset = static_cast<uint32_t>(hexValue(line.substr(fn + 16, 10)));
            uint32_t encoding = static_cast<uint32_t>(hexValue(line.substr(line.find('=', enc) + 1)));
            entries.push_back({offset, encoding});
        }
    }
    ASSERT_GE(entries.size(), 6u);
    std::set<uint32_t> kinds;
    // Bits 24 to 27 of an x86-64 compact unwind encoding hold its mode, so the fixture is required
    // to use all four modes listed.
    for (const auto& e : entries) kinds.insert((e.second >> 24) & 0xF);
    EXPECT_EQ(kinds, (std::set<uint32_t>{0, 1, 2, 3}));  // none, frame based, frameless immediate and indirect

    fmcrash_async_mobject section;
    ASSERT_EQ(fmcrash_async_macho_map_section(&f.record->macho, "__TEXT", "__unwind_info", &section), 0);
    fmcrash_async_cfe_reader reader;
    ASSERT_EQ(fmcrash_async_cfe_reader_init(&reader, &section, FMCRASH_CPU_TYPE_X86_64), 0);
    for (size_t i = 0; i < entries.size(); i++) {
        uint32_t function, encoding;
        // Offsets are relative to the image, as llvm-objdump lists them. The result gives the
        // start of the covering function and its encoding.
        ASSERT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, entries[i].first, &function, &encoding), 0);
        EXPECT_EQ(function, entries[i].first);
        EXPECT_EQ(encoding, entries[i].second) << std::hex << entries[i].first;
        // Three bytes in must still give the same function, unless the next function begins within
        // those three bytes.
        uint32_t inside = entries[i].first + 3;
        if (i + 1 < entries.size() && inside >= entries[i + 1].first) continue;
        ASSERT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, inside, &function, &encoding), 0);
        EXPECT_EQ(function, entries[i].first);
    }
    uint32_t function, encoding;
    // One byte before the first listed function nothing covers the offset.
    EXPECT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, entries.front().first - 1, &function, &encoding),
              FMCRASH_ENOTFOUND);
    // Past every listed function, the last entry still covers the offset.
    ASSERT_EQ(fmcrash_async_cfe_reader_find_pc(&reader, 0x100000, &function, &encoding), 0);  // beyond the last
    EXPECT_EQ(function, entries.back().first);
    // The reader is freed before the section mapping it reads from.
    fmcrash_async_cfe_reader_free(&reader);
    fmcrash_async_mobject_free(&section);
}

// ---- walking through the fixture's code ----

typedef int (*MOCallback)(int value);
// The type of `_mo_chain` in the fixture: it takes a callback and a value.
typedef int (*MOChain)(MOCallback callback, int value);

// Shared with `walkMachO` through `g_macho_walk`, because the capture call passes a null context.
// `images` is read by the walk, and `names` collects one entry per frame, innermost first.
struct MachOWalk {
    const fmcrash_async_image_list* images;
    std::vector<std::string> names;
};
MachOWalk* g_macho_walk;

// Gives "" when no listed image contains pc, and also when the symbol lookup fails, since Found's
// name starts empty.
std::string nameAt(const fmcrash_async_image_list* images, uint64_t pc) {
    const fmcrash_async_image* image = fmcrash_async_image_containing_address(images, pc);
    return image == nullptr ? "" : lookup(image, 1, pc, nullptr).name;
}

// Called with the current thread's state. It walks at most 32 frames and stops early at the first
// cursor result other than FMFRAME_ESUCCESS.
fmcrash_error_t walkMachO(fmcrash_async_thread_state* state, void*) {
    fmframe_cursor cursor;
    fmframe_cursor_init(&cursor, fmcrash_task_self(), state, g_macho_walk->images);
    for (int i = 0; i < 32 && fmframe_cursor_next(&cursor) == FMFRAME_ESUCCESS; i++) {
        uint64_t pc;
        // Register 0 is read as the frame's pc.
        fmframe_cursor_get_reg(&cursor, 0, &pc);
        // A caller's pc is a return address, which can lie just past the end of the calling
        // function. Taking one byte off keeps the lookup inside the call instruction. The
        // innermost frame's pc is exact, so it is used as is.
        g_macho_walk->names.push_back(nameAt(g_macho_walk->images, i == 0 ? pc : pc - 1));
    }
    fmframe_cursor_free(&cursor);
    return FMCRASH_ESUCCESS;
}

// Called by the fixture's code. extern "C" and noinline keep it as a real frame with an unmangled
// symbol name, and it captures the stack from inside the fixture's call chain.
extern "C" __attribute__((noinline)) int test_macho_callback(int value) {
    fmcrash_async_thread_state_current(walkMachO, nullptr);
    return value + 1;
}

extern "C" __attribute__((noinline)) int test_macho_caller(MOChain chain) {
    // The addition after the call means the call is not the function's last act, so this frame is
    // still on the stack while the fixture runs.
    int r = chain(test_macho_callback, 1);
    asm volatile("" ::: "memory");
    return r + 1;
}

TEST(CompactUnwind, WalksThroughMachOCodeRunInThisProcess) {
    REQUIRE_MACHO_FIXTURES();
    Fixture f(machOFixtures().plain);
    ASSERT_NE(f.record, nullptr);
    // The test's own images, and the fixture.
    fmcrash_nasync_image_list_sync(&f.list);
    // The loaded entry point is the link-time address plus the slide.
    auto chain = f.image.function<MOChain>(nmAddresses(f.image.path()).at("_mo_chain"));
    MachOWalk walk{&f.list, {}};
    g_macho_walk = &walk;
    EXPECT_GT(test_macho_caller(chain), 0);
    // The frames expected, innermost first: the callback, the fixture's functions from `_mo_leaf`
    // out to `_mo_chain`, then the test's caller.
    const std::vector<std::string> expected = {"test_macho_callback", "_mo_leaf",  "_mo_pushes",       "_mo_framed",
                                               "_mo_large",           "_mo_chain", "test_macho_caller"};
    // The frames before the callback belong to the walker and the capture code, so matching starts
    // at the callback's frame.
    auto first = std::find(walk.names.begin(), walk.names.end(), "test_macho_callback");
    ASSERT_NE(first, walk.names.end()) << ::testing::PrintToString(walk.names);
    ASSERT_GE(walk.names.end() - first, static_cast<long>(expected.size())) << ::testing::PrintToString(walk.names);
    EXPECT_EQ(std::vector<std::string>(first, first + expected.size()), expected);
}

}  // namespace
