#pragma once
// Shared pieces of the telemetry benchmarks: private data and settings folders, and an HTTP client that never
// sends.
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/telemetry/channel_fakes.h"
#include "platform/foundation/Files.h"
#include "telemetry/TLHttpClient.h"

namespace fm::bench {

// XDG_DATA_HOME and XDG_CONFIG_HOME in a new folder below FABLEMARK_BENCH_DIR (default /tmp), removed at exit.
struct PrivateData {
    explicit PrivateData(const std::string& name) {
        const char* base = std::getenv("FABLEMARK_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/fablemark-" + name + "-XXXXXX";
        std::vector<char> folder(pattern.begin(), pattern.end());
        folder.push_back(0);
        if (mkdtemp(folder.data())) {
            root = folder.data();
            setenv("XDG_DATA_HOME", root.c_str(), 1);
            setenv("XDG_CONFIG_HOME", root.c_str(), 1);
        }
    }
    ~PrivateData() {
        if (!root.empty()) files::removeItem(root);
    }
    std::string root;
};

// The HTTP client that never sends is the tests' own.
using test::NullClient;

}  // namespace fm::bench
