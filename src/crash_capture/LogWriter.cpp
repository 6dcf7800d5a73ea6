/*
 * Builds and writes crash reports. The init, set_exception, set_custom_data and free functions
 * manage a writer whose text fields are heap copies of system, machine, application and process
 * details. At crash time fmcrash_log_writer_write suspends the listed threads and plans what fits
 * under the file's byte limit. It plans by running each section encoder with a null file, which
 * returns sizes only. It then writes a magic tag, a version byte and protobuf-style fields in a
 * fixed order, and resumes the threads. Init must come before any write, and free releases what
 * init and the setters allocated.
 */
#include "crash_capture/LogWriter.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "crash_capture/FrameCursor.h"
#include "crash_capture/HostInfo.h"
#include "crash_capture/Symbols.h"
#include "crash_capture/ThreadSuspend.h"
#include "platform/foundation/SystemVersion.h"
#include "platform/foundation/UUID.h"

// Field numbers and constants of the report format.
namespace {
// Field numbers of the top-level report message; each section below is written as a
// length-delimited field under one of these numbers.
enum : uint32_t {
    kReportSystemInfo = 1,
    kReportApplicationInfo = 2,
    kReportThreads = 3,
    kReportBinaryImages = 4,
    kReportException = 5,
    kReportSignal = 6,
    kReportProcessInfo = 7,
    kReportMachineInfo = 8,
    kReportReportInfo = 9,
    kReportCustomData = 10,
};
// Enum values written into the system info, machine info and image processor sub-messages.
enum : uint32_t { kOperatingSystemLinux = 5, kArchitectureX86_64 = 1, kArchitectureUnknown = 6, kTypeEncodingMach = 1 };

// ---- heap side (init) ----

fmcrash_log_writer_bytes copy_bytes(const std::string& text) {
    // The length is set up front but reset to {0, nullptr} when malloc fails, so a nonzero len
    // always comes with a buffer; empty text also gives a null buffer with len 0.
    fmcrash_log_writer_bytes bytes = {text.size(), nullptr};
    if (!text.empty()) {
        bytes.data = static_cast<uint8_t*>(malloc(text.size()));
        if (bytes.data == nullptr) return {0, nullptr};
        memcpy(bytes.data, text.data(), text.size());
    }
    return bytes;
}

// Resetting both fields makes a second call free nullptr, which does nothing, so free_bytes may
// run on a field that was never filled.
void free_bytes(fmcrash_log_writer_bytes* bytes) {
    free(bytes->data);
    bytes->data = nullptr;
    bytes->len = 0;
}

// A missing or unreadable file yields an empty string, which copy_bytes turns into {0, nullptr}.
std::string read_first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// Physical cores: distinct (package, core) pairs of /proc/cpuinfo; the logical count when they are not listed.
uint32_t physical_processor_count(uint32_t logical) {
    std::ifstream in("/proc/cpuinfo");
    std::set<std::pair<std::string, std::string>> cores;
    std::string line, package;
    while (std::getline(in, line)) {
        // Returns the text after the first colon, leading space included; both keys are taken the
        // same way, so the spacing does not affect which pairs compare equal.
        auto value = [&]() {
            size_t colon = line.find(':');
            return colon == std::string::npos ? std::string() : line.substr(colon + 1);
        };
        // rfind with position 0 is a prefix test; the package seen last is paired with each
        // following core id, e.g. packages 0 and 1 each listing core ids 0 and 1 give 4 distinct
        // pairs.
        if (line.rfind("physical id", 0) == 0) package = value();
        if (line.rfind("core id", 0) == 0) cores.insert({package, value()});
    }
    return cores.empty() ? logical : static_cast<uint32_t>(cores.size());
}

}  // namespace

