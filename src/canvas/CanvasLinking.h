#pragma once
// Linking layers to screens on the canvas: the order and stacking levels of the event arrows, the events made by
// a finished link drag (including the chain of message events that carries a trigger across component levels),
// and the window side's answer to "hide the attached preview while a link is dragged".
//
// The drag itself and the event button's placement are operations of FMCanvasEditorView (CanvasLinking.cpp).
//
// Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "canvas/ConnectionViews.h"
#include "editing/EditorState.h"
#include "editing/FMEditController.h"
#include "model/FMEvent.h"
#include "model/FMPrototype.h"

namespace fm {

// The window side: hides an attached preview while a link is dragged over the canvas and shows it again after.
class AttachedPreviewHost {
public:
    virtual ~AttachedPreviewHost() = default;
    virtual void setAttachedPreviewHidden(bool hidden) = 0;
    // The attached preview's frame in `view`'s widget coordinates; null while the preview is detached or hidden.
    virtual CGRect attachedPreviewFrameInView(const QWidget* view) const { return CGRectNull; }
};

// One arrow of the canvas: its event and stacking level (0 lowest, nearest the screens).
struct ArrowPlacement {
    FMEventPtr event;
    int64_t level = 0;
};

// The arrows of a prototype in the order they are kept (and hit-tested): narrowest span first, the events that
// start or end on `currentScreen` before all others; each at the lowest level whose cells over its span are free.
std::vector<ArrowPlacement> arrowPlacements(const FMPrototype& prototype, const FMScreenPtr& currentScreen);

// Leading entries of two component stacks that entered the same instance.
size_t commonLevels(const std::vector<EditorStatePtr>& a, const std::vector<EditorStatePtr>& b);

// Makes the events of a link from `sourceLayers` (inside the components of `oldStack`) to `target` (a screen, a
// component instance, or null for the parent) reached inside the components of `newStack`: the source's event,
// the message events that climb out of the source's components and descend into the target's, and the final
// transition or message. A screen target that the sources are on (or that is a component state) is duplicated
// first and the copy becomes the destination. Every change goes through the edit controller.
void createLinkEvents(FMEditController& editor, int64_t type, const FMLayerPtr& target, MessageChoice sentMessage,
                      const std::optional<std::string>& triggerMessage, const std::vector<EditorStatePtr>& newStack,
                      const std::vector<EditorStatePtr>& oldStack, const FMLayerList& sourceLayers);

}  // namespace fm
