// One row per editing operation of the attribute, arrangement, paste and event edits: the edit is made, undone
// and redone against archive snapshots, with its action name (also after undo) and its notifications.
#include <gtest/gtest.h>

#include <cstdio>

#include "editing/FMEditController.h"
#include "editing/edit_harness.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URL.h"
#include "support/media_fixtures.h"

namespace fm::testing {
namespace {

using Notes = std::vector<std::string>;
using Edit = std::function<void(FMEditController&, EditDocument&)>;

// A table row holds the edit to run, the action names expected after it and after redo, and the
// notifications the edit posts, as "kind subject" strings such as "screenAffected Home".
struct Row {
    // Shown in the failure trace and as the prefix of each printed line.
    const char* label;
    // Receives the controller and document of the freshly opened document for this row.
    Edit edit;
    // Expected undo action name; an empty string where the edit sets no name, as for the import
    // identifier and the recalculated text height.
    const char* actionName;
    const char* redoActionName;  // null: the same
    // Compared as a whole, so order and repeats count: forwarding unused touches must post
    // "screenAffected Home" twice.
    Notes notes;
    std::function<void(EditDocument&)> prepare = {};  // before the snapshot
};

// A 2 x 2 bitmap with every byte set to 0x80, wrapped as an image at scale 1 and built in memory,
// so the image row needs no fixture file.
FMImagePtr tinyImage() {
    auto pixels = std::make_shared<Bitmap>(Bitmap::make(2, 2));
    for (auto& byte : pixels->data) byte = 0x80;
    return FMImage::imageWithCGImage(pixels, 1);
}

// Media settings are kept only for layers that play sound or video.
void giveSound(EditDocument& d) {
    // Static, so the audio fixture is loaded once and the same image goes to every row prepared
    // with giveSound; ASSERT_TRUE only returns from this helper, so a failed load leaves the row
    // to run without sound.
    static FMImagePtr sound = FMImage::imageWithURL(URL::fileURLWithPath(audioFixture("table.wav")));
    ASSERT_TRUE(sound);
    // Both the knob on Home and the row on Detail get sound, matching the play-once row, which
    // edits both and expects a note for each screen.
    d.knob->setImage(sound);
    d.row->setImage(sound);
}

// Searches the prototype's transitions in order and returns the first whose source is the layer,
// or null when none starts there.
FMEventPtr eventOf(const FMPrototypePtr& p, const FMLayerPtr& source) {
    for (const auto& event : p->transitions())
        if (event->source() == source) return event;
    return nullptr;
}

using OperationsTest = EditTest;

TEST_F(OperationsTest, EveryOperationUndoesAndRedoesToTheSameArchive) {
    // Opaque red, captured by value in the three colour rows.
    const FMColor red = makeFMColor(255, 0, 0, 255);
    // clang-format off
    const Row rows[] = {
        // ---- attributes
        {"image", [](FMEditController& e, EditDocument& d) { e.setImage(tinyImage(), {d.badge, d.title}); },
         "Change Image", nullptr, {"screenAffected Home"}},
        {"anchor point of a turned, scaled layer",
         [](FMEditController& e, EditDocument& d) { e.setAnchorPoint({0, 0}, {d.card}); }, "Anchor Point", nullptr,
         {"screenAffected Home"}},
        {"background colour",
         [red](FMEditController& e, EditDocument& d) { e.setBackgroundColor(red, {d.header, d.row}); },
         "Background Color", nullptr, {"screenAffected Home", "screenAffected Detail"}},
        {"border colour", [red](FMEditController& e, EditDocument& d) { e.setBorderColor(red, {d.badge}); },
         "Border Color", nullptr, {"screenAffected Home"}},
        {"shadow colour", [red](FMEditController& e, EditDocument& d) { e.setShadowColor(red, {d.badge}); },
         "Shadow Color", nullptr, {"screenAffected Home"}},
        {"aspect lock", [](FMEditController& e, EditDocument& d) { e.setAspectLock(true, d.knob); },
         "Toggle Aspect Ratio Lock", nullptr, {}},
        {"clipping", [](FMEditController& e, EditDocument& d) { e.setMasksToBounds(true, d.panel); },
         "Toggle Clip Sublayers", nullptr, {"screenAffected Detail"}},
        {"forwarding unused touches",
         [](FMEditController& e, EditDocument& d) { e.setForwardUnusedTouches(true, d.badge); }, "Toggle Touchable",
         nullptr, {"screenAffected Home", "screenAffected Home"}},
        {"hide", [](FMEditController& e, EditDocument& d) { e.setLayerHidden(d.knob, true); }, "Hide Layer", nullptr,
         {"screenAffected Home"}},
        {"lock", [](FMEditController& e, EditDocument& d) { e.setLayerLocked(d.knob, true); }, "Lock Layer", nullptr,
         {}},
        {"play once", [](FMEditController& e, EditDocument& d) { e.setPlayOnce(true, {d.knob, d.row}); },
         "Toggle Loop", nullptr, {"screenAffected Home", "screenAffected Detail"}, giveSound},
        {"pause", [](FMEditController& e, EditDocument& d) { e.setLayersPaused({d.knob}, true); },
         "Toggle Media Paused", nullptr, {"screenAffected Home"}, giveSound},
        {"volume", [](FMEditController& e, EditDocument& d) { e.setLayersVolume({d.knob}, 0.5f); }, "Volume", nullptr,
         {"screenAffected Home", "screenAffected Home"}, giveSound},
        {"import identifier",
         [](FMEditController& e, EditDocument& d) { e.setLayerImportID(d.knob, std::string("node-7")); }, "", nullptr,
         {}},
        {"font size", [](FMEditController& e, EditDocument& d) { e.setFontSize(30, d.title); }, "Text Size", "Resize",
         {"screenAffected Home"}},
        {"text alignment", [](FMEditController& e, EditDocument& d) { e.setTextAlignment(2, d.title); }, "Alignment",
         nullptr, {"screenAffected Home"}},
        {"text", [](FMEditController& e, EditDocument& d) { e.setText(std::string("Hello"), d.title); },
         "Text Change", "Resize", {"screenAffected Home"}},
        {"font", [](FMEditController& e, EditDocument& d) { e.setFontNamed(std::string("Liberation Serif"), d.title); },
         "Font Change", "Resize", {"screenAffected Home"}},
        {"recalculated text height",
         [](FMEditController& e, EditDocument& d) { e.recalculateHeightForTextLayer(d.title); }, "", "Resize", {}},
        {"animation setting",
         [](FMEditController& e, EditDocument& d) { e.setAnimationInfo(makeInfo(5, 0.1, 0.5), d.knob, 1); },
         "Change Animation", nullptr, {"animationChanged editor"}},
        // ---- arrangement
        {"group", [](FMEditController& e, EditDocument& d) { e.groupLayers({d.knob, d.slider}, CGRectZero); },
         "Group", nullptr,
         {"screenAffected Home", "layerListChanged Home", "screenAffected Home", "layerListChanged Group",
          "layerListChanged Home"}},
        {"ungroup", [](FMEditController& e, EditDocument& d) { e.ungroupLayers({d.header}); }, "Ungroup", nullptr,
         {"screenAffected Home", "layerListChanged Home", "layerListChanged Header", "screenAffected Home",
          "layerListChanged nil"}},
        {"send backward", [](FMEditController& e, EditDocument& d) { e.orderLayersBackward({d.knob}); },
         "Send Backward", nullptr, {"layerListChanged Home", "screenAffected Home"}},
        {"bring forward", [](FMEditController& e, EditDocument& d) { e.orderLayersForward({d.header}); },
         "Bring Forward", nullptr, {"layerListChanged Home", "screenAffected Home"}},
        {"send to back", [](FMEditController& e, EditDocument& d) { e.orderLayersToBack({d.knob, d.button}); },
         "Send to Back", nullptr,
         {"layerListChanged Home", "screenAffected Home", "layerListChanged Home", "screenAffected Home"}},
        {"bring to front", [](FMEditController& e, EditDocument& d) { e.orderLayersToFront({d.title}); },
         "Bring to Front", nullptr, {"layerListChanged Header", "screenAffected Home"}},
        {"nudge", [](FMEditController& e, EditDocument& d) { e.moveLayers({d.card, d.row}, {1, -10}); }, "Move",
         nullptr,
         {"optionalsChanged editor", "optionalsChanged editor", "optionalsChanged editor", "optionalsChanged editor",
          "screenAffected Home", "screenAffected Detail"}},
        {"resize by offset", [](FMEditController& e, EditDocument& d) { e.resizeLayers({d.card}, {10, -1}); },
         "Resize", nullptr, {"optionalsChanged editor", "optionalsChanged editor", "screenAffected Home"}},
        {"rename", [](FMEditController& e, EditDocument& d) { e.renameLayer(d.knob, "  Slider ", false); },
         "Rename Layer", nullptr, {"screenAffected Home", "screenAffected Home"}},
        {"screen size",
         [](FMEditController& e, EditDocument& d) { e.setScreensSize({320.9, 480}, d.root); }, "Size", nullptr,
         {"screenAffected Home", "screenAffected Detail", "screenAffected Settings"}},
        // ---- new material
        {"paste a layer",
         [](FMEditController& e, EditDocument& d) { e.addNewLayers({makeLayer("Knob")}, d.card, 0); }, "Add Layer",
         nullptr, {"screenAffected Home", "layerListChanged Card"}},
        {"duplicate", [](FMEditController& e, EditDocument& d) { e.duplicateLayers({d.badge}); }, "Duplicate",
         nullptr, {"screenAffected Home", "layerListChanged Header", "screenAffected Home"}},
        // Each parent that gained a copy is told, a screen too (it is also an affected screen).
        {"duplicate a screen's layer and a group's",
         [](FMEditController& e, EditDocument& d) { e.duplicateLayers({d.knob, d.badge}); }, "Duplicate", nullptr,
         {"screenAffected Home", "layerListChanged Header", "layerListChanged Home", "screenAffected Home"}},
        {"new screen", [](FMEditController& e, EditDocument&) { e.addScreenByCurrentScreen(); }, "Add Artboard",
         nullptr, {"screenAffected Artboard 1", "screensAdded editor", "layerListChanged nil"}},
        // ---- events, messages, components, keyframes
        {"add an event",
         [](FMEditController& e, EditDocument& d) { e.addEvent(makeEvent(EventType::LongPress, d.knob, d.detail), 0); },
         // The knob passed its touches on; it no longer does (named always, so that names the redo).
         "Add Event", "Toggle Touchable", {"screenAffected Home", "screenAffected Home"}},
        {"add an event replacing one",
         [](FMEditController& e, EditDocument& d) {
             // The badge already carries a tap to Detail; this tap to Settings takes its place
             // instead of being added beside it.
             e.addEventReplacingExisting(makeEvent(EventType::Tap, d.badge, d.settings));
         },
         "Add Event", nullptr, {"screenAffected Home", "screenAffected Home"}},
        {"delete an event",
         [](FMEditController& e, EditDocument& d) { e.removeEvent(eventOf(d.root, d.slider)); },
         "Delete Transition", nullptr, {"screenAffected Home"}},
        {"delete a component's outgoing message",
         [](FMEditController& e, EditDocument& d) { e.removeEvent(eventOf(d.toggle, d.dot)); },
         "Delete Transition", nullptr, {"screenAffected Home", "screenAffected Off"}},
        {"rename a sent message",
         [](FMEditController& e, EditDocument& d) { e.setEventDestinationMessage(eventOf(d.root, d.slider), "flip"); },
         "Rename Sent Message", nullptr, {}},
        {"rename a trigger message",
         [](FMEditController& e, EditDocument& d) { e.setEventTriggerMessage(eventOf(d.root, d.button), "done"); },
         "Rename Trigger Message", nullptr, {}},
        {"make a component", [](FMEditController& e, EditDocument& d) { e.makeComponentContaining({d.badge}); },
         "Create Component", nullptr,
         // Grouped, the badge's tap to Detail rewired through "Message 1" (inside on the component screen
         // "Badge", outside on the instance), the badge deleted with its old event.
         {"screenAffected Home", "layerListChanged Header", "screenAffected Home", "layerListChanged Group",
          "layerListChanged Header", "screenAffected Badge", "screenAffected Home", "screenAffected Home",
          "screenAffected Home", "layerListChanged nil", "screenAffected Home", "layerListChanged Group"}},
        {"make a layer an instance",
         [](FMEditController& e, EditDocument& d) { e.replaceLayer(d.header, d.on); }, "Set Component Screen", nullptr,
         // The header's sublayers go, with the badge's event.
         {"screenAffected Home", "screenAffected Home", "layerListChanged nil", "optionalsChanged editor",
          "layerListChanged Header", "screenAffected Home"}},
        {"show another state", [](FMEditController& e, EditDocument& d) { e.replaceLayer(d.button, d.on); },
         "Set Component Screen", nullptr,
         {"optionalsChanged editor", "layerListChanged Button", "screenAffected Home"}},
        {"detach", [](FMEditController& e, EditDocument& d) { e.detachComponent({d.button}); }, "Detach Component",
         nullptr,
         // The two message events go; the Dot's "changed" becomes a tap from the Dot's copy to Settings.
         {"screenAffected Home", "screenAffected Home", "screenAffected Home", "layerListChanged Button",
          "screenAffected Home", "optionalsChanged editor", "layerListChanged Button", "screenAffected Home"}},
        {"add a keyframe",
         [](FMEditController& e, EditDocument& d) { e.addKeyframe(std::make_shared<FMKeyframe>(200, 0.5), d.slideFade); },
         "Add Keyframe", nullptr, {"screenAffected Home"}},
        {"delete a keyframe", [](FMEditController& e, EditDocument& d) { e.removeKeyframeAtIndex(0, d.slideY); },
         "Delete Keyframe", nullptr, {"screenAffected Home"}},
        {"keyframe value",
         [](FMEditController& e, EditDocument& d) { e.setValueForKeyframe(400, d.slideY->keyframes()[0], true); },
         "Change Keyframe value", nullptr, {"screenAffected Home"}},
    };
    // clang-format on
    const bool print = std::getenv("FABLEMARK_PRINT_NOTES") != nullptr;
    // Each row opens a fresh document, so no row sees another's edits.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        // The row's preparation runs and its turn is ended first, so those changes are part of the
        // starting state rather than of the recorded edit.
        if (row.prepare) {
            row.prepare(d);
            endTurn();
        }
        // doUndoRedo runs the edit, undoes it and redoes it, and returns the action names and the
        // notifications of each of the three steps.
        auto steps = doUndoRedo([&] { row.edit(*editor, d); });
        EXPECT_EQ(steps.actionName, row.actionName);
        // A null redo name means redo shows the same name; the text rows show "Resize" on redo,
        // such as font size, whose edit is named "Text Size".
        EXPECT_EQ(steps.redoActionName, row.redoActionName ? row.redoActionName : row.actionName);
        // With FABLEMARK_PRINT_NOTES set, each row's notes are printed in the table's own quoted,
        // comma-separated form and the note checks are skipped; the action name checks above still
        // run.
        if (print) {
            std::printf("%s:", row.label);
            for (const auto& n : steps.doNotes) std::printf(" \"%s\",", n.c_str());
            std::printf("\n");
            continue;
        }
        EXPECT_EQ(steps.doNotes, row.notes);
        // Undo announces something when the edit did; redo announces at least the screens the edit did.
        if (!steps.doNotes.empty()) {
            // Undo only has to post something here, not the same notes as the edit.
            EXPECT_FALSE(steps.undoNotes.empty());
        }
        // std::includes needs both ranges sorted the same way, which affectedScreens' results must
        // provide; every screen the edit affected must then appear among those the redo affected,
        // which may be more.
        auto done = affectedScreens(steps.doNotes), redone = affectedScreens(steps.redoNotes);
        EXPECT_TRUE(std::includes(redone.begin(), redone.end(), done.begin(), done.end()));
    }
}

}  // namespace
}  // namespace fm::testing
