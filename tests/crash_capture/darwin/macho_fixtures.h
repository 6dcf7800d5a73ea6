#pragma once
// Mach-O fixture images for the readers that a Linux process never meets: built at test time with clang-14 for the
// macOS target and ld64.lld-14 from the sources in tests/crash_capture/darwin/fixtures, and loaded into this process by
// a small loader of the tests' own (segments copied to their places, pointers rebased as llvm-objdump lists them,
// classes realized as the Objective-C runtime would), so that the crash engine reads them as it would read loaded
// images.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash_capture/tools.h"
#include "platform/foundation/Files.h"

struct MachOFixtures {
    std::string dir;
    std::string all;    // C functions, aliases and Objective-C classes
    std::string plain;  // the C functions and aliases only
    std::string error;  // why they could not be built
};

// Builds the fixtures once per process; error says why when a tool is missing or fails.
inline const MachOFixtures& machOFixtures() {
    static MachOFixtures fixtures;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* tool : {"clang-14", "ld64.lld-14", "llvm-objdump-14", "llvm-nm-14"}) {
            if (!haveTool(tool)) {
                fixtures.error = std::string(tool) + " is not installed (scripts/packages.txt lists it)";
                return;
            }
        }
        fixtures.dir = fm::files::createUniqueTemporaryDirectory();
        const std::string src = MACHO_FIXTURES, out = fixtures.dir;
        const std::string cc = "clang-14 -target x86_64-apple-macos11 -fno-stack-protector -c ";
        const std::string ld = "ld64.lld-14 -dylib -arch x86_64 -platform_version macos 11.0 11.0 ";
        const std::string steps[] = {
            cc + "-O2 -fomit-frame-pointer " + src + "/frameless.c -o " + out + "/frameless.o",
            cc + "-O2 -fno-omit-frame-pointer " + src + "/framed.c -o " + out + "/framed.o",
            cc + src + "/aliases.s -o " + out + "/aliases.o",
            cc + "-O2 -fobjc-runtime=macosx-11 " + src + "/classes.m -o " + out + "/classes.o",
            ld + "-undefined dynamic_lookup -o " + out + "/all.dylib " + out + "/frameless.o " + out + "/framed.o " +
                out + "/aliases.o " + out + "/classes.o",
            ld + "-o " + out + "/plain.dylib " + out + "/frameless.o " + out + "/framed.o " + out + "/aliases.o",
        };
        for (const std::string& step : steps) {
            CommandResult result = runCommand(step + " 2>&1");
            if (!result.ok) {
                fixtures.error = "building the Mach-O fixtures failed: " + step + "\n" + result.out;
                return;
            }
        }
        fixtures.all = out + "/all.dylib";
        fixtures.plain = out + "/plain.dylib";
    });
    return fixtures;
}

#define REQUIRE_MACHO_FIXTURES()                                                   \
    do {                                                                           \
        if (!machOFixtures().error.empty()) GTEST_SKIP() << machOFixtures().error; \
    } while (0)

