#pragma once
// Stand-in for the web page (chosen by engine/CoreLog.h): the log is the browser's console (standard error), and
// its texts are printf formats with numbers (all the engine logs).
#include <cstdio>
#include <string>
#include <string_view>

namespace fm {

inline void logLine(std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); }

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    const std::string f(fmt);
    char text[512];
    std::snprintf(text, sizeof text, f.c_str(), args...);
    return text;
}

}  // namespace fm
