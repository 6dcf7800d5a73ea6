#pragma once
// Test helpers for checks against independent tools (readelf, llvm-nm, llvm-objdump, llvm-dwarfdump, gdb, clang):
// running a command and reading its output, and skipping a test, with the reason, when a tool is missing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

struct CommandResult {
    bool ok = false;
    std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

inline bool haveTool(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1").ok; }

// Skips the calling test when a tool is not installed (scripts/packages.txt lists the packages that provide them).
#define REQUIRE_TOOL(name)                                                              \
    do {                                                                                \
        if (!haveTool(name))                                                            \
            GTEST_SKIP() << (name)                                                      \
                         << " is not installed: this check needs it as an independent " \
                            "reader (install the packages in scripts/packages.txt)";    \
    } while (0)

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

inline uint64_t hexValue(const std::string& text) { return std::stoull(text, nullptr, 16); }
