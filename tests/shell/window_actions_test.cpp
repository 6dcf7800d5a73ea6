// The window's commands: validation over a table of selections, the actions done, undone and redone, the
// keyboard moves, the new-layer template, side by side, and inserting a component into itself.
#include <QAction>
#include <QClipboard>
#include <QEventLoop>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include "platform/dispatch/DelayedCall.h"
#include "platform/ui/Alert.h"
#include "shell/ValidatingToolBar.h"
#include "shell/WindowActions.h"
#include "sidebar/ColorPicker.h"
#include "window_test_support.h"

using namespace fm;
using namespace fm::testing;

namespace {

// Records each alert's message text and answers as if its first button were pressed, so no alert
// waits for a user. Tests install it with setAlertPresenter and put the previous presenter back at
// the end.
struct SheetRecorder : AlertPresenter {
    std::vector<std::string> shown;
    // Returns at once, so no modal loop blocks the test.
    int runModal(const Alert& a) override {
        shown.push_back(a.messageText);
        return AlertFirstButtonReturn;
    }
    // Calls the completion right away with the first button, before returning; a null completion
    // is skipped.
    void beginSheet(const Alert& a, QWidget*, std::function<void(int)> done) override {
        shown.push_back(a.messageText);
        if (done) done(AlertFirstButtonReturn);
    }
};

class WindowActionsTest : public WindowTest {
protected:
    // Sets the editor's selection and hands the same list back, so one call can both select layers
    // and name them.
    FMLayerList select(const FMLayerList& layers) {
        editor->setSelection(layers);
        return layers;
    }
    // Builds a throwaway QAction tagged with the action name through kActionProperty. It lets the
    // controller validate it as a menu item and reads back the title that validation gave it, such
    // as "Lock Layer" or "Unlock Layers".
    std::string lockTitle() {
        QAction item;
        item.setProperty(kActionProperty, "toggleLayerLock:");
        controller->validateMenuItem(&item);
        return item.text().toStdString();
    }
};

}  // namespace

