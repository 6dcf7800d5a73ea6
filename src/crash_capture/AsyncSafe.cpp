/*
 * Implements the crash path's helpers for Linux with raw system calls and hand-written loops in
 * place of library routines. Another process's memory, or the process's own, is read only through
 * process_vm_readv, so a bad address comes back as an error code rather than a fault. The typed
 * readers and the memory-object readers all funnel into fmcrash_async_task_memcpy. A memory object
 * is set up once by fmcrash_async_mobject_init, which probes its range page by page; each later
 * read is bounds-checked against it and still goes back through the kernel. Output goes through a
 * small buffered file whose byte limit is checked before anything is buffered, and signal numbers
 * and codes are named from two fixed tables.
 */
#include "crash_capture/AsyncSafe.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// Any value outside the listed codes falls to the default text, so the result is never null.
const char* fmcrash_async_strerror(fmcrash_error_t error) {
    switch (error) {
    case FMCRASH_ESUCCESS: return "No error";
    case FMCRASH_EUNKNOWN: return "Unknown error";
    case FMCRASH_OUTPUT_ERR: return "Output file can not be opened (or written to)";
    case FMCRASH_ENOMEM: return "No memory available";
    case FMCRASH_ENOTSUP: return "Operation not supported";
    case FMCRASH_EINVAL: return "Invalid argument";
    case FMCRASH_EINTERNAL: return "Internal error";
    case FMCRASH_EACCESS: return "Access denied";
    case FMCRASH_ENOTFOUND: return "Not found";
    case FMCRASH_EINVALID_DATA: return "The input data is in an unknown or invalid format.";
    default: return "Unhandled error code";
    }
}

// Raw syscall numbers are used instead of libc wrappers; the process id returned here is what the
// readers below pass to process_vm_readv as the task.
fmcrash_task_t fmcrash_task_self() { return static_cast<fmcrash_task_t>(syscall(SYS_getpid)); }
fmcrash_thread_t fm_mach_thread_self() { return static_cast<fmcrash_thread_t>(syscall(SYS_gettid)); }

// ---- byte order ----

uint16_t fmcrash_swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
uint32_t fmcrash_swap32(uint32_t v) {
    // Byte reversal by masks and shifts, e.g. 0x11223344 becomes 0x44332211.
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}
uint64_t fmcrash_swap64(uint64_t v) {
    // The swapped low half becomes the high half and the swapped high half the low, so all eight
    // bytes end reversed.
    return (static_cast<uint64_t>(fmcrash_swap32(static_cast<uint32_t>(v))) << 32) |
           fmcrash_swap32(static_cast<uint32_t>(v >> 32));
}
uint16_t fmcrash_nswap16(uint16_t v) { return v; }
uint32_t fmcrash_nswap32(uint32_t v) { return v; }
uint64_t fmcrash_nswap64(uint64_t v) { return v; }

// The little-endian table returns values unchanged and the swapped one reverses them; readers take
// one of these and call through its pointers.
static const fmcrash_async_byteorder kLittleEndian = {fmcrash_nswap16, fmcrash_nswap32, fmcrash_nswap64};
static const fmcrash_async_byteorder kSwapped = {fmcrash_swap16, fmcrash_swap32, fmcrash_swap64};
const fmcrash_async_byteorder* fmcrash_async_byteorder_little_endian() { return &kLittleEndian; }
const fmcrash_async_byteorder* fmcrash_async_byteorder_swapped() { return &kSwapped; }

bool fmcrash_async_address_apply_offset(uint64_t base, int64_t offset, uint64_t* out) {
    uint64_t result;
    if (offset >= 0) {
        if (__builtin_add_overflow(base, static_cast<uint64_t>(offset), &result)) return false;
    } else {
        // Negating offset + 1 before adding 1 keeps INT64_MIN in range: offset -16 gives 15 + 1 =
        // 16, and INT64_MIN gives INT64_MAX + 1 = 2^63 with no signed overflow. Base 0x1000 with
        // offset -16 yields 0xFF0, while offset -0x1001 fails.
        uint64_t magnitude = static_cast<uint64_t>(-(offset + 1)) + 1;
        if (magnitude > base) return false;
        result = base - magnitude;
    }
    *out = result;
    return true;
}

// ---- guarded reads ----

