// Drops onto the canvas: images and media files become layers, fmd documents component instances, promised files
// layers as they arrive. Everything but the waiting for promised files runs on the main thread.
#include "canvas/CanvasDrops.h"

#include <unistd.h>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include <cmath>

#include "canvas/FMCanvasEditorView.h"
#include "document/DocumentFile.h"
#include "editing/LayerEditing.h"
#include "model/FMImage.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/media/MediaFileType.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"

namespace fm {

namespace {

// Twenty checks 0.1 s apart: a promised file is waited for about two seconds, plus the time each
// check takes.
constexpr int kPromisedFileTries = 20;
constexpr double kPromisedFileRetryDelay = 0.1;

// Only ASCII A to Z change, so "FMD" and "Fmd" both match "fmd" while other bytes, UTF-8 included,
// stay as they are.
std::string lowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The file's type identifier: by its extension, else by its first bytes, else plain data.
std::string typeIdentifierOfFile(const std::string& path) {
    std::string type = typeIdentifierForPath(path);
    if (type.empty()) type = typeIdentifierForFileContent(path);
    return type.empty() ? std::string("public.data") : type;
}

// One promised file: polled on the global queue until it is readable, then made into a layer for the main queue.
struct PromisedFile {
    std::string path;
    // Where the drop put the layer, fixed at drop time: the anchor point of the layer and the
    // point in the screen's coordinates.
    CGPoint anchor{}, at{};
    // Weak, because the screen can be deleted while the file is awaited; addPromisedLayer then
    // falls back to the current screen.
    std::weak_ptr<FMScreen> screen;
    QPointer<FMCanvasEditorView> canvas;  // read on the main queue only
    // How many checks found the file unreadable; the poll gives up at kPromisedFileTries.
    int tries = 0;
};

}  // namespace

// Rejects empty names, "." and "..", and any name with a slash or an embedded NUL, so appending it
// to a folder always names a direct child; "../x" and "a/b" both fail.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

DraggingInfo DraggingInfo::fromMimeData(const QMimeData& data, CGPoint locationInWindow, bool sourceIsCanvas) {
    DraggingInfo info;
    info.items = dropItemsFromMimeData(data);
    info.draggingLocation = locationInWindow;
    info.sourceIsCanvas = sourceIsCanvas;
    return info;
}

// Judges by announced types and file extensions only, not by reading the files: promises, any item
// offering an image, a .fmd file, or a file whose extension maps to a movie, audio or image type
// give Copy.
DragOperation FMCanvasEditorView::draggingEntered(const DraggingInfo& info) const {
    if (info.promises) return DragOperation::Copy;
    for (const auto& item : info.items)
        if (!item.availableTypeFromArray({kUTTypeImage}).empty()) return DragOperation::Copy;
    for (const auto& item : info.items) {
        auto url = fileURLFromPasteboardItem(item);
        if (!url) continue;
        const std::string path = URL::filePathOf(*url);
        if (lowercase(files::pathExtension(path)) == "fmd") return DragOperation::Copy;
        const std::string type = typeIdentifierForPath(path);
        if (typeConformsTo(type, kUTTypeMovie) || typeConformsTo(type, kUTTypeAudio) ||
            typeConformsTo(type, kUTTypeImage))
            return DragOperation::Copy;
    }
    return DragOperation::None;
}

bool FMCanvasEditorView::performDragOperation(const DraggingInfo& info) {
    // A drag that started on this canvas is never taken as a drop, and nothing is done without an
    // editor.
    if (info.sourceIsCanvas || !editor_) return false;

    CGPoint point = convertPointFromView(info.draggingLocation, nullptr);
    // Whole points, so (10.4, 7.6) becomes (10, 8).
    point = {std::round(point.x), std::round(point.y)};
    FMScreenPtr screen = screenAtPoint(point);
    // Over a screen, each layer is centred on the drop point; elsewhere a new screen is added and
    // the layers sit with their top-left corner at its origin.
    CGPoint anchor{0.5, 0.5}, at{};
    if (screen) {
        at = FMconvertPoint(nullptr, screen.get(), point);
    } else {
        screen = editor_->addScreenByCurrentScreen();
        if (!screen) return false;  // the edit controller refused the new screen
        anchor = {0, 0};
    }
    // The target screen becomes current and the selection is emptied before any layer is added,
    // promised ones included.
    editor_->setCurrentScreen(screen);
    editor_->setSelection({});

    if (info.promises) {
        // A fresh folder for each drop; if it is not there as a folder afterwards, the whole drop
        // is refused.
        const std::string folder = files::createUniqueTemporaryDirectory();
        bool isDirectory = false;
        if (!files::fileExists(folder, &isDirectory) || !isDirectory) return false;
        for (const std::string& name : info.promises->namesOfPromisedFilesDroppedAtDestination(folder)) {
            // The names come from another program: only plain names, so nothing outside the folder is touched.
            if (!isPlainFileName(name)) {
                logLine("Ignored a promised file name that is not a plain file name");
                continue;
            }
            auto file = std::make_shared<PromisedFile>();
            file->path = files::appendingPathComponent(folder, name);
            file->anchor = anchor;
            file->at = at;
            file->screen = screen;
            file->canvas = this;
            // The closure lives on the heap so that a queued retry can call it again; it holds
            // itself only weakly, so it does not keep itself alive.
            std::shared_ptr<std::function<void()>> poll = std::make_shared<std::function<void()>>();
            *poll = [file, weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
                // Readable counts as arrived; the file is read and then removed whether or not it
                // decoded, and one that does not decode is dropped without a message.
                if (::access(file->path.c_str(), R_OK) == 0) {
                    const std::string url = URL::fileURLWithPath(file->path);
                    FMImagePtr image = FMImage::imageWithURL(url);
                    files::removeItem(file->path);
                    if (!image) return;
                    FMLayerPtr layer = FMLayer::layerWithImage(image, url);
                    layer->positionAnchor(file->anchor, file->at, true);
                    // The layer is made here on the global queue but added on the main queue,
                    // where the canvas pointer is checked because the view may have closed.
                    mainQueue().async([file, layer] {
                        if (file->canvas) file->canvas->addPromisedLayer(layer, file->screen);
                    });
                    return;
                }
                // After the twentieth unreadable check it gives up, logging once and queuing
                // nothing more.
                if (++file->tries >= kPromisedFileTries) {
                    logLine("The source app took too long to provide a dragged file");
                    return;
                }
                if (auto again = weakPoll.lock()) globalQueue().after(kPromisedFileRetryDelay, [again] { (*again)(); });
            };
            // The poll holds itself only while a retry is queued.
            globalQueue().async([poll] { (*poll)(); });
        }
        // True at once: layers come later through addPromisedLayer, so success does not mean that
        // any file arrived.
        return true;
    }

    FMLayerList layers;
    // Dropped documents live until the edit controller adopted their components (instances hold them weakly).
    std::vector<FMPrototypePtr> documents;
    bool refusalTold = false;  // pictures too large for a document: told once a drop
    for (const auto& item : info.items) {
        FMLayerPtr layer;
        const std::optional<std::string> url = fileURLFromPasteboardItem(item);
        const std::string path = url ? URL::filePathOf(*url) : std::string();
        // A document is never an image (the still decoder would find the thumbnail inside it).
        const bool isDocument = url && lowercase(files::pathExtension(path)) == "fmd";
        Error refusal;
        // A picture the image reader refuses fills in refusal; an empty description means the item
        // simply held no image.
        FMImagePtr image = isDocument ? nullptr : imageWithPasteboardItem(item, &refusal);
        if (image) {
            layer = FMLayer::layerWithImage(image, url.value_or(std::string()));
        } else if (!refusal.description.empty()) {
            if (!refusalTold) showAlertWithTitle(refusal.description, refusal.failureReason);
            refusalTold = true;
        } else if (url) {
            const std::string name = files::lastPathComponent(path);
            if (!files::fileExists(path)) {
                showAlertWithTitle(localized("File Cannot be Read"),
                                   localized("No file exists at the path ") + "\"" + path + "\".");
            } else if (isDocument) {
                Error error;
                FMPrototypePtr prototype = prototypeFromURL(*url, &error);
                // A document without an entry screen gives no layer and no alert.
                FMScreenPtr entry = prototype ? prototype->entryScreen() : nullptr;
                if (entry) {
                    documents.push_back(prototype);
                    layer = entry->createComponentInstance();
                    // The instance is named after the file without its extension, or "Component"
                    // when that leaves nothing.
                    const std::string title = files::deletingPathExtension(name);
                    layer->setName(title.empty() ? localized("Component") : title);
                }
            } else if (!isSupportedVideoType(*url)) {
                // The alert names the type by extension, then by content, so a renamed file still
                // shows what it is.
                showAlertWithTitle(localized("Unsupported Video Type"),
                                   localized("The video ") + "\"" + name + "\"" +
                                       localized(" is an unsupported type ") + "\"" + typeIdentifierOfFile(path) +
                                       "\".\n\n" +
                                       localized("Quicktime Movies, AVI, mpeg-4, 3gpp and 3gpp2 are supported."));
            }
        }
        // Items that made no layer are skipped; all the others get the same anchor and point, so
        // several dropped items land on top of each other.
        if (!layer) continue;
        layer->positionAnchor(anchor, at, true);
        layers.push_back(layer);
    }
    return editor_->addNewLayers(layers, screen, -1) == AddResult::Added;
}

void FMCanvasEditorView::addPromisedLayer(const FMLayerPtr& layer, const std::weak_ptr<FMScreen>& weakScreen) {
    if (!editor_) return;
    FMScreenPtr screen = weakScreen.lock();
    FMPrototypePtr owner = screen ? screen->prototype() : nullptr;
    // By the time the file arrives the screen may be gone or no longer in its document; the
    // current screen is used instead, and with none the layer is discarded.
    if (!owner || !owner->containsScreen(screen.get())) screen = editor_->currentScreen();
    if (!screen) return;
    editor_->addNewLayers({layer}, screen, -1);
}

// ---- Qt's drag and drop ---------------------------------------------------------------------------------------------

namespace {

DraggingInfo draggingInfoFromEvent(const QDropEvent& event, const FMCanvasEditorView& canvas) {
    // The location goes in window coordinates, because performDragOperation converts it back with
    // a null view.
    const QPointF inWindow = canvas.mapTo(canvas.window(), event.position());
    // sourceIsCanvas is true only when the drag began on this very widget.
    return DraggingInfo::fromMimeData(*event.mimeData(), {inWindow.x(), inWindow.y()}, event.source() == &canvas);
}

}  // namespace

void FMCanvasEditorView::dragEnterEvent(QDragEnterEvent* event) {
    // Events without data, or whose items draggingEntered refuses, are ignored, so Qt shows the
    // drop as not allowed.
    if (!event->mimeData() || draggingEntered(draggingInfoFromEvent(*event, *this)) == DragOperation::None) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Moves are accepted without checking again: what the enter event decided stands for the whole
// drag.
void FMCanvasEditorView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void FMCanvasEditorView::dropEvent(QDropEvent* event) {
    if (!event->mimeData()) return event->ignore();
    const DraggingInfo info = draggingInfoFromEvent(*event, *this);
    // performDragOperation runs only if prepareForDragOperation agreed, and the drop counts as
    // accepted only when both succeed.
    if (prepareForDragOperation(info) && performDragOperation(info)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace fm
