// The ELF side of crash capture on this process: the image list following the loader, image descriptions and
// symbols checked against readelf and llvm-nm, FDE lookup checked against readelf and llvm-dwarfdump, and walking a
// live stack through code built with -O2 -fomit-frame-pointer (the chain library).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <setjmp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash_capture/FrameCursor.h"
#include "crash_capture/ImageList.h"
#include "crash_capture/Symbols.h"
#include "crash_capture/ThreadState.h"
#include "crash_capture/tools.h"
#include "support/shell_quote.h"

namespace {

// These signatures describe the chain. The expected walk below shows the call order
// fm_chain_start, chain_static_b, fm_chain_c, then this executable's hop, then fm_chain_d,
// chain_static_e, fm_chain_fail and finally the leaf. A walk therefore has to cross from the
// library into the test binary and back.
typedef void (*ChainLeaf)(void* context);
typedef int (*ChainHop)(int depth, ChainLeaf leaf, void* context);
typedef int (*ChainStart)(int depth, ChainHop hop, ChainLeaf leaf, void* context);
typedef int (*ChainD)(int depth, ChainLeaf leaf, void* context);

// The chain library, loaded for one test.
struct ChainLibrary {
    // When dlopen fails, every field keeps its zero or null default, so tests check handle first
    // and print dlerror(). RTLD_NOW binds all symbols at load time. RTLD_LOCAL keeps the library's
    // symbols out of global lookup.
    explicit ChainLibrary(const char* path = CHAIN_LIB) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        struct link_map* map = nullptr;
        dlinfo(handle, RTLD_DI_LINKMAP, &map);
        // l_addr is the load bias. Adding it to a file virtual address reported by readelf or
        // llvm-nm gives the runtime address. For example, a bias of 0x7f0000000000 and an nm
        // address of 0x1130 give 0x7f0000001130.
        base = map->l_addr;
        start = reinterpret_cast<ChainStart>(dlsym(handle, "fm_chain_start"));
        d = reinterpret_cast<ChainD>(dlsym(handle, "fm_chain_d"));
    }
    ~ChainLibrary() { close(); }
    // Clearing handle makes close() safe to repeat. A test can unload the library early with
    // chain.close(), and the destructor then does not call dlclose a second time.
    void close() {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }
    void* handle = nullptr;
    uint64_t base = 0;
    ChainStart start = nullptr;
    ChainD d = nullptr;
};

// The constructor builds the list for this task and syncs it once. Its contents therefore reflect
// only the images loaded at that moment; later dlopen/dlclose calls show up only after another
// sync or a catch_up, as the tests rely on.
struct ImageList {
    ImageList() {
        fmcrash_nasync_image_list_init(&list, fmcrash_task_self());
        fmcrash_nasync_image_list_sync(&list);
    }
    ~ImageList() { fmcrash_nasync_image_list_free(&list); }
    // This scans in list order and returns the first image whose name contains part, or nullptr if
    // none does. Because "fmcrash_chain" is a substring of both chain libraries, tests use
    // "fmcrash_chain.so" or "fmcrash_chain_stripped" when they must tell the two apart.
    const fmcrash_async_image* named(const std::string& part) const {
        for (const fmcrash_async_image* image = fmcrash_async_image_list_next(&list, nullptr); image != nullptr;
             image = fmcrash_async_image_list_next(&list, image))
            if (std::string(image->name).find(part) != std::string::npos) return image;
        return nullptr;
    }
    fmcrash_async_image_list list;
};

// This returns "" and leaves *start untouched when no image holds pc. If an image holds pc but the
// callback never fires, the name is "" and *start becomes 0. Each call builds and frees its own
// symbol cache, so no lookup state survives between calls.
std::string symbolAt(const fmcrash_async_image_list* list, uint64_t pc, uint64_t* start = nullptr) {
    const fmcrash_async_image* image = fmcrash_async_image_containing_address(list, pc);
    if (image == nullptr) return "";
    struct Found {
        std::string name;
        uint64_t address = 0;
    } found;
    fmcrash_async_symbol_cache cache;
    fmcrash_async_symbol_cache_init(&cache);
    fmcrash_async_find_symbol(
        image, 3, &cache, pc,
        [](uint64_t address, const char* name, void* context) {
            static_cast<Found*>(context)->name = name;
            static_cast<Found*>(context)->address = address;
        },
        &found);
    fmcrash_async_symbol_cache_free(&cache);
    if (start != nullptr) *start = found.address;
    return found.name;
}