TEST_F(WindowActionsTest, ValidationFollowsTheSelection) {
    // Locking the card first gives the "two, one locked" row a locked layer, which is what turns
    // that row's title to "Unlock Layers".
    d.card->setLocked(true);
    // Columns: align, distribute, detach, export layers, lock/visibility, rename, group, ungroup; lock item title.
    struct Row {
        const char* name;
        FMLayerList selection;
        bool align, distribute, detach, exportLayers, lock, rename, group, ungroup;
        const char* lockTitle;
    };
    // Each row's booleans follow the column order above. Only the three-layer row enables
    // distribute, and only the instance row enables detach.
    const Row rows[] = {
        {"nothing", {}, false, false, false, false, false, false, false, false, "Lock Layer"},
        {"one artboard", {d.home}, false, false, false, true, false, true, false, false, "Lock Layer"},
        {"artboards", {d.home, d.detail}, false, false, false, true, false, false, false, false, "Lock Layers"},
        {"one layer", {d.slider}, true, false, false, true, true, true, true, false, "Lock Layer"},
        {"a group", {d.header}, true, false, false, true, true, true, true, true, "Lock Layer"},
        {"two, one locked", {d.card, d.slider}, true, false, false, true, true, false, true, true, "Unlock Layers"},
        {"three", {d.slider, d.knob, d.badge}, true, true, false, true, true, false, true, false, "Lock Layers"},
        {"an instance", {d.button}, true, false, true, true, true, true, true, false, "Lock Layer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        select(row.selection);
        // All six align actions share one column, so each must agree with it; the action name is
        // streamed into a failure to tell them apart.
        for (const char* a : {"alignLeft:", "alignCenter:", "alignRight:", "alignTop:", "alignMiddle:", "alignBottom:"})
            EXPECT_EQ(controller->validateAction(a), row.align) << a;
        for (const char* a : {"distributeHorizontally:", "distributeVertically:"})
            EXPECT_EQ(controller->validateAction(a), row.distribute) << a;
        EXPECT_EQ(controller->validateAction("detachComponent:"), row.detach);
        EXPECT_EQ(controller->validateAction("exportLayers:"), row.exportLayers);
        EXPECT_EQ(controller->validateAction("toggleLayerLock:"), row.lock);
        // Visibility has no column of its own and must be enabled exactly when lock is.
        EXPECT_EQ(controller->validateAction("toggleLayerVisibility:"), row.lock);
        EXPECT_EQ(controller->validateAction("renameLayer:"), row.rename);
        EXPECT_EQ(controller->validateAction("group:"), row.group);
        // Convert to Component shares the group column.
        EXPECT_EQ(controller->validateAction("convertToComponent:"), row.group);
        EXPECT_EQ(controller->validateAction("ungroup:"), row.ungroup);
        // Forward is checked against the editor's own canOrderForward instead of a column, so the
        // rows need no value for it.
        EXPECT_EQ(controller->validateAction("forwardClicked:"), editor->canOrderForward());
        // zoomIn stands for the actions that have no selection rule.
        EXPECT_TRUE(controller->validateAction("zoomIn:")) << "every other action is always enabled";
        EXPECT_EQ(lockTitle(), row.lockTitle);
    }
}

TEST_F(WindowActionsTest, MenuItemsAreRetitledByTheWindowsState) {
    auto titleOf = [this](const char* action) {
        QAction item;
        item.setProperty(kActionProperty, action);
        controller->validateMenuItem(&item);
        return item.text().toStdString();
    };
    // Before any toggle the titles offer "Show"; performing each toggle flips its title to "Hide".
    EXPECT_EQ(titleOf("toggleAnimate:"), "Show Animate");
    EXPECT_EQ(titleOf("toggleLinks:"), "Show Drivers");
    controller->perform("toggleAnimate:");
    controller->perform("toggleLinks:");
    EXPECT_EQ(titleOf("toggleAnimate:"), "Hide Animate");
    EXPECT_EQ(titleOf("toggleLinks:"), "Hide Drivers");
    EXPECT_EQ(titleOf("connectToFigma:"), "Connect to Figma...");

    QAction highlight;
    highlight.setProperty(kActionProperty, "toggleHighlightInteractiveAreas:");
    // The same QAction is validated again after each perform, so its check mark must follow the
    // toggle. The second perform turns highlighting back off.
    controller->validateMenuItem(&highlight);
    EXPECT_FALSE(highlight.isChecked());
    controller->perform("toggleHighlightInteractiveAreas:");
    controller->validateMenuItem(&highlight);
    EXPECT_TRUE(highlight.isChecked());
    controller->perform("toggleHighlightInteractiveAreas:");

    // Side by Side and Attach Preview carry the check of where the preview is.
    auto checked = [this](const char* action) {
        QAction item;
        item.setProperty(kActionProperty, action);
        controller->validateMenuItem(&item);
        // An item counts as checked only if validation also made it checkable.
        return item.isCheckable() && item.isChecked();
    };
    EXPECT_FALSE(checked("sideBySide:"));
    // By default the preview is attached, so the check sits on Attach Preview.
    EXPECT_TRUE(checked("pictureInPictureClicked:"));
    // Detaching the playback container moves the check to Side by Side. Performing
    // pictureInPictureClicked: brings it back to Attach Preview.
    controller->playbackContainer()->updateToState(FMResizeView::Detach);
    EXPECT_TRUE(checked("sideBySide:"));
    EXPECT_FALSE(checked("pictureInPictureClicked:"));
    controller->perform("pictureInPictureClicked:");
    EXPECT_TRUE(checked("pictureInPictureClicked:"));
}

TEST_F(WindowActionsTest, TheToolbarHoldsTheDefaultItemsInTheirOrder) {
    std::vector<std::string> identifiers, actions;
    for (const auto& item : controller->toolbar()->items()) {
        identifiers.push_back(item.identifier);
        actions.push_back(item.action);
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"Insert", "Import", "Create_Component", "Show_Driver",
                                                     "Show_Animate", "Group", "Forward", "Backward", "SharetoWebItem",
                                                     "ExportItemIdentifier", "Tutorials2"}));
    // Positions 8 and 9 are the SharetoWebItem and ExportItemIdentifier items in the identifier
    // list above.
    EXPECT_EQ(actions[8], "shareToWeb2:");
    EXPECT_EQ(actions[9], "exportClicked:");
    EXPECT_EQ(controller->toolbar()->itemWithIdentifier("SharetoWebItem")->text(), "Share to Web");
}

