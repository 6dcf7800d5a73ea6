// Arrangement: grouping and ungrouping, the stacking order, nudges and resizes by offset, renaming and the size of
// a prototype's screens.
#include <gtest/gtest.h>

#include "editing/FMEditController.h"
#include "editing/edit_harness.h"
#include "platform/foundation/UserDefaults.h"

namespace fm::testing {
namespace {

using ArrangeTest = EditTest;

std::vector<std::string> names(const FMLayerList& layers) {
    std::vector<std::string> result;
    for (const auto& layer : layers) result.push_back(layer->name().value_or("?"));
    return result;
}

TEST_F(ArrangeTest, GroupingKeepsEveryLayerInPlace) {
    // Layers of different parents go into a group in the parent of the first in layer order.
    CGRect title = d.title->extents(), knob = d.knob->extents();
    FMLayerPtr group;
    auto steps = doUndoRedo([&] { group = editor->groupLayers({d.knob, d.title}, CGRectZero); });
    EXPECT_EQ(steps.actionName, "Group");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->superPicture(), d.header);
    EXPECT_EQ(group->sublayers(), (FMLayerList{d.title, d.knob}));
    EXPECT_EQ(group->extents(), CGRectUnion(title, knob));
    EXPECT_NEAR(d.knob->extents().origin.x, knob.origin.x, 1e-9);
    EXPECT_NEAR(d.knob->extents().origin.y, knob.origin.y, 1e-9);

    // A rectangle that cuts the layers gives the intersection; screens and a set holding the first layer's
    // parent are refused.
    open(EditDocument::make());
    CGRect cut{{0, 0}, {100, 590}};
    group = editor->groupLayers({d.slider, d.knob}, cut);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->extents(), CGRectIntersection(CGRectUnion(d.slider->extents(), d.knob->extents()), cut));
    EXPECT_FALSE(editor->groupLayers({d.home}, CGRectZero));
    EXPECT_FALSE(editor->groupLayers({d.title, d.header}, CGRectZero));

    editor->setSelection({d.title});
    EXPECT_TRUE(editor->canGroup());
    EXPECT_FALSE(editor->canUngroup());
    editor->setSelection({d.home});
    EXPECT_FALSE(editor->canGroup());
    editor->setSelection({d.header, d.button});
    EXPECT_TRUE(editor->canUngroup());
}

TEST_F(ArrangeTest, UngroupingKeepsGroupsThatShowSomething) {
    // The card has a fill, the header has none; the button is an instance; the knob has no sublayers.
    d.card->setBackgroundColor(makeFMColor(0, 0, 0, 1));
    CGRect icon = d.icon->extents();
    endTurn();
    auto steps = doUndoRedo([&] {
        editor->ungroupLayers({d.header, d.card, d.button, d.knob});
        EXPECT_EQ(names(editor->selection()),
                  (std::vector<std::string>{"Title", "Badge", "Icon", "Card", "Button", "Knob"}));
    });
    EXPECT_EQ(steps.actionName, "Ungroup");
    EXPECT_EQ(names(d.home->sublayers()),
              (std::vector<std::string>{"Title", "Badge", "Card", "Icon", "Slider", "Knob", "Button"}));
    EXPECT_FALSE(d.header->superPicture()) << "an empty group without a look of its own goes";
    EXPECT_EQ(d.card->countOfSublayers(), 0u);
    EXPECT_NEAR(d.icon->extents().origin.x, icon.origin.x, 1e-9);
    EXPECT_NEAR(d.icon->extents().size.width, icon.size.width, 1e-9);
}

