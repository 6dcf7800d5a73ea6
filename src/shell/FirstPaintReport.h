#pragma once
// The moments a launch has shown its window (platform/ui/FirstPaintReport.h): the front document window's canvas has
// painted and its preview has painted a frame of the prototype ("painted"); then neither waits for a picture, every
// picture the canvas shows in its view and every picture of the preview's frame drawn ("pictures"). And, for
// benchmarks that count what a run of the program showed, the frames its preview shows.
#include <memory>

#include "platform/ui/FirstPaintReport.h"
#include "preview/FramesShownReport.h"

namespace fm {

class FMWindowController;

// Starts watching `window`'s paints when the variables are set (once per process; later calls do nothing).
void reportFirstPaintWhenAsked(const std::shared_ptr<FMWindowController>& window);

}  // namespace fm