TEST(ElfImageList, FollowsTheLoaderThroughLoadsAndUnloads) {
    ImageList images;
    // The executable is expected to be the first entry in the list.
    const fmcrash_async_image* exe = fmcrash_async_image_list_next(&images.list, nullptr);
    ASSERT_NE(exe, nullptr);
    EXPECT_NE(std::string(exe->name).find("test_crash_capture"), std::string::npos) << exe->name;
    const fmcrash_async_image* libc = images.named("libc.so");
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(libc->cpu_type, 0x01000007u);
    EXPECT_TRUE(libc->has_uuid);
    EXPECT_NE(libc->elf.eh_frame_hdr, 0u);
    EXPECT_NE(libc->elf.dynsym_count, 0u);
    // The executable's own code is found by address; the end of an image's code is outside it.
    auto here = reinterpret_cast<uintptr_t>(&symbolAt);
    EXPECT_EQ(fmcrash_async_image_containing_address(&images.list, here), exe);
    // header_addr + text_size is one past the last byte of code, so it must not be attributed to
    // libc.
    EXPECT_NE(fmcrash_async_image_containing_address(&images.list, libc->header_addr + libc->text_size), libc);
    EXPECT_EQ(images.named("fmcrash_chain"), nullptr);

    // Loaded: listed at the next sync, with its header at the load address.
    ChainLibrary chain, other(CHAIN_LIB_STRIPPED);
    ASSERT_NE(chain.handle, nullptr) << dlerror();
    ASSERT_NE(other.handle, nullptr) << dlerror();
    EXPECT_EQ(images.named("fmcrash_chain"), nullptr);
    fmcrash_nasync_image_list_sync(&images.list);
    const fmcrash_async_image* image = images.named("fmcrash_chain.so");
    const fmcrash_async_image* following = images.named("fmcrash_chain_stripped");
    ASSERT_NE(image, nullptr);
    ASSERT_NE(following, nullptr);
    // The image header must sit exactly at the load bias reported by the loader.
    EXPECT_EQ(image->header_addr, chain.base);
    EXPECT_EQ(fmcrash_async_image_containing_address(&images.list, reinterpret_cast<uintptr_t>(chain.start)), image);
    ASSERT_EQ(fmcrash_async_image_list_next(&images.list, image), following);

    // Unloaded: unlinked at the next sync, yet a walk that started before stays on a readable record and goes on.
    fmcrash_async_image_list_set_reading(&images.list, true);
    chain.close();
    fmcrash_nasync_image_list_sync(&images.list);
    EXPECT_NE(std::string(image->name).find("fmcrash_chain"), std::string::npos);
    EXPECT_EQ(fmcrash_async_image_list_next(&images.list, image), following);
    fmcrash_async_image_list_set_reading(&images.list, false);
    // Once reading is cleared, the unloaded library is gone from the list and its neighbour
    // remains.
    EXPECT_EQ(images.named("fmcrash_chain.so"), nullptr);
    EXPECT_EQ(images.named("fmcrash_chain_stripped"), following);
}

TEST(ElfImageList, CrashTimeCatchUpAddsAndDropsObjectsWithoutTheLoaderLock) {
    ImageList images;
    ChainLibrary chain;
    ASSERT_NE(chain.handle, nullptr) << dlerror();
    uint64_t pc = reinterpret_cast<uintptr_t>(chain.start);
    // The list was synced before dlopen, so the new library's code is not yet found.
    EXPECT_EQ(fmcrash_async_image_containing_address(&images.list, pc), nullptr);
    fmcrash_async_image_list_catch_up(&images.list);
    const fmcrash_async_image* image = fmcrash_async_image_containing_address(&images.list, pc);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(std::string(image->name).find("fmcrash_chain"), std::string::npos);
    EXPECT_NE(image->elf.eh_frame, 0u);
    // Described from memory alone: its exported symbols, not its file's static ones.
    EXPECT_EQ(symbolAt(&images.list, pc), "fm_chain_start");
    // The symtab field stays 0 because an image found by catch-up is read from memory, not from
    // its file.
    EXPECT_EQ(image->elf.symtab, 0u);
    // Nothing is added twice.
    int before = 0, again = 0;
    for (auto* i = fmcrash_async_image_list_next(&images.list, nullptr); i;
         i = fmcrash_async_image_list_next(&images.list, i))
        before++;
    fmcrash_async_image_list_catch_up(&images.list);
    for (auto* i = fmcrash_async_image_list_next(&images.list, nullptr); i;
         i = fmcrash_async_image_list_next(&images.list, i))
        again++;
    EXPECT_EQ(before, again);

    // Closing the library and catching up again must remove it without a sync.
    chain.close();
    fmcrash_async_image_list_catch_up(&images.list);
    EXPECT_EQ(images.named("fmcrash_chain"), nullptr);
}

