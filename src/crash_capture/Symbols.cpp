/*
 * Finds the function that holds an instruction address. It asks the image's symbol table (ELF or
 * Mach-O) and, for Mach-O images, the Objective-C metadata. Each source reports candidates into
 * one stack-held LookupContext, which keeps the candidate with the highest start address. On an
 * equal address the later report replaces the earlier one, and since the Objective-C lookup runs
 * second, its name wins ties. The winner goes to the caller's callback once.
 */
#include "crash_capture/Symbols.h"

namespace {

// `name` holds up to 255 characters plus a terminator; `found` stays false until a source reports
// any candidate.
struct LookupContext {
    char name[256];
    bool found;
    uint64_t address;
};

void symbol_table_found(uint64_t address, const char* name, void* context) {
    auto* ctx = static_cast<LookupContext*>(context);
    // Only a strictly lower start address is rejected, so an equal or higher candidate replaces
    // the stored one.
    if (ctx->found && address < ctx->address) return;
    size_t i = 0;
    for (; i < sizeof(ctx->name) - 1 && name[i] != 0; i++) ctx->name[i] = name[i];
    ctx->name[i] = 0;
    ctx->address = address;
    ctx->found = true;
}

// Appends up to `length` bytes of a string in task memory; false when it cannot be read.
bool append_string(char* out, size_t* used, size_t capacity, fmcrash_async_macho_string* string) {
    const char* pointer;
    uint64_t length;
    if (fmcrash_async_macho_string_get_pointer(string, &pointer) != FMCRASH_ESUCCESS ||
        fmcrash_async_macho_string_get_length(string, &length) != FMCRASH_ESUCCESS)
        return false;
    // The copy is clamped to the space left: capacity 255, used 250 and length 10 copy 5 bytes and
    // leave used at 255. No terminator is written here; the caller adds it.
    uint64_t room = capacity - *used;
    uint64_t take = length < room ? length : room;
    // The string lives in the image's task memory, so it is read with a task copy and never
    // dereferenced directly.
    if (take > 0 && fmcrash_async_task_memcpy(string->image->task, reinterpret_cast<uintptr_t>(pointer), 0, out + *used,
                                              take) != FMCRASH_ESUCCESS)
        return false;
    *used += take;
    return true;
}

void objc_found(bool is_class_method, fmcrash_async_macho_string* class_name, fmcrash_async_macho_string* method_name,
                uint64_t imp, void* context) {
    auto* ctx = static_cast<LookupContext*>(context);
    // The same tie rule as the symbol table: only a lower implementation address is rejected.
    if (ctx->found && ctx->address > imp) return;
    // "-[Class selector]" or "+[Class selector]", cut at 255 characters (a cut name has no closing bracket).
    constexpr size_t kCapacity = sizeof(ctx->name) - 1;
    // The name is built in a local buffer, so a failed read returns before touching the stored
    // candidate. An instance method bar of class Foo becomes "-[Foo bar]" with used 10.
    char name[sizeof(ctx->name)];
    size_t used = 0;
    name[used++] = is_class_method ? '+' : '-';
    name[used++] = '[';
    if (!append_string(name, &used, kCapacity, class_name)) return;
    if (used < kCapacity) name[used++] = ' ';
    if (!append_string(name, &used, kCapacity, method_name)) return;
    if (used < kCapacity) name[used++] = ']';
    name[used] = 0;
    // used is at most 255, so the copy including its terminator fits the 256-byte buffer.
    fmcrash_async_memcpy(ctx->name, name, used + 1);
    ctx->address = imp;
    ctx->found = true;
}

}  // namespace

fmcrash_error_t fmcrash_async_symbol_cache_init(fmcrash_async_symbol_cache* cache) {
    return fmcrash_async_objc_cache_init(cache);
}

void fmcrash_async_symbol_cache_free(fmcrash_async_symbol_cache* cache) { fmcrash_async_objc_cache_free(cache); }

fmcrash_error_t fmcrash_async_find_symbol(const fmcrash_async_image* image, uint32_t strategy,
                                          fmcrash_async_symbol_cache* cache, uint64_t pc,
                                          fmcrash_async_found_symbol_cb callback, void* context) {
    LookupContext ctx;
    ctx.name[0] = 0;
    ctx.found = false;
    ctx.address = 0;
    // Both results start as not-found, so a skipped strategy, or an Objective-C lookup on an ELF
    // image, counts as a source that found nothing.
    fmcrash_error_t table = FMCRASH_ENOTFOUND, objc = FMCRASH_ENOTFOUND;
    if (strategy & FMCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) {
        if (image->format == FMCRASH_IMAGE_ELF)
            table = fmcrash_async_elf_find_symbol_by_pc(&image->elf, image->task, pc, symbol_table_found, &ctx);
        else
            table = fmcrash_async_macho_find_symbol_by_pc(&image->macho, pc, symbol_table_found, &ctx);
    }
    if ((strategy & FMCRASH_ASYNC_SYMBOL_STRATEGY_OBJC) && image->format == FMCRASH_IMAGE_MACHO)
        objc = fmcrash_async_objc_find_method(&image->macho, cache, pc, objc_found, &ctx);
    // Not-found is returned only when neither source succeeded.
    if (table != FMCRASH_ESUCCESS && objc != FMCRASH_ESUCCESS) return FMCRASH_ENOTFOUND;
    // A source succeeded, but no candidate was stored; this happens when objc_found bailed out on
    // an unreadable class or method name.
    if (!ctx.found) return FMCRASH_EINTERNAL;
    // The name points into this stack frame and is valid only during the callback.
    callback(ctx.address, ctx.name, context);
    return FMCRASH_ESUCCESS;
}
