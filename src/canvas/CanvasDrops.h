#pragma once
// What a drop onto the canvas carries, as the canvas's drop handling reads it (FMCanvasEditorView's
// draggingEntered / performDragOperation, CanvasDrops.cpp): the pasteboard items, the drop location, whether the
// drag started on the canvas itself, and the files the source promises to write only after the drop.
//
// X11 drags carry no file promises: a drop made from Qt never has a promise source. The promise path is kept
// behind FilePromiseSource so that a source that has promises (and the tests' fake) can feed it.
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/Pasteboard.h"

class QMimeData;

namespace fm {

enum class DragOperation { None = 0, Copy = 1 };

// The source of promised files: asked once, on the main thread, to write its files into `folder`; answers the
// names of the files it writes (they may appear there later).
class FilePromiseSource {
public:
    virtual ~FilePromiseSource() = default;
    virtual std::vector<std::string> namesOfPromisedFilesDroppedAtDestination(const std::string& folder) = 0;
};

struct DraggingInfo {
    std::vector<PasteboardItem> items;
    CGPoint draggingLocation{};                   // window coordinates
    bool sourceIsCanvas = false;                  // the drag started on the canvas it is dropped on
    std::shared_ptr<FilePromiseSource> promises;  // set when the pasteboard holds promised files

    static DraggingInfo fromMimeData(const QMimeData& data, CGPoint locationInWindow, bool sourceIsCanvas);
};

// A name a promise source answered that stays inside the folder it was given: not empty, no path separator, not
// "." or "..".
bool isPlainFileName(const std::string& name);

}  // namespace fm