fmcrash_error_t fmcrash_async_task_memcpy(fmcrash_task_t task, uint64_t address, int64_t offset, void* dest,
                                          size_t length) {
    uint64_t target;
    if (!fmcrash_async_address_apply_offset(address, offset, &target)) return FMCRASH_ENOMEM;
    uint64_t last;
    // The last byte's address must also fit in 64 bits, so a range wrapping past the top answers
    // FMCRASH_ENOMEM before any read; a zero length passes both checks and reads nothing.
    if (length > 0 && __builtin_add_overflow(target, static_cast<uint64_t>(length - 1), &last)) return FMCRASH_ENOMEM;
    if (length == 0) return FMCRASH_ESUCCESS;
    size_t done = 0;
    // process_vm_readv may return fewer bytes than asked; the loop resumes at target + done with
    // what remains, and a call interrupted by a signal is retried from the same point.
    while (done < length) {
        struct iovec local = {static_cast<uint8_t*>(dest) + done, length - done};
        struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(target + done)), length - done};
        ssize_t n = syscall(SYS_process_vm_readv, task, &local, 1UL, &remote, 1UL, 0UL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EFAULT) return FMCRASH_ENOTFOUND;
            if (errno == EPERM || errno == EACCES) return FMCRASH_EACCESS;
            return FMCRASH_EUNKNOWN;
        }
        if (n == 0) return FMCRASH_ENOTFOUND;  // the range ran into memory that cannot be read
        done += static_cast<size_t>(n);
    }
    return FMCRASH_ESUCCESS;
}

fmcrash_error_t fmcrash_async_task_read_uint32(fmcrash_task_t task, const fmcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint32_t* out) {
    uint32_t value;
    fmcrash_error_t err = fmcrash_async_task_memcpy(task, address, offset, &value, sizeof(value));
    // On failure *out is left as it was.
    if (err == FMCRASH_ESUCCESS) *out = byteorder->swap32(value);
    return err;
}

fmcrash_error_t fmcrash_async_task_read_uint64(fmcrash_task_t task, const fmcrash_async_byteorder* byteorder,
                                               uint64_t address, int64_t offset, uint64_t* out) {
    uint64_t value;
    fmcrash_error_t err = fmcrash_async_task_memcpy(task, address, offset, &value, sizeof(value));
    if (err == FMCRASH_ESUCCESS) *out = byteorder->swap64(value);
    return err;
}

// ---- library-free helpers ----

int fmcrash_async_strncmp(const char* s1, const char* s2, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Bytes compare as unsigned, so 0x80 sorts after 'a'; when both strings end at the same
        // place the matching NUL returns 0 before anything past it is read.
        unsigned char a = static_cast<unsigned char>(s1[i]), b = static_cast<unsigned char>(s2[i]);
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
    }
    return 0;
}

void* fmcrash_async_memcpy(void* dest, const void* source, size_t n) {
    // Each store goes through a volatile pointer, so the copy is done byte by byte as written.
    auto* d = static_cast<volatile uint8_t*>(dest);
    auto* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dest;
}

void* fmcrash_async_memset(void* dest, uint8_t value, size_t n) {
    auto* d = static_cast<volatile uint8_t*>(dest);
    for (size_t i = 0; i < n; i++) d[i] = value;
    return dest;
}