// The toolbar's items follow what their validation reads also when no input brought the change (an edit a timer
// makes, an undo), each right after it; a wake of the loop that brought neither input nor a change validates
// nothing, and input validates the items once.
TEST_F(WindowActionsTest, TheToolbarFollowsChangesWithoutInputAndRestsOnOtherWakes) {
    ValidatingToolBar* toolbar = controller->toolbar();
    int validations = 0;
    // Wraps the controller's own validation and counts each call. The test can then see both what
    // an item shows and how often validation ran.
    toolbar->setValidator([&](const std::string& action) {
        ++validations;
        return controller->validateToolbarItem(action);
    });
    // Pending events are processed first, so any validation queued by the change has run before
    // the item is read.
    auto enabled = [&](const char* identifier) {
        QApplication::processEvents();
        return toolbar->itemWithIdentifier(identifier)->isEnabled();
    };
    // The change runs from a timer one second later while the loop runs for that second, so it
    // comes without any input event.
    auto later = [&](std::function<void()> change) {
        performAfter(this, "change", std::move(change), 1.0);
        runFor(1.0);
    };
    later([&] { editor->setSelection({}); });
    EXPECT_FALSE(enabled("Group"));
    later([&] { editor->setSelection({d.card}); });
    EXPECT_TRUE(enabled("Group"));
    ASSERT_TRUE(enabled("Forward"));
    // Bringing the card to front disables Forward and enables Backward. The undo and redo, also
    // run from timers, must flip Forward back and then forth again.
    later([&] { editor->orderLayersToFront({d.card}); });
    EXPECT_FALSE(enabled("Forward")) << "the card is in front now";
    EXPECT_TRUE(enabled("Backward"));
    later([&] { undo->undo(); });
    EXPECT_TRUE(enabled("Forward")) << "undone";
    later([&] { undo->redo(); });
    EXPECT_FALSE(enabled("Forward")) << "redone";

    // Qt's loop blocks and wakes for a timer of its own, and the main loop runs a delayed call: no validation.
    validations = 0;
    // A nested event loop that a 20 ms timer quits gives a wake with no input and no change. The
    // empty delayed call after it is a main-loop wake that changes nothing.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    later([] {});
    QApplication::processEvents();
    EXPECT_EQ(validations, 0);

    // A click anywhere in the program, here on the window's canvas split, validates every item, once.
    QWidget* target = controller->window()->centralWidget();
    // Press and release are sent straight to the central widget.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &click);
    }
    QApplication::processEvents();
    // Together the press and release must give one pass over the items, so the count equals the
    // number of items and not twice it.
    EXPECT_EQ(validations, int(toolbar->items().size()));
}

TEST_F(WindowActionsTest, ToolbarAndAlignBarShowThemeIconsAndWords) {
    for (const auto& item : controller->toolbar()->items()) {
        EXPECT_FALSE(item.qaction->icon().isNull()) << item.identifier;
        EXPECT_FALSE(item.qaction->text().isEmpty()) << item.identifier;
        // An underscore in the text would mean an identifier such as "Create_Component" is shown
        // in place of words.
        EXPECT_FALSE(item.qaction->text().contains('_')) << item.identifier << ": an identifier, not words";
    }
    EXPECT_EQ(controller->toolbar()->itemWithIdentifier("Forward")->text(), "Move Forward");
    std::vector<QPushButton*> buttons = controller->alignButtons();
    buttons.insert(buttons.end(), controller->distributeButtons().begin(), controller->distributeButtons().end());
    // The align and distribute buttons are checked together; their sum must be eight.
    ASSERT_EQ(buttons.size(), 8u);
    for (QPushButton* button : buttons) {
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
        EXPECT_FALSE(button->toolTip().isEmpty());
    }
}

