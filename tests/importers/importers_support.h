#pragma once
// What the importer tests share: private settings, data and Desktop folders; JSON written by a test; waiting on
// the main queue. The local HTTPS fakes are tests/support/http_test_server.h.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Value.h"

namespace fm::test {

// ---- Private folders -----------------------------------------------------------------------------------------
// One root for the whole test program, made before the first test: settings, data (the key store) and HOME
// (the Desktop) live there.
inline const std::string& privateRoot() {
    struct Root {
        std::string path;
        Root() {
            const char* tmp = getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fablemark-importers-test-XXXXXX";
            std::vector<char> folder(pattern.begin(), pattern.end());
            folder.push_back('\0');
            if (!mkdtemp(folder.data())) std::abort();
            path = folder.data();
            setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
            setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
            setenv("HOME", (path + "/home").c_str(), 1);
            unsetenv("XDG_DESKTOP_DIR");
            std::filesystem::create_directories(path + "/home/Desktop");
        }
        ~Root() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Root root;
    return root.path;
}

// A JSON text the test wrote (a parse failure is the test's own fault, reported as such).
inline Value json(const std::string& text) {
    auto v = parseJSON(std::vector<uint8_t>(text.begin(), text.end()));
    if (!v) ADD_FAILURE() << "bad JSON in the test: " << text;
    return v ? *v : Value();
}

// Runs the main queue until `done` holds (at most 20 s of real time).
inline bool waitFor(const std::function<bool()>& done, double timeout = 20) { return RunLoop::runUntil(done, timeout); }

}  // namespace fm::test