size_t fmcrash_async_strlen(const char* s) {
    // s must be NUL-terminated; there is no upper bound on the scan.
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

void fmcrash_async_format_number(char* buffer, int64_t value) {
    char digits[24];
    size_t count = 0;
    // Same trick as in apply_offset: -42 gives magnitude 42, and INT64_MIN gives 2^63 without
    // overflowing.
    uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
    do {
        // Digits are gathered least significant first and copied out in reverse, so -42 collects
        // '2' then '4' and writes "#-42".
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t pos = 0;
    buffer[pos++] = '#';
    if (value < 0) buffer[pos++] = '-';
    while (count > 0) buffer[pos++] = digits[--count];
    buffer[pos] = 0;
}

ssize_t fmcrash_async_writen(int fd, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t left = len;
    while (left > 0) {
        // A short write advances p by what was taken and writes the rest; success returns the full
        // length, never a partial count.
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

// ---- file ----

void fmcrash_async_file_init(fmcrash_async_file* file, int fd, uint64_t limit_bytes) {
    file->fd = fd;
    file->limit_bytes = limit_bytes;
    file->total_bytes = 0;
    file->buflen = 0;
}

bool fmcrash_async_file_write(fmcrash_async_file* file, const void* data, size_t len) {
    if (file->limit_bytes != 0) {
        // The limit is checked against everything accepted so far before buffering: with limit
        // 1000 and 990 taken, a 20-byte write is refused and nothing reaches the buffer or the
        // descriptor.
        if (file->total_bytes + len > file->limit_bytes) return false;
        file->total_bytes += len;
    }
    // A write that does not fit behind what is buffered flushes first, so bytes reach the file in
    // call order.
    if (len + file->buflen > sizeof(file->buffer)) {
        if (!fmcrash_async_file_flush(file)) return false;
    }
    // Still not fitting in the emptied 256-byte buffer means len exceeds 256, so it goes straight
    // to the descriptor: with 200 buffered, 100 bytes flush then buffer, while 300 bytes flush
    // then write directly.
    if (len + file->buflen > sizeof(file->buffer)) {
        return fmcrash_async_writen(file->fd, data, len) >= 0;
    }
    fmcrash_async_memcpy(file->buffer + file->buflen, data, len);
    file->buflen += len;
    return true;
}

bool fmcrash_async_file_flush(fmcrash_async_file* file) {
    if (file->buflen == 0) return true;
    if (fmcrash_async_writen(file->fd, file->buffer, file->buflen) < 0) return false;
    file->buflen = 0;
    return true;
}

bool fmcrash_async_file_close(fmcrash_async_file* file) {
    // The descriptor is closed even when the flush fails; true only when both succeed.
    bool flushed = fmcrash_async_file_flush(file);
    bool closed = close(file->fd) == 0;
    return flushed && closed;
}

// ---- memory objects ----

// Read once at load, so the crash path never initialises it.
static const uint64_t g_page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
uint64_t fmcrash_async_page_size() { return g_page_size; }

// Number of leading pages of [start, start + pages * page) that can be read: one byte of each page is read
// through the kernel, which stops at the first page that cannot be read.
static uint64_t readable_pages(fmcrash_task_t task, uint64_t start, uint64_t pages) {
    const uint64_t page = fmcrash_async_page_size();
    uint64_t readable = 0;
    uint8_t sink[64];
    while (readable < pages) {
        struct iovec remote[64];
        // At most 64 pages per call, matching the 64 remote vectors and the 64-byte sink, one byte
        // per page.
        uint64_t batch = pages - readable < 64 ? pages - readable : 64;
        for (uint64_t i = 0; i < batch; i++) {
            remote[i].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(start + (readable + i) * page));
            remote[i].iov_len = 1;
        }
        struct iovec local = {sink, static_cast<size_t>(batch)};
        // Each remote vector asks for one byte, so the count returned equals the pages read in
        // this batch; a shortfall marks the first unreadable page and ends the probe.
        ssize_t n = syscall(SYS_process_vm_readv, task, &local, 1UL, remote, static_cast<unsigned long>(batch), 0UL);
        // An interrupted call repeats the same batch; an error or zero bytes ends the count where
        // it stands.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        readable += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < batch) break;
    }
    return readable;
}

fmcrash_error_t fmcrash_async_mobject_init(fmcrash_async_mobject* mobj, fmcrash_task_t task, uint64_t task_address,
                                           uint64_t length, bool require_full) {
    const uint64_t page = fmcrash_async_page_size();
    uint64_t end;
    if (length == 0 || __builtin_add_overflow(task_address, length, &end)) return FMCRASH_ENOMEM;
    // The range is widened to whole pages: with 4096-byte pages, address 0x1234 and length 0x2000
    // give end 0x3234, first 0x1000, last 0x4000 and three pages.
    uint64_t first = task_address & ~(page - 1);
    uint64_t last;
    if (__builtin_add_overflow(end, page - 1, &last)) return FMCRASH_ENOMEM;
    last &= ~(page - 1);
    uint64_t pages = (last - first) / page;
    uint64_t readable = readable_pages(task, first, pages);
    // Without require_full a readable prefix is enough; a zero length, an overflowing range or an
    // unreadable first page fail with FMCRASH_ENOMEM.
    if (readable == 0 || (require_full && readable < pages)) return FMCRASH_ENOMEM;

    uint64_t mapped = readable * page;
    // Usable bytes count from the requested address, not the page start: if only two of the three
    // pages above read, mapped is 0x2000, usable is 0x2000 - 0x234 = 0x1DCC, and length is cut to
    // that.
    uint64_t usable = mapped - (task_address - first);
    mobj->task = task;
    mobj->address = static_cast<uintptr_t>(task_address);
    mobj->task_address = task_address;
    mobj->length = length < usable ? length : usable;
    // The slide is zero because the process reads its own address space, so remap below turns a
    // task address into the same local address.
    mobj->vm_slide = 0;
    mobj->vm_address = static_cast<uintptr_t>(first);
    mobj->vm_length = mapped;
    return FMCRASH_ESUCCESS;
}

uint64_t fmcrash_async_mobject_base_address(const fmcrash_async_mobject* mobj) { return mobj->task_address; }
uint64_t fmcrash_async_mobject_length(const fmcrash_async_mobject* mobj) { return mobj->length; }
fmcrash_task_t fmcrash_async_mobject_task(const fmcrash_async_mobject* mobj) { return mobj->task; }

bool fmcrash_async_mobject_verify_local_pointer(const fmcrash_async_mobject* mobj, uintptr_t local, int64_t offset,
                                                size_t length) {
    uint64_t start;
    if (!fmcrash_async_address_apply_offset(local, offset, &start)) return false;
    uint64_t end;
    if (__builtin_add_overflow(start, static_cast<uint64_t>(length), &end)) return false;
    // The whole span [start, start + length) must lie inside the usable length measured from the
    // requested address, not inside the page-aligned range.
    return start >= mobj->address && end <= mobj->address + mobj->length;
}

void* fmcrash_async_mobject_remap_address(const fmcrash_async_mobject* mobj, uint64_t task_address, int64_t offset,
                                          size_t length) {
    // With vm_slide 0 this is the task address itself; the offset is added only after the bounds
    // check has passed.
    uint64_t local = task_address - static_cast<uint64_t>(mobj->vm_slide);
    if (!fmcrash_async_mobject_verify_local_pointer(mobj, static_cast<uintptr_t>(local), offset, length))
        return nullptr;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(local + static_cast<uint64_t>(offset)));
}

// Reads through the kernel even inside a checked range, so that memory unmapped since the check is an error.
static fmcrash_error_t mobject_read(const fmcrash_async_mobject* mobj, uint64_t task_address, int64_t offset, void* out,
                                    size_t length) {
    void* local = fmcrash_async_mobject_remap_address(mobj, task_address, offset, length);
    if (local == nullptr) return FMCRASH_EINVAL;
    // Every failure, bounds or kernel, is reported as FMCRASH_EINVAL, so callers cannot tell an
    // out-of-range read from memory that became unreadable.
    return fmcrash_async_task_memcpy(mobj->task, reinterpret_cast<uintptr_t>(local), 0, out, length) == FMCRASH_ESUCCESS
               ? FMCRASH_ESUCCESS
               : FMCRASH_EINVAL;
}

fmcrash_error_t fmcrash_async_mobject_read_uint8(const fmcrash_async_mobject* mobj, uint64_t task_address,
                                                 int64_t offset, uint8_t* out) {
    return mobject_read(mobj, task_address, offset, out, 1);
}

// A word read through the object, converted by the byte order's swap for its width.
template <typename T, T (*fmcrash_async_byteorder::*swap)(T)>
static fmcrash_error_t mobject_read_word(const fmcrash_async_mobject* mobj, const fmcrash_async_byteorder* byteorder,
                                         uint64_t task_address, int64_t offset, T* out) {
    // swap is a pointer to one of the byte order's function-pointer members, chosen per width by
    // the wrappers below.
    T v;
    fmcrash_error_t err = mobject_read(mobj, task_address, offset, &v, sizeof(v));
    if (err == FMCRASH_ESUCCESS) *out = (byteorder->*swap)(v);
    return err;
}

fmcrash_error_t fmcrash_async_mobject_read_uint16(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint16_t* out) {
    return mobject_read_word<uint16_t, &fmcrash_async_byteorder::swap16>(mobj, byteorder, task_address, offset, out);
}

fmcrash_error_t fmcrash_async_mobject_read_uint32(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint32_t* out) {
    return mobject_read_word<uint32_t, &fmcrash_async_byteorder::swap32>(mobj, byteorder, task_address, offset, out);
}

fmcrash_error_t fmcrash_async_mobject_read_uint64(const fmcrash_async_mobject* mobj,
                                                  const fmcrash_async_byteorder* byteorder, uint64_t task_address,
                                                  int64_t offset, uint64_t* out) {
    return mobject_read_word<uint64_t, &fmcrash_async_byteorder::swap64>(mobj, byteorder, task_address, offset, out);
}

void fmcrash_async_mobject_free(fmcrash_async_mobject* mobj) {
    // Zeroing the lengths makes every later read through the object fail the bounds check; there
    // is nothing to release.
    mobj->length = 0;
    mobj->vm_length = 0;
}

// ---- signal names ----
// The host's numbers with their conventional names; 6 reads as SIGABRT (searched first to last).

namespace {
struct SignalName {
    int signal;
    const char* name;
};
struct SignalCode {
    int signal;
    int code;
    const char* name;
};

const SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
    {SIGABRT, "SIGABRT"},     {SIGIOT, "SIGIOT"},   {SIGFPE, "SIGFPE"},     {SIGKILL, "SIGKILL"}, {SIGBUS, "SIGBUS"},
    {SIGSEGV, "SIGSEGV"},     {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"},   {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
    {SIGURG, "SIGURG"},       {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},   {SIGCONT, "SIGCONT"}, {SIGCHLD, "SIGCHLD"},
    {SIGTTIN, "SIGTTIN"},     {SIGTTOU, "SIGTTOU"}, {SIGIO, "SIGIO"},       {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
};

const SignalCode kSignalCodes[] = {
    {SIGILL, 0, "ILL_NOOP"},
    {SIGILL, ILL_ILLOPC, "ILL_ILLOPC"},
    {SIGILL, ILL_ILLTRP, "ILL_ILLTRP"},
    {SIGILL, ILL_PRVOPC, "ILL_PRVOPC"},
    {SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
    {SIGILL, ILL_ILLADR, "ILL_ILLADR"},
    {SIGILL, ILL_PRVREG, "ILL_PRVREG"},
    {SIGILL, ILL_COPROC, "ILL_COPROC"},
    {SIGILL, ILL_BADSTK, "ILL_BADSTK"},
    {SIGFPE, 0, "FPE_NOOP"},
    {SIGFPE, FPE_FLTDIV, "FPE_FLTDIV"},
    {SIGFPE, FPE_FLTOVF, "FPE_FLTOVF"},
    {SIGFPE, FPE_FLTUND, "FPE_FLTUND"},
    {SIGFPE, FPE_FLTRES, "FPE_FLTRES"},
    {SIGFPE, FPE_FLTINV, "FPE_FLTINV"},
    {SIGFPE, FPE_FLTSUB, "FPE_FLTSUB"},
    {SIGFPE, FPE_INTDIV, "FPE_INTDIV"},
    {SIGFPE, FPE_INTOVF, "FPE_INTOVF"},
    {SIGSEGV, 0, "SEGV_NOOP"},
    {SIGSEGV, SEGV_MAPERR, "SEGV_MAPERR"},
    {SIGSEGV, SEGV_ACCERR, "SEGV_ACCERR"},
    {SIGBUS, 0, "BUS_NOOP"},
    {SIGBUS, BUS_ADRALN, "BUS_ADRALN"},
    {SIGBUS, BUS_ADRERR, "BUS_ADRERR"},
    {SIGBUS, BUS_OBJERR, "BUS_OBJERR"},
    {SIGTRAP, 0, "#0"},
    {SIGTRAP, TRAP_BRKPT, "TRAP_BRKPT"},
    {SIGTRAP, TRAP_TRACE, "TRAP_TRACE"},
    {SIGABRT, 0, "#0"},
};
}  // namespace

const char* fmcrash_async_signal_signame(int signal) {
    // Searched in table order; null for a number not listed.
    for (const SignalName& row : kSignalNames)
        if (row.signal == signal) return row.name;
    return nullptr;
}

const char* fmcrash_async_signal_sigcode(int signal, int code) {
    // Signal and code must both match; code 0 has its own row for SIGILL, SIGFPE, SIGSEGV, SIGBUS,
    // SIGTRAP and SIGABRT, and any unlisted pair gives null.
    for (const SignalCode& row : kSignalCodes)
        if (row.signal == signal && row.code == code) return row.name;
    return nullptr;
}