// A list that defers its images' static symbol tables names their static functions once they have been read
// (fmcrash_async_image_list_map_symbols, by a worker or the crash path); until then, by their exported symbols
// only.
TEST(ElfImageList, DeferredStaticSymbolsAreReadLater) {
    REQUIRE_TOOL("llvm-nm-14");
    ChainLibrary chain;
    ASSERT_NE(chain.handle, nullptr) << dlerror();
    uint64_t staticFunction = 0;
    for (const std::string& line :
         splitLines(runCommand(std::string("llvm-nm-14 --defined-only ") + fm::testing::shellQuoted(CHAIN_LIB)).out)) {
        std::vector<std::string> w = splitWords(line);
        // llvm-nm prints "address type name"; type t marks a local code symbol. The address is a
        // file address, so the load bias is added.
        if (w.size() == 3 && w[1] == "t" && w[2] == "chain_static_b") staticFunction = chain.base + hexValue(w[0]);
    }
    ASSERT_NE(staticFunction, 0u);
    {
        fmcrash_async_image_list list;
        fmcrash_nasync_image_list_init(&list, fmcrash_task_self());
        // Deferring before the sync leaves the static symbol table unread, so the static function
        // cannot yet be named.
        fmcrash_nasync_image_list_defer_symbols(&list);
        fmcrash_nasync_image_list_sync(&list);
        const fmcrash_async_image* image = fmcrash_async_image_containing_address(&list, staticFunction);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->elf.symtab, 0u);
        // Before the mapping, the lookup may return some other exported name, so the test only
        // requires that it is not the static one.
        EXPECT_NE(symbolAt(&list, staticFunction), "chain_static_b");
        // The first pass must map at least one table, and the second pass must find nothing left
        // to map.
        EXPECT_GT(fmcrash_async_image_list_map_symbols(&list), 0);
        EXPECT_EQ(symbolAt(&list, staticFunction), "chain_static_b");
        // Read once: nothing is left for a second pass.
        EXPECT_EQ(fmcrash_async_image_list_map_symbols(&list), 0);
        fmcrash_nasync_image_list_free(&list);
    }
}

// readelf's view of the chain library: the .eh_frame_hdr segment, the end of the executable segment, the build id.
TEST(ElfImage, DescriptionAgreesWithReadelf) {
    REQUIRE_TOOL("readelf");
    ChainLibrary chain;
    ASSERT_NE(chain.handle, nullptr);
    ImageList images;
    const fmcrash_async_image* image = images.named("fmcrash_chain");
    ASSERT_NE(image, nullptr);

    // -l prints program headers, -n prints notes (including Build ID), and -W keeps each header on
    // one line. That fixes the word positions: w[2] is VirtAddr and w[5] is MemSiz.
    CommandResult headers = runCommand(std::string("readelf -lnW ") + fm::testing::shellQuoted(CHAIN_LIB));
    ASSERT_TRUE(headers.ok);
    uint64_t eh_vaddr = 0, eh_size = 0, exec_end = 0;
    std::string build_id;
    for (const std::string& line : splitLines(headers.out)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() >= 8 && w[0] == "GNU_EH_FRAME") {
            eh_vaddr = hexValue(w[2]);
            eh_size = hexValue(w[5]);
        }
        // " R E " matches the flags column of the executable LOAD segment, and its end is VirtAddr
        // plus MemSiz.
        if (w.size() >= 8 && w[0] == "LOAD" && line.find(" R E ") != std::string::npos)
            exec_end = hexValue(w[2]) + hexValue(w[5]);
        if (line.find("Build ID:") != std::string::npos) build_id = w.back();
    }
    ASSERT_NE(eh_vaddr, 0u);
    EXPECT_EQ(image->elf.eh_frame_hdr, chain.base + eh_vaddr);
    EXPECT_EQ(image->elf.eh_frame_hdr_size, eh_size);
    EXPECT_EQ(image->header_addr + image->text_size, chain.base + exec_end);
    // The Build ID is printed as hex, so 40 characters correspond to the 20 bytes stored in the
    // image.
    ASSERT_EQ(build_id.size(), 40u);
    ASSERT_TRUE(image->has_uuid);
    ASSERT_EQ(image->elf.build_id_size, 20u);
    char hex[41];
    // Each snprintf call writes two hex digits plus a terminator, and the last call puts the
    // terminator at hex[40]. For example, byte 0x0a becomes "0a".
    for (int i = 0; i < 20; i++) snprintf(hex + 2 * i, 3, "%02x", image->elf.build_id[i]);
    EXPECT_EQ(std::string(hex), build_id);
    EXPECT_NE(image->elf.symtab, 0u);  // the file's static symbols, mapped
}

