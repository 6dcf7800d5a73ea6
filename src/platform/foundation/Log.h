#pragma once
// Diagnostic lines for the system log (standard error): one whole line per call, safe from any thread.
#include <string_view>

namespace fm {

void logLine(std::string_view line);

}  // namespace fm
