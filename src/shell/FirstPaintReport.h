#pragma once
// The moment a launch has painted: when the environment names an open file descriptor in FABLEMARK_FIRST_PAINT_FD,
// the program writes one line ("painted\n") to it once the front document window has painted its canvas and its
// preview has painted a frame of the prototype (both flushed to the screen), then closes it. Launch benchmarks
// wait on it; without the variable nothing is watched.
#include <memory>

namespace fm {

class FMWindowController;

inline constexpr const char* kFirstPaintFileDescriptorVariable = "FABLEMARK_FIRST_PAINT_FD";

// Starts watching `window`'s paints when the variable is set (once per process; later calls do nothing).
void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window);

}  // namespace fm
