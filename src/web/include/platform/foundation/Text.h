#pragma once
// The web page's text formatting: printf formats with numbers (all the engine logs).
#include <cstdio>
#include <string>
#include <string_view>

namespace fm {
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
    const std::string f(fmt);
    char text[512];
    std::snprintf(text, sizeof text, f.c_str(), args...);
    return text;
}
}  // namespace fm
