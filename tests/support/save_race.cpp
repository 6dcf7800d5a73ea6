/*
 * Replaces fsync for the whole test program. Once armed, the first fsync of a file whose name
 * starts with the armed prefix records that file's inode, disarms, and runs the callback before
 * calling the real fsync. All shared state is guarded by g_mutex.
 */
#include "support/save_race.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace fm::testing {
namespace {

std::mutex g_mutex;
std::string g_prefix;  // ".<name>.fablemark-" of the path armed; empty when not armed
std::function<void()> g_land;
bool g_landed = false;
ino_t g_temporary = 0;

// Reads the /proc/self/fd link and keeps the part after the last '/'. It returns an empty string
// if readlink fails.
std::string nameOfDescriptor(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string path(target, size_t(n));
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

void landDuringNextWriteOf(const std::string& path, std::function<void()> land) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_prefix = "." + path.substr(path.rfind('/') + 1) + ".fablemark-";
    g_land = std::move(land);
    g_landed = false;
    g_temporary = 0;
}

bool landed() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_landed;
}

ino_t temporaryWhenLanded() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_temporary;
}

}  // namespace fm::testing

extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    // RTLD_NEXT finds the next fsync after this one in lookup order.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    using namespace fm::testing;
    std::function<void()> land;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // `rfind(g_prefix, 0) == 0` tests whether the name starts with the prefix.
        if (!g_prefix.empty() && nameOfDescriptor(fd).rfind(g_prefix, 0) == 0) {
            struct stat st;
            g_temporary = fstat(fd, &st) == 0 ? st.st_ino : 0;
            g_prefix.clear();
            land = std::exchange(g_land, nullptr);
            g_landed = true;
        }
    }
    // `land` runs after the lock is released, so it can call landed() without deadlocking.
    if (land) land();  // (its own save flushes too: disarmed already)
    return real(fd);
}
