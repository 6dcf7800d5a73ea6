#pragma once
// The saved view of a document window while a component is being edited, and the window side that makes and
// applies it. The edit controller keeps one EditorState per entered component: the instance that was entered
// and the canvas origin, zoom and preview size outside it.
#include <memory>
#include <mutex>

#include "model/FMLayer.h"
#include "platform/foundation/Object.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class EditorState : public Object {
public:
    std::string className() const override { return "EditorState"; }

    // Every accessor is atomic (one lock per state).
    FMLayerPtr component() const;
    void setComponent(const FMLayerPtr& component);
    CGPoint canvasOrigin() const;
    void setCanvasOrigin(CGPoint origin);
    double canvasZoom() const;
    void setCanvasZoom(double zoom);
    // The preview window's size; the zero size means there is no preview window.
    CGSize playbackSize() const;
    void setPlaybackSize(CGSize size);

private:
    template <typename T>
    T read(const T& field) const;
    template <typename T>
    void write(T& field, const T& value);

    mutable std::mutex mutex_;
    FMLayerPtr component_;
    CGPoint canvasOrigin_{0, 0};
    double canvasZoom_ = 0;
    CGSize playbackSize_{0, 0};
};

using EditorStatePtr = std::shared_ptr<EditorState>;

// Adopted by the document window's controller.
class EditorStateProvidor {
public:
    virtual ~EditorStateProvidor() = default;
    // A new state with the current canvas origin, zoom and preview size, and no component. Cannot fail.
    virtual EditorStatePtr editorState() = 0;
    // Sets the canvas zoom, pans the canvas to the saved origin and, unless the saved size is zero, resizes
    // the preview to it.
    virtual void applyEditorState(const EditorStatePtr& state) = 0;
};

}  // namespace fm
