#pragma once
// The process's handler of uncaught application exceptions: code that catches an exception nobody else handles
// (the event loop, the C++ terminate path) hands it here; the crash reporter installs the handler that records
// it in the crash report.
#include <cstdint>
#include <string>
#include <vector>

namespace fm {

struct Exception {
    std::string name;
    std::string reason;
    std::vector<uint64_t> callStackReturnAddresses;
};

using UncaughtExceptionHandler = void (*)(const Exception&);

// Installs the handler (nullptr removes it); the previous one is not chained.
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);
UncaughtExceptionHandler uncaughtExceptionHandler();

}  // namespace fm
