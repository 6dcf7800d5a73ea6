#include "editing/EditorState.h"

namespace fm {

FMLayerPtr EditorState::component() const {
    std::lock_guard lock(mutex_);
    return component_;
}

void EditorState::setComponent(const FMLayerPtr& component) {
    std::lock_guard lock(mutex_);
    component_ = component;
}

CGPoint EditorState::canvasOrigin() const {
    std::lock_guard lock(mutex_);
    return canvasOrigin_;
}

void EditorState::setCanvasOrigin(CGPoint origin) {
    std::lock_guard lock(mutex_);
    canvasOrigin_ = origin;
}

double EditorState::canvasZoom() const {
    std::lock_guard lock(mutex_);
    return canvasZoom_;
}

void EditorState::setCanvasZoom(double zoom) {
    std::lock_guard lock(mutex_);
    canvasZoom_ = zoom;
}

CGSize EditorState::playbackSize() const {
    std::lock_guard lock(mutex_);
    return playbackSize_;
}

void EditorState::setPlaybackSize(CGSize size) {
    std::lock_guard lock(mutex_);
    playbackSize_ = size;
}

}  // namespace fm
