#include "crash_capture/ThreadSuspend.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

enum : int32_t { kFree = 0, kRequested = 1, kParked = 2, kResume = 3, kAbandoned = 4, kDone = 5 };
// Commands at or below this value give the receiving thread an alternate stack (offer number base - value)
// instead of parking it.
constexpr int kOfferCommandBase = -2;
// How long a suspension waits, in all, for the threads to park, and a resumption for them to leave.
constexpr int64_t kParkBudgetNs = 1000000000;

struct ParkSlot {
    std::atomic<int32_t> tid{0};
    std::atomic<int32_t> state{kFree};
    const ucontext_t* context = nullptr;
};

ParkSlot g_slots[FMCRASH_MAX_THREADS];
int g_slot_count = 0;             // slots used by the current suspension
std::atomic<int32_t> g_owner{0};  // thread running a suspension, 0 when none
std::atomic<bool> g_installed{false};
std::atomic<size_t> g_altstack_size{0};  // non-zero: threads get alternate stacks
std::atomic<int32_t> g_altstack_acks{0};

int futex_wait(std::atomic<int32_t>* word, int32_t expected, const struct timespec* timeout) {
    return static_cast<int>(
        syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0));
}
void futex_wake(std::atomic<int32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<int32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits while *word == value, until the deadline; false when the deadline passed.
bool wait_while(std::atomic<int32_t>* word, int32_t value, int64_t deadline) {
    while (word->load(std::memory_order_acquire) == value) {
        int64_t left = deadline - now_ns();
        if (left <= 0) return false;
        struct timespec ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        futex_wait(word, value, &ts);
    }
    return true;
}

bool send_command(fmcrash_thread_t tid, int value) {
    siginfo_t info;
    fmcrash_async_memset(&info, 0, sizeof(info));
    info.si_signo = fmcrash_park_signal();
    info.si_code = SI_QUEUE;
    info.si_pid = fmcrash_task_self();
    info.si_uid = getuid();
    info.si_value.sival_int = value;
    return syscall(SYS_rt_tgsigqueueinfo, fmcrash_task_self(), tid, fmcrash_park_signal(), &info) == 0;
}

// A stack of `size` bytes above a guard page (an overrun of a handler faults instead of writing on); returns the
// mapping's start, or NULL.
void* map_alternate_stack(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                        0);
    if (memory == MAP_FAILED) return nullptr;
    mprotect(memory, page, PROT_NONE);
    return memory;
}

stack_t alternate_stack_in(void* memory, size_t size) {
    return {static_cast<uint8_t*>(memory) + sysconf(_SC_PAGESIZE), 0, size};
}

