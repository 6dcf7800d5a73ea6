#pragma once
// Building blocks the crash path may use: result codes, byte order, guarded memory reads, a buffered
// size-limited file and memory objects. Everything here is async-signal-safe: no heap, no locks.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The process whose memory is read. On Linux this is a process id; crash capture only reads its own.
typedef pid_t fmcrash_task_t;
// A thread of the process: its kernel thread id.
typedef pid_t fmcrash_thread_t;

// The crash engine's result code.
typedef int32_t fmcrash_error_t;
enum : fmcrash_error_t {
    FMCRASH_ESUCCESS = 0,
    FMCRASH_EUNKNOWN = 1,
    FMCRASH_OUTPUT_ERR = 2,
    FMCRASH_ENOMEM = 3,
    FMCRASH_ENOTSUP = 4,
    FMCRASH_EINVAL = 5,
    FMCRASH_EINTERNAL = 6,
    FMCRASH_EACCESS = 7,
    FMCRASH_ENOTFOUND = 8,
    FMCRASH_EINVALID_DATA = 9,
};
const char* fmcrash_async_strerror(fmcrash_error_t error);

// The calling process and thread.
fmcrash_task_t fmcrash_task_self();
fmcrash_thread_t fm_mach_thread_self();

// ---- byte order ----
uint16_t fmcrash_swap16(uint16_t v);
uint32_t fmcrash_swap32(uint32_t v);
uint64_t fmcrash_swap64(uint64_t v);
uint16_t fmcrash_nswap16(uint16_t v);
uint32_t fmcrash_nswap32(uint32_t v);
uint64_t fmcrash_nswap64(uint64_t v);

struct fmcrash_async_byteorder {
    uint16_t (*swap16)(uint16_t);
    uint32_t (*swap32)(uint32_t);
    uint64_t (*swap64)(uint64_t);
};
const fmcrash_async_byteorder* fmcrash_async_byteorder_little_endian();
const fmcrash_async_byteorder* fmcrash_async_byteorder_swapped();

// base + offset into *out; false (nothing stored) on overflow or underflow.
bool fmcrash_async_address_apply_offset(uint64_t base, int64_t offset, uint64_t* out);

// Reads `length` bytes at address + offset of the task into dest through the kernel (process_vm_readv), so an
// unmapped or unreadable address answers an error instead of faulting: 3 when the address overflows, 8 for an
// unmapped range, 7 when access is refused, 1 for anything else.
fmcrash_error_t fmcrash_async_task_memcpy(fmcrash_task_t task, uint64_t address, int64_t offset, void* dest,
                                          size_t length);
fmcrash_error_t fmcrash_async_task_read_uint32(fmcrash_task_t task, const fmcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint32_t* out);
fmcrash_error_t fmcrash_async_task_read_uint64(fmcrash_task_t task, const fmcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint64_t* out);

// The size of a memory page, read once at load: the crash path may ask (sysconf is not for signal handlers).
uint64_t fmcrash_async_page_size();

// Library-free equivalents.
int fmcrash_async_strncmp(const char* s1, const char* s2, size_t n);
void* fmcrash_async_memcpy(void* dest, const void* source, size_t n);
void* fmcrash_async_memset(void* dest, uint8_t value, size_t n);
size_t fmcrash_async_strlen(const char* s);
// "#" followed by the decimal value, NUL-terminated; `buffer` holds at least 13 bytes.
void fmcrash_async_format_number(char* buffer, int64_t value);

// Writes all of data, retrying on EINTR; -1 on any other failure.
ssize_t fmcrash_async_writen(int fd, const void* data, size_t len);

// ---- buffered, size-limited file ----
struct fmcrash_async_file {
    int fd;
    uint64_t limit_bytes;  // 0 = no limit
    uint64_t total_bytes;  // bytes accepted so far
    size_t buflen;
    uint8_t buffer[256];
};
void fmcrash_async_file_init(fmcrash_async_file* file, int fd, uint64_t limit_bytes);
// Refuses (false, nothing written) a write that would pass the limit.
bool fmcrash_async_file_write(fmcrash_async_file* file, const void* data, size_t len);
bool fmcrash_async_file_flush(fmcrash_async_file* file);
bool fmcrash_async_file_close(fmcrash_async_file* file);

// ---- memory objects ----
// A validated, read-only view of a range of the task's memory. On Linux the view is the memory itself (the
// process reads its own address space): initialisation checks page by page that the range can be read, and every
// read through the object goes through the kernel again, so nothing here can fault.
struct fmcrash_async_mobject {
    fmcrash_task_t task;
    uintptr_t address;      // local address of the first requested byte
    uint64_t task_address;  // the requested address in the task
    uint64_t length;        // usable bytes
    int64_t vm_slide;       // task address minus local address (0: the process's own memory)
    uintptr_t vm_address;   // page-aligned start of the checked range
    uint64_t vm_length;     // page-aligned length of the checked range
};
fmcrash_error_t fmcrash_async_mobject_init(fmcrash_async_mobject* mobj, fmcrash_task_t task, uint64_t task_address,
                                           uint64_t length, bool require_full);
uint64_t fmcrash_async_mobject_base_address(const fmcrash_async_mobject* mobj);
uint64_t fmcrash_async_mobject_length(const fmcrash_async_mobject* mobj);
fmcrash_task_t fmcrash_async_mobject_task(const fmcrash_async_mobject* mobj);
bool fmcrash_async_mobject_verify_local_pointer(const fmcrash_async_mobject* mobj, uintptr_t local, int64_t offset,
                                                size_t length);
void* fmcrash_async_mobject_remap_address(const fmcrash_async_mobject* mobj, uint64_t task_address, int64_t offset,
                                          size_t length);
fmcrash_error_t fmcrash_async_mobject_read_uint8(const fmcrash_async_mobject* mobj, uint64_t task_address,
                                                 int64_t offset, uint8_t* out);
fmcrash_error_t fmcrash_async_mobject_read_uint16(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint16_t* out);
fmcrash_error_t fmcrash_async_mobject_read_uint32(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint32_t* out);
fmcrash_error_t fmcrash_async_mobject_read_uint64(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint64_t* out);
void fmcrash_async_mobject_free(fmcrash_async_mobject* mobj);

// ---- signal names ----
// Names of this host's signal numbers and codes (NULL when absent).
const char* fmcrash_async_signal_signame(int signal);
const char* fmcrash_async_signal_sigcode(int signal, int code);
