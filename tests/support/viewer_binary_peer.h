#pragma once
// The viewer binary's peer in tests: viewer_binary.py, a python3 struct reader written from the format's tables,
// parses a file and reports what it holds as JSON (null when it refuses the file). Python packages of Debian
// (fontTools) live with the system's interpreter, which is preferred when present.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/media_fixtures.h"

namespace fm::testing {

inline std::string systemPython() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs a python3 script file of the test support folder with the system's interpreter.
inline int runSupportScript(const std::string& script, const std::vector<std::string>& args, std::string* out,
                            bool errorsToo = false) {
    std::vector<std::string> argv = {systemPython(), std::string(FABLEMARK_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out, errorsToo);
}

// The file as the reader sees it; with `extractDir`, assets and atlases are written there as well.
inline nlohmann::json readViewerBinary(const std::string& path, const std::string& extractDir = {}) {
    std::vector<std::string> args = {path};
    if (!extractDir.empty()) args.insert(args.end(), {"--extract", extractDir});
    std::string out;
    if (runSupportScript("viewer_binary.py", args, &out) != 0) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

// Runs a python3 script given as text with the system's interpreter (where Debian's Python packages are).
inline int runSystemPython(const std::string& script, const std::vector<std::string>& args, std::string* out) {
    static int counter = 0;
    const std::string path = mediaFixtureDir() + "/vb-script-" + std::to_string(++counter) + ".py";
    writeFileBytes(path, std::vector<uint8_t>(script.begin(), script.end()));
    std::vector<std::string> argv = {systemPython(), path};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, out);
}

}  // namespace fm::testing