// Gives the calling thread an alternate stack of the configured size when it has none. Not for signal handlers:
// the kernel puts back the interrupted alternate stack when a handler returns.
void install_alternate_stack() {
    size_t size = g_altstack_size.load();
    if (size == 0) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = map_alternate_stack(size);
    if (memory == nullptr) return;
    stack_t stack = alternate_stack_in(memory, size);
    if (sigaltstack(&stack, nullptr) != 0) munmap(memory, size + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

// Stacks offered to the threads that already ran when alternate stacks were turned on. No thread can set another
// thread's alternate stack, and one set inside a signal handler is undone when the handler returns; so each such
// thread is sent a command naming its offer, and its handler writes the stack into the context it returns to,
// which the kernel installs on the way out. The stacks are mapped beforehand, outside signal context.
enum : int32_t { kOffered = 0, kTaken = 1, kDeclined = 2 };
struct StackOffer {
    std::atomic<int32_t> tid{0};
    std::atomic<int32_t> state{kOffered};
    void* memory = nullptr;
    size_t size = 0;
    stack_t stack{};
};
StackOffer g_offers[FMCRASH_MAX_THREADS];
int g_offer_count = 0;

// Runs in the park signal's handler on the thread the offer is for.
void take_offer(StackOffer& offer, ucontext_t* context) {
    if (offer.tid.load(std::memory_order_acquire) != fm_mach_thread_self()) return;
    if (!(context->uc_stack.ss_flags & SS_DISABLE)) {  // the thread has one of its own
        offer.state.store(kDeclined, std::memory_order_release);
        return;
    }
    context->uc_stack = offer.stack;
    offer.state.store(kTaken, std::memory_order_release);
}

// Threads that crashed while another thread was writing the report: each waits here for the process to end, and
// is shown in the report where it crashed.
struct HeldThread {
    std::atomic<int32_t> claimed{0};
    std::atomic<int32_t> tid{0};
    std::atomic<const ucontext_t*> context{nullptr};
};
constexpr int kMaxHeldThreads = 64;
HeldThread g_held[kMaxHeldThreads];
std::atomic<int32_t> g_never{0};

const ucontext_t* held_context(fmcrash_thread_t thread) {
    for (HeldThread& held : g_held)
        if (held.tid.load(std::memory_order_acquire) == thread) return held.context.load();
    return nullptr;
}

void park_handler(int, siginfo_t* info, void* context) {
    int saved_errno = errno;
    int value = info->si_value.sival_int;
    if (info->si_code != SI_QUEUE || info->si_pid != fmcrash_task_self()) {
        errno = saved_errno;
        return;
    }
    if (value <= kOfferCommandBase) {
        int index = kOfferCommandBase - value;
        if (index < FMCRASH_MAX_THREADS) take_offer(g_offers[index], static_cast<ucontext_t*>(context));
        g_altstack_acks.fetch_add(1);
        futex_wake(&g_altstack_acks);
        errno = saved_errno;
        return;
    }
    if (value < 0 || value >= FMCRASH_MAX_THREADS) {
        errno = saved_errno;
        return;
    }
    ParkSlot& slot = g_slots[value];
    if (slot.tid.load(std::memory_order_acquire) != fm_mach_thread_self()) {
        errno = saved_errno;
        return;
    }
    const ucontext_t* crashed_at = held_context(slot.tid.load());
    slot.context = crashed_at != nullptr ? crashed_at : static_cast<const ucontext_t*>(context);
    int32_t expected = kRequested;
    if (!slot.state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) {
        errno = saved_errno;  // the request was given up (or is not for this thread any more)
        return;
    }
    futex_wake(&slot.state);
    while (slot.state.load(std::memory_order_acquire) == kParked) futex_wait(&slot.state, kParked, nullptr);
    slot.state.store(kDone, std::memory_order_release);
    futex_wake(&slot.state);
    errno = saved_errno;
}

// Thread creation wrapper: every thread starts with the fault signals unblocked (also before capture is enabled: a
// thread made then, as the GL driver's workers at launch, may fault once it is), and threads started while
// alternate stacks are on get one for their lifetime.
struct ThreadStart {
    void* (*start)(void*);
    void* arg;
};

struct AlternateStackOwner {
    void* memory = nullptr;
    size_t length = 0;
    ~AlternateStackOwner() {
        if (memory == nullptr) return;
        stack_t off = {nullptr, SS_DISABLE, 0};
        sigaltstack(&off, nullptr);
        munmap(memory, length);
    }
};

// The signals a fault raises on the faulting thread itself. A thread made with them blocked (the GL driver blocks
// nearly every signal around the threads it starts) would be ended by the kernel on a fault without running the
// handler, so without a report: a new thread takes them unblocked, the rest of its mask as its creator set it.
void unblock_fault_signals() {
    sigset_t faults;
    sigemptyset(&faults);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigaddset(&faults, signo);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

void* thread_trampoline(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    unblock_fault_signals();
    AlternateStackOwner owner;
    stack_t before;
    bool had = sigaltstack(nullptr, &before) == 0 && !(before.ss_flags & SS_DISABLE);
    install_alternate_stack();
    stack_t after;
    if (!had && sigaltstack(nullptr, &after) == 0 && !(after.ss_flags & SS_DISABLE)) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        owner.memory = static_cast<uint8_t*>(after.ss_sp) - page;
        owner.length = after.ss_size + page;
    }
    return start.start(start.arg);
}

}  // namespace

// A sanitizer runtime linked into the program (clang links it in whole) follows threads through a
// pthread_create of its own, which the definition below hides from the program: threads must still go through
// it, or the sanitizer never learns of them (a leak checker then misses everything their stacks point to).
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

// Every thread made through pthread_create (std::thread, Qt, the dispatch layer) passes here.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Create real = __interceptor_pthread_create != nullptr
                             ? __interceptor_pthread_create
                             : reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr) return EAGAIN;
    auto* record = new (std::nothrow) ThreadStart{start, arg};
    if (record == nullptr) return real(thread, attr, start, arg);
    int result = real(thread, attr, thread_trampoline, record);
    if (result != 0) delete record;
    return result;
}

