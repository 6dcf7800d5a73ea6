#pragma once
// For tests and benchmarks that count or read what a player showed (the preview of a document window, the stand-alone
// viewer): the frames its paints show.
#include <functional>

class QWidget;

namespace fm {

class GLPlaybackLayer;

// When the environment names an open file descriptor in FABLEMARK_FRAMES_FD, the player writes one byte ("f") to it
// for every paint that shows a new frame, for as long as the player lives (a byte that does not fit in the pipe is
// dropped: the writer never waits).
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

// What a frame drawn showed: its simulation time, and when its animation that began last began (NaN: none ran).
struct FrameShown {
    double simulationTime;
    double animationBegan;
};

// Starts reporting the frames `player` shows through `layer` (its drawing layer) when the variables are set (once per
// process; later calls do nothing); `drawn` answers what the frame drawn last showed. Without a player the
// descriptors are closed and nothing is reported. Main thread.
void reportFramesShownWhenAsked(QWidget* player, GLPlaybackLayer* layer, std::function<FrameShown()> drawn);

}  // namespace fm
