#pragma once
// The canvas shows a video layer's frames through the preview's video layers.
namespace fm {
// Registers the factory with the canvas (once, at start-up).
void installCanvasVideoLayers();
}  // namespace fm