// Symbol lookup agrees with llvm-nm: every function is found at its start, middle and last byte, from .symtab; with
// the static symbols stripped, exported functions are still found (the dynamic symbols in memory), static ones not.
TEST(ElfSymbols, LookupByAddressAgreesWithLlvmNm) {
    REQUIRE_TOOL("llvm-nm-14");
    struct Function {
        uint64_t address, size;
        std::string name;
        bool exported;
    };
    std::vector<Function> functions;
    std::set<uint64_t> starts;  // of every code symbol, sized or not
    // With -S, a sized symbol prints as "address size type name" (4 words) and an unsized one as
    // "address type name" (3 words). Code symbols of both kinds go into starts, but only sized
    // ones become Functions. Type T marks exported symbols.
    CommandResult nm = runCommand(std::string("llvm-nm-14 --defined-only -S ") + fm::testing::shellQuoted(CHAIN_LIB));
    ASSERT_TRUE(nm.ok);
    for (const std::string& line : splitLines(nm.out)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() == 3 && (w[1] == "T" || w[1] == "t")) starts.insert(hexValue(w[0]));
        if (w.size() != 4 || (w[2] != "T" && w[2] != "t")) continue;
        starts.insert(hexValue(w[0]));
        if (hexValue(w[1]) != 0) functions.push_back({hexValue(w[0]), hexValue(w[1]), w[3], w[2] == "T"});
    }
    ASSERT_GE(functions.size(), 7u);

    for (const char* path : {CHAIN_LIB, CHAIN_LIB_STRIPPED}) {
        SCOPED_TRACE(path);
        bool stripped = std::string(path) == CHAIN_LIB_STRIPPED;
        ChainLibrary chain(path);
        ASSERT_NE(chain.handle, nullptr) << dlerror();
        ImageList images;
        for (const Function& f : functions) {
            // These offsets probe the first byte, the middle and the last byte. For a size of 0x40
            // they are 0, 0x20 and 0x3f.
            for (uint64_t offset : {uint64_t(0), f.size / 2, f.size - 1}) {
                uint64_t start = 0;
                std::string name = symbolAt(&images.list, chain.base + f.address + offset, &start);
                // The stripped copy keeps only dynamic symbols, so local functions must resolve to
                // no name at all.
                if (stripped && !f.exported) {
                    EXPECT_EQ(name, "") << f.name;
                    continue;
                }
                EXPECT_EQ(name, f.name) << "offset " << offset;
                EXPECT_EQ(start, chain.base + f.address);
            }
            // Padding after a function belongs to no symbol.
            uint64_t after = f.address + f.size;
            // The byte after a function is checked only when no other code symbol starts there,
            // since otherwise that symbol legitimately owns it.
            if (!starts.count(after)) {
                EXPECT_EQ(symbolAt(&images.list, chain.base + after), "") << f.name;
            }
        }
    }
}

