/*
 * Finds the Objective-C method whose implementation address is nearest at or below a pc, by
 * walking one image's class and category metadata in a task's memory. The walk reads through
 * mapped sections where it can and through guarded task reads otherwise, and hands each method's
 * class name, selector name and implementation to a per-method callback. The public finder runs
 * the walk twice: once to pick the best implementation, then again to report the first method that
 * has it. The caller's cache must be zeroed by fmcrash_async_objc_cache_init before use. Between
 * calls it holds the mapped sections of the last image, a lazily allocated table from class data
 * to read-only data addresses, and a flag that stops the legacy attempt once modern metadata has
 * parsed.
 */
#include "crash_capture/darwin/ObjCMetadata.h"

#include <sys/mman.h>

namespace {

// Keeps bits 3 through 46 of a 64-bit data word or tagged isa, clearing the three low flag bits
// and everything above bit 46.
constexpr uint64_t kDataMask64 = 0x7FFFFFFFFFF8ULL;
// Flag in the class's read-write flags; without it class_read_only returns ENOTFOUND and the class
// is skipped.
constexpr uint32_t kRealized = 0x80000000u;
// When set, the read-only data is read from the task even if its address falls inside the mapped
// __objc_const.
constexpr uint32_t kCopiedReadOnly = 0x08000000u;
// Slots in the class cache; its block is 1024 × 16 bytes, 8 KiB of keys followed by 8 KiB of
// values.
constexpr size_t kClassCacheSize = 1024;

// Words of the image's width, through its byte order.
struct Reader {
    const fmcrash_async_macho* image;
    // 8 for 64-bit images, 4 otherwise.
    uint64_t word() const { return image->m64 ? 8 : 4; }
    // Copies rather than casts because the bytes may be unaligned; a 32-bit word comes back
    // zero-extended.
    uint64_t word_value(const uint8_t* bytes) const {
        if (image->m64) {
            uint64_t v;
            fmcrash_async_memcpy(&v, bytes, 8);
            return image->byteorder->swap64(v);
        }
        uint32_t v;
        fmcrash_async_memcpy(&v, bytes, 4);
        return image->byteorder->swap32(v);
    }
    uint32_t u32(const uint8_t* bytes) const {
        uint32_t v;
        fmcrash_async_memcpy(&v, bytes, 4);
        return image->byteorder->swap32(v);
    }
    // Reads from the task.
    bool task(uint64_t address, void* out, size_t length) const {
        return fmcrash_async_task_memcpy(image->task, address, 0, out, length) == FMCRASH_ESUCCESS;
    }
};

// Copies from a mapped section when the whole range lies inside it.
bool from_section(const fmcrash_async_mobject* mobj, bool mapped, uint64_t address, void* out, size_t length) {
    if (!mapped) return false;
    void* local = fmcrash_async_mobject_remap_address(mobj, address, 0, length);
    return local != nullptr &&
           fmcrash_async_task_memcpy(fmcrash_async_mobject_task(mobj), reinterpret_cast<uintptr_t>(local), 0, out,
                                     length) == FMCRASH_ESUCCESS;
}

// One walk's state. Both passes of the finder use the same walk and differ only in method and
// context.
struct Parse {
    const fmcrash_async_macho* image;
    fmcrash_async_objc_cache* cache;
    Reader r;
    // Called for every method found.
    void (*method)(bool is_class_method, fmcrash_async_macho_string* class_name, fmcrash_async_macho_string* name,
                   uint64_t imp, void* context);
    void* context;
};

// Frees only the sections that are mapped and clears every flag. Clearing last_image makes the
// next map_sections remap, so calling this twice is harmless. The class cache and got_objc2_info
// are left alone.
void unmap_sections(fmcrash_async_objc_cache* cache) {
    struct {
        fmcrash_async_mobject* mobj;
        bool* mapped;
    } all[] = {{&cache->objc_const, &cache->objc_const_mapped}, {&cache->objc_const_ax, &cache->objc_const_ax_mapped},
               {&cache->class_list, &cache->class_list_mapped}, {&cache->category_list, &cache->category_list_mapped},
               {&cache->objc_data, &cache->objc_data_mapped},   {&cache->data, &cache->data_mapped}};
    for (auto& m : all) {
        if (*m.mapped) fmcrash_async_mobject_free(m.mobj);
        *m.mapped = false;
    }
    cache->last_image = nullptr;
}

// A section looked for in __DATA, then __DATA_CONST, then __DATA_DIRTY.
fmcrash_error_t map_data_section(const fmcrash_async_macho* image, const char* name, fmcrash_async_mobject* out) {
    // Stops at the first segment whose answer is not ENOTFOUND, so a mapping failure in __DATA is
    // returned without trying the later segments.
    static const char* const kSegments[] = {"__DATA", "__DATA_CONST", "__DATA_DIRTY"};
    fmcrash_error_t err = FMCRASH_ENOTFOUND;
    for (const char* segment : kSegments) {
        err = fmcrash_async_macho_map_section(image, segment, name, out);
        if (err != FMCRASH_ENOTFOUND) return err;
    }
    return err;
}

// Reuses the mappings when the image pointer matches the last one. __objc_const and
// __objc_classlist (in any of the three segments) and __DATA,__objc_data are required. The
// category list, __objc_const_ax and __data are optional. If a required section fails, everything
// is unmapped and last_image stays null.
fmcrash_error_t map_sections(const fmcrash_async_macho* image, fmcrash_async_objc_cache* cache) {
    if (cache->last_image == image) return FMCRASH_ESUCCESS;
    unmap_sections(cache);
    fmcrash_error_t err;
    if ((err = map_data_section(image, "__objc_const", &cache->objc_const)) != FMCRASH_ESUCCESS) return err;
    cache->objc_const_mapped = true;
    if ((err = map_data_section(image, "__objc_classlist", &cache->class_list)) != FMCRASH_ESUCCESS) {
        unmap_sections(cache);
        return err;
    }
    cache->class_list_mapped = true;
    // An image without categories has no category list; its classes are still parsed.
    err = map_data_section(image, "__objc_catlist", &cache->category_list);
    if (err == FMCRASH_ESUCCESS) {
        cache->category_list_mapped = true;
    } else if (err != FMCRASH_ENOTFOUND) {
        unmap_sections(cache);
        return err;
    }
    if ((err = fmcrash_async_macho_map_section(image, "__DATA", "__objc_data", &cache->objc_data)) !=
        FMCRASH_ESUCCESS) {
        unmap_sections(cache);
        return err;
    }
    cache->objc_data_mapped = true;
    cache->objc_const_ax_mapped = fmcrash_async_macho_map_section(image, "__DATA", "__objc_const_ax",
                                                                  &cache->objc_const_ax) == FMCRASH_ESUCCESS;
    cache->data_mapped = fmcrash_async_macho_map_section(image, "__DATA", "__data", &cache->data) == FMCRASH_ESUCCESS;
    cache->last_image = image;
    return FMCRASH_ESUCCESS;
}

// ---- class cache ----

bool class_cache_lookup(const fmcrash_async_objc_cache* cache, uint64_t key, uint64_t* value) {
    // Direct-mapped lookup, where a colliding key is simply a miss. For example, key 0x1008 gives
    // 0x402 = 1026, and 1026 % 1024 = slot 2.
    if (cache->class_cache_size == 0) return false;
    size_t slot = (key >> 2) % cache->class_cache_size;
    if (cache->class_cache_keys[slot] != key) return false;
    *value = cache->class_cache_values[slot];
    return true;
}

// The first store allocates the block. If mmap fails the size stays 0, so every lookup misses and
// every store returns here again.
void class_cache_store(fmcrash_async_objc_cache* cache, uint64_t key, uint64_t value) {
    if (cache->class_cache_size == 0) {
        // One page-rounded block for keys and values; without it the cache stays off.
        void* block = mmap(nullptr, kClassCacheSize * 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return;
        cache->class_cache_keys = static_cast<uint64_t*>(block);
        cache->class_cache_values = cache->class_cache_keys + kClassCacheSize;
        cache->class_cache_size = kClassCacheSize;
    }
    size_t slot = (key >> 2) % cache->class_cache_size;
    // An occupied slot keeps its first entry; later keys that hash there are never cached.
    if (cache->class_cache_keys[slot] != 0) return;
    cache->class_cache_keys[slot] = key;
    cache->class_cache_values[slot] = value;
}

// ---- modern metadata ----

// Reads the method list at `list` and reports each method.
fmcrash_error_t parse_method_list(Parse& p, fmcrash_async_macho_string* class_name, bool is_class_method,
                                  uint64_t list) {
    // The list must start in __objc_const or, failing that, __objc_const_ax. All of its entries
    // are then read from that same section.
    if (list == 0) return FMCRASH_ESUCCESS;  // no methods
    fmcrash_async_objc_cache* cache = p.cache;
    uint8_t header[8];
    const fmcrash_async_mobject* section = &cache->objc_const;
    if (!from_section(&cache->objc_const, cache->objc_const_mapped, list, header, 8)) {
        section = &cache->objc_const_ax;
        if (!from_section(&cache->objc_const_ax, cache->objc_const_ax_mapped, list, header, 8))
            return FMCRASH_EINVALID_DATA;
    }
    // The low two bits of the first header word are cleared to leave the entry size; the second
    // word is the count.
    uint64_t entry_size = p.r.u32(header) & ~3u;
    uint64_t count = p.r.u32(header + 4);
    // Each entry must hold at least three words, and count × entry_size must fit in 32 bits. The
    // whole array after the 8-byte header must lie in the section. For example, a 64-bit list of
    // 10 entries of 24 bytes needs 240 mapped bytes at list + 8.
    if (entry_size < 3 * p.r.word() || count > (UINT32_MAX / (entry_size == 0 ? 1 : entry_size)) ||
        fmcrash_async_mobject_remap_address(section, list + 8, 0, count * entry_size) == nullptr)
        return FMCRASH_EINVALID_DATA;
    // Entries are name, types, implementation; the implementation is the third word.
    uint64_t imp_offset = p.r.word() * 2;
    for (uint64_t i = 0; i < count; i++) {
        // 24 bytes is three 64-bit words, the most read per entry.
        uint8_t entry[24];
        uint64_t at = list + 8 + i * entry_size;
        if (!from_section(section, true, at, entry, 3 * p.r.word())) return FMCRASH_EINVALID_DATA;
        fmcrash_async_macho_string name;
        // The selector name is only wrapped, not read; the callback decides whether to fetch it.
        // Each string is freed right after the callback, so the callback must not keep it.
        fmcrash_async_macho_string_init(&name, p.image, p.r.word_value(entry));
        p.method(is_class_method, class_name, &name, p.r.word_value(entry + imp_offset), p.context);
        fmcrash_async_macho_string_free(&name);
    }
    return FMCRASH_ESUCCESS;
}

// Reads a class structure from __objc_data, else __data.
bool read_class(Parse& p, uint64_t address, uint8_t* out) {
    // Five words of the class structure: the first is the isa, the fifth is the data word used by
    // class_read_only.
    size_t size = p.image->m64 ? 40 : 20;
    return from_section(&p.cache->objc_data, p.cache->objc_data_mapped, address, out, size) ||
           from_section(&p.cache->data, p.cache->data_mapped, address, out, size);
}

// The read-only data of the class whose structure is `cls`: 8 when the class is not realized.
fmcrash_error_t class_read_only(Parse& p, const uint8_t* cls, uint8_t* ro) {
    const uint64_t word = p.r.word();
    uint64_t data = p.r.word_value(cls + 4 * word);
    data = p.image->m64 ? data & kDataMask64 : data & ~uint64_t(7);
    size_t ro_size = p.image->m64 ? 72 : 40;
    uint64_t ro_address;
    fmcrash_async_objc_cache* cache = p.cache;
    if (class_cache_lookup(cache, data, &ro_address)) {
        if (from_section(&cache->objc_const, cache->objc_const_mapped, ro_address, ro, ro_size) ||
            p.r.task(ro_address, ro, ro_size))
            return FMCRASH_ESUCCESS;
        return FMCRASH_EINVALID_DATA;
    }
    // Reads 8 + word bytes: 12 for 32-bit images, 16 for 64-bit.
    uint8_t rw[16];  // flags, version, read-only pointer
    if (!p.r.task(data, rw, 8 + word)) return FMCRASH_EINVALID_DATA;
    uint32_t flags = p.r.u32(rw);
    if ((flags & kRealized) == 0) return FMCRASH_ENOTFOUND;
    ro_address = p.r.word_value(rw + 8);
    // A set low bit marks an extension instead of the read-only data itself; the pointer is
    // followed once after clearing that bit.
    if (ro_address & 1) {
        // Points to an extension whose first word is the read-only pointer.
        uint8_t real[8];
        if (!p.r.task(ro_address & ~uint64_t(1), real, word)) return FMCRASH_EINVALID_DATA;
        ro_address = p.r.word_value(real);
    }
    bool in_image = fmcrash_async_mobject_remap_address(&cache->objc_const, ro_address, 0, ro_size) != nullptr;
    bool read = (flags & kCopiedReadOnly) || !in_image
                    ? p.r.task(ro_address, ro, ro_size)
                    : from_section(&cache->objc_const, true, ro_address, ro, ro_size);
    if (!read) return FMCRASH_EINVALID_DATA;
    // Only successfully read addresses are cached.
    class_cache_store(cache, data, ro_address);
    return FMCRASH_ESUCCESS;
}

// Name pointer and method list pointer of a read-only data block.
uint64_t ro_name(const Parse& p, const uint8_t* ro) { return p.r.word_value(ro + (p.image->m64 ? 24 : 16)); }
uint64_t ro_methods(const Parse& p, const uint8_t* ro) { return p.r.word_value(ro + (p.image->m64 ? 32 : 20)); }

// Passes ENOTFOUND up unchanged so the caller can skip an unrealized class. One class-name string
// is shared by all of the class's methods.
fmcrash_error_t parse_class(Parse& p, const uint8_t* cls, bool is_meta) {
    uint8_t ro[72];
    fmcrash_error_t err = class_read_only(p, cls, ro);
    if (err != FMCRASH_ESUCCESS) return err;
    fmcrash_async_macho_string class_name;
    fmcrash_async_macho_string_init(&class_name, p.image, ro_name(p, ro));
    err = parse_method_list(p, &class_name, is_meta, ro_methods(p, ro));
    fmcrash_async_macho_string_free(&class_name);
    return err;
}

uint64_t isa_pointer(const Parse& p, uint64_t isa) {
    // A clear low bit means a plain pointer. A set one is masked like the data word; for example,
    // 0x10000001 in a 32-bit image becomes 0x10000000.
    if ((isa & 1) == 0) return isa;
    return p.image->m64 ? isa & kDataMask64 : isa & ~uint64_t(7);
}

fmcrash_error_t parse_modern(Parse& p) {
    fmcrash_async_objc_cache* cache = p.cache;
    fmcrash_error_t err = map_sections(p.image, cache);
    if (err != FMCRASH_ESUCCESS) return err;
    const uint64_t word = p.r.word();

    // The class list is an array of words pointing at classes; a trailing partial word is ignored.
    uint64_t classes = fmcrash_async_mobject_length(&cache->class_list) / word;
    uint64_t class_list = fmcrash_async_mobject_base_address(&cache->class_list);
    for (uint64_t i = 0; i < classes; i++) {
        uint8_t pointer[8], cls[40];
        if (!from_section(&cache->class_list, true, class_list + i * word, pointer, word)) return FMCRASH_EINVALID_DATA;
        if (!read_class(p, p.r.word_value(pointer), cls)) return FMCRASH_EINVALID_DATA;
        err = parse_class(p, cls, false);
        if (err == FMCRASH_ENOTFOUND) continue;  // not realized: its metaclass is skipped too
        if (err != FMCRASH_ESUCCESS) return err;
        uint8_t meta[40];
        // Class methods come from the metaclass reached through the isa and are reported with
        // is_class_method true.
        if (!read_class(p, isa_pointer(p, p.r.word_value(cls)), meta)) return FMCRASH_EINVALID_DATA;
        if ((err = parse_class(p, meta, true)) != FMCRASH_ESUCCESS) return err;
    }

    // The class loop can end on a skipped class with err still ENOTFOUND; this reset keeps that
    // from becoming the result.
    err = FMCRASH_ESUCCESS;
    if (cache->category_list_mapped) {
        uint64_t categories = fmcrash_async_mobject_length(&cache->category_list) / word;
        uint64_t category_list = fmcrash_async_mobject_base_address(&cache->category_list);
        size_t category_size = p.image->m64 ? 48 : 24;
        for (uint64_t i = 0; i < categories; i++) {
            uint8_t pointer[8], category[48], cls[40], ro[72];
            if (!from_section(&cache->category_list, true, category_list + i * word, pointer, word))
                return FMCRASH_EINVALID_DATA;
            // A category must lie in __objc_const. Its word 1 is the class, and words 2 and 3 are
            // the instance and class method lists.
            if (!from_section(&cache->objc_const, cache->objc_const_mapped, p.r.word_value(pointer), category,
                              category_size))
                return FMCRASH_EINVALID_DATA;
            uint64_t class_address = p.r.word_value(category + word);
            // The class may belong to another image, so when it is outside this image's sections
            // only its five words are read from the task.
            if (!read_class(p, class_address, cls) && !p.r.task(class_address, cls, 5 * word))
                return FMCRASH_EINVALID_DATA;
            err = class_read_only(p, cls, ro);
            if (err == FMCRASH_ESUCCESS) {
                fmcrash_async_macho_string class_name;
                fmcrash_async_macho_string_init(&class_name, p.image, ro_name(p, ro));
                err = parse_method_list(p, &class_name, false, p.r.word_value(category + 2 * word));
                if (err == FMCRASH_ESUCCESS)
                    err = parse_method_list(p, &class_name, true, p.r.word_value(category + 3 * word));
                fmcrash_async_macho_string_free(&class_name);
            }
            // A category whose class is unrealized is skipped; any other failure ends the walk.
            if (err != FMCRASH_ESUCCESS && err != FMCRASH_ENOTFOUND) return err;
        }
    }
    // Once set, later parse calls with this cache go straight to the modern walk.
    if (err == FMCRASH_ESUCCESS) cache->got_objc2_info = true;
    return err;
}

// ---- legacy metadata (32-bit images) ----

fmcrash_error_t parse_legacy_methods(Parse& p, fmcrash_async_macho_string* class_name, bool is_class_method,
                                     uint64_t list) {
    // Legacy lists use 32-bit words throughout. The count is at offset 4, and 12-byte entries
    // (name, types, implementation) follow the 8-byte header.
    uint8_t header[8];
    if (!p.r.task(list, header, 8)) return FMCRASH_EINVALID_DATA;
    uint32_t count = p.r.u32(header + 4);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t method[12];  // name, types, implementation
        if (!p.r.task(list + 8 + static_cast<uint64_t>(i) * 12, method, 12)) return FMCRASH_EINVALID_DATA;
        fmcrash_async_macho_string name;
        fmcrash_async_macho_string_init(&name, p.image, p.r.u32(method));
        p.method(is_class_method, class_name, &name, p.r.u32(method + 8), p.context);
        fmcrash_async_macho_string_free(&name);
    }
    return FMCRASH_ESUCCESS;
}

// The class name is at offset 8, the info word at 16 and the method-list word at 28.
fmcrash_error_t parse_legacy_class(Parse& p, const uint8_t* cls, bool is_class_method) {
    // isa, super, name, version, info, instance size, ivars, method lists, cache, protocols
    fmcrash_async_macho_string class_name;
    fmcrash_async_macho_string_init(&class_name, p.image, p.r.u32(cls + 8));
    uint32_t info = p.r.u32(cls + 16);
    uint32_t lists = p.r.u32(cls + 28);
    fmcrash_error_t err = FMCRASH_ESUCCESS;
    // With info bit 0x4000 set, the word at 28 is itself one method list. Otherwise it points to
    // an array of list pointers that ends at 0 or 0xFFFFFFFF and is read for at most 4096 entries.
    if (info & 0x4000) {
        if (lists != 0) err = parse_legacy_methods(p, &class_name, is_class_method, lists);
    } else if (lists != 0) {
        for (uint32_t i = 0; i < 4096 && err == FMCRASH_ESUCCESS; i++) {
            uint8_t entry[4];
            if (!p.r.task(lists + static_cast<uint64_t>(i) * 4, entry, 4)) {
                err = FMCRASH_EINVALID_DATA;
                break;
            }
            uint32_t list = p.r.u32(entry);
            if (list == 0 || list == 0xFFFFFFFF) break;
            err = parse_legacy_methods(p, &class_name, is_class_method, list);
        }
    }
    fmcrash_async_macho_string_free(&class_name);
    return err;
}

// 8 when the image has no legacy metadata.
fmcrash_error_t parse_legacy(Parse& p) {
    // ENOTFOUND here means there is no __OBJC,__module_info section; parse then falls back to the
    // modern walk.
    fmcrash_async_mobject modules;
    fmcrash_error_t err = fmcrash_async_macho_map_section(p.image, "__OBJC", "__module_info", &modules);
    if (err != FMCRASH_ESUCCESS) return err;
    uint64_t base = fmcrash_async_mobject_base_address(&modules);
    // Modules are 16 bytes, with the symtab word at 12; a zero symtab is skipped.
    uint64_t count = fmcrash_async_mobject_length(&modules) / 16;
    for (uint64_t m = 0; m < count && err == FMCRASH_ESUCCESS; m++) {
        uint8_t module[16];  // version, size, name, symtab
        if (!from_section(&modules, true, base + m * 16, module, 16)) {
            err = FMCRASH_EINVALID_DATA;
            break;
        }
        uint32_t symtab = p.r.u32(module + 12);
        if (symtab == 0) continue;
        uint8_t header[12];
        if (!p.r.task(symtab, header, 12)) {
            err = FMCRASH_EINVALID_DATA;
            break;
        }
        // The class count is a 16-bit field at offset 8 of the symtab; the class pointers follow
        // at offset 12.
        uint16_t classes;
        fmcrash_async_memcpy(&classes, header + 8, 2);
        classes = p.image->byteorder->swap16(classes);
        for (uint16_t c = 0; c < classes && err == FMCRASH_ESUCCESS; c++) {
            uint8_t pointer[4], cls[40], meta[40];
            if (!p.r.task(symtab + 12 + static_cast<uint64_t>(c) * 4, pointer, 4) ||
                !p.r.task(p.r.u32(pointer), cls, 40)) {
                err = FMCRASH_EINVALID_DATA;
                break;
            }
            err = parse_legacy_class(p, cls, false);
            if (err != FMCRASH_ESUCCESS) break;
            uint32_t isa = p.r.u32(cls);
            // A tagged legacy isa has its three low bits cleared before the metaclass is read.
            if (isa & 1) isa &= ~7u;
            if (!p.r.task(isa, meta, 40)) {
                err = FMCRASH_EINVALID_DATA;
                break;
            }
            err = parse_legacy_class(p, meta, true);
        }
    }
    // Reached on every path after the section was mapped, including the breaks, so the module
    // mapping is always released.
    fmcrash_async_mobject_free(&modules);
    return err;
}

// Requires a cache (EACCESS without one). Legacy metadata is tried until a modern walk has
// succeeded once with this cache. Legacy success returns without the modern walk, ENOTFOUND falls
// through to it, and other errors are returned.
fmcrash_error_t parse(Parse& p) {
    if (p.cache == nullptr) return FMCRASH_EACCESS;
    if (!p.cache->got_objc2_info) {
        fmcrash_error_t err = parse_legacy(p);
        if (err == FMCRASH_ESUCCESS) return FMCRASH_ESUCCESS;
        if (err != FMCRASH_ENOTFOUND) return err;
    }
    return parse_modern(p);
}

struct BestSearch {
    uint64_t pc;
    bool found;
    uint64_t best;
};

// Keeps the largest implementation at or below pc. For example, with pc 0x1050 and implementations
// 0x1000, 0x1040 and 0x1060, best ends as 0x1040.
void find_best(bool, fmcrash_async_macho_string*, fmcrash_async_macho_string*, uint64_t imp, void* context) {
    auto* s = static_cast<BestSearch*>(context);
    if (imp <= s->pc && (!s->found || imp > s->best)) {
        s->best = imp;
        s->found = true;
    }
}

struct Report {
    uint64_t imp;
    bool done;
    fmcrash_async_objc_found_method_cb callback;
    void* context;
};

// Reports only the first method whose implementation equals the chosen one; done drops later
// methods with the same address.
void report_best(bool is_class_method, fmcrash_async_macho_string* class_name, fmcrash_async_macho_string* name,
                 uint64_t imp, void* context) {
    auto* r = static_cast<Report*>(context);
    if (r->done || imp != r->imp) return;
    r->done = true;
    r->callback(is_class_method, class_name, name, imp, r->context);
}

}  // namespace

