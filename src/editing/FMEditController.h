#pragma once
// FMEditController: the one road by which edits reach a prototype. One per document window; the canvas, the
// layer list, the inspector, the timeline and the driver panel share it.
//
// Undo is by inverse call: before it changes the model, an operation registers on the undo manager a call of
// the same public operation (or its counterpart) with the old value, so undo and redo run through the same
// code again. Operations on several layers register one inverse per layer. Action names are localized English
// texts; most are set with setOriginalActionName (kept while undoing or redoing). Follow-up edits that an
// operation derives by itself run only while the undo manager is neither undoing nor redoing (the undo stack
// replays them through their own inverses). Operations open no undo groups: the manager's per-event group
// makes one user action one undo step.
//
// Observable keys: "prototype", "currentScreen" and "selection" (announced by the controller only when they
// change), "hoveredLayer" and "currentEvent" (every set). Notifications: EditNotifications.h.
//
// Usage: auto editor = std::make_shared<FMEditController>(); editor->setUndoManager(document undo manager);
// editor->setEditorStateProvidor(window controller); editor->setBasePrototype(document prototype).
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "editing/EditorState.h"
#include "model/FMAnimationInfo.h"
#include "model/FMColor.h"
#include "model/FMEvent.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLayer.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Observable.h"
#include "platform/foundation/UndoManager.h"
#include "platform/graphics/Geometry.h"

namespace fm {

class FMEditController;
using FMEditControllerPtr = std::shared_ptr<FMEditController>;
using FMScreenList = std::vector<FMScreenPtr>;
using FMLayerNames = std::unordered_map<std::string, FMLayerPtr>;

// Result codes of the adding operations.
namespace AddResult {
inline constexpr int64_t Incomplete = 0;      // nothing added, or some given layers were left out
inline constexpr int64_t Added = 1;           // everything given was added
inline constexpr int64_t ComponentCycle = 2;  // refused: a component would contain itself; nothing changed
inline constexpr int64_t TooDeep = 3;         // refused: the document would nest deeper than it may; nothing changed
}  // namespace AddResult

class FMEditController : public Observable {
public:
    FMEditController();
    ~FMEditController() override;
    std::string className() const override { return "FMEditController"; }

    // ---- State -------------------------------------------------------------------------------------------
    const std::shared_ptr<UndoManager>& undoManager() const { return undoManager_; }
    void setUndoManager(const std::shared_ptr<UndoManager>& undoManager) { undoManager_ = undoManager; }
    const FMLayerPtr& hoveredLayer() const { return hoveredLayer_; }
    void setHoveredLayer(const FMLayerPtr& layer);
    const FMEventPtr& currentEvent() const { return currentEvent_; }
    void setCurrentEvent(const FMEventPtr& event);
    std::shared_ptr<EditorStateProvidor> editorStateProvidor() const { return editorStateProvidor_.lock(); }
    void setEditorStateProvidor(const std::shared_ptr<EditorStateProvidor>& providor) {
        editorStateProvidor_ = providor;
    }
    const FMScreenPtr& currentScreen() const { return currentScreen_; }
    // Ignored for null and for the current screen itself.
    void setCurrentScreen(const FMScreenPtr& screen);
    const FMPrototypePtr& basePrototype() const { return basePrototype_; }
    // Ignored for null and for the current base prototype. Empties the component stack, makes the entry
    // screen current and selects it when it is the only screen. Registers no undo.
    void setBasePrototype(const FMPrototypePtr& prototype);
    // The prototype being edited: the component of the innermost entered instance, else the base prototype.
    FMPrototypePtr prototype() const;
    // A copy of the stack of entered components (innermost last).
    std::vector<EditorStatePtr> componentStack() const { return componentStack_; }
    // Enters the component of an instance that lies in the prototype being edited.
    void pushComponent(const FMLayerPtr& instance);
    void popComponent();
    void _pushEditorState(const EditorStatePtr& state);
    // Clears the current event and the hovered layer, announces "prototype" around the block and reloads the
    // layer list.
    void _affectPrototypeInBlock(const std::function<void()>& block);

    // ---- Refusals ----------------------------------------------------------------------------------------
    // Edits that would nest the document's layers deeper than it may be (admittedLayerDepth: group, paste, drop or
    // move into a layer, make a component, show a deeper component screen) are refused before anything changes:
    // the beep sounds and the handler tells the user (a message and what may be done about it). The window installs
    // an alert; without a handler the refusal is logged.
    using RefusalHandler = std::function<void(const std::string& message, const std::string& information)>;
    void setRefusalHandler(RefusalHandler handler) { refusalHandler_ = std::move(handler); }

