#pragma once
// Test helper: runs a python3 script with plistlib (the real reader and writer of property lists) over archive
// files. The script gets argv[1] = a folder holding the input files and argv[2] = a folder for the files it
// writes, and has tests/support on its module path (layer_keyed_archive.py). One run can handle many files,
// which keeps the number of interpreter starts small.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fm::testing {

using LayerFiles = std::map<std::string, std::vector<uint8_t>>;

struct PythonResult {
    int status = -1;     // exit status (0 = the script's checks passed)
    std::string output;  // its standard output and error
    LayerFiles files;    // what it wrote to argv[2], by file name
};

inline PythonResult runLayerPython(const std::string& script, const LayerFiles& inputs = {}) {
    char dir[] = "/tmp/fm-layer-py-XXXXXX";
    PythonResult result;
    if (!mkdtemp(dir)) return result;
    const std::string base = dir, in = base + "/in", out = base + "/out", scriptPath = base + "/script.py",
                      logPath = base + "/log.txt";
    std::system(("mkdir -p '" + in + "' '" + out + "'").c_str());
    {
        std::ofstream s(scriptPath);
        s << "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, '" << FABLEMARK_SOURCE_DIR
          << "/tests/support')\n"
          << script;
        for (const auto& [name, bytes] : inputs) {
            std::ofstream f(in + "/" + name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    int raw = std::system(("python3 '" + scriptPath + "' '" + in + "' '" + out + "' > '" + logPath + "' 2>&1").c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    {
        std::ifstream log(logPath);
        result.output.assign(std::istreambuf_iterator<char>(log), {});
    }
    if (DIR* d = opendir(out.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::ifstream f(out + "/" + name, std::ios::binary);
            result.files[name].assign(std::istreambuf_iterator<char>(f), {});
        }
        closedir(d);
    }
    std::system(("rm -rf '" + base + "'").c_str());
    return result;
}

}  // namespace fm::testing
