#include "platform/foundation/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace fm {

namespace {
std::atomic<int> logFile{-1};
constexpr off_t kLogFileLimit = 4 << 20;
}  // namespace

void logLine(std::string_view line) {
    const int fd = logFile.load(std::memory_order_acquire);
    if (fd < 0) {
        std::string whole(line);
        whole += '\n';
        // One write per line keeps lines from different threads whole.
        std::fwrite(whole.data(), 1, whole.size(), stderr);
        std::fflush(stderr);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string whole(stamp, length);
    char rest[32];
    std::snprintf(rest, sizeof rest, ".%03ld [%ld] ", now.tv_nsec / 1000000, long(getpid()));
    whole += rest;
    whole += line;
    whole += '\n';
    // Appended with one write, so lines of different threads and processes stay whole.
    for (size_t written = 0; written < whole.size();) {
        const ssize_t n = ::write(fd, whole.data() + written, whole.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += size_t(n);
    }
}

bool logToFile(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // The folder and its parents, owner-only where this makes them.
        for (size_t at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1))
            ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_size > kLogFileLimit) ::rename(path.c_str(), (path + ".1").c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // An earlier file stays open: a line being written on another thread may still use it.
    logFile.store(fd, std::memory_order_release);
    return true;
}

int logDescriptor() {
    const int fd = logFile.load(std::memory_order_acquire);
    return fd < 0 ? STDERR_FILENO : fd;
}

}  // namespace fm