    // ---- Selection ---------------------------------------------------------------------------------------
    FMLayerList selection() const { return selectedPictures_; }
    size_t countOfSelection() const { return selectedPictures_.size(); }
    // Normalised: the ancestors of selected layers are dropped. Makes the first layer's screen current.
    void setSelection(const FMLayerList& layers);
    // Plain indexed accessors: no normalisation, no notices.
    void insertObjectInSelectionAtIndex(const FMLayerPtr& layer, size_t index);
    void removeObjectFromSelectionAtIndex(size_t index);
    void selectLayers(const FMLayerList& layers);
    void deselectLayers(const FMLayerList& layers);
    void selectNextLayerReverse(bool reverse);
    // Some selected layer that is not a screen is locked.
    bool selectionContainsLocked() const;

    // ---- Notifications and drivers -----------------------------------------------------------------------
    void screenAffected(const FMScreenPtr& screen, bool isContinuous);
    void screensAffected(const FMScreenList& screens);
    void screensAffected(const std::unordered_set<FMScreenPtr>& screens);
    // Re-applies the drivers of the layers' screens after a change of layer values, recording a keyframe where
    // a changed driven value has none (not while undoing or redoing); then posts the screen notifications.
    void updateAndApplyLinksForLayers(const FMLayerList& layers);
    // Applies one driver while a drag tool moves its input, recording the driven value's first change in the
    // event as its own inverse, so undoing the drag puts it back (EditManager.cpp).
    void applyLinkDuringEdit(const FMLinkPtr& link);

    // ---- Generic property edits --------------------------------------------------------------------------
    // The undoable numeric setter for any property id (colours packed).
    void setValue(double value, int64_t propertyId, const FMLayerPtr& layer);
    // Registers the layer's current value of the property as the inverse; changes nothing.
    void addUndoForLayer(const FMLayerPtr& layer, int64_t propertyId);
    void setLayerPropertyFrozen(const FMLayerPtr& layer, int64_t propertyId, bool frozen);

    // ---- Layers ------------------------------------------------------------------------------------------
    // Puts the layers into the parent from the index on (a negative index appends); layers that have a
    // parent are moved and keep their place on the screen. Answers an AddResult code.
    // Every layer that arrives on the target screen is renamed where its name is taken there. A caller that
    // names the given layers itself (after restyling them) passes `nameGivenLayers` NO: only their sublayers are
    // then renamed, and the screen's names are not even gathered when they have none.
    int64_t addLayers(const FMLayerList& layers, const FMLayerPtr& parent, int64_t index, bool handleImportID,
                      bool nameGivenLayers = true);
    int64_t addLayers(const FMLayerList& layers, const FMLayerPtr& parent, int64_t index) {
        return addLayers(layers, parent, index, true);
    }
    void addLayer(const FMLayerPtr& layer, const FMLayerPtr& parent, int64_t index);
    void insertLayer(const FMLayerPtr& layer, const FMLayerPtr& afterLayer);
    void removeLayers(const FMLayerList& layers);
    void removeLinksRelatedToLayer(const FMLayerPtr& layer);

    // ---- Insertion checks --------------------------------------------------------------------------------
    bool canInsertPrototype(const FMPrototypePtr& component, const FMPrototypePtr& target) const;
    bool canInsertLayers(const FMLayerList& layers, const FMPrototypePtr& target) const;

    // ---- Screens -----------------------------------------------------------------------------------------
    // Adds new screens or moves screens (also within one prototype); index kFMNotFound appends.
    int64_t addScreens(const FMScreenList& screens, const FMPrototypePtr& prototype, int64_t index);
    void _addScreen(const FMScreenPtr& screen, const FMScreenPtr& afterScreen);
    // A prototype never becomes empty: removing its last screen first adds "Artboard 1".
    bool removeScreen(const FMScreenPtr& screen);

    // ---- Names -------------------------------------------------------------------------------------------
    void _renameLayer(const FMLayerPtr& layer, const std::string& name);
    void renameLayerUniquely(const FMLayerPtr& layer, const FMLayerNames& names);
    // Trims the name; keeps names unique within the screen (with force, another layer of that name gives way).
    void renameLayer(const FMLayerPtr& layer, const std::string& name, bool force);
    void _makeNameUnique(const FMLayerPtr& layer);
    void _renameAndNotifyLayer(const FMLayerPtr& layer, const std::string& name);

