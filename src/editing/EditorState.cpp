/*
 * Each accessor locks the state's one mutex around a single read or write. A getter returns a copy
 * made while the lock is held, so a caller never sees a half-written field.
 */
#include "editing/EditorState.h"

namespace fm {

template <typename T>
T EditorState::read(const T& field) const {
    // Held only for the copy of this one field, so a read of several fields is not one atomic
    // snapshot.
    std::lock_guard lock(mutex_);
    return field;
}

template <typename T>
void EditorState::write(T& field, const T& value) {
    std::lock_guard lock(mutex_);
    field = value;
}

FMLayerPtr EditorState::component() const { return read(component_); }
void EditorState::setComponent(const FMLayerPtr& component) { write(component_, component); }
CGPoint EditorState::canvasOrigin() const { return read(canvasOrigin_); }
void EditorState::setCanvasOrigin(CGPoint origin) { write(canvasOrigin_, origin); }
double EditorState::canvasZoom() const { return read(canvasZoom_); }
void EditorState::setCanvasZoom(double zoom) { write(canvasZoom_, zoom); }
CGSize EditorState::playbackSize() const { return read(playbackSize_); }
void EditorState::setPlaybackSize(CGSize size) { write(playbackSize_, size); }

}  // namespace fm