TEST_F(WindowActionsTest, ActionsAreUndoneAndRedoneAsOneStep) {
    struct Case {
        const char* action;
        // A plain function pointer suffices because the lambdas capture nothing. The selection is
        // taken from the document freshly opened for each case, so no case reaches a previous
        // case's layers.
        FMLayerList (*selection)(const EditDocument&);  // of the freshly opened document
        const char* undoName;                           // "" when the edit controller's own name is not checked
    };
    const Case cases[] = {
        {"group:",
         [](const EditDocument& d) {
             return FMLayerList{d.card, d.slider};
         },
         ""},
        {"ungroup:", [](const EditDocument& d) { return FMLayerList{d.header}; }, ""},
        {"convertToComponent:",
         [](const EditDocument& d) {
             return FMLayerList{d.card, d.slider};
         },
         "Create Component"},
        {"detachComponent:", [](const EditDocument& d) { return FMLayerList{d.button}; }, ""},
        {"forwardClicked:", [](const EditDocument& d) { return FMLayerList{d.card}; }, ""},
        {"toBackClicked:", [](const EditDocument& d) { return FMLayerList{d.knob}; }, ""},
        {"alignLeft:",
         [](const EditDocument& d) {
             return FMLayerList{d.card, d.slider};
         },
         ""},
        {"alignCenter:",
         [](const EditDocument& d) {
             return FMLayerList{d.title, d.badge};
         },
         ""},
        {"distributeVertically:",
         [](const EditDocument& d) {
             return FMLayerList{d.slider, d.knob, d.badge};
         },
         ""},
        {"toggleLayerVisibility:",
         [](const EditDocument& d) {
             return FMLayerList{d.card, d.slider};
         },
         ""},
        {"toggleLayerLock:", [](const EditDocument& d) { return FMLayerList{d.card}; }, ""},
        {"newScreen:", [](const EditDocument& d) { return FMLayerList{d.home}; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Each case opens a new document, so earlier cases' edits and undo history do not carry
        // over.
        open(EditDocument::make());
        document->setPrototype(d.root);
        endTurn();
        // The current screen is set to home before selecting, which the newScreen: case's
        // selection of home relies on.
        editor->setCurrentScreen(d.home);
        editor->setSelection(c.selection(d));
        // The action must be enabled for the chosen selection before it is performed and undone.
        ASSERT_TRUE(controller->validateAction(c.action));
        auto steps = doUndoRedo([&] { controller->perform(c.action); });
        // The undo name is compared only when the case gives a non-empty one.
        if (*c.undoName) EXPECT_EQ(steps.actionName, c.undoName);
    }
}

TEST_F(WindowActionsTest, LockingEmptiesTheSelectionAndUnlockingKeepsIt) {
    select({d.card, d.slider});
    controller->perform("toggleLayerLock:");
    // Locking takes both layers out of the selection.
    EXPECT_TRUE(d.card->locked() && d.slider->locked());
    EXPECT_TRUE(editor->selection().empty());
    // The card is still locked from the step above and the knob is not. This mixed selection makes
    // the title "Unlock Layers", and performing it unlocks both layers while keeping them
    // selected.
    select({d.card, d.knob});
    EXPECT_EQ(lockTitle(), "Unlock Layers");
    controller->perform("toggleLayerLock:");
    EXPECT_FALSE(d.card->locked() || d.knob->locked()) << "one locked item unlocks them all";
    EXPECT_EQ(editor->selection(), (FMLayerList{d.card, d.knob}));
}

TEST_F(WindowActionsTest, ArrowKeysMoveByOneOrTenAndResizeWithCtrl) {
    select({d.slider});
    const CGPoint position = d.slider->position();
    const CGSize size = d.slider->size();
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
        CGPoint move;
        CGSize grow;
    };
    // Left moves x by -1, Shift+Down moves y by 10, Ctrl+Right grows the width by 1, and
    // Ctrl+Shift+Up shrinks the height by 10.
    const Key keys[] = {
        {Qt::Key_Left, Qt::NoModifier, {-1, 0}, {0, 0}},
        {Qt::Key_Down, Qt::ShiftModifier, {0, 10}, {0, 0}},
        {Qt::Key_Right, Qt::ControlModifier, {0, 0}, {1, 0}},
        {Qt::Key_Up, Qt::ControlModifier | Qt::ShiftModifier, {0, 0}, {0, -10}},
    };
    CGPoint expectedPosition = position;
    CGSize expectedSize = size;
    // Expectations accumulate over the keys, so each step is measured from the state the previous
    // key left.
    for (const auto& k : keys) {
        EXPECT_TRUE(controller->keyDown(k.key, k.modifiers));
        endTurn();
        expectedPosition = {expectedPosition.x + k.move.x, expectedPosition.y + k.move.y};
        expectedSize = {expectedSize.width + k.grow.width, expectedSize.height + k.grow.height};
        EXPECT_EQ(d.slider->size().width, expectedSize.width) << k.key;
        EXPECT_EQ(d.slider->size().height, expectedSize.height) << k.key;
        // Only a pure move has its position checked. After a resize the layer's actual position
        // becomes the new baseline, so later moves are measured from wherever the resize left it.
        if (k.grow.width == 0 && k.grow.height == 0) {
            EXPECT_EQ(d.slider->position().x, expectedPosition.x) << k.key;
            EXPECT_EQ(d.slider->position().y, expectedPosition.y) << k.key;
        } else {
            expectedPosition = d.slider->position();
        }
    }
    // A key with no binding must report itself as unhandled.
    EXPECT_FALSE(controller->keyDown(Qt::Key_A, Qt::NoModifier));
}

TEST_F(WindowActionsTest, SelectAllTakesTheScreensOrTheSiblingsOfTheSelection) {
    select({});
    // With nothing selected, Select All takes every screen in order.
    controller->perform("selectAll:");
    EXPECT_EQ(editor->selection(), (FMLayerList{d.home, d.detail, d.settings}));
    // A selected layer brings in its siblings along with itself: here title and badge.
    select({d.title});
    controller->perform("selectAll:");
    EXPECT_EQ(editor->selection(), (FMLayerList{d.title, d.badge}));
    // The union of the lists the selected items lie in, each taken once, a screen's own; the screen itself then
    // leaves, being their parent.
    select({d.badge, d.detail, d.title});
    controller->perform("selectAll:");
    // The badge and title list comes first, then the detail screen's sublayers; the screen itself
    // drops out.
    FMLayerList expected{d.badge, d.title};
    for (const auto& layer : d.detail->sublayers()) expected.push_back(layer);
    EXPECT_EQ(editor->selection(), expected);
}

TEST_F(WindowActionsTest, InsertingAComponentIntoItselfBeepsAndShowsTheRefusal) {
    auto sheets = std::make_shared<SheetRecorder>();
    auto previous = setAlertPresenter(sheets);
    // Counts the beeps made while it is alive.
    BeepCounter beeps;
    // Enters the button component, so the component being inserted is the one being edited.
    editor->pushComponent(d.button);
    editor->setSelection({d.off});
    endTurn();
    const auto before = snapshot();
    QAction item;
    // The clicked menu item carries the component index, and it is passed to perform as the
    // sender.
    item.setProperty(kComponentIndexProperty, 0);
    controller->perform("component_item_clicked:", &item);
    endTurn();
    // Exactly one beep, one alert with the refusal text, and a document that matches the snapshot.
    EXPECT_EQ(beeps.count, 1);
    EXPECT_EQ(sheets->shown, std::vector<std::string>{"Component Cannot be Inserted Inside Itself"});
    expectDocument(before, "nothing changes");
    setAlertPresenter(previous);
}

// Copy, Cut, Paste, Duplicate and Delete are always enabled. With nothing selected, and with a clipboard that is empty
// or holds nothing pasteable, each does nothing: no undo step, no alert, the document and the clipboard as they were;
// the window's Delete key too.
TEST_F(WindowActionsTest, ClipboardCommandsAreAlwaysEnabledAndDoNothingWithNothingToActOn) {
    // Installs the layer clipboard handler for this test; the empty handler set at the end removes
    // it again.
    WindowActions::setClipboardHandler(WindowActions::layerClipboardHandler());
    const auto& clipboard = WindowActions::clipboardHandler();
    auto sheets = std::make_shared<SheetRecorder>();
    auto previous = setAlertPresenter(sheets);
    const struct {
        const char* name;
        std::function<void()> fill;
    } clipboards[] = {
        {"an empty clipboard", [] { QApplication::clipboard()->clear(); }},
        {"a clipboard of nothing pasteable",
         [] {
             // setMimeData hands ownership of the QMimeData to the clipboard.
             auto* data = new QMimeData;
             // The test expects this unknown format to give the commands nothing to paste.
             data->setData("application/x-unknown", "bytes");
             QApplication::clipboard()->setMimeData(data);
         }},
    };
    // Yields an empty list when the clipboard holds no data object.
    const auto heldFormats = [] {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        return data ? data->formats() : QStringList();
    };
    select({});
    endTurn();
    // The stack starts without an undo step, so canUndo staying false later means no command added
    // one.
    ASSERT_FALSE(undo->canUndo());
    const auto before = snapshot();
    for (const auto& held : clipboards) {
        // Every command runs against each clipboard state: two states times six commands gives
        // twelve runs.
        for (const char* action : {"copy:", "cut:", "paste:", "duplicate:", "delete:", "the Delete key"}) {
            SCOPED_TRACE(std::string(held.name) + ", " + action);
            // The clipboard is refilled before each command, and its formats are recorded to
            // compare after.
            held.fill();
            const QStringList formats = heldFormats();
            if (std::string_view(action) == "the Delete key") {
                // The Delete key goes through keyDown, which must still report it as handled.
                EXPECT_TRUE(controller->keyDown(Qt::Key_Delete, Qt::NoModifier));
            } else {
                EXPECT_TRUE(clipboard.validate(action, *controller));
                clipboard.perform(action, *controller);
            }
            // Running the loop briefly lets any delayed work of the command happen before the
            // checks.
            runFor(0.1);
            endTurn();
            EXPECT_FALSE(undo->canUndo());
            EXPECT_TRUE(sheets->shown.empty());
            EXPECT_TRUE(editor->selection().empty());
            EXPECT_EQ(heldFormats(), formats);
            expectDocument(before, "a command with nothing to act on");
        }
    }
    setAlertPresenter(previous);
    WindowActions::setClipboardHandler({});
}

TEST(NewLayer, HuesBetweenPointOneAndPointTwoNineNeverOccur) {
    // Converts the layer's background to HSB and returns the hue, handing saturation and
    // brightness back through the optional pointers.
    auto hueOf = [](const FMLayerPtr& layer, double* s = nullptr, double* b = nullptr) {
        double h = 0, sat = 0, bri = 0;
        PickerColor::fromFMColor(layer->backgroundColor()).toHSB(&h, &sat, &bri);
        if (s) *s = sat;
        if (b) *b = bri;
        return h;
    };
    // Seeds up to 0.1 give their own hue, while larger ones are shifted by 0.19: 0.101 gives
    // 0.291, 0.5 gives 0.69 and 0.81 gives 1.0. The seed-to-hue mapping therefore skips the band
    // in between.
    const struct { double x, hue; } seeds[] = {{0, 0}, {0.1, 0.1}, {0.101, 0.291}, {0.5, 0.69}, {0.81, 1.0}};
    for (const auto& seed : seeds) {
        auto layer = newLayerWithHueSeed(seed.x);
        double s = 0, b = 0;
        const double hue = hueOf(layer, &s, &b);
        // Taking both values modulo 1 makes a hue of 1.0 and one of 0.0 compare equal.
        EXPECT_NEAR(std::fmod(hue, 1.0), std::fmod(seed.hue, 1.0), 0.01) << seed.x;
        EXPECT_NEAR(s, 0.56, 0.01);
        EXPECT_NEAR(b, 0.68, 0.01);
        EXPECT_EQ(layer->name(), std::optional<std::string>("Layer"));
        EXPECT_EQ(layer->size().width, 0);
        EXPECT_EQ(FMColorAlpha(layer->backgroundColor()), 255u);
    }
    // 500 layers drawn without a seed must avoid the band. The 0.105 and 0.285 bounds sit just
    // inside the skipped range, which leaves room for rounding.
    for (int i = 0; i < 500; ++i) {
        const double hue = hueOf(newLayer());
        EXPECT_FALSE(hue > 0.105 && hue < 0.285) << hue;
    }
}

TEST(SideBySide, ThePreviewTakesTheArtboardWidthUpToAThirdOfTheScreen) {
    const QRect visible(0, 25, 1440, 875);
    const QSize chrome(0, 41);
    auto narrow = FMWindowController::sideBySideFrames(visible, 375, chrome);
    // A 375-wide artboard gets a 375-wide preview on the right edge, and the document keeps the
    // other 1065.
    EXPECT_EQ(narrow.documentFrame, QRect(0, 25, 1440 - 375, 875));
    EXPECT_EQ(narrow.previewFrame, QRect(1440 - 375, 25, 375, 875));
    auto wide = FMWindowController::sideBySideFrames(visible, 1000, chrome);
    // A 1000-wide artboard exceeds a third of 1440, so the preview is capped at 480 and the
    // document gets 960.
    EXPECT_EQ(wide.documentFrame.width(), 960);
    EXPECT_EQ(wide.previewFrame.width(), 480);
    auto tiny = FMWindowController::sideBySideFrames(QRect(0, 0, 120, 60), 10, QSize());
    // The 89 x 113 floor holds even though the visible area is only 60 high.
    EXPECT_EQ(tiny.previewFrame.size(), QSize(89, 113)) << "never smaller than 89 x 113";
}

// The frames are whole frames: the preview's decorations and side chrome come out of the document window's width,
// and both frames lie inside the visible area, side by side.
TEST(SideBySide, WholeFramesFillTheVisibleAreaSideBySide) {
    struct Case {
        const char* what;
        double artboard;
        QSize chrome;
        QMargins decorations;
        QSize minimum;
        int previewWidth;  // the whole frame's
    } cases[] = {
        {"no window manager", 300, {0, 41}, {}, {150, 120}, 300},
        {"decorated", 300, {0, 41}, {1, 21, 1, 4}, {150, 120}, 302},
        {"side chrome", 375, {6, 41}, {2, 20, 2, 2}, {150, 120}, 385},
        {"a narrow artboard: the window's minimum", 50, {0, 41}, {1, 21, 1, 4}, {150, 120}, 152},
    };
    const QRect visible(0, 0, 1600, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The preview's whole width is the artboard plus the side chrome width plus the left and
        // right decorations. "decorated" gives 300 + 1 + 1 = 302, and "side chrome" gives 375 + 6
        // + 2 + 2 = 385. In the narrow case the 150 minimum replaces the 50 artboard, giving 150 +
        // 1 + 1 = 152.
        const auto frames = FMWindowController::sideBySideFrames(visible, c.artboard, c.chrome, c.decorations,
                                                                 c.minimum);
        // The preview sits on the right edge at full height, and the document fills the width that
        // is left.
        EXPECT_EQ(frames.previewFrame, QRect(1600 - c.previewWidth, 0, c.previewWidth, 1000));
        EXPECT_EQ(frames.documentFrame, QRect(0, 0, 1600 - c.previewWidth, 1000));
        EXPECT_TRUE(visible.contains(frames.previewFrame) && visible.contains(frames.documentFrame));
    }
}