// A fixture image loaded into this process.
class LoadedMachO {
public:
    explicit LoadedMachO(const std::string& path) : path_(path) {
        auto bytes = fm::files::readFile(path);
        if (!bytes) return;
        file_ = *bytes;
        struct Segment {
            std::string name;
            uint64_t vmaddr, vmsize, fileoff, filesize;
            uint32_t prot;
        };
        std::vector<Segment> segments;
        uint32_t ncmds;
        memcpy(&ncmds, &file_[16], 4);
        size_t at = 32;
        for (uint32_t i = 0; i < ncmds; i++) {
            uint32_t cmd, size;
            memcpy(&cmd, &file_[at], 4);
            memcpy(&size, &file_[at + 4], 4);
            if (cmd == 0x19) {  // LC_SEGMENT_64
                Segment s;
                s.name = std::string(reinterpret_cast<const char*>(&file_[at + 8]),
                                     strnlen(reinterpret_cast<const char*>(&file_[at + 8]), 16));
                memcpy(&s.vmaddr, &file_[at + 24], 8);
                memcpy(&s.vmsize, &file_[at + 32], 8);
                memcpy(&s.fileoff, &file_[at + 40], 8);
                memcpy(&s.filesize, &file_[at + 48], 8);
                memcpy(&s.prot, &file_[at + 60], 4);
                if (s.vmsize > 0) segments.push_back(s);
            }
            at += size;
        }
        uint64_t low = UINT64_MAX, high = 0;
        for (const Segment& s : segments) {
            low = std::min(low, s.vmaddr);
            high = std::max(high, s.vmaddr + s.vmsize);
            if (s.name == "__TEXT") text_vmaddr_ = s.vmaddr;
        }
        size_ = high - low;
        void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return;
        base_ = static_cast<uint8_t*>(region);
        low_ = low;
        for (const Segment& s : segments) memcpy(base_ + (s.vmaddr - low), &file_[s.fileoff], s.filesize);
        slide_ = reinterpret_cast<uintptr_t>(base_) - low;

        // Pointers in data are rebased by the slide, as the dynamic loader does.
        CommandResult rebase = runCommand("llvm-objdump-14 --macho --rebase " + path);
        for (const std::string& line : splitLines(rebase.out)) {
            std::vector<std::string> w = splitWords(line);
            if (w.size() == 4 && w[3] == "pointer") *word(hexValue(w[2])) += slide_;
        }
        for (const Segment& s : segments)
            if (s.prot & 4) mprotect(base_ + (s.vmaddr - low), s.vmsize, PROT_READ | PROT_EXEC);
        loaded_ = true;
    }
    ~LoadedMachO() {
        if (base_ != nullptr) munmap(base_, size_);
        for (void* p : allocations_) free(p);
    }

    bool loaded() const { return loaded_; }
    uint64_t header() const { return slide_ + text_vmaddr_; }
    uint64_t slide() const { return slide_; }
    const std::string& path() const { return path_; }
    // The loaded word at a link-time address.
    uint64_t* word(uint64_t vmaddr) { return reinterpret_cast<uint64_t*>(base_ + (vmaddr - low_)); }
    template <typename T>
    T function(uint64_t vmaddr) const {
        return reinterpret_cast<T>(slide_ + vmaddr);
    }

    // How a class is made ready, as the runtime would have it at crash time.
    enum class Realize { Plain, CopiedReadOnly, Extension, Not };
    // Realizes the class (and its metaclass) at a link-time address: its data word comes to point to read-write
    // data that is flagged realized and points to the read-only data.
    void realize(uint64_t class_vmaddr, Realize how) {
        if (how == Realize::Not) return;
        for (uint64_t cls : {class_vmaddr, *word(class_vmaddr) - slide_}) {
            uint64_t* data = word(cls + 32);
            uint64_t ro = *data;
            if (how == Realize::CopiedReadOnly) {
                void* copy = malloc(72);
                memcpy(copy, reinterpret_cast<void*>(ro), 72);
                allocations_.push_back(copy);
                ro = reinterpret_cast<uintptr_t>(copy);
            }
            if (how == Realize::Extension) {
                auto* extension = static_cast<uint64_t*>(calloc(1, 16));
                extension[0] = ro;
                allocations_.push_back(extension);
                ro = reinterpret_cast<uintptr_t>(extension) | 1;
            }
            auto* rw = static_cast<uint32_t*>(calloc(1, 16));
            rw[0] = 0x80000000u | (how == Realize::CopiedReadOnly ? 0x08000000u : 0);
            memcpy(&rw[2], &ro, 8);
            allocations_.push_back(rw);
            *data = reinterpret_cast<uintptr_t>(rw);
        }
    }

private:
    std::string path_;
    std::vector<uint8_t> file_;
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0, low_ = 0, slide_ = 0, text_vmaddr_ = 0;
    bool loaded_ = false;
    std::vector<void*> allocations_;
};

// llvm-nm's view: symbol name to address (link time), defined symbols only.
inline std::map<std::string, uint64_t> nmAddresses(const std::string& path) {
    std::map<std::string, uint64_t> symbols;
    for (const std::string& line : splitLines(runCommand("llvm-nm-14 --defined-only " + path).out)) {
        if (line.size() < 20) continue;
        symbols[line.substr(19)] = hexValue(line.substr(0, 16));
    }
    return symbols;
}