// The writer starts zeroed, so every bytes field is {0, nullptr} until filled. An early
// FMCRASH_EINVAL return therefore leaves some fields allocated and others empty, and
// fmcrash_log_writer_free still releases exactly what was set.
fmcrash_error_t fmcrash_log_writer_init(fmcrash_log_writer* writer, const std::string& app_identifier,
                                        const std::string& app_version, const std::string* app_marketing_version,
                                        uint32_t symbol_strategy, bool user_requested) {
    memset(writer, 0, sizeof(*writer));
    writer->symbol_strategy = symbol_strategy;
    writer->user_requested = user_requested;
    fm::UUID uuid = fm::UUID::random();
    // Random 16-byte identifier, written later as bytes field 2 of the report info section.
    memcpy(writer->report_uuid, uuid.bytes.data(), 16);

    // The description every other log of the program gives too.
    writer->system_info.version = copy_bytes(fm::SystemVersion::current().version);
    writer->system_info.build = copy_bytes(fm::SystemVersion::current().build);

    // Hardware model text from DMI; when it is absent the model stays empty and write_machine_info
    // leaves its field out.
    writer->machine_info.model = copy_bytes(read_first_line("/sys/devices/virtual/dmi/id/product_name"));
#if defined(__x86_64__)
    // These processor values are set only on x86_64 builds; elsewhere they keep the zero from the
    // memset.
    writer->machine_info.cpu_type = 0x01000007;
    writer->machine_info.cpu_subtype = 3;
#endif
    long logical = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure, which is stored as 0 instead of wrapping to a huge unsigned
    // count.
    writer->machine_info.logical_processor_count = logical > 0 ? static_cast<uint32_t>(logical) : 0;
    // The logical count is passed as the fallback used when /proc/cpuinfo lists no core ids.
    writer->machine_info.processor_count = physical_processor_count(writer->machine_info.logical_processor_count);

    writer->application_info.app_identifier = copy_bytes(app_identifier);
    writer->application_info.app_version = copy_bytes(app_version);
    // Without a marketing version the field stays {0, nullptr} and is still written as an empty
    // bytes field.
    if (app_marketing_version != nullptr)
        writer->application_info.app_marketing_version = copy_bytes(*app_marketing_version);

    auto process = FMCrashProcessInfo::currentProcessInfo();
    // Fails before any process fields are set, leaving earlier copies for the caller to free.
    if (!process) return FMCRASH_EINVAL;
    writer->process_info.process_name = copy_bytes(process->processName().value_or(""));
    writer->process_info.process_id = static_cast<uint32_t>(process->processID());
    char path[PATH_MAX];
    // readlink does not add a terminator, so the returned length alone bounds the string; a
    // failure (-1) leaves the path empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    writer->process_info.process_path = copy_bytes(n > 0 ? std::string(path, static_cast<size_t>(n)) : "");
    writer->process_info.start_time = static_cast<uint64_t>(process->startTime().seconds);
    writer->process_info.parent_process_id = static_cast<uint32_t>(process->parentProcessID());
    // If the parent cannot be looked up, its name stays empty while its id is still recorded.
    if (auto parent = FMCrashProcessInfo::initWithProcessID(process->parentProcessID()))
        writer->process_info.parent_process_name = copy_bytes(parent->processName().value_or(""));
    writer->process_info.native = true;  // no translated processes on this platform
    return FMCRASH_ESUCCESS;
}

// An exception may be set only once per writer until fmcrash_log_writer_free clears the flag; a
// second call logs and aborts the process.
void fmcrash_log_writer_set_exception(fmcrash_log_writer* writer, const std::string& name, const std::string* reason,
                                      const std::vector<uint64_t>& callstack) {
    if (writer->uncaught_exception.has_exception) {
        fmcrash_log("assertion failed: writer->uncaught_exception.has_exception == false");
        abort();
    }
    writer->uncaught_exception.has_exception = true;
    writer->uncaught_exception.name = strdup(name.c_str());
    writer->uncaught_exception.reason = strdup(reason != nullptr ? reason->c_str() : "");
    writer->uncaught_exception.callstack_count = callstack.size();
    // One extra slot keeps the allocation size nonzero when the callstack is empty.
    writer->uncaught_exception.callstack = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * (callstack.size() + 1)));
    // On allocation failure the count drops to 0, so write_exception writes name and reason but no
    // frames.
    if (writer->uncaught_exception.callstack == nullptr)
        writer->uncaught_exception.callstack_count = 0;
    else if (!callstack.empty())
        memcpy(writer->uncaught_exception.callstack, callstack.data(), sizeof(uint64_t) * callstack.size());
}

// Replaces any earlier custom data; a null or empty vector just clears it.
void fmcrash_log_writer_set_custom_data(fmcrash_log_writer* writer, const std::vector<uint8_t>* data) {
    free_bytes(&writer->custom_data);
    if (data != nullptr && !data->empty())
        writer->custom_data = copy_bytes(std::string(reinterpret_cast<const char*>(data->data()), data->size()));
}

// Holds no open resources, so closing does nothing and reports success.
fmcrash_error_t fmcrash_log_writer_close(fmcrash_log_writer*) { return FMCRASH_ESUCCESS; }

// Every bytes field is released unconditionally, which works because unset ones are {0, nullptr}.
void fmcrash_log_writer_free(fmcrash_log_writer* writer) {
    free_bytes(&writer->system_info.version);
    free_bytes(&writer->system_info.build);
    free_bytes(&writer->machine_info.model);
    free_bytes(&writer->application_info.app_identifier);
    free_bytes(&writer->application_info.app_version);
    free_bytes(&writer->application_info.app_marketing_version);
    free_bytes(&writer->process_info.process_name);
    free_bytes(&writer->process_info.process_path);
    free_bytes(&writer->process_info.parent_process_name);
    free_bytes(&writer->custom_data);
    // Exception parts exist only after set_exception; clearing the flag allows a new exception to
    // be set afterwards.
    if (writer->uncaught_exception.has_exception) {
        free(writer->uncaught_exception.name);
        free(writer->uncaught_exception.reason);
        free(writer->uncaught_exception.callstack);
        writer->uncaught_exception.name = nullptr;
        writer->uncaught_exception.reason = nullptr;
        writer->uncaught_exception.callstack = nullptr;
        writer->uncaught_exception.callstack_count = 0;
        writer->uncaught_exception.has_exception = false;
    }
}

// ---- encoder (async-signal-safe) ----

size_t uint64_pack(uint64_t value, uint8_t* out) {
    // Base-128 varint: seven bits per byte, lowest first, with the high bit marking that more
    // bytes follow; 300 becomes 0xAC 0x02, and a 64-bit value takes at most 10 bytes.
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<uint8_t>(value);
    return n;
}