// Zeroing leaves no section mapped, the class cache off, last_image null and got_objc2_info false.
fmcrash_error_t fmcrash_async_objc_cache_init(fmcrash_async_objc_cache* cache) {
    fmcrash_async_memset(cache, 0, sizeof(*cache));
    return FMCRASH_ESUCCESS;
}

// The class cache block is unmapped only if it was allocated, and the pointers are cleared so a
// later store allocates afresh.
void fmcrash_async_objc_cache_free(fmcrash_async_objc_cache* cache) {
    unmap_sections(cache);
    if (cache->class_cache_size != 0) munmap(cache->class_cache_keys, kClassCacheSize * 16);
    cache->class_cache_size = 0;
    cache->class_cache_keys = nullptr;
    cache->class_cache_values = nullptr;
}

fmcrash_error_t fmcrash_async_objc_find_method(const fmcrash_async_macho* image, fmcrash_async_objc_cache* cache,
                                               uint64_t pc, fmcrash_async_objc_found_method_cb callback,
                                               void* context) {
    // Two full parses: the first finds the closest implementation at or below pc, the second reports it.
    BestSearch search = {pc, false, 0};
    // The first pass maps the sections and fills the class cache, so the second walk reuses them.
    Parse first = {image, cache, {image}, find_best, &search};
    fmcrash_error_t err = parse(first);
    if (err != FMCRASH_ESUCCESS) return err;
    if (!search.found) return FMCRASH_ENOTFOUND;
    Report report = {search.best, false, callback, context};
    Parse second = {image, cache, {image}, report_best, &report};
    // The second walk may call the callback and still fail later, in which case the error is
    // returned anyway.
    err = parse(second);
    if (err != FMCRASH_ESUCCESS) return err;
    // ENOTFOUND when the second walk never met the chosen implementation.
    return report.done ? FMCRASH_ESUCCESS : FMCRASH_ENOTFOUND;
}
