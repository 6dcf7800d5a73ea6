// Every telemetry test program runs with data and settings folders of its own, made before main, and with every
// service allowed whatever the environment it was started from says (TELEMETRY_DISABLE; the tests that disable
// services set it themselves).
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
struct PrivateFolders {
    PrivateFolders() {
        unsetenv("TELEMETRY_DISABLE");
        char folder[] = "/tmp/fablemark-telemetry-test-XXXXXX";
        if (!mkdtemp(folder)) return;
        const std::string root = folder;
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        root_ = root;
    }
    ~PrivateFolders() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    std::string root_;
} folders;
}  // namespace