// readelf --debug-dump=frames and llvm-dwarfdump --eh-frame list the same FDEs; for chosen addresses (each FDE's
// first, middle and last byte, and the byte after it) our lookup through .eh_frame_hdr, and the walk of .eh_frame
// itself, find the FDE the tools list, or none.
TEST(DwarfCfi, FdeRangesAgreeWithReadelfAndLlvmDwarfdump) {
    REQUIRE_TOOL("readelf");
    REQUIRE_TOOL("llvm-dwarfdump-14");
    // This keeps only lines containing both " FDE " and "pc=". It maps each FDE's start to its
    // exclusive end, reading the range as "start..end" for readelf or "start...end" for
    // llvm-dwarfdump.
    auto parse = [](const std::string& text, const char* separator) {
        std::map<uint64_t, uint64_t> ranges;
        for (const std::string& line : splitLines(text)) {
            size_t fde = line.find(" FDE ");
            size_t pc = line.find("pc=");
            if (fde == std::string::npos || pc == std::string::npos) continue;
            std::string range = line.substr(pc + 3);
            size_t dots = range.find(separator);
            ranges[hexValue(range.substr(0, dots))] = hexValue(range.substr(dots + strlen(separator)));
        }
        return ranges;
    };
    CommandResult readelf = runCommand(std::string("readelf --debug-dump=frames ") +
                                       fm::testing::shellQuoted(CHAIN_LIB));
    CommandResult dwarfdump = runCommand(std::string("llvm-dwarfdump-14 --eh-frame ") +
                                         fm::testing::shellQuoted(CHAIN_LIB));
    ASSERT_TRUE(readelf.ok && dwarfdump.ok);
    std::map<uint64_t, uint64_t> fdes = parse(readelf.out, "..");
    ASSERT_GE(fdes.size(), 7u);
    // The two tools must list exactly the same FDE ranges before the lookups are compared against
    // them.
    EXPECT_EQ(fdes, parse(dwarfdump.out, "..."));

    ChainLibrary chain;
    ASSERT_NE(chain.handle, nullptr);
    ImageList images;
    const fmcrash_async_image* image = images.named("fmcrash_chain");
    ASSERT_NE(image, nullptr);
    fmcrash_async_mobject section;
    ASSERT_EQ(fmcrash_async_mobject_init(&section, fmcrash_task_self(), image->elf.eh_frame, image->elf.eh_frame_size,
                                         false),
              FMCRASH_ESUCCESS);
    fmcrash::async::dwarf_frame_reader walker;
    walker.init(&section, fmcrash_async_byteorder_little_endian(), true, false);

    for (const auto& [start, end] : fdes) {
        // These four probes are the first byte, the midpoint, the last byte and the exclusive end.
        // For an FDE covering 0x1100–0x1140 they are 0x1100, 0x1120, 0x113f and 0x1140. The end
        // counts as inside only when another FDE starts there.
        for (uint64_t pc : {start, start + (end - start) / 2, end - 1, end}) {
            bool inside = false;
            uint64_t expect_start = 0, expect_end = 0;
            for (const auto& [s, e] : fdes)
                if (s <= pc && pc < e) inside = true, expect_start = s, expect_end = e;
            fmcrash::async::fmcrash_async_dwarf_fde_info fde;
            fmcrash_error_t err = fmcrash_async_dwarf_find_image_fde(image, chain.base + pc, &fde);
            fmcrash::async::fmcrash_async_dwarf_fde_info walked;
            fmcrash_error_t walk_err = walker.find_fde(0, chain.base + pc, &walked);
            // Probes outside every FDE must be reported as not found by both lookups.
            if (!inside) {
                EXPECT_EQ(err, FMCRASH_ENOTFOUND) << std::hex << pc;
                EXPECT_EQ(walk_err, FMCRASH_ENOTFOUND) << std::hex << pc;
                continue;
            }
            ASSERT_EQ(err, FMCRASH_ESUCCESS) << std::hex << pc;
            EXPECT_EQ(fde.pc_start, chain.base + expect_start);
            EXPECT_EQ(fde.pc_end, chain.base + expect_end);
            // The section walk must agree with the header lookup on the FDE's start and on its
            // offset, not merely succeed.
            ASSERT_EQ(walk_err, FMCRASH_ESUCCESS) << std::hex << pc;
            EXPECT_EQ(walked.pc_start, fde.pc_start);
            EXPECT_EQ(walked.fde_offset, fde.fde_offset);
        }
    }
    fmcrash_async_mobject_free(&section);
}

// ---- walking a live stack ----

struct Walk {
    // The images list is used both by the cursor and to name each frame. pcs and names are
    // parallel, one entry per frame, innermost first. back is where the leaf jumps to once the
    // walk is recorded.
    const fmcrash_async_image_list* images;
    const fmframe_cursor_frame_reader_t* readers;  // null: the standard readers
    int reader_count;
    std::vector<uint64_t> pcs;
    std::vector<std::string> names;
    jmp_buf back;
};