    // ---- Drivers -----------------------------------------------------------------------------------------
    void removeLinks(const std::vector<FMLinkPtr>& links);
    void removeLink(const FMLinkPtr& link);
    void addLink(const FMLinkPtr& link, const FMScreenPtr& screen, int64_t index);
    void addLink(const FMLinkPtr& link, const FMScreenPtr& screen) { addLink(link, screen, kFMNotFound); }

    // ---- Layer attributes --------------------------------------------------------------------------------
    // Runs the block for each layer (the block registers the inverse and makes the change), re-applies the
    // drivers and names the action (always).
    void genericSetterForLayers(const FMLayerList& layers, const std::string& actionName,
                                const std::function<void(const FMLayerPtr&)>& action);
    // A null image clears every layer's image; an image is given only to layers without text.
    void setImage(const FMImagePtr& image, const FMLayerList& layers);
    // Moves the anchor point; the layers keep their place on the screen.
    void setAnchorPoint(CGPoint anchorPoint, const FMLayerList& layers);
    void setBackgroundColor(FMColor color, const FMLayerList& layers);
    void setBorderColor(FMColor color, const FMLayerList& layers);
    void setShadowColor(FMColor color, const FMLayerList& layers);
    void setAspectLock(bool lock, const FMLayerPtr& layer);
    void setMasksToBounds(bool masks, const FMLayerPtr& layer);
    // Turning it on also clears the layer's scroll behaviours and deletes its touch events.
    void setForwardUnusedTouches(bool forward, const FMLayerPtr& layer);
    // Only when the flag changes; a screen is never hidden or locked (showing or unlocking one is allowed).
    void setLayerHidden(const FMLayerPtr& layer, bool hidden);
    void setLayerLocked(const FMLayerPtr& layer, bool locked);
    void setPlayOnce(bool playOnce, const FMLayerList& layers);
    // Resuming also deletes the drivers of the layers' media time.
    void setLayersPaused(const FMLayerList& layers, bool paused);
    void setLayersVolume(const FMLayerList& layers, float volume);
    void setLayerImportID(const FMLayerPtr& layer, const std::optional<std::string>& importID);

    // ---- Text --------------------------------------------------------------------------------------------
    // Font size, text and font family change through resizeTextLayer: a box that fitted its text on one line
    // keeps fitting it, a box whose text wraps keeps its width and follows with its height.
    void setFontSize(double fontSize, const FMLayerPtr& layer);
    // Model values: 0 left, 1 centre, 2 right. No resizing.
    void setTextAlignment(int64_t alignment, const FMLayerPtr& layer);
    void setText(const std::optional<std::string>& text, const FMLayerPtr& layer);
    void setFontNamed(const std::optional<std::string>& family, const FMLayerPtr& layer);
    // Fits the box's height (and position) to its text, keeping its width.
    void recalculateHeightForTextLayer(const FMLayerPtr& layer);
    // Runs the change on a layer that has text, then fits the box (not while undoing or redoing).
    void resizeTextLayer(const FMLayerPtr& layer, const std::function<void()>& change);
    // Fits the box to its text measured with the text layer's own font, in whole points, the point at the
    // alignment's edge of the top side held in place; registers the old values first.
    void _resizeTextLayer(const FMLayerPtr& layer, bool allowWidthChange);

    // ---- Animation settings ------------------------------------------------------------------------------
    // Registers the layer's current setting for the property (a copy) as the inverse.
    void prepareAnimationUndoForLayer(const FMLayerPtr& layer, int64_t propertyId);
    void setAnimationInfo(const std::shared_ptr<FMAnimationInfo>& info, const FMLayerPtr& layer, int64_t propertyId);

    // ---- Events and components ---------------------------------------------------------------------------
    // Validates the event and inserts it into the prototype of its source screen (a negative index appends).
    void addEvent(const FMEventPtr& event, int64_t index);
    void _addEvent(const FMEventPtr& event) { addEvent(event, -1); }
    // Adds the event and deletes the events of its source and type that it supersedes.
    void addEventReplacingExisting(const FMEventPtr& event);
    // Deletes the event and the message events its deletion leaves without partner.
    void removeEvent(const FMEventPtr& event);
    // Rename a message (trimmed; empty names are refused), carrying the rename across the component boundary
    // to the events that listen to it or send it.
    void setEventDestinationMessage(const FMEventPtr& event, const std::string& message);
    void setEventTriggerMessage(const FMEventPtr& event, const std::string& message);
    // Groups the layers and makes the group the first instance of a new component, rewiring the events that
    // cross the group's edge through messages. Answers the instance, or null.
    FMLayerPtr makeComponentContaining(const FMLayerList& layers);
    // Makes the layer an instance of the component whose screen is given.
    void replaceLayer(const FMLayerPtr& layer, const FMScreenPtr& symbolState);
    // Turns instances back into plain layers holding copies of the component's layers.
    void detachComponent(const FMLayerList& layers);