// Encodes one field as tag, value and optional payload. With a null file nothing is written and
// only the size is returned, which the planning pass depends on. The scratch buffer holds a tag of
// up to 5 bytes plus a value of up to 10.
size_t fmcrash_writer_pack(fmcrash_async_file* file, uint32_t field_id, fmcrash_protobuf_type type, const void* value) {
    uint8_t scratch[24];
    uint32_t wire;
    // Protobuf wire types: 5 for 4-byte fixed, 1 for 8-byte fixed, 2 for length-delimited, 0 for
    // varints.
    switch (type) {
    case FMCRASH_PB_SFIXED32:
    case FMCRASH_PB_FIXED32:
    case FMCRASH_PB_FLOAT: wire = 5; break;
    case FMCRASH_PB_SFIXED64:
    case FMCRASH_PB_FIXED64:
    case FMCRASH_PB_DOUBLE: wire = 1; break;
    case FMCRASH_PB_STRING:
    case FMCRASH_PB_BYTES:
    case FMCRASH_PB_MESSAGE: wire = 2; break;
    default: wire = 0; break;
    }
    // Tag is field number shifted left by three with the wire type in the low bits; field 3 with
    // wire type 2 gives 26, one byte 0x1A.
    size_t n = uint64_pack((static_cast<uint64_t>(field_id) << 3) | wire, scratch);
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    switch (type) {
    case FMCRASH_PB_INT32: {
        int32_t v = *static_cast<const int32_t*>(value);
        // Negative values take the 10-byte sign-extended form.
        n += uint64_pack(static_cast<uint64_t>(static_cast<int64_t>(v)), scratch + n);
        break;
    }
    case FMCRASH_PB_SINT32: {
        int32_t v = *static_cast<const int32_t*>(value);
        // ZigZag maps small magnitudes to small varints: -1 becomes 1 and 1 becomes 2.
        n += uint64_pack((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31), scratch + n);
        break;
    }
    case FMCRASH_PB_SFIXED32:
    case FMCRASH_PB_FIXED32:
    case FMCRASH_PB_FLOAT:
        fmcrash_async_memcpy(scratch + n, value, 4);
        n += 4;
        break;
    case FMCRASH_PB_INT64:
    case FMCRASH_PB_UINT64: n += uint64_pack(*static_cast<const uint64_t*>(value), scratch + n); break;
    case FMCRASH_PB_SINT64: {
        int64_t v = *static_cast<const int64_t*>(value);
        n += uint64_pack((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63), scratch + n);
        break;
    }
    case FMCRASH_PB_SFIXED64:
    case FMCRASH_PB_FIXED64:
    case FMCRASH_PB_DOUBLE:
        fmcrash_async_memcpy(scratch + n, value, 8);
        n += 8;
        break;
    case FMCRASH_PB_UINT32:
    case FMCRASH_PB_ENUM: n += uint64_pack(*static_cast<const uint32_t*>(value), scratch + n); break;
    // The byte is copied as is, so callers pass 0 or 1 (pack_bool converts).
    case FMCRASH_PB_BOOL: scratch[n++] = *static_cast<const uint8_t*>(value); break;
    // The string length comes from the terminator; the text is written after the length prefix as
    // the payload.
    case FMCRASH_PB_STRING: {
        const char* s = static_cast<const char*>(value);
        payload_len = fmcrash_async_strlen(s);
        payload = reinterpret_cast<const uint8_t*>(s);
        n += uint64_pack(payload_len, scratch + n);
        break;
    }
    case FMCRASH_PB_BYTES: {
        const auto* bytes = static_cast<const fmcrash_log_writer_bytes*>(value);
        payload_len = bytes->len;
        payload = bytes->data;
        n += uint64_pack(payload_len, scratch + n);
        break;
    }
    // For a message only the tag and the body length are emitted; the caller writes the body
    // itself right after.
    case FMCRASH_PB_MESSAGE: n += uint64_pack(*static_cast<const uint32_t*>(value), scratch + n); break;
    }
    // The payload goes out in a second write so strings and byte buffers are never copied into
    // scratch.
    if (file != nullptr) {
        fmcrash_async_file_write(file, scratch, n);
        if (payload_len > 0) fmcrash_async_file_write(file, payload, payload_len);
    }
    // The returned size includes the payload, so dry runs count the full field.
    return n + payload_len;
}

// ---- writer (async-signal-safe) ----

