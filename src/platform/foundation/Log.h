#pragma once
// Diagnostic lines for the program's log: one whole line per call, safe from any thread. The log is standard error
// (the stand-in for the system log) until a program names a log file with logToFile.
#include <string>
#include <string_view>

namespace fm {

void logLine(std::string_view line);

// From now on every line is appended to the file at `path` instead, after the local time and the process id. The
// file and the folders made for it are owner-only; a file grown past 4 MiB is first moved to `path` + ".1". Answers
// false, and the log stays where it was, when the file cannot be opened.
bool logToFile(const std::string& path);

// The descriptor the log writes to: the log file's, or standard error's until there is one. Children whose output
// belongs in the log get it as theirs (appends, so their lines and ours stay whole).
int logDescriptor();

}  // namespace fm
