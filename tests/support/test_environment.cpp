// Linked into every test program: the environment the tests run in, also when a program is started by hand.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {
struct TestEnvironment {
    std::string scratch;
    pid_t owner = getpid();

    TestEnvironment() {
        // No display and no sound device: Qt draws offscreen and SDL plays into nothing. Explicit settings win.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("SDL_AUDIODRIVER", "dummy", 0);

        // Every temporary file of this run (and of the programs it starts) goes into one folder of its own, removed
        // at exit, so a failed assertion or a crashed child leaves nothing behind in the shared temporary folder.
        // Caches meant to outlive one test process (media fixtures) keep the shared folder.
        const char* base = getenv("TMPDIR");
        std::string shared = base && *base ? base : "/tmp";
        setenv("FABLEMARK_TEST_SHARED_TMPDIR", shared.c_str(), 0);
        std::string pattern = shared + "/fablemark-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) {
            scratch = buf.data();
            setenv("TMPDIR", scratch.c_str(), 1);
            // Settings and application data (the telemetry and crash folders among them) are private to this run
            // too, since ctest runs test cases side by side. Programs this run starts inherit them, so a crashed
            // child and the run that reads its report still share one folder.
            if (!getenv("FABLEMARK_TEST_PRIVATE_HOMES")) {
                setenv("FABLEMARK_TEST_PRIVATE_HOMES", "1", 1);
                std::string data = scratch + "/data", config = scratch + "/config";
                mkdir(data.c_str(), 0700);
                mkdir(config.c_str(), 0700);
                setenv("XDG_DATA_HOME", data.c_str(), 1);
                setenv("XDG_CONFIG_HOME", config.c_str(), 1);
                // No session bus, so secrets go to the private files and never to the keyring of whoever runs
                // the tests; the key store's own tests start a bus of their own.
                std::string noBus = "unix:path=" + scratch + "/no-session-bus";
                setenv("DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), 1);
            }
        }
    }
    ~TestEnvironment() {
        if (scratch.empty() || getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }
} environment;
}  // namespace

// Leaks inside system libraries that a test cannot free (Qt loads fontconfig once per process; OpenSSL keeps a
// random generator per thread, and pool threads live until exit). Only read by LeakSanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libcrypto.so\n"; }

// FFmpeg's decoders hand frames between their threads through reference counts kept with atomics inside the
// (uninstrumented) library, which ThreadSanitizer cannot see: the last unreference looks like a race with the
// decoding thread's allocation. Only read by ThreadSanitizer builds.
extern "C" const char* __tsan_default_suppressions() { return "race:av_buffer_unref\nrace:av_frame_unref\n"; }
