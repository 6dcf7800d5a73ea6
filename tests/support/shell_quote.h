#pragma once
// Quoting for the shell commands tests run (popen, std::system, scripts they write): a path or text becomes one
// shell word that stands for itself, whatever it holds (spaces, quotes, "%", "#", "$"). The suite runs in any
// folder and under any TMPDIR.
#include <string>
#include <string_view>

namespace fm::testing {

inline std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace fm::testing