    // ---- Driver keyframes --------------------------------------------------------------------------------
    void addKeyframe(const FMKeyframePtr& keyframe, const FMLinkPtr& link);
    void removeKeyframeAtIndex(int64_t index, const FMLinkPtr& link);
    // Sets the keyframe's input (isInput) or output; the driver re-sorts its keyframes.
    void setValueForKeyframe(double value, const FMKeyframePtr& keyframe, bool isInput);

    // ---- Grouping, stacking order and nudges -------------------------------------------------------------
    bool canGroup() const;
    bool canUngroup() const;
    FMLayerPtr _noSelection_groupLayers(const FMLayerList& layers, CGRect rect);
    FMLayerPtr groupLayers(const FMLayerList& layers, CGRect rect);
    // Groups that show something of their own (fill, image, border) stay, emptied, and are selected with
    // their former children; the others are deleted.
    void ungroupLayers(const FMLayerList& layers);
    bool canOrderBackward() const;
    bool canOrderForward() const;
    void orderLayersBackward(const FMLayerList& layers);
    void orderLayersForward(const FMLayerList& layers);
    void orderLayersToBack(const FMLayerList& layers);
    void orderLayersToFront(const FMLayerList& layers);
    void _orderLayer(const FMLayerPtr& layer, int64_t index);
    // Moves the positionable layers by the offset.
    void moveLayers(const FMLayerList& layers, CGPoint offset);
    // Grows the layers by the offset (width, height), their top-left corners kept in place.
    void resizeLayers(const FMLayerList& layers, CGPoint offset);

    // ---- Screen size -------------------------------------------------------------------------------------
    void setScreensSize(CGSize size, const FMPrototypePtr& prototype);
    void setScreensSize(CGSize size, const FMPrototypePtr& prototype, CGSize undoSize, CGPoint origin);
    static int64_t lastUsedScreenWidth();
    static int64_t lastUsedScreenHeight();

    // ---- New material ------------------------------------------------------------------------------------
    // The parent for a new layer (above the deepest selected layer, or inside it with asChild), and its index.
    FMLayerPtr parentToInsertAsChild(bool asChild, int64_t* outIndex) const;
    // The same for the given selection, and `screen` in place of the current screen (where nothing is selected).
    static FMLayerPtr parentToInsertAsChild(bool asChild, const FMLayerList& selection, const FMScreenPtr& screen,
                                            int64_t* outIndex);
    // Adds items not yet in the document (screens and layers), tying their component instances to the
    // document's components. Answers an AddResult code.
    int64_t addNewLayers(const FMLayerList& items, const FMLayerPtr& parent, int64_t index);
    // Copies the layers (screens too) just above the originals, with the events that start inside them.
    FMLayerList duplicateLayers(const FMLayerList& layers);
    // A new empty screen after the current one, or null.
    FMScreenPtr addScreenByCurrentScreen();

    // ---- Observation -------------------------------------------------------------------------------------
    Value valueForKey(const std::string& key) const override;

private:
    // canInsertLayers with the component each instance shows given by `componentOf` (for instances about to
    // be tied to other components).
    bool canInsertLayersAs(const FMLayerList& layers, const FMPrototypePtr& target,
                           const std::function<FMPrototypePtr(const FMLayerPtr&)>& componentOf) const;
    FMEditControllerPtr selfPtr() const;
    bool isReplaying() const;
    // Whether trees `extraLevels` plus the arriving layers' own depth high, put into `parent` (null: as screens),
    // would nest the document deeper than admittedLayerDepth; if so the edit is refused (see setRefusalHandler).
    // Undo and redo are never refused.
    bool refusedAsTooDeep(const FMLayerPtr& parent, const FMLayerList& arriving, size_t extraLevels = 0);
    // The same for grouping the layers (`extraLevels` 1) or making a component of them (2).
    bool groupRefusedAsTooDeep(const FMLayerList& layers, size_t extraLevels);
    void setOriginalActionName(const std::string& englishName);
    void setActionName(const std::string& englishName);
    // Registers `inverse` (run on this controller) on the undo manager.
    void registerUndo(std::function<void(FMEditController&)> inverse);
    void postLayerListChanged(const FMLayerPtr& layer);
    // Sets position, angle and scale at once, registering the old values: the exact inverse of a placement.
    void _placeLayer(const FMLayerPtr& layer, CGPoint position, double angle, double scale);
    // Sets the positions, registering the old ones: the exact inverse of positions computed by a resize.
    void _restorePositions(const std::vector<std::pair<FMLayerPtr, CGPoint>>& positions);
    // Sets the size of a layer that is no instance, registering the old one.
    void _setLayerSize(const FMLayerPtr& layer, CGSize size);
    // The messages set as they are (no trimming, null allowed), registering the old ones: the exact inverse of
    // a rename whose old message the renaming operations would not take back (none, or not trimmed).
    void _setSentMessage(const FMEventPtr& event, const std::optional<std::string>& message);
    void _setTriggerMessage(const FMEventPtr& event, const std::optional<std::string>& message);
    // The driver's keyframes in the given order (kept among equal inputs), registering the present order.
    void _setKeyframeOrder(const FMLinkPtr& link, const std::vector<FMKeyframePtr>& keyframes);
    // One of the three colours, through the generic setter.
    void setColor(FMColor (FMLayer::*get)() const, void (FMLayer::*set)(FMColor),
                  void (FMEditController::*inverse)(FMColor, const FMLayerList&), const char* actionName, FMColor color,
                  const FMLayerList& layers);

