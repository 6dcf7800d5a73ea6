#pragma once
// The crash log writer: prepares, while the process is healthy, everything a report needs that takes the heap or
// locks; at crash time it parks the other threads, walks every stack and streams the report through its own
// protobuf encoder into a size-limited file, with no heap, no locks and no allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crash_capture/AsyncSafe.h"
#include "crash_capture/ImageList.h"
#include "crash_capture/ThreadState.h"

// A length and that many bytes on the heap, owned by the writer.
struct fmcrash_log_writer_bytes {
    size_t len;
    uint8_t* data;
};

struct fmcrash_log_writer {
    uint32_t symbol_strategy;
    bool user_requested;
    uint8_t report_uuid[16];
    struct {
        fmcrash_log_writer_bytes version;
        fmcrash_log_writer_bytes build;
    } system_info;
    struct {
        fmcrash_log_writer_bytes model;
        uint64_t cpu_type;
        uint64_t cpu_subtype;
        uint32_t processor_count;
        uint32_t logical_processor_count;
    } machine_info;
    struct {
        fmcrash_log_writer_bytes app_identifier;
        fmcrash_log_writer_bytes app_version;
        fmcrash_log_writer_bytes app_marketing_version;
    } application_info;
    struct {
        fmcrash_log_writer_bytes process_name;
        uint32_t process_id;
        fmcrash_log_writer_bytes process_path;
        uint64_t start_time;
        fmcrash_log_writer_bytes parent_process_name;
        uint32_t parent_process_id;
        bool native;
    } process_info;
    struct {
        bool has_exception;
        char* name;
        char* reason;
        uint64_t* callstack;
        size_t callstack_count;
    } uncaught_exception;
    fmcrash_log_writer_bytes custom_data;
};

// The crash being written: signal, code, fault address and, for an exception delivered by the kernel's
// exception interface, its type and codes.
struct fmcrash_log_mach_info {
    uint64_t type;
    const uint64_t* codes;
    size_t code_count;
};
struct fmcrash_log_signal_info {
    int32_t signo;
    int32_t code;
    uint64_t address;
};
struct fmcrash_log_crash_info {
    fmcrash_log_signal_info signal_info;
    const fmcrash_log_mach_info* mach_info;  // NULL: none
};

// Limit of a report file (256 KiB).
constexpr uint64_t FMCRASH_REPORT_LIMIT_BYTES = 0x40000;
// Most frames written for one thread.
constexpr uint32_t FMCRASH_MAX_FRAMES = 512;

// Not async-safe. 5 when the current process information cannot be obtained.
fmcrash_error_t fmcrash_log_writer_init(fmcrash_log_writer* writer, const std::string& app_identifier,
                                        const std::string& app_version, const std::string* app_marketing_version,
                                        uint32_t symbol_strategy, bool user_requested);
// Records an uncaught exception; at most once per writer. Not async-safe.
void fmcrash_log_writer_set_exception(fmcrash_log_writer* writer, const std::string& name, const std::string* reason,
                                      const std::vector<uint64_t>& callstack);
// Replaces the custom data (NULL clears it). Not async-safe.
void fmcrash_log_writer_set_custom_data(fmcrash_log_writer* writer, const std::vector<uint8_t>* data);

// Writes one report. `crashed_thread` is marked crashed; `current_state` is the calling thread's state (NULL: the
// calling thread is not written). Threads and frames that would pass the file's byte limit are left out, so the
// report always decodes. Async-signal-safe.
fmcrash_error_t fmcrash_log_writer_write(fmcrash_log_writer* writer, fmcrash_thread_t crashed_thread,
                                         const fmcrash_async_image_list* image_list, fmcrash_async_file* file,
                                         const fmcrash_log_crash_info* crash_info,
                                         const fmcrash_async_thread_state* current_state);
// Writes a report with the calling thread, at this call, as the crashed thread. Async-signal-safe.
fmcrash_error_t fmcrash_log_writer_write_current(fmcrash_log_writer* writer, const fmcrash_async_image_list* image_list,
                                                 fmcrash_async_file* file, const fmcrash_log_crash_info* crash_info);
fmcrash_error_t fmcrash_log_writer_close(fmcrash_log_writer* writer);
void fmcrash_log_writer_free(fmcrash_log_writer* writer);

// ---- encoder ----
// Field types by their protobuf-c numbers.
enum fmcrash_protobuf_type {
    FMCRASH_PB_INT32 = 0,
    FMCRASH_PB_SINT32 = 1,
    FMCRASH_PB_SFIXED32 = 2,
    FMCRASH_PB_INT64 = 3,
    FMCRASH_PB_SINT64 = 4,
    FMCRASH_PB_SFIXED64 = 5,
    FMCRASH_PB_UINT32 = 6,
    FMCRASH_PB_FIXED32 = 7,
    FMCRASH_PB_UINT64 = 8,
    FMCRASH_PB_FIXED64 = 9,
    FMCRASH_PB_FLOAT = 10,
    FMCRASH_PB_DOUBLE = 11,
    FMCRASH_PB_BOOL = 12,
    FMCRASH_PB_ENUM = 13,
    FMCRASH_PB_STRING = 14,
    FMCRASH_PB_BYTES = 15,
    FMCRASH_PB_MESSAGE = 16,
};
// Writes one field (a NULL file writes nothing) and returns the bytes it occupies. `value` points to a 32-bit
// integer (int32, sint32, uint32, enum, fixed32, sfixed32, float), a 64-bit integer (the 64-bit kinds, double),
// one byte (bool), a NUL-terminated string, a fmcrash_log_writer_bytes (bytes) or a 32-bit byte count (message:
// only the tag and length are written; the caller writes the body).
size_t fmcrash_writer_pack(fmcrash_async_file* file, uint32_t field_id, fmcrash_protobuf_type type, const void* value);
// A base-128 varint of value into out (10 bytes); returns its length.
size_t uint64_pack(uint64_t value, uint8_t* out);
