// Linked into every test program: the environment the tests run in, also when a program is started by hand.
#include <cstdlib>

namespace {
struct TestEnvironment {
    TestEnvironment() {
        // No display and no sound device: Qt draws offscreen and SDL plays into nothing. Explicit settings win.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        setenv("SDL_AUDIODRIVER", "dummy", 0);
    }
} environment;
}  // namespace

// Leaks inside system libraries that a test cannot free (Qt loads fontconfig once per process; OpenSSL keeps a
// random generator per thread, and pool threads live until exit). Only read by LeakSanitizer builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libcrypto.so\n"; }