    // Driver upkeep. Applying a driver and updating a keyframe from its output layer change values that no
    // operation of their own stands for; those changes are recorded as their own inverses (the first change of
    // a value in an event is enough), and undo and redo put the recorded values back instead of running the
    // upkeep again. So undo restores a document exactly, also one whose driven values were not yet what their
    // drivers give (a new driver, a driven layer just moved into another parent).
    void applyLinkRecorded(const FMLinkPtr& link);
    bool updateKeyframeRecorded(const FMLinkPtr& link);
    void applyLinksRecorded(const FMScreenPtr& screen);
    void _setDrivenValue(const FMLayerPtr& layer, int64_t propertyId, double value);
    void _setKeyframeOutput(const FMKeyframePtr& keyframe, double output);
    // Whether the value was recorded in this event already (and marks it).
    bool recordedInThisEvent(const void* object, int64_t what);

    FMLayerList selectedPictures_;
    std::vector<EditorStatePtr> componentStack_;
    std::shared_ptr<UndoManager> undoManager_;
    FMScreenPtr currentScreen_;
    FMLayerPtr hoveredLayer_;
    FMEventPtr currentEvent_;
    std::weak_ptr<EditorStateProvidor> editorStateProvidor_;
    FMPrototypePtr basePrototype_;
    RefusalHandler refusalHandler_;
    std::set<std::pair<const void*, int64_t>> recordedThisEvent_;

    // Adding many layers one call at a time (duplicating): what every call of addLayers would do for the whole
    // document (validating events, driver upkeep, notices, gathering the target screen's names, the inverse) is
    // done once for all of them when the batch ends. Batches do not nest; only free-standing layers are added.
    struct LayerBatch;
    std::unique_ptr<LayerBatch> layerBatch_;
    void beginLayerBatch();
    void endLayerBatch();
    // The follow-ups of layers put into parents: the events of the prototypes that no longer hold (a transition
    // within its screen, a message to an instance elsewhere) are removed; then drivers on the affected screens
    // and the notices.
    void validateEvents(const std::vector<FMPrototypePtr>& prototypes);
    void finishAddingLayers(const FMScreenList& affected, const FMLayerList& changedParents);
};

// The layers sorted by depthCompare (an empty list for an empty list).
FMLayerList sortLayers(const FMLayerList& layers);
// "Move", "Resize", "Rotate", or "Change <property name>" (localized).
std::string actionNameForType(int64_t propertyId);

// Layer trees and their copies (old roots and new roots, in the same order), for finding in a copy the layer that
// stands where a layer stands under an original.
class CopiedTrees {
public:
    CopiedTrees(const FMLayerList& oldRoots, const FMLayerList& newRoots);
    // The layer of the new roots that corresponds to `layer` under the old roots (same root position, same index
    // path), or null when no ancestor of the layer (itself included) is among the old roots. With `goOnUpwards`,
    // an ancestor whose copy does not hold the path is passed by and the walk goes on with its parent.
    // `metOldRoot` (may be null) tells whether an ancestor was among the old roots.
    FMLayerPtr matching(const FMLayerPtr& layer, bool goOnUpwards = false, bool* metOldRoot = nullptr) const;

private:
    std::unordered_map<const FMLayer*, size_t> oldRoots_;  // the first place of each
    FMLayerList newRoots_;
};

}  // namespace fm