// A global is needed because neither the capture callback nor the leaf receives a pointer to the
// walk: the chain passes a null context. walkThroughChain sets it before the chain runs.
Walk* g_walk;

// This records at most 64 frames and stops at the first cursor result other than success. Frame 0
// is named by its own pc. Outer frames are named by pc - 1, because a return address can be the
// first byte after a function whose last instruction is the call.
fmcrash_error_t walkFromHere(fmcrash_async_thread_state* state, void*) {
    fmframe_cursor cursor;
    fmframe_cursor_init(&cursor, fmcrash_task_self(), state, g_walk->images);
    for (int i = 0; i < 64; i++) {
        fmframe_result r = g_walk->readers == nullptr
                               ? fmframe_cursor_next(&cursor)
                               : fmframe_cursor_next_with_readers(&cursor, g_walk->readers, g_walk->reader_count);
        if (r != FMFRAME_ESUCCESS) break;
        uint64_t pc;
        // Register 0 is read here as the frame's pc.
        fmframe_cursor_get_reg(&cursor, 0, &pc);
        g_walk->pcs.push_back(pc);
        g_walk->names.push_back(symbolAt(g_walk->images, i == 0 ? pc : pc - 1));
    }
    fmframe_cursor_free(&cursor);
    return FMCRASH_ESUCCESS;
}

// The leaf of the chain: walks the stack it stands on, then jumps back out of the chain.
extern "C" __attribute__((noinline)) void test_chain_leaf(void*) {
    // The longjmp leaves the chain without returning through it, so the library's frames are
    // abandoned rather than unwound. noinline keeps the leaf as its own named frame.
    fmcrash_async_thread_state_current(walkFromHere, nullptr);
    longjmp(g_walk->back, 1);
}

ChainD g_chain_d;
extern "C" __attribute__((noinline)) int test_chain_hop(int depth, ChainLeaf leaf, void* context) {
    // The addition after the call, together with the memory barrier, prevents a tail call. That
    // keeps test_chain_hop on the stack between fm_chain_c and fm_chain_d.
    int r = g_chain_d(depth + 1, leaf, context);
    asm volatile("" ::: "memory");
    return r + 1;
}

void walkThroughChain(Walk* walk, const ChainLibrary& chain) {
    g_walk = walk;
    g_chain_d = chain.d;
    // setjmp returns 0 on the first pass, which starts the chain at depth 1. When the leaf's
    // longjmp returns here with 1, the function simply returns, and the chain's result is never
    // used.
    if (setjmp(walk->back) == 0) chain.start(1, test_chain_hop, test_chain_leaf, nullptr);
}

TEST(FrameWalk, CallFrameInformationWalksCodeWithoutFramePointers) {
    ChainLibrary chain;
    ASSERT_NE(chain.handle, nullptr);
    ImageList images;
    Walk walk{&images.list, nullptr, 0, {}, {}, {}};
    walkThroughChain(&walk, chain);
    const std::vector<std::string> expected = {"test_chain_leaf", "fm_chain_fail", "chain_static_e", "fm_chain_d",
                                               "test_chain_hop",  "fm_chain_c",    "chain_static_b", "fm_chain_start"};
    // Frames inside the capture code come before the leaf, so the comparison starts at the first
    // test_chain_leaf frame.
    auto first = std::find(walk.names.begin(), walk.names.end(), "test_chain_leaf");
    ASSERT_NE(first, walk.names.end()) << ::testing::PrintToString(walk.names);
    // This guarantees enough frames after the leaf before the subrange is built for comparison.
    ASSERT_GE(walk.names.end() - first, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + expected.size()), expected);
    // On to the test's own frames and beyond.
    EXPECT_NE(std::find(first, walk.names.end(), "main"), walk.names.end()) << ::testing::PrintToString(walk.names);

    // Frame pointers alone lose the way in the chain.
    static const fmframe_cursor_frame_reader_t frame_pointer[] = {fmframe_cursor_read_frame_ptr};
    Walk fp{&images.list, frame_pointer, 1, {}, {}, {}};
    walkThroughChain(&fp, chain);
    EXPECT_EQ(std::find(fp.names.begin(), fp.names.end(), "fm_chain_start"), fp.names.end())
        << ::testing::PrintToString(fp.names);
}

}  // namespace