int fmcrash_park_signal() { return SIGRTMAX - 2; }

bool fmcrash_nasync_thread_support_install() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (g_installed.load()) return true;
    struct sigaction action;
    fmcrash_async_memset(&action, 0, sizeof(action));
    action.sa_sigaction = park_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(fmcrash_park_signal(), &action, nullptr) != 0) return false;
    g_installed.store(true);
    return true;
}

bool fmcrash_nasync_enable_alternate_stacks(size_t size) {
    if (!fmcrash_nasync_thread_support_install()) return false;
    // Threads that exist now are given stacks once; later threads get theirs when they start.
    if (g_altstack_size.exchange(size) == size) return true;
    install_alternate_stack();
    fmcrash_thread_t threads[FMCRASH_MAX_THREADS];
    int count = fmcrash_async_list_threads(threads, FMCRASH_MAX_THREADS);
    fmcrash_thread_t self = fm_mach_thread_self();
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int32_t start = g_altstack_acks.load();
    int first = g_offer_count, sent = 0;
    for (int i = 0; i < count && g_offer_count < FMCRASH_MAX_THREADS; i++) {
        if (threads[i] == self) continue;
        StackOffer& offer = g_offers[g_offer_count];
        offer.memory = map_alternate_stack(size);
        if (offer.memory == nullptr) continue;
        offer.size = size;
        offer.stack = alternate_stack_in(offer.memory, size);
        offer.state.store(kOffered);
        offer.tid.store(threads[i], std::memory_order_release);
        if (!send_command(threads[i], kOfferCommandBase - g_offer_count)) {  // the thread has gone
            offer.tid.store(0);
            munmap(offer.memory, size + page);
            continue;
        }
        g_offer_count++;
        // A thread that blocks the signal (the GL driver's workers block nearly all) takes its stack only once it
        // unblocks it, if ever: it is not waited for.
        if (!fmcrash_nasync_thread_blocks_signal(threads[i], fmcrash_park_signal())) sent++;
    }
    // Wait (bounded: a thread may still block the signal meanwhile) until the threads have their stacks.
    int64_t deadline = now_ns() + kParkBudgetNs;
    for (;;) {
        int32_t acks = g_altstack_acks.load();
        if (acks - start >= sent || !wait_while(&g_altstack_acks, acks, deadline)) break;
    }
    // Offers a thread declined go back; unanswered ones stay, since the command may still arrive.
    for (int i = first; i < g_offer_count; i++) {
        StackOffer& offer = g_offers[i];
        if (offer.state.load(std::memory_order_acquire) != kDeclined) continue;
        offer.tid.store(0);
        munmap(offer.memory, offer.size + page);
        offer.memory = nullptr;
    }
    return true;
}

