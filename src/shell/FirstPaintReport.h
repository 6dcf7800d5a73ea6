#pragma once
// The moments a launch has shown its window (platform/ui/FirstPaintReport.h): the front document window's canvas has
// painted and its preview has painted a frame of the prototype ("painted"); then neither waits for a picture, every
// picture the canvas shows in its view and every picture of the preview's frame drawn ("pictures"). And, for
// benchmarks that count what a run of the program showed, the frames its preview shows.
#include <memory>

#include "platform/ui/FirstPaintReport.h"

namespace fm {

class FMWindowController;

// When the environment names an open file descriptor in FABLEMARK_FRAMES_FD, the window's preview writes one byte
// ("f") to it for every paint that shows a new frame, for as long as the preview lives (a byte that does not fit in
// the pipe is dropped: the writer never waits).
inline constexpr const char* kFramesShownFileDescriptorVariable = "FABLEMARK_FRAMES_FD";
// When the environment names an open file descriptor in FABLEMARK_FRAME_LOG_FD, a line for each of those frames,
// "frame <painted> <simulation time> <flushed> <taken> <began>\n": when its paint began, the simulation time of the
// frame it shows, when the event that painted it had been handled (the window flushed within it) and when the window
// system had taken what was flushed (after a round trip to it), seconds of the program's clock (CLOCK_MONOTONIC), and
// the simulation time at which the frame's animation that began last began ("nan" with none running): how far into a
// transition the frame is. Where the frames a user sees differ from those painted, it tells whether they were
// painted, flushed or taken. The round trip waits for the window system after every frame: a diagnosis, not a
// benchmark.
inline constexpr const char* kFrameLogFileDescriptorVariable = "FABLEMARK_FRAME_LOG_FD";

// Starts watching `window`'s paints when the variables are set (once per process; later calls do nothing).
void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window);

}  // namespace fm