namespace {

// Everything the per-section writers need for one report, shared by reference across sizing and
// writing passes.
struct WriteContext {
    fmcrash_log_writer* writer;
    const fmcrash_async_image_list* images;
    fmcrash_task_t task;
    fmcrash_thread_t crashed_thread;
    const fmcrash_log_crash_info* crash_info;
    fmcrash_async_symbol_cache* symbol_cache;
};

// Size of a top-level or nested field holding a message of `body` bytes.
size_t message_field_size(uint32_t field, size_t body) {
    // Body length is truncated to 32 bits, matching how pack_message encodes its length prefix.
    uint32_t length = static_cast<uint32_t>(body);
    return fmcrash_writer_pack(nullptr, field, FMCRASH_PB_MESSAGE, &length) + body;
}

// Writes a sub-message by two passes of `fn`: a dry run for its size, then tag, size and body.
template <typename Fn>
size_t pack_message(fmcrash_async_file* file, uint32_t field, Fn&& fn) {
    // Both calls of fn must emit the same bytes or the length prefix will not match the body. For
    // field 3 and a 200-byte body the result is 1 tag byte plus 2 length bytes plus 200.
    uint32_t body = static_cast<uint32_t>(fn(nullptr));
    size_t size = fmcrash_writer_pack(file, field, FMCRASH_PB_MESSAGE, &body);
    if (file != nullptr) fn(file);
    return size + body;
}

size_t pack_u32(fmcrash_async_file* file, uint32_t field, uint32_t value) {
    return fmcrash_writer_pack(file, field, FMCRASH_PB_UINT32, &value);
}
size_t pack_u64(fmcrash_async_file* file, uint32_t field, uint64_t value) {
    return fmcrash_writer_pack(file, field, FMCRASH_PB_UINT64, &value);
}
size_t pack_bool(fmcrash_async_file* file, uint32_t field, bool value) {
    uint8_t v = value ? 1 : 0;
    return fmcrash_writer_pack(file, field, FMCRASH_PB_BOOL, &v);
}
size_t pack_enum(fmcrash_async_file* file, uint32_t field, uint32_t value) {
    return fmcrash_writer_pack(file, field, FMCRASH_PB_ENUM, &value);
}
size_t pack_bytes(fmcrash_async_file* file, uint32_t field, const fmcrash_log_writer_bytes& bytes) {
    return fmcrash_writer_pack(file, field, FMCRASH_PB_BYTES, &bytes);
}

// A string field whose text lies in memory that may not be readable: measured and copied through guarded reads,
// at most 4 KiB.
size_t pack_memory_string(fmcrash_async_file* file, uint32_t field, fmcrash_task_t task, uint64_t address) {
    // The length is measured in a first pass and the bytes reread in a second, because the tag
    // carries the length ahead of the text.
    constexpr size_t kMax = 4096;
    size_t length = 0;
    char chunk[64];
    // A null address yields an empty string field without touching memory.
    bool ended = address == 0;
    while (!ended && length < kMax) {
        size_t want = sizeof(chunk);
        // Each read copies from address plus the count found so far; for a 100-character name the
        // first chunk adds 64 and the second stops at the terminator after 36 more.
        if (fmcrash_async_task_memcpy(task, address, static_cast<int64_t>(length), chunk, want) != FMCRASH_ESUCCESS) {
            // Near the end of readable memory: go byte by byte.
            want = 1;
            if (fmcrash_async_task_memcpy(task, address, static_cast<int64_t>(length), chunk, 1) != FMCRASH_ESUCCESS)
                break;
        }
        // Stops at the first NUL or at the 4 KiB cap; a cap hit leaves the text unterminated but
        // the length is exact.
        for (size_t i = 0; i < want && length < kMax; i++) {
            if (chunk[i] == 0) {
                ended = true;
                break;
            }
            length++;
        }
    }
    uint8_t tag[20];
    // Tag with wire type 2 built by hand, since the text is copied chunk by chunk and cannot go
    // through fmcrash_writer_pack.
    size_t tag_len = uint64_pack((static_cast<uint64_t>(field) << 3) | 2, tag);
    tag_len += uint64_pack(length, tag + tag_len);
    size_t size = tag_len + length;
    if (file != nullptr) {
        fmcrash_async_file_write(file, tag, tag_len);
        for (size_t done = 0; done < length;) {
            size_t part = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
            if (fmcrash_async_task_memcpy(task, address, static_cast<int64_t>(done), chunk, part) != FMCRASH_ESUCCESS)
                fmcrash_async_memset(chunk, '?', part);  // keep the promised length
            fmcrash_async_file_write(file, chunk, part);
            done += part;
        }
    }
    return size;
}

size_t write_processor(fmcrash_async_file* file, uint64_t type, uint64_t subtype) {
    // Processor sub-message: encoding kind, then type and subtype as varints.
    return pack_enum(file, 1, kTypeEncodingMach) + pack_u64(file, 2, type) + pack_u64(file, 3, subtype);
}

size_t write_report_info(fmcrash_async_file* file, const fmcrash_log_writer* writer) {
    // Borrows the stored identifier as a bytes view without copying it.
    fmcrash_log_writer_bytes uuid = {16, const_cast<uint8_t*>(writer->report_uuid)};
    return pack_bool(file, 1, writer->user_requested) + pack_bytes(file, 2, uuid);
}

size_t write_system_info(fmcrash_async_file* file, const fmcrash_log_writer* writer, int64_t timestamp) {
    size_t size = pack_enum(file, 1, kOperatingSystemLinux);
    size += pack_bytes(file, 2, writer->system_info.version);
    // Field 5 is written before field 3; protobuf readers accept fields in any order.
    size += pack_bytes(file, 5, writer->system_info.build);
#if defined(__x86_64__)
    size += pack_enum(file, 3, kArchitectureX86_64);
#else
    size += pack_enum(file, 3, kArchitectureUnknown);
#endif
    size += fmcrash_writer_pack(file, 4, FMCRASH_PB_INT64, &timestamp);
    return size;
}

size_t write_machine_info(fmcrash_async_file* file, const fmcrash_log_writer* writer) {
    const auto& m = writer->machine_info;
    // Unlike the other bytes fields, an empty model is left out entirely.
    size_t size = m.model.len > 0 ? pack_bytes(file, 1, m.model) : 0;
    size += pack_message(file, 2, [&](fmcrash_async_file* f) { return write_processor(f, m.cpu_type, m.cpu_subtype); });
    size += pack_u32(file, 3, m.processor_count);
    size += pack_u32(file, 4, m.logical_processor_count);
    return size;
}

size_t write_application_info(fmcrash_async_file* file, const fmcrash_log_writer* writer) {
    const auto& a = writer->application_info;
    // All three fields are always written, empty ones as zero-length bytes.
    return pack_bytes(file, 1, a.app_identifier) + pack_bytes(file, 2, a.app_version) +
           pack_bytes(file, 3, a.app_marketing_version);
}

size_t write_process_info(fmcrash_async_file* file, const fmcrash_log_writer* writer) {
    const auto& p = writer->process_info;
    return pack_bytes(file, 1, p.process_name) + pack_u32(file, 2, p.process_id) + pack_bytes(file, 3, p.process_path) +
           pack_bytes(file, 4, p.parent_process_name) + pack_u32(file, 5, p.parent_process_id) +
           pack_bool(file, 6, p.native) + pack_u64(file, 7, p.start_time);
}

// Callback context for symbol lookup: the target file, or null to size only, and the size of the
// last symbol entry.
struct SymbolWrite {
    fmcrash_async_file* file;
    size_t size;
};

void write_symbol_callback(uint64_t address, const char* name, void* context) {
    auto* out = static_cast<SymbolWrite*>(context);
    // Each call sets the entry size to the name string plus the symbol address; it does not add to
    // earlier calls.
    out->size = fmcrash_writer_pack(out->file, 1, FMCRASH_PB_STRING, name) + pack_u64(out->file, 2, address);
}

// One frame: its address and, with symbolication on, the symbol that holds it. A return address (every frame but
// a thread's first) is looked up one byte earlier, inside its call: after a call that does not return, the return
// address is already the start of the next function.
size_t write_frame(fmcrash_async_file* file, const WriteContext& ctx, uint64_t pc, bool return_address) {
    size_t size = pack_u64(file, 3, pc);
    // Strategy 0 turns symbol lookup off, leaving only the address field.
    if (ctx.writer->symbol_strategy == 0) return size;
    // A pc of 0 is not decremented, avoiding a wrap to the top of the address space.
    uint64_t lookup = return_address && pc > 0 ? pc - 1 : pc;
    const fmcrash_async_image* image = fmcrash_async_image_containing_address(ctx.images, lookup);
    if (image == nullptr) return size;
    SymbolWrite sizing = {nullptr, 0};
    // First lookup only sizes the symbol entry; if it fails the frame keeps just its address.
    if (fmcrash_async_find_symbol(image, ctx.writer->symbol_strategy, ctx.symbol_cache, lookup, write_symbol_callback,
                                  &sizing) != FMCRASH_ESUCCESS)
        return size;
    uint32_t body = static_cast<uint32_t>(sizing.size);
    // Symbol sub-message goes under field 6 with the length found by the sizing lookup.
    size += fmcrash_writer_pack(file, 6, FMCRASH_PB_MESSAGE, &body) + body;
    if (file != nullptr) {
        SymbolWrite writing = {file, 0};
        // Second lookup writes the entry; it reuses the shared symbol cache and is expected to
        // find the same symbol the first one sized.
        fmcrash_async_find_symbol(image, ctx.writer->symbol_strategy, ctx.symbol_cache, lookup, write_symbol_callback,
                                  &writing);
    }
    return size;
}

size_t write_register(fmcrash_async_file* file, const char* name, uint64_t value) {
    return fmcrash_writer_pack(file, 1, FMCRASH_PB_STRING, name) + pack_u64(file, 2, value);
}

// One thread: number, crashed flag, then (crashed thread) its registers and its frames, at most max_frames.
size_t write_thread(fmcrash_async_file* file, const WriteContext& ctx, uint32_t number, bool crashed,
                    const fmcrash_async_thread_state* state, uint32_t max_frames) {
    // Thread number in field 1, crashed flag in field 3, present even when no state or frames
    // follow.
    size_t size = pack_u32(file, 1, number) + pack_bool(file, 3, crashed);
    if (state == nullptr) return size;
    fmframe_cursor cursor;
    // A cursor that cannot start leaves the thread with number and flag only.
    if (fmframe_cursor_init(&cursor, ctx.task, state, ctx.images) != FMFRAME_ESUCCESS) return size;
    uint32_t frames = 0;
    while (frames < max_frames && fmframe_cursor_next(&cursor) == FMFRAME_ESUCCESS) {
        // Registers are written once, for the crashed thread only, before its first frame, each as
        // a field 4 sub-message.
        if (crashed && frames == 0) {
            int count = fmframe_cursor_get_regcount(&cursor);
            for (int i = 0; i < count; i++) {
                uint64_t value = 0;
                // An unreadable register is written as 0 so the register list keeps its length.
                if (fmframe_cursor_get_reg(&cursor, i, &value) != FMFRAME_ESUCCESS) value = 0;
                const char* name = fmframe_cursor_get_regname(&cursor, i);
                size += pack_message(file, 4, [&](fmcrash_async_file* f) { return write_register(f, name, value); });
            }
        }
        uint64_t pc;
        // Register index 0 is read as the frame's address; a failure ends the walk.
        if (fmframe_cursor_get_reg(&cursor, 0, &pc) != FMFRAME_ESUCCESS) break;
        // Only the first frame holds the current address; later frames carry return addresses that
        // write_frame looks up one byte earlier.
        bool return_address = frames > 0;
        size += pack_message(file, 2, [&](fmcrash_async_file* f) { return write_frame(f, ctx, pc, return_address); });
        frames++;
    }
    fmframe_cursor_free(&cursor);
    return size;
}

size_t write_image(fmcrash_async_file* file, const WriteContext& ctx, const fmcrash_async_image& image) {
    // Image sub-message: text size in field 2 written before the base address in field 1.
    size_t size = pack_u64(file, 2, image.text_size) + pack_u64(file, 1, image.header_addr);
    // The image name is read through guarded copies, since its memory may be unreadable.
    size += pack_memory_string(file, 3, ctx.task, reinterpret_cast<uintptr_t>(image.name));
    if (image.has_uuid) {
        fmcrash_log_writer_bytes uuid = {16, const_cast<uint8_t*>(image.uuid)};
        size += pack_bytes(file, 4, uuid);
    }
    // Processor type of the image goes under field 5 in the same form as the machine's processor.
    size += pack_message(file, 5,
                         [&](fmcrash_async_file* f) { return write_processor(f, image.cpu_type, image.cpu_subtype); });
    return size;
}

size_t write_exception(fmcrash_async_file* file, const WriteContext& ctx) {
    const auto& e = ctx.writer->uncaught_exception;
    size_t size = fmcrash_writer_pack(file, 1, FMCRASH_PB_STRING, e.name);
    size += fmcrash_writer_pack(file, 2, FMCRASH_PB_STRING, e.reason);
    // At most FMCRASH_MAX_FRAMES addresses are written, each treated as a return address.
    for (size_t i = 0; i < e.callstack_count && i < FMCRASH_MAX_FRAMES; i++)
        size += pack_message(file, 3, [&](fmcrash_async_file* f) { return write_frame(f, ctx, e.callstack[i], true); });
    return size;
}

size_t write_signal(fmcrash_async_file* file, const WriteContext& ctx) {
    const fmcrash_log_signal_info& s = ctx.crash_info->signal_info;
    char name_buffer[16], code_buffer[16];
    // Unknown signal numbers or codes are written as their decimal text in 16-byte stack buffers
    // instead.
    const char* name = fmcrash_async_signal_signame(s.signo);
    if (name == nullptr) {
        fmcrash_async_format_number(name_buffer, s.signo);
        name = name_buffer;
    }
    const char* code = fmcrash_async_signal_sigcode(s.signo, s.code);
    if (code == nullptr) {
        fmcrash_async_format_number(code_buffer, s.code);
        code = code_buffer;
    }
    size_t size = fmcrash_writer_pack(file, 1, FMCRASH_PB_STRING, name);
    size += fmcrash_writer_pack(file, 2, FMCRASH_PB_STRING, code);
    size += pack_u64(file, 3, s.address);
    // The optional mach section holds the type and then each code as a repeated field 2.
    if (const fmcrash_log_mach_info* mach = ctx.crash_info->mach_info) {
        size += pack_message(file, 4, [&](fmcrash_async_file* f) {
            size_t body = pack_u64(f, 1, mach->type);
            for (size_t i = 0; i < mach->code_count; i++) body += pack_u64(f, 2, mach->codes[i]);
            return body;
        });
    }
    return size;
}

// A thread to write: its id, whether it has a state to walk, whether it fits and how many of its frames fit.
struct ThreadPlan {
    fmcrash_thread_t tid;  // 0: not written
    // Frames to write when included; set by fit_thread.
    uint16_t max_frames;
    // Whether a state was found while listing threads, before any sizing.
    uint8_t has_state;
    // Set only by fit_thread when the thread fits the budget.
    uint8_t included;
};

// The state of a listed thread: the calling thread's given state, else the parked context.
bool thread_state_for(fmcrash_thread_t tid, fmcrash_thread_t self, const fmcrash_async_thread_state* current_state,
                      fmcrash_async_thread_state* out) {
    if (tid == self) {
        if (current_state == nullptr) return false;
        fmcrash_async_thread_state_copy(out, current_state);
        return true;
    }
    // Any other thread's state is fetched by id, which works because it was suspended earlier.
    return fmcrash_async_thread_state_mach_thread_init(out, tid) == FMCRASH_ESUCCESS;
}

size_t thread_entry_size(const WriteContext& ctx, const ThreadPlan& plan, fmcrash_thread_t self,
                         const fmcrash_async_thread_state* current_state, uint32_t max_frames) {
    fmcrash_async_thread_state state;
    // The state is refetched on every sizing call, so no state is kept per plan.
    bool has = plan.has_state && thread_state_for(plan.tid, self, current_state, &state);
    // Thread numbers take at most 5 bytes; sizing with the largest keeps the plan safe whatever number it gets.
    return message_field_size(kReportThreads, write_thread(nullptr, ctx, 0xFFFFFFFF, plan.tid == ctx.crashed_thread,
                                                           has ? &state : nullptr, max_frames));
}

// Fits a thread into `budget` bytes: all its frames, else as many as fit (found by halving), else not at all.
bool fit_thread(const WriteContext& ctx, ThreadPlan* plan, fmcrash_thread_t self,
                const fmcrash_async_thread_state* current_state, uint64_t* budget) {
    // First tries the full frame limit, the common case when the budget is large.
    size_t size = thread_entry_size(ctx, *plan, self, current_state, FMCRASH_MAX_FRAMES);
    if (size <= *budget) {
        plan->included = 1;
        plan->max_frames = FMCRASH_MAX_FRAMES;
        *budget -= size;
        return true;
    }
    // Binary search keeps low as a frame count known to fit and high as one known not to. With a
    // limit of 8 and 5 frames fitting, the steps go mid 4 fits, mid 6 fails, mid 5 fits, and the
    // search stops at 5.
    uint32_t low = 0, high = FMCRASH_MAX_FRAMES;
    size_t low_size = thread_entry_size(ctx, *plan, self, current_state, 0);
    // If even zero frames do not fit, the thread stays excluded and the budget is untouched.
    if (low_size > *budget) return false;
    while (high - low > 1) {
        uint32_t mid = low + (high - low) / 2;
        size_t mid_size = thread_entry_size(ctx, *plan, self, current_state, mid);
        if (mid_size <= *budget) {
            low = mid;
            low_size = mid_size;
        } else {
            high = mid;
        }
    }
    plan->included = 1;
    plan->max_frames = static_cast<uint16_t>(low);
    *budget -= low_size;
    return true;
}

}  // namespace

