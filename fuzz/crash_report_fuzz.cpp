// Report files come from disk at the next launch and may be cut short or damaged: the reader must answer a
// report or an error, never crash. Every accepted report is also walked whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crash_capture/CrashReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fm::Error error;
    auto report = FMCrashReport::initWithData(data, size, &error);
    if (!report) {
        if (error.code != 2) std::abort();
        return 0;
    }
    size_t frames = 0;
    for (const auto& thread : report->threads()) frames += thread->stackFrames.size();
    for (const auto& image : report->images())
        if (image->hasImageUUID != image->imageUUID.has_value()) std::abort();
    if (report->threads().empty() || report->images().empty()) std::abort();
    (void)frames;
    return 0;
}
