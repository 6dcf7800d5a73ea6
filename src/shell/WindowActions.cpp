// The document window's commands: the actions the menus, the toolbar, the window's buttons and the keyboard send,
// the toolbar, and the validation that enables and retitles menu and toolbar items.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "canvas/FMCanvasEditorView.h"
#include "document/FMDocument.h"
#include "editing/Alignment.h"
#include "editing/EditNotifications.h"
#include "importers/FMImportViewController.h"
#include "importers/FigmaAccount.h"
#include "model/FMColor.h"
#include "model/FMImage.h"
#include "model/PropertyIds.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Colour.h"
#include "platform/net/URL.h"
#include "platform/ui/Alert.h"
#include "platform/ui/ClipboardFetch.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/TextFields.h"
#include "platform/ui/WindowPlacement.h"
#include "platform/ui/Workspace.h"
#include "shell/Commands.h"
#include "shell/ExportSheet.h"
#include "shell/FMWindowController.h"
#include "shell/LayerClipboard.h"
#include "shell/ResponderWindow.h"
#include "shell/ValidatingToolBar.h"
#include "shell/WindowActions.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/FMLayerListController.h"

namespace fm {

namespace {

// Holds one clipboard handler for the whole program, made on first call. setClipboardHandler
// replaces it, and keyDown reads it for the Delete key.
WindowActions::ClipboardHandler& clipboardHandlerStorage() {
    static WindowActions::ClipboardHandler handler;
    return handler;
}

// Starts out empty until setApplicationActionHandler fills it. While it is empty, tutorialsClicked
// does nothing.
std::function<void(const std::string&)>& applicationActionHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

using Action = void (*)(FMWindowController&, QObject* sender);

// Each action reads the selection at the moment it needs it, so actions that change layers
// (alignCenter) read it again afterwards.
FMLayerList selectionOf(const FMWindowController& c) { return c.editor()->selection(); }

// The canvas draws the new layer where the designer clicks (and drags).
void drawNewLayer(FMWindowController& c, double cornerRadius, bool lockAspect) {
    // The layer starts at size zero with a random hue. roundRect passes 10 and circle passes 1000
    // with a locked aspect ratio, while rectangle passes neither, so a radius of zero or less is
    // never written.
    FMLayerPtr layer = newLayer();
    if (cornerRadius > 0) layer->setValue(cornerRadius, PropertyId::Radius);
    if (lockAspect) layer->setLockAspectRatio(true);
    c.canvasView()->drawNewLayer(layer);
}

// `axis` is the property the aligner sets and `f` picks which edge or middle of each frame to line
// up. For example, alignLeft passes CenterX with CGRectGetMinX.
void alignWith(FMWindowController& c, int64_t axis, RectFunction f) {
    edgeAligner(selectionOf(c), axis, f, *c.editor());
}

// Maps each action name to its handler and is built once on first use. handlesAction and perform
// look names up here. Enabling is decided separately in validateAction, which answers true for any
// name it does not list, so an entry added here starts out enabled.
const std::unordered_map<std::string, Action>& actions() {
    static const std::unordered_map<std::string, Action> table = {
        {command::rectangleClicked, [](FMWindowController& c, QObject*) { drawNewLayer(c, 0, false); }},
        {command::roundRectClicked, [](FMWindowController& c, QObject*) { drawNewLayer(c, 10, false); }},
        {command::circleClicked, [](FMWindowController& c, QObject*) { drawNewLayer(c, 1000, true); }},
        {command::textClicked,
         [](FMWindowController& c, QObject*) { c.canvasView()->drawNewLayer(FMLayer::textLayer()); }},
        {command::insertClicked,
         [](FMWindowController& c, QObject* sender) {
             // The sender is a widget when a toolbar button sends this, and the menu then opens 3
             // pixels below the button's bottom-left corner. Any other sender (a menu item, the
             // keyboard) opens it at the cursor.
             auto* widget = qobject_cast<QWidget*>(sender);
             QMenu* menu = c.insertMenu();
             const QPoint at = widget ? widget->mapToGlobal(QPoint(0, widget->height() + 3)) : QCursor::pos();
             menu->popup(at);
         }},
        {command::newScreen,
         [](FMWindowController& c, QObject*) {
             // The new screen is selected only when one was actually added.
             if (auto screen = c.editor()->addScreenByCurrentScreen()) c.editor()->setSelection({screen});
         }},
        {command::convertToComponent,
         [](FMWindowController& c, QObject*) {
             auto& editor = *c.editor();
             auto selection = editor.selection();
             // A component is made from two or more layers, or from one layer that is not already
             // an instance. A lone instance is left as it is, and an empty selection makes
             // nothing.
             if (selection.size() > 1 || (selection.size() == 1 && !selection.front()->isComponentInstance())) {
                 editor.makeComponentContaining(selection);
                 editor.undoManager()->setOriginalActionName(localized("Create Component"));
             }
             // The selection is read again because making the component may replace it. The last
             // selected layer, new or old, is then opened for editing.
             selection = editor.selection();
             if (!selection.empty()) c.canvasView()->editLayer(selection.back());
         }},
        {command::component_item_clicked,
         [](FMWindowController& c, QObject* sender) {
             // The component's index travels as a property on the menu item. A non-action sender,
             // a missing base prototype or an index outside the list does nothing.
             auto* item = qobject_cast<QAction*>(sender);
             auto base = c.editor()->basePrototype();
             if (!item || !base) return;
             const auto components = base->masterComponents();
             const int index = item->property(kComponentIndexProperty).toInt();
             if (index < 0 || index >= static_cast<int>(components.size())) return;
             c.insertComponent(components[index]);
         }},
        {command::detachComponent,
         [](FMWindowController& c, QObject*) { c.editor()->detachComponent(selectionOf(c)); }},
        {command::group, [](FMWindowController& c, QObject*) { c.editor()->groupLayers(selectionOf(c), CGRectNull); }},
        {command::ungroup, [](FMWindowController& c, QObject*) { c.editor()->ungroupLayers(selectionOf(c)); }},
        {command::forwardClicked,
         [](FMWindowController& c, QObject*) { c.editor()->orderLayersForward(selectionOf(c)); }},
        {command::backwardClicked,
         [](FMWindowController& c, QObject*) { c.editor()->orderLayersBackward(selectionOf(c)); }},
        {command::toFrontClicked,
         [](FMWindowController& c, QObject*) { c.editor()->orderLayersToFront(selectionOf(c)); }},
        {command::toBackClicked,
         [](FMWindowController& c, QObject*) { c.editor()->orderLayersToBack(selectionOf(c)); }},
        {command::alignLeft, [](FMWindowController& c, QObject*) { alignWith(c, PropertyId::CenterX, CGRectGetMinX); }},
        {command::alignRight,
         [](FMWindowController& c, QObject*) { alignWith(c, PropertyId::CenterX, CGRectGetMaxX); }},
        {command::alignTop, [](FMWindowController& c, QObject*) { alignWith(c, PropertyId::CenterY, CGRectGetMinY); }},
        {command::alignBottom,
         [](FMWindowController& c, QObject*) { alignWith(c, PropertyId::CenterY, CGRectGetMaxY); }},
        {command::alignCenter,
         [](FMWindowController& c, QObject*) {
             // Before the layers are centred, each text layer whose alignment is 0 is set to
             // alignment 1. pixelAlign then runs on the selection as it stands after aligning.
             auto& editor = *c.editor();
             for (const auto& layer : selectionOf(c))
                 if (layer->text() && layer->textAlignment() == 0) editor.setTextAlignment(1, layer);
             alignWith(c, PropertyId::CenterX, CGRectGetMidX);
             pixelAlign(selectionOf(c), PropertyId::CenterX, editor);
         }},
        {command::alignMiddle,
         [](FMWindowController& c, QObject*) {
             alignWith(c, PropertyId::CenterY, CGRectGetMidY);
             pixelAlign(selectionOf(c), PropertyId::CenterY, *c.editor());
         }},
        {command::distributeHorizontally,
         [](FMWindowController& c, QObject*) { distribute(selectionOf(c), *c.editor(), true); }},
        {command::distributeVertically,
         [](FMWindowController& c, QObject*) { distribute(selectionOf(c), *c.editor(), false); }},
        {command::renameLayer,
         [](FMWindowController& c, QObject*) {
             auto selection = selectionOf(c);
             if (!selection.empty()) c.layerListController()->renameItem(selection.back());
         }},
        {command::toggleLayerVisibility,
         [](FMWindowController& c, QObject*) {
             // If any selected layer is visible, all of them are hidden; only a selection that is
             // entirely hidden is shown again. For example, one hidden layer and one shown layer
             // both end up hidden.
             auto selection = selectionOf(c);
             bool anyVisible = false;
             for (const auto& layer : selection) anyVisible = anyVisible || !layer->hidden();
             for (const auto& layer : selection) c.editor()->setLayerHidden(layer, anyVisible);
         }},
        {command::toggleLayerLock,
         [](FMWindowController& c, QObject*) {
             auto& editor = *c.editor();
             auto selection = selectionOf(c);
             // If any selected layer is locked, all are unlocked. Otherwise all are locked and the
             // selection is cleared.
             const bool unlock = editor.selectionContainsLocked();
             for (const auto& layer : selection) editor.setLayerLocked(layer, !unlock);
             if (!unlock) editor.setSelection({});
         }},
        {command::selectAll,
         [](FMWindowController& c, QObject*) {
             auto& editor = *c.editor();
             const auto selection = editor.selection();
             FMLayerList all;
             // With nothing selected, Select All takes every screen of the prototype, or nothing
             // when there is no prototype.
             if (selection.empty()) {
                 if (auto prototype = editor.prototype())
                     for (const auto& screen : prototype->screens()) all.push_back(screen);
             } else {
                 // The union of the lists the selected layers lie in (a screen's own list), each list taken once:
                 // the siblings of many selected layers are one list. Lists of different layers share no layer,
                 // and selectLayers passes over what is selected already.
                 std::unordered_set<const FMLayer*> listed;
                 for (const auto& layer : selection) {
                     // A layer with no superPicture stands as its own holder, so its sublayers are
                     // taken. For example, two selected layers in the same screen add that
                     // screen's list once, because the second insert into `listed` fails.
                     FMLayerPtr holder = layer->superPicture();
                     if (!holder) holder = layer;
                     if (!listed.insert(holder.get()).second) continue;
                     const auto& siblings = holder->sublayerList();
                     all.insert(all.end(), siblings.begin(), siblings.end());
                 }
             }
             editor.selectLayers(all);
         }},
        {command::pickColor,
         [](FMWindowController& c, QObject*) {
             // The eyedropper answers later and the window may close meanwhile, so only a weak
             // reference is kept. A gone editor or a cancelled pick changes nothing.
             std::weak_ptr<FMEditController> weak = c.editor();
             pickColorWithEyedropper([weak](std::optional<PickerColor> picked) {
                 auto editor = weak.lock();
                 if (!editor || !picked) return;
                 editor->setBackgroundColor(picked->fmColor(), editor->selection());
             });
         }},
        {command::zoomIn,
         [](FMWindowController& c, QObject*) { c.canvasView()->setZoomScale(c.canvasView()->zoomScale() * 1.5); }},
        {command::zoomOut,
         [](FMWindowController& c, QObject*) { c.canvasView()->setZoomScale(c.canvasView()->zoomScale() / 1.5); }},
        {command::zoomToActualSize, [](FMWindowController& c, QObject*) { c.canvasView()->setZoomScale(1); }},
        {command::centerAndZoomCanvas, [](FMWindowController& c, QObject*) { c.canvasView()->centerAndZoomCanvas(); }},
        {command::centerSelection, [](FMWindowController& c, QObject*) { c.canvasView()->centerSelection(); }},
        {command::centerAndZoomSelection,
         [](FMWindowController& c, QObject*) { c.canvasView()->centerAndZoomSelection(); }},
        {command::toggleAnimate,
         [](FMWindowController& c, QObject*) {
             // Toggles the panel from its current state.
             if (c.animatePanelShown())
                 c.hideAnimatePanel();
             else
                 c.showAnimatePanel();
         }},
        {command::toggleLinks, [](FMWindowController& c, QObject*) { c.toggleLinks(); }},
        {command::toggleHighlightInteractiveAreas,
         [](FMWindowController&, QObject*) {
             // Stores the opposite of what isHighlightingOn reports under the "highlight_pref"
             // key.
             UserDefaults::standardUserDefaults().setBool(!isHighlightingOn(), "highlight_pref");
         }},
        {command::toggleCursorType,
         [](FMWindowController& c, QObject*) { c.setPrefersMouseCursor(c.playbackView()->showTouchCursor()); }},
        {command::restartPrototype,
         [](FMWindowController& c, QObject*) {
             // Playback pauses only when it is not recording and the cursor is outside the player,
             // and then the prototype restarts.
             auto* player = c.playbackView();
             const QPoint mouse = player->mapFromGlobal(QCursor::pos());
             if (!player->isRecording() && !player->rect().contains(mouse)) player->setPaused(true);
             player->restartPrototype();
         }},
        // The export side's actions (the Export menu's, the main menu's, the toolbar's and the record button's).
        {command::exportClicked,
         [](FMWindowController& c, QObject* sender) {
             // The cast yields null when the sender is a menu item or the keyboard rather than a
             // button.
             c.exportController()->exportClicked(qobject_cast<QAbstractButton*>(sender));
         }},
        {command::toggleRecording, [](FMWindowController& c, QObject*) { c.exportController()->_toggleRecording(); }},
        {command::shareToWeb2, [](FMWindowController& c, QObject*) { c.exportController()->shareToWeb2(); }},
        {command::exportWebViewer, [](FMWindowController& c, QObject*) { c.exportController()->exportWebViewer(); }},
        {command::exportMacApp, [](FMWindowController& c, QObject*) { c.exportController()->exportMacApp(); }},
        {command::exportLayers, [](FMWindowController& c, QObject*) { c.exportController()->exportLayers(); }},
        {command::recordVideo, [](FMWindowController& c, QObject*) { c.exportController()->recordVideo(); }},
        {command::recordGif, [](FMWindowController& c, QObject*) { c.exportController()->recordGif(); }},
        {command::sideBySide, [](FMWindowController& c, QObject*) { c.sideBySide(); }},
        {command::pictureInPictureClicked,
         [](FMWindowController& c, QObject*) { c.playbackContainer()->updateToState(FMResizeView::Repin); }},
        {command::zoomPreview, [](FMWindowController& c, QObject*) { WindowActions::zoomPreview(c); }},
        {command::importClicked,
         [](FMWindowController&, QObject*) {
             // Only explains importing by drag; this alert imports nothing itself.
             Alert alert;
             alert.messageText = localized("Import");
             alert.informativeText = localized(
                 "You can drag video, audio, images, and other Fablemark files onto the canvas to import");
             alert.addButtonWithTitle(localized("Ok"));
             alert.runModal();
         }},
        {command::importLastClicked,
         [](FMWindowController& c, QObject*) {
             // Reopens the import sheet on the source used last. The Sketch and Figma entries
             // below pass 0 and 1 instead.
             FMImportViewController::showImportSheetFromWindow(c.window(), c.editor(), lastImportSource());
         }},
        {command::sketchImportClicked,
         [](FMWindowController& c, QObject*) {
             FMImportViewController::showImportSheetFromWindow(c.window(), c.editor(), 0);
         }},
        {command::figmaImportClicked,
         [](FMWindowController& c, QObject*) {
             FMImportViewController::showImportSheetFromWindow(c.window(), c.editor(), 1);
         }},
        {command::connectToFigma,
         [](FMWindowController&, QObject*) {
             // Works as a toggle: an existing token is cleared, otherwise the sign-in flow starts.
             if (figmaAccessToken())
                 setFigmaAccessToken(std::nullopt, std::nullopt);
             else
                 showFigmaOAuth();
         }},
        {command::tutorialsClicked,
         [](FMWindowController&, QObject*) {
             // Forwarded to the application only when a handler is set.
             if (applicationActionHandler()) applicationActionHandler()(command::tutorialsClicked);
         }},
        {command::mirrorClicked,
         [](FMWindowController& c, QObject*) {
             Alert alert;
             alert.messageText = localized("Fablemark Mirror");
             alert.informativeText = localized(
                 "Open Fablemark Mirror for iOS and plug in your iOS device; Fablemark will automatically send your "
                 "prototype to Mirror for preview.");
             alert.addButtonWithTitle(localized("Ok"));
             alert.addButtonWithTitle(localized("Get Mirror..."));
             // Only the second button opens the store page; the first just closes the sheet.
             alert.beginSheetModalForWindow(c.window(), [](int answer) {
                 if (answer == AlertSecondButtonReturn) WindowActions::viewOnStore();
             });
         }},
        {command::viewOnStore, [](FMWindowController&, QObject*) { WindowActions::viewOnStore(); }},
    };
    return table;
}

// Lock and visibility toggles are enabled by the same test that alignment uses.
bool selectionHasParentedLayer(const FMLayerList& selection) { return FMWindowController::picturesCanAlign(selection); }

}  // namespace

FMLayerPtr newLayer() {
    // One generator is seeded once and shared by every call.
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> thousand(0, 999);
    // x runs from 0 to 0.999 × 0.81 = 0.80919 in steps of 0.00081.
    const double x = thousand(generator) / 1000.0 * 0.81;
    return newLayerWithHueSeed(x);
}

FMLayerPtr newLayerWithHueSeed(double x) {
    auto layer = std::make_shared<FMLayer>();
    layer->setName(localized("Layer"));
    layer->setSize({0, 0});
    // Hues above 0.1 are shifted up by 0.19, so no hue in (0.1, 0.29] is ever drawn. For example,
    // x = 0.101 gives 0.291, and the largest x, 0.80919, gives 0.99919.
    const double hue = x <= 0.1 ? x : x + 0.19;
    layer->setBackgroundColor(PickerColor::fromHSB(hue, Default_Saturation, Default_Brightness, 1).fmColor());
    return layer;
}

void WindowActions::setClipboardHandler(ClipboardHandler handler) { clipboardHandlerStorage() = std::move(handler); }
const WindowActions::ClipboardHandler& WindowActions::clipboardHandler() { return clipboardHandlerStorage(); }

void WindowActions::setApplicationActionHandler(std::function<void(const std::string&)> handler) {
    applicationActionHandler() = std::move(handler);
}

// Only says whether a handler exists, not whether it is enabled now.
bool FMWindowController::handlesAction(const std::string& action) { return actions().count(action) > 0; }

// Unknown names are logged and dropped. Known ones are validated again, typing is committed, a
// warning for long work may be raised, and only then does the handler run.
void FMWindowController::perform(const std::string& action, QObject* sender) {
    auto it = actions().find(action);
    if (it == actions().end()) {
        logLine("window: no action " + action);
        return;
    }
    // The buttons and the toolbar validate after input and changes; a stale enabled state must still not run a
    // refused action.
    if (!validateAction(action)) return;
    // This must run before the handler so the command sees a value still being typed, and so that
    // edit is undone on its own.
    commitTyping();
    // The warning is judged on the selection before the command changes it.
    aboutToWorkOnLayers(editor_->selection());
    it->second(*this, sender);
}

void FMWindowController::commitTyping() {
    // A layer's name typed into its row of the layer list is taken as well (its editor answers Return, not the end
    // of typing).
    const bool renaming = layerListController_ && layerListController_->isRenaming();
    // A rename in progress is committed first. The undo group is closed if either a rename or
    // other typing ended; if neither did, nothing is closed.
    if (renaming) layerListController_->commitRename();
    if (!endTyping(window_) && !renaming) return;
    // As Return in a turn of its own: the document has changed before the command runs (a save writes it).
    if (const auto& undo = editor_->undoManager()) undo->closeEventGroupNow();
}

void FMWindowController::aboutToWorkOnLayers(const FMLayerList& layers) {
    // With no listener to warn, the layer tree is not walked at all.
    if (!willRunLongCommand) return;
    size_t count = 0;
    uint64_t pictureBytes = 0;
    std::unordered_set<const FMImage*> pictures;
    // The walk is depth-first on an explicit stack, reversed so the first selected layer comes out
    // first. It stops as soon as either limit is reached, so a huge tree costs no more than the
    // limit.
    std::vector<FMLayerPtr> pending(layers.rbegin(), layers.rend());
    while (!pending.empty() && count < kManyLayers && pictureBytes < kManyPictureBytes) {
        FMLayerPtr layer = std::move(pending.back());
        pending.pop_back();
        if (!layer) continue;
        ++count;
        // Each image counts once, however many layers share it, at 4 bytes per pixel. For example,
        // a 1000×500 image adds 2,000,000 bytes, and negative sizes count as zero.
        if (const auto& image = layer->image(); image && pictures.insert(image.get()).second) {
            const CGSize pixels = image->pixelSize();
            pictureBytes += uint64_t(std::max(pixels.width, 0.0)) * uint64_t(std::max(pixels.height, 0.0)) * 4;
        }
        for (auto& sublayer : layer->sublayers()) pending.push_back(std::move(sublayer));
    }
    // One call at most, even when both limits are passed.
    if (count >= kManyLayers || pictureBytes >= kManyPictureBytes) willRunLongCommand();
}

void FMWindowController::aboutToReadPastedBytes(uint64_t bytes, uint64_t pictureBytes) {
    // Paste is measured from the bytes read off the clipboard, since its layers do not exist yet.
    if (willRunLongCommand && (bytes >= kManyPastedBytes || pictureBytes >= kManyPictureBytes)) willRunLongCommand();
}

bool FMWindowController::validateAction(const std::string& action) const {
    const auto& editor = *editor_;
    const auto selection = editor.selection();
    // Order and To Front share one test, as do Backward and To Back, and Create Component uses the
    // same test as Group.
    if (action == command::forwardClicked || action == command::toFrontClicked) return editor.canOrderForward();
    if (action == command::backwardClicked || action == command::toBackClicked) return editor.canOrderBackward();
    if (action == command::group || action == command::convertToComponent) return editor.canGroup();
    if (action == command::ungroup) return editor.canUngroup();
    if (action == command::detachComponent) {
        // Detaching is allowed when at least one selected layer is a component instance; an empty
        // selection refuses it.
        for (const auto& layer : selection)
            if (layer->isComponentInstance()) return true;
        return false;
    }
    if (action == command::alignTop || action == command::alignBottom || action == command::alignCenter ||
        action == command::alignLeft || action == command::alignRight || action == command::alignMiddle)
        return picturesCanAlign(selection);
    if (action == command::distributeVertically || action == command::distributeHorizontally)
        return picturesCanDistribute(selection);
    if (action == command::exportLayers) return !selection.empty();
    if (action == command::toggleLayerLock || action == command::toggleLayerVisibility)
        return selectionHasParentedLayer(selection);
    if (action == command::renameLayer) return selection.size() == 1;
    // Every action not listed above, including unknown names, is allowed.
    return true;
}

bool FMWindowController::validateMenuItem(QAction* item) {
    // The action name comes from the property that menuItem sets. An item without it yields an
    // empty name, which validateAction allows.
    const std::string action = item->property(kActionProperty).toString().toStdString();
    auto title = [item](const std::string& text) { item->setText(QString::fromStdString(text)); };
    if (action == command::toggleAnimate) title(localized(animatePanelShown() ? "Hide Animate" : "Show Animate"));
    if (action == command::toggleLinks) title(localized(driversPanelShown() ? "Hide Drivers" : "Show Drivers"));
    if (action == command::connectToFigma)
        title(localized(figmaAccessToken() ? "Disconnect From Figma" : "Connect to Figma..."));
    // The title is built without localized(). For example, three selected layers with one locked
    // give "Unlock Layers".
    if (action == command::toggleLayerLock)
        title(std::string(editor_->selectionContainsLocked() ? "Unlock" : "Lock") + " " +
              (editor_->countOfSelection() > 1 ? "Layers" : "Layer"));
    if (action == command::toggleHighlightInteractiveAreas) {
        item->setCheckable(true);
        item->setChecked(isHighlightingOn());
    }
    // Where the preview is: beside the window in its own, or attached to the canvas.
    if (action == command::sideBySide || action == command::pictureInPictureClicked) {
        // Without a playback container, the preview counts as attached: Side by Side is unchecked
        // and Picture in Picture is checked.
        const bool detached = playbackContainer() && playbackContainer()->isDetached();
        item->setCheckable(true);
        item->setChecked(action == command::sideBySide ? detached : !detached);
    }
    return validateAction(action);
}

bool FMWindowController::keyDown(int key, Qt::KeyboardModifiers modifiers) {
    if (key == Qt::Key_Delete) {
        const auto& clipboard = WindowActions::clipboardHandler();
        // A handler with no validate function counts as allowing Delete. The key is consumed even
        // when no handler is set.
        if (clipboard.perform && (!clipboard.validate || clipboard.validate(command::delete_, *this)))
            clipboard.perform(command::delete_, *this);
        return true;
    }
    // Arrow keys step by 1, or by 10 with Shift, and y grows downward. For example, Shift+Up gives
    // (0, -10); with Control the layers are resized by that offset instead of moved.
    CGPoint offset{0, 0};
    switch (key) {
    case Qt::Key_Left: offset = {-1, 0}; break;
    case Qt::Key_Right: offset = {1, 0}; break;
    case Qt::Key_Down: offset = {0, 1}; break;
    case Qt::Key_Up: offset = {0, -1}; break;
    // Any other key is left for others to handle.
    default: return false;
    }
    if (modifiers & Qt::ShiftModifier) offset = {offset.x * 10, offset.y * 10};
    const auto selection = editor_->selection();
    if (modifiers & Qt::ControlModifier)
        editor_->resizeLayers(selection, offset);
    else
        editor_->moveLayers(selection, offset);
    return true;
}

QMenu* FMWindowController::insertMenu() {
    // The menu is built once, cached, and owned by the window.
    if (insertMenu_) return insertMenu_;
    insertMenu_ = new QMenu(QString::fromStdString(localized("Layer Select")), window_);
    struct Entry {
        const char *title, *key, *action;
    };
    static const Entry entries[] = {{"Rectangle", "r", command::rectangleClicked},
                                    {"Circle", "o", command::circleClicked},
                                    {"Rounded", "u", command::roundRectClicked},
                                    {"Text", "t", command::textClicked},
                                    {"Artboard", "a", command::newScreen}};
    for (const auto& entry : entries) {
        QAction* item = menuItem(localized(entry.title), entry.action, entry.key, insertMenu_);
        // The name is copied so the connection owns its own string. Each item goes through
        // perform, so validation and committing of typing apply.
        const std::string action = entry.action;
        QObject::connect(item, &QAction::triggered, insertMenu_, [this, action] { perform(action); });
    }
    return insertMenu_;
}

void FMWindowController::buildToolbar() {
    // The toolbar is owned by the window, and its buttons are enabled by whatever
    // validateToolbarItem answers.
    toolbar_ = new ValidatingToolBar(window_);
    toolbar_->setObjectName("toolbar");
    window_->addToolBar(Qt::TopToolBarArea, toolbar_);
    toolbar_->setValidator([this](const std::string& action) { return validateToolbarItem(action); });
    struct Item {
        const char *identifier, *label, *action;
        std::initializer_list<const char*> icons;  // freedesktop names, the first the theme has
    };
    // The default set, in order ("" a space, "*" a flexible space).
    static const Item items[] = {
        {"Insert", "Insert", command::insertClicked, {"list-add"}},
        {"", nullptr, nullptr, {}},
        {"Import", "Import", command::importLastClicked, {"document-import", "document-open"}},
        {"", nullptr, nullptr, {}},
        {"Create_Component", "Create Component", command::convertToComponent, {"insert-object", "edit-copy"}},
        {"*", nullptr, nullptr, {}},
        {"Show_Driver", "Drivers", command::toggleLinks, {"media-playlist-repeat", "view-refresh"}},
        {"Show_Animate", "Animate", command::toggleAnimate, {"media-playback-start"}},
        {"", nullptr, nullptr, {}},
        {"Group", "Group", command::group, {"object-group", "format-indent-more"}},
        {"", nullptr, nullptr, {}},
        {"Forward", "Move_Forward", command::forwardClicked, {"go-up"}},
        {"Backward", "Backward", command::backwardClicked, {"go-down"}},
        {"*", nullptr, nullptr, {}},
        {"SharetoWebItem",
         "Share to Web",
         command::shareToWeb2,
         {"emblem-shared", "folder-remote", "internet-web-browser"}},
        {"ExportItemIdentifier", "Export", command::exportClicked, {"document-export", "document-save-as"}},
        {"", nullptr, nullptr, {}},
        {"Tutorials2", "Tutorials", command::tutorialsClicked, {"help-browser", "help-contents"}},
    };
    for (const auto& item : items) {
        // A null label marks a space: "*" gives a flexible one, while "" (whose first character is
        // the terminator) gives a fixed 12-pixel gap.
        if (!item.label) {
            toolbar_->addSpace(item.identifier[0] == '*');
            continue;
        }
        const std::string action = item.action;
        // The button is passed as sender, so Insert opens its menu under the button and Export
        // receives the button.
        QAction* added = toolbar_->addItem(item.identifier, localized(item.label), action,
                                           [this, action](QWidget* sender) { perform(action, sender); });
        added->setIcon(themeIcon(item.icons));
    }
}

void FMWindowController::insertComponent(const FMPrototypePtr& component) {
    // Nothing happens without an entry screen or a parent to insert into.
    auto entry = component ? component->entryScreen() : nullptr;
    if (!entry) return;
    auto& editor = *editor_;
    int64_t at = 0;
    FMLayerPtr parent = editor.parentToInsertAsChild(true, &at);
    if (!parent) return;
    FMLayerPtr instance = entry->createComponentInstance();
    // The instance is placed at the parent's origin with its anchor at the top-left.
    instance->setAnchorPoint({0, 0});
    instance->setPosition({0, 0});
    // Only a component cycle is reported; any other failed result passes silently.
    if (editor.addNewLayers({instance}, parent, at) == AddResult::ComponentCycle) {
        NSBeep();
        Alert alert;
        alert.messageText = "Component Cannot be Inserted Inside Itself";
        alert.informativeText = "Try inserting a different component here.";
        alert.beginSheetModalForWindow(window_, {});
    }
}

FMWindowController::SideBySide FMWindowController::sideBySideFrames(QRect visible, double artboardWidth,
                                                                    QSize previewChrome, QMargins previewDecorations,
                                                                    QSize previewMinimum) {
    // The preview width is at least 50 and at most a third of the visible width. For example, with
    // a 1440-wide area, a 375 artboard and zero chrome, the preview frame is 375 wide at x 1065
    // and the document frame is 1065 wide; a 30 artboard widens to 50, then 89.
    double width = std::max(50.0, artboardWidth);
    width = std::min(width, std::round(visible.width() / 3.0));
    const int previewWidth = static_cast<int>(width);
    const int inside = std::max(previewWidth + previewChrome.width(), previewMinimum.width());
    const int outside = std::max(89, inside + previewDecorations.left() + previewDecorations.right());
    SideBySide frames;
    frames.previewFrame = QRect(visible.x() + visible.width() - outside, visible.y(), outside,
                                std::max(113, visible.height()));
    frames.documentFrame = QRect(visible.x(), visible.y(), visible.width() - outside, visible.height());
    return frames;
}

// ---- WindowActions -------------------------------------------------------------------------------------------

QAction* menuItem(const std::string& title, const std::string& action, const std::string& key, QMenu* menu) {
    // The action name is stored where validateMenuItem reads it back. An empty key sets no
    // shortcut.
    QAction* item = menu->addAction(QString::fromStdString(title));
    item->setProperty(kActionProperty, QString::fromStdString(action));
    if (!key.empty()) item->setShortcut(QKeySequence(QString::fromStdString(key)));
    item->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    return item;
}

namespace {

// Pastes what was read of the clipboard, placed by the canvas where the paste was asked for (`anchor`).
void pasteInto(FMWindowController& window, ClipboardContent content, const FMCanvasEditorView::PasteAnchor& anchor) {
    // An unreadable clipboard is reported and nothing is pasted.
    if (content.unreadable) {
        showClipboardUnreadable(window.window(), content.why);
        return;
    }
    FMEditController& editor = *window.editor();
    FMCanvasEditorView* canvas = window.canvasView();
    // The long-work warning is checked on the pasted layers just before the canvas adds them at
    // the anchor.
    const PastePlacement placement = [canvas, &window, &anchor](const FMLayerList& layers) {
        window.aboutToWorkOnLayers(layers);
        return canvas->_addPastedLayers(layers, anchor);
    };
    // What the clipboard holds is known once it is read, before anything changes.
    const PasteReading reading = [&window](uint64_t bytes, uint64_t pictureBytes) {
        window.aboutToReadPastedBytes(bytes, pictureBytes);
    };
    paste(editor, std::move(content.items), placement, window.window(), reading);
}

}  // namespace

WindowActions::ClipboardHandler WindowActions::layerClipboardHandler() {
    ClipboardHandler handler;
    handler.perform = [](const std::string& action, FMWindowController& window) {
        FMEditController& editor = *window.editor();
        const FMLayerList selection = editor.selection();
        // Paste is measured later from the bytes read, because its layers are unknown until the
        // clipboard is read.
        if (action != command::paste) window.aboutToWorkOnLayers(selection);
        if (action == command::copy) {
            copyRaw(editor, selection, nullptr, window.window());
        } else if (action == command::cut) {
            cutLayers(editor, selection, nullptr, window.window());
        } else if (action == command::paste) {
            // Another program's clipboard is fetched, the window answering meanwhile; this program's own is read at
            // once. The paste goes where the selection and Option said at the key.
            std::weak_ptr<FMWindowController> weak = std::static_pointer_cast<FMWindowController>(
                window.shared_from_this());
            readClipboardForPaste(layerPasteKinds(), window.window(),
                                  [weak, anchor = window.canvasView()->pasteAnchorNow()](ClipboardContent content) {
                                      if (auto window = weak.lock()) pasteInto(*window, std::move(content), anchor);
                                  });
        } else if (action == command::duplicate) {
            duplicateLayers(editor, selection);
        } else if (action == command::delete_) {
            deleteRaw(editor, selection);
        }
    };
    // Always enabled: with nothing selected, or nothing pasteable on the clipboard, a command does nothing. So the
    // validation never asks the clipboard, whose owner (another program) may be slow to answer, or never answer.
    handler.validate = [](const std::string&, FMWindowController&) { return true; };
    return handler;
}

void WindowActions::viewOnStore() {
    std::string link = UserDefaults::standardUserDefaults().stringForKey("MirrorStoreURL");
    // An empty setting falls back to the built-in link.
    if (link.empty()) link = kMirrorStoreURL;
    // Only a web page is opened from the setting.
    const auto url = URL::parse(link);
    // A link that does not parse, or whose scheme is neither http nor https, is silently ignored.
    if (url && (url->scheme() == "https" || url->scheme() == "http")) openWebPageOrShowAddress(link);
}

void FMWindowController::sideBySide() {
    FMWindowController& c = *this;
    ResponderWindow* window = c.window();
    // A full-screen window, or one without a screen, is left untouched.
    if (!window || window->isFullScreen()) return;
    QScreen* screen = window->screen();
    if (!screen) return;
    // Whole frames, decorations included, inside the screen's visible area.
    const QRect visible = screen->availableGeometry();
    auto current = c.editor()->currentScreen();
    // Without a current screen, 375 is used as the artboard width.
    const double artboardWidth = current ? current->size().width : 375;
    FMResizeView* host = c.playbackContainer();
    // The chrome is measured as host size minus player size before detaching, while both still
    // share one window.
    const QSize chrome(host->width() - c.playbackView()->width(), host->height() - c.playbackView()->height());
    // A maximized window is restored first so its frame can be set.
    if (window->isMaximized()) window->showNormal();
    window->activateWindow();
    window->raise();
    // The preview's window comes beside it; the keyboard stays with the document window.
    host->detach(false);
    host->updateToState(FMResizeView::Detach);
    QWidget* previewWindow = host->window();
    // If the host still lives in the document window, there is no separate preview window, and
    // only the document frame is placed.
    if (previewWindow == window) previewWindow = nullptr;
    // A window just shown has no decorations yet: the document window's stand for them until it has its own.
    const QMargins decorations = windowDecorations(window);
    QMargins previewDecorations = windowDecorations(previewWindow);
    if (previewDecorations.isNull()) previewDecorations = decorations;
    const SideBySide frames = FMWindowController::sideBySideFrames(
        visible, artboardWidth, chrome, previewDecorations, previewWindow ? previewWindow->minimumSize() : QSize());
    placeWindowFrame(window, frames.documentFrame);
    if (previewWindow) {
        previewWindow->raise();
        // The preview is raised and placed, with the document window's decorations passed along.
        placeWindowFrame(previewWindow, frames.previewFrame, decorations);
    }
}

void WindowActions::zoomPreview(FMWindowController& c) {
    FMResizeView* host = c.playbackContainer();
    // Works only on a detached preview with a window and an entry screen. For example, a 375×667
    // entry with 0×28 of chrome gives a 375×695 window.
    if (!host->isDetached()) return;
    QWidget* previewWindow = host->window();
    auto base = c.editor()->basePrototype();
    auto entry = base ? base->entryScreen() : nullptr;
    if (!previewWindow || !entry) return;
    // The content (the player) becomes exactly the entry screen's size; the window keeps its chrome around it.
    const QSize chrome(previewWindow->width() - c.playbackView()->width(),
                       previewWindow->height() - c.playbackView()->height());
    const CGSize size = entry->size();
    previewWindow->resize(static_cast<int>(std::lround(size.width)) + chrome.width(),
                          static_cast<int>(std::lround(size.height)) + chrome.height());
}

}  // namespace fm