void fmcrash_async_hold_thread(const ucontext_t* context) {
    fmcrash_thread_t self = fm_mach_thread_self();
    for (HeldThread& held : g_held) {
        int32_t free_slot = 0;
        if (!held.claimed.compare_exchange_strong(free_slot, 1)) continue;
        held.context.store(context);
        held.tid.store(self, std::memory_order_release);
        break;
    }
    for (;;) futex_wait(&g_never, 0, nullptr);
}

bool fmcrash_nasync_thread_blocks_signal(fmcrash_thread_t thread, int signo) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(thread));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    size_t length = 0;
    for (;;) {
        ssize_t n = read(fd, text + length, sizeof(text) - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    text[length] = 0;
    const char* field = std::strstr(text, "\nSigBlk:");
    if (field == nullptr) return false;
    const unsigned long long mask = std::strtoull(field + 8, nullptr, 16);
    return signo >= 1 && signo <= 64 && (mask >> (signo - 1) & 1) != 0;
}

int fmcrash_async_list_threads(fmcrash_thread_t* out, int max) {
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    alignas(8) char buffer[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long pos = 0; pos < n;) {
            auto* entry = reinterpret_cast<struct dirent64*>(buffer + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] < '0' || name[0] > '9') continue;
            int64_t tid = 0;
            for (const char* c = name; *c >= '0' && *c <= '9'; c++) tid = tid * 10 + (*c - '0');
            if (count < max) out[count++] = static_cast<fmcrash_thread_t>(tid);
        }
    }
    close(fd);
    return count;
}

int fmcrash_async_suspend_threads(const fmcrash_thread_t* threads, int count) {
    fmcrash_thread_t self = fm_mach_thread_self();
    int32_t none = 0;
    if (!g_installed.load() || !g_owner.compare_exchange_strong(none, self)) return 0;
    g_slot_count = 0;
    for (int i = 0; i < count && g_slot_count < FMCRASH_MAX_THREADS; i++) {
        if (threads[i] == self) continue;
        ParkSlot& slot = g_slots[g_slot_count];
        slot.context = nullptr;
        slot.state.store(kRequested, std::memory_order_release);
        slot.tid.store(threads[i], std::memory_order_release);
        if (!send_command(threads[i], g_slot_count)) {
            slot.state.store(kFree);
            slot.tid.store(0);
            continue;
        }
        g_slot_count++;
    }
    int64_t deadline = now_ns() + kParkBudgetNs;
    int parked = 0;
    for (int i = 0; i < g_slot_count; i++) {
        ParkSlot& slot = g_slots[i];
        wait_while(&slot.state, kRequested, deadline);
        int32_t expected = kRequested;
        if (slot.state.compare_exchange_strong(expected, kAbandoned)) continue;  // no answer: left running
        if (slot.state.load() == kParked) parked++;
    }
    return parked;
}

const ucontext_t* fmcrash_async_parked_context(fmcrash_thread_t thread) {
    if (g_owner.load() != fm_mach_thread_self()) return nullptr;
    for (int i = 0; i < g_slot_count; i++) {
        ParkSlot& slot = g_slots[i];
        if (slot.tid.load() == thread && slot.state.load(std::memory_order_acquire) == kParked) return slot.context;
    }
    return nullptr;
}

void fmcrash_async_resume_threads() {
    if (g_owner.load() != fm_mach_thread_self()) return;
    for (int i = 0; i < g_slot_count; i++) {
        ParkSlot& slot = g_slots[i];
        int32_t expected = kParked;
        if (slot.state.compare_exchange_strong(expected, kResume)) futex_wake(&slot.state);
    }
    int64_t deadline = now_ns() + kParkBudgetNs;
    for (int i = 0; i < g_slot_count; i++) {
        ParkSlot& slot = g_slots[i];
        wait_while(&slot.state, kResume, deadline);
        slot.tid.store(0);
        slot.context = nullptr;
        if (slot.state.load() == kDone) slot.state.store(kFree);
    }
    g_slot_count = 0;
    g_owner.store(0);
}
