#pragma once
// The web page's log: the browser's console (standard error).
#include <cstdio>
#include <string_view>

namespace fm {
inline void logLine(std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }
}  // namespace fm