fmcrash_error_t fmcrash_log_writer_write(fmcrash_log_writer* writer, fmcrash_thread_t crashed_thread,
                                         const fmcrash_async_image_list* image_list, fmcrash_async_file* file,
                                         const fmcrash_log_crash_info* crash_info,
                                         const fmcrash_async_thread_state* current_state) {
    // Threads are listed and suspended first so their states stay fixed between the planning and
    // writing passes.
    fmcrash_thread_t self = fm_mach_thread_self();
    ThreadPlan plans[FMCRASH_MAX_THREADS];
    int thread_count;
    {
        fmcrash_thread_t tids[FMCRASH_MAX_THREADS];
        thread_count = fmcrash_async_list_threads(tids, FMCRASH_MAX_THREADS);
        // A failed listing counts as no threads; the report is still written without thread
        // sections.
        if (thread_count < 0) thread_count = 0;
        // Every return below must resume these threads, as both the early error path and the final
        // path do.
        fmcrash_async_suspend_threads(tids, thread_count);
        for (int i = 0; i < thread_count; i++) {
            fmcrash_async_thread_state probe;
            bool has = thread_state_for(tids[i], self, current_state, &probe);
            // The calling thread is written only with a given state.
            plans[i] = {tids[i] == self && current_state == nullptr ? 0 : tids[i], 0, has, 0};
        }
    }

    // The image list is read for the whole write; the symbol cache lives for this report.
    fmcrash_async_image_list_set_reading(image_list, true);
    // The cache holds symbol lookups shared by the sizing and writing passes and is freed on both
    // return paths.
    fmcrash_async_symbol_cache symbol_cache;
    fmcrash_async_symbol_cache_init(&symbol_cache);
    WriteContext ctx = {writer, image_list, fmcrash_task_self(), crashed_thread, crash_info, &symbol_cache};
    time_t now = time(nullptr);
    // A failed time() call is recorded as timestamp 0.
    int64_t timestamp = now == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(now);

    // The file begins with these 7 bytes followed by the one-byte format version.
    static const uint8_t kMagic[7] = {'f', 'm', 'c', 'r', 'a', 's', 'h'};
    static const uint8_t kVersion = 1;

    // Plan what fits under the file's limit before writing anything: the fixed sections first, then the crashed
    // thread, the images, the exception, the other threads and the custom data, each only while it fits.
    uint64_t limit = file->limit_bytes == 0 ? UINT64_MAX : file->limit_bytes - file->total_bytes;
    // Each section is a lambda so the same code produces both the sizing pass and the written
    // bytes.
    auto report_info = [&](fmcrash_async_file* f) { return write_report_info(f, writer); };
    auto system_info = [&](fmcrash_async_file* f) { return write_system_info(f, writer, timestamp); };
    auto machine_info = [&](fmcrash_async_file* f) { return write_machine_info(f, writer); };
    auto application_info = [&](fmcrash_async_file* f) { return write_application_info(f, writer); };
    auto process_info = [&](fmcrash_async_file* f) { return write_process_info(f, writer); };
    auto signal = [&](fmcrash_async_file* f) { return write_signal(f, ctx); };
    auto exception = [&](fmcrash_async_file* f) { return write_exception(f, ctx); };
    // The signal section is counted with the fixed parts even though it is written near the end.
    uint64_t fixed = sizeof(kMagic) + 1 + message_field_size(kReportReportInfo, report_info(nullptr)) +
                     message_field_size(kReportSystemInfo, system_info(nullptr)) +
                     message_field_size(kReportMachineInfo, machine_info(nullptr)) +
                     message_field_size(kReportApplicationInfo, application_info(nullptr)) +
                     message_field_size(kReportProcessInfo, process_info(nullptr)) +
                     message_field_size(kReportSignal, signal(nullptr));
    // When even the fixed sections overflow, nothing is written and the setup is undone in reverse
    // order.
    if (fixed > limit) {
        fmcrash_async_symbol_cache_free(&symbol_cache);
        fmcrash_async_image_list_set_reading(image_list, false);
        fmcrash_async_resume_threads();
        return FMCRASH_OUTPUT_ERR;
    }
    uint64_t budget = limit - fixed;

    // A report needs a thread and an image to be read: the first image (the executable) is kept before the
    // crashed thread, whose frames are cut to what fits.
    uint32_t image_count = 0;
    const fmcrash_async_image* current = nullptr;
    // The first image is planned before the crashed thread so the report can always resolve
    // addresses against it.
    if (const fmcrash_async_image* image = fmcrash_async_image_list_next(image_list, nullptr)) {
        size_t size = message_field_size(kReportBinaryImages, write_image(nullptr, ctx, *image));
        if (size <= budget) {
            budget -= size;
            image_count = 1;
            current = image;
        }
    }
    // Only the crashed thread is fitted here; it may keep fewer frames than it has.
    for (int i = 0; i < thread_count; i++)
        if (plans[i].tid != 0 && plans[i].tid == crashed_thread)
            fit_thread(ctx, &plans[i], self, current_state, &budget);
    // Further images are added in list order only if the first one fit, stopping at the first that
    // does not, so the chosen images are always a prefix of the list.
    while (current != nullptr) {
        const fmcrash_async_image* image = fmcrash_async_image_list_next(image_list, current);
        if (image == nullptr) break;
        size_t size = message_field_size(kReportBinaryImages, write_image(nullptr, ctx, *image));
        if (size > budget) break;
        budget -= size;
        image_count++;
        current = image;
    }
    bool with_exception = false;
    if (writer->uncaught_exception.has_exception) {
        size_t size = message_field_size(kReportException, exception(nullptr));
        if (size <= budget) {
            budget -= size;
            with_exception = true;
        }
    }
    // Other threads are fitted in list order; the loop stops at the first one that cannot fit even
    // with no frames, leaving all later ones excluded.
    for (int i = 0; i < thread_count; i++)
        if (plans[i].tid != 0 && plans[i].tid != crashed_thread &&
            !fit_thread(ctx, &plans[i], self, current_state, &budget))
            break;
    bool with_custom_data = false;
    if (writer->custom_data.len > 0) {
        // Custom data is a plain bytes field, not a sub-message, and since it is planned last the
        // budget is not reduced.
        size_t size = pack_bytes(nullptr, kReportCustomData, writer->custom_data);
        if (size <= budget) with_custom_data = true;
    }

    // Write.
    fmcrash_async_file_write(file, kMagic, sizeof(kMagic));
    fmcrash_async_file_write(file, &kVersion, 1);
    pack_message(file, kReportReportInfo, report_info);
    pack_message(file, kReportSystemInfo, system_info);
    pack_message(file, kReportMachineInfo, machine_info);
    pack_message(file, kReportApplicationInfo, application_info);
    pack_message(file, kReportProcessInfo, process_info);

    // Written threads are numbered consecutively, so a number can differ from the thread's
    // position in the list; sizing used the largest number, so real numbers never exceed the plan.
    uint32_t number = 0;
    for (int i = 0; i < thread_count; i++) {
        const ThreadPlan& plan = plans[i];
        if (plan.tid == 0 || !plan.included) continue;
        fmcrash_async_thread_state state;
        // The state is fetched again and should match the one sized, because the threads are still
        // suspended.
        bool has = plan.has_state && thread_state_for(plan.tid, self, current_state, &state);
        pack_message(file, kReportThreads, [&](fmcrash_async_file* f) {
            return write_thread(f, ctx, number, plan.tid == crashed_thread, has ? &state : nullptr, plan.max_frames);
        });
        number++;
    }
    // The image prefix is found again by walking from the start, which relies on the list staying
    // unchanged while marked as being read.
    current = nullptr;
    for (uint32_t i = 0; i < image_count; i++) {
        current = fmcrash_async_image_list_next(image_list, current);
        if (current == nullptr) break;
        pack_message(file, kReportBinaryImages, [&](fmcrash_async_file* f) { return write_image(f, ctx, *current); });
    }
    if (with_exception) pack_message(file, kReportException, exception);
    pack_message(file, kReportSignal, signal);
    if (with_custom_data) pack_bytes(file, kReportCustomData, writer->custom_data);

    // Cleanup mirrors setup: cache freed, reading flag cleared, threads resumed.
    fmcrash_async_symbol_cache_free(&symbol_cache);
    fmcrash_async_image_list_set_reading(image_list, false);
    fmcrash_async_resume_threads();
    return FMCRASH_ESUCCESS;
}

namespace {
// Carries the write arguments through the state-capture callback.
struct CurrentWrite {
    fmcrash_log_writer* writer;
    const fmcrash_async_image_list* image_list;
    fmcrash_async_file* file;
    const fmcrash_log_crash_info* crash_info;
};

fmcrash_error_t write_with_current_state(fmcrash_async_thread_state* state, void* context) {
    auto* w = static_cast<CurrentWrite*>(context);
    // The calling thread is reported as the crashed thread, with the captured state standing in
    // for its registers.
    return fmcrash_log_writer_write(w->writer, fm_mach_thread_self(), w->image_list, w->file, w->crash_info, state);
}
}  // namespace

fmcrash_error_t fmcrash_log_writer_write_current(fmcrash_log_writer* writer, const fmcrash_async_image_list* image_list,
                                                 fmcrash_async_file* file, const fmcrash_log_crash_info* crash_info) {
    CurrentWrite write = {writer, image_list, file, crash_info};
    // The result is whatever the capture helper returns, which includes the write's own status
    // when the callback runs.
    return fmcrash_async_thread_state_current(write_with_current_state, &write);
}
