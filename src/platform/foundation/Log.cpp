#include "platform/foundation/Log.h"

#include <cstdio>
#include <string>

namespace fm {

void logLine(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    // One write per line keeps lines from different threads whole.
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

}  // namespace fm
