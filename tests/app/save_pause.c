/* Preloaded (LD_PRELOAD) into a program a test starts: the first flush (fsync) of a temporary of an atomic save of
 * the file named FABLEMARK_TEST_PAUSE_NAME (".<name>.fablemark-XXXXXX": written whole, not yet renamed) tells the
 * test so over the abstract Unix socket FABLEMARK_TEST_PAUSE_SOCKET ("paused\n") and waits for its answer (one
 * byte), so that the test can have another program save that file at that moment. Without the socket, or once it
 * has paused, a save goes on at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int g_paused;

static int isTemporaryOf(int fd, const char* name) {
    char link[64], target[4096], prefix[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = 0;
    const char* base = strrchr(target, '/');
    base = base ? base + 1 : target;
    snprintf(prefix, sizeof prefix, ".%s.fablemark-", name);
    return strncmp(base, prefix, strlen(prefix)) == 0;
}

static void pauseForTheTest(const char* socketName) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t length = strnlen(socketName, sizeof address.sun_path - 2);
    memcpy(address.sun_path + 1, socketName, length); /* abstract: a leading NUL */
    if (connect(s, (struct sockaddr*)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + length)) == 0 &&
        write(s, "paused\n", 7) == 7) {
        char answer;
        while (read(s, &answer, 1) < 0 && errno == EINTR) {}
    }
    close(s);
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const char* name = getenv("FABLEMARK_TEST_PAUSE_NAME");
    const char* socketName = getenv("FABLEMARK_TEST_PAUSE_SOCKET");
    if (name && socketName && !__atomic_load_n(&g_paused, __ATOMIC_SEQ_CST) && isTemporaryOf(fd, name) &&
        !__atomic_exchange_n(&g_paused, 1, __ATOMIC_SEQ_CST))
        pauseForTheTest(socketName);
    return real(fd);
}