TEST_F(ArrangeTest, StackingOrder) {
    // Home from the back: Header, Card, Slider, Knob, Button.
    struct Row {
        const char* label;
        std::function<void(FMEditController&, const FMLayerList&)> order;
        std::vector<const char*> selected;
        std::vector<std::string> result;
        const char* actionName;
    };
    auto back = [](FMEditController& e, const FMLayerList& l) { e.orderLayersBackward(l); };
    auto forward = [](FMEditController& e, const FMLayerList& l) { e.orderLayersForward(l); };
    const Row rows[] = {
        {"the bottom three stay",
         back,
         {"Header", "Card", "Slider"},
         {"Header", "Card", "Slider", "Knob", "Button"},
         "Send Backward"},
        {"two apart each go one down",
         back,
         {"Card", "Knob"},
         {"Card", "Header", "Knob", "Slider", "Button"},
         "Send Backward"},
        {"a block above a gap goes down",
         back,
         {"Slider", "Knob"},
         {"Header", "Slider", "Knob", "Card", "Button"},
         "Send Backward"},
        {"the top two stay",
         forward,
         {"Knob", "Button"},
         {"Header", "Card", "Slider", "Knob", "Button"},
         "Bring Forward"},
        {"one forward", forward, {"Header"}, {"Card", "Header", "Slider", "Knob", "Button"}, "Bring Forward"},
        {"to the back, in order",
         [](FMEditController& e, const FMLayerList& l) { e.orderLayersToBack(l); },
         {"Knob", "Card"},
         {"Card", "Knob", "Header", "Slider", "Button"},
         "Send to Back"},
        {"to the front, in order",
         [](FMEditController& e, const FMLayerList& l) { e.orderLayersToFront(l); },
         {"Header", "Slider"},
         {"Card", "Knob", "Button", "Header", "Slider"},
         "Bring to Front"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        FMLayerList selected;
        for (const char* name : row.selected)
            for (const auto& layer : d.home->sublayers())
                if (layer->name() == name) selected.push_back(layer);
        endTurn();
        auto before = snapshot();
        row.order(*editor, selected);
        endTurn();
        EXPECT_EQ(names(d.home->sublayers()), row.result);
        if (snapshot() == before) {
            EXPECT_FALSE(undo->canUndo()) << "nothing moved, nothing registered";
            continue;
        }
        EXPECT_EQ(undo->undoActionName(), row.actionName);
        undo->undo();
        expectDocument(before, "undo of the order");
    }

    // What the menu asks: nothing below the bottom block, nothing above the top one, a screen never.
    open(EditDocument::make());
    editor->setSelection({d.header, d.card});
    EXPECT_FALSE(editor->canOrderBackward());
    EXPECT_TRUE(editor->canOrderForward());
    editor->setSelection({d.knob, d.button});
    EXPECT_TRUE(editor->canOrderBackward());
    EXPECT_FALSE(editor->canOrderForward());
    editor->setSelection({d.home});
    EXPECT_FALSE(editor->canOrderForward());
    EXPECT_FALSE(editor->canOrderBackward());
    editor->setSelection({d.title, d.knob});  // different parents: each against its own siblings
    EXPECT_TRUE(editor->canOrderForward());
    EXPECT_TRUE(editor->canOrderBackward());
}

TEST_F(ArrangeTest, NudgesMoveAndResizeAndUndoExactly) {
    // Undo moves back and freezes again what was frozen.
    d.card->setProperty(PropertyId::CenterX, true);
    d.card->setPosition({200.1, 300.7});
    endTurn();
    auto steps = doUndoRedo([&] { editor->moveLayers({d.card, d.home}, {0.3, 0}); });
    EXPECT_EQ(steps.actionName, "Move");
    EXPECT_FALSE(d.card->isPropertyFrozen(PropertyId::CenterX));
    EXPECT_EQ(d.home->position(), (CGPoint{0, 0})) << "screens stay unless movable_artboards";
    undo->undo();
    EXPECT_TRUE(d.card->isPropertyFrozen(PropertyId::CenterX));

    UserDefaults::standardUserDefaults().setBool(true, "movable_artboards");
    editor->moveLayers({d.home}, {10, 0});
    UserDefaults::standardUserDefaults().removeObjectForKey("movable_artboards");
    EXPECT_EQ(d.home->position(), (CGPoint{10, 0}));

    // Resizing keeps the top-left corner; a size the model stops at 0 comes back whole.
    open(EditDocument::make());
    CGRect before = d.badge->extentsInSuperLayer();
    doUndoRedo([&] { editor->resizeLayers({d.badge}, {10, 5}); });
    EXPECT_EQ(d.badge->extentsInSuperLayer().origin, before.origin);
    EXPECT_EQ(d.badge->size(), (CGSize{40, 35}));
    doUndoRedo([&] { editor->resizeLayers({d.badge, d.card}, {-60, 0}); });
    EXPECT_EQ(d.badge->width(), 0);
    undo->undo();
    undo->undo();
    EXPECT_EQ(d.badge->size(), (CGSize{30, 30}));

    // An instance takes its size from its component.
    auto original = snapshot();
    editor->resizeLayers({d.button}, {5, 5});
    editor->moveLayers({d.knob}, {0, 0});
    EXPECT_EQ(snapshot(), original);
}

TEST_F(ArrangeTest, NamesStayUniqueOnTheScreen) {
    d.card->setName(std::string("Group"));
    endTurn();
    auto steps = doUndoRedo([&] { editor->renameLayer(d.knob, "Group", false); });
    EXPECT_EQ(steps.actionName, "Rename Layer");
    EXPECT_EQ(d.knob->name(), "Group 2");
    EXPECT_EQ(d.card->name(), "Group");
    undo->undo();
    doUndoRedo([&] { editor->renameLayer(d.knob, "Group", true); });
    EXPECT_EQ(d.knob->name(), "Group");
    EXPECT_EQ(d.card->name(), "Group 2") << "with force the other layer gives way";

    // Names of layers inside instances do not count, the instance's own does.
    editor->renameLayer(d.slider, "Dot", false);
    EXPECT_EQ(d.slider->name(), "Dot");
    editor->renameLayer(d.slider, "Button", false);
    EXPECT_EQ(d.slider->name(), "Button 2");
    endTurn();

    // Blanks only are trimmed to the empty name and applied: a "Rename Layer" step, though a layer given an empty
    // name keeps the one it has.
    editor->renameLayer(d.slider, " \t\n", false);
    endTurn();
    EXPECT_EQ(undo->undoActionName(), "Rename Layer");
    EXPECT_EQ(d.slider->name(), "Button 2");
    undo->undo();
    EXPECT_EQ(d.slider->name(), "Button 2");
    EXPECT_EQ(undo->redoActionName(), "Rename Layer");
    undo->undo();
    EXPECT_EQ(d.slider->name(), "Slider") << "the renames before it";
}

TEST_F(ArrangeTest, ScreenSizesAreWholeAndRemembered) {
    auto steps = doUndoRedo([&] { editor->setScreensSize({0.7, 300.9}, d.root); });
    EXPECT_EQ(steps.actionName, "Size");
    for (const auto& screen : d.root->screens()) EXPECT_EQ(screen->size(), (CGSize{1, 300}));
    EXPECT_EQ(FMEditController::lastUsedScreenWidth(), 1);
    EXPECT_EQ(FMEditController::lastUsedScreenHeight(), 300);
    undo->undo();
    EXPECT_EQ(d.detail->size(), (CGSize{375, 667}));
    EXPECT_EQ(FMEditController::lastUsedScreenWidth(), 375);

    editor->setScreensSize({80, 40}, d.toggle);
    EXPECT_EQ(d.on->size(), (CGSize{80, 40}));
    EXPECT_EQ(FMEditController::lastUsedScreenWidth(), 375) << "a component's size is not the default";
}

}  // namespace
}  // namespace fm::testing
