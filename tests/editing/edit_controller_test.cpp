// The edit controller's core: selection, the component stack with the window's view state, notifications,
// driver re-application and the generic property setter.
#include <gtest/gtest.h>

#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "editing/LayerEditing.h"
#include "editing/edit_harness.h"
#include "platform/foundation/UserDefaults.h"

namespace fm::testing {
namespace {

// The window side: hands out its current view and records what it is told to show.
class FakeWindow : public EditorStateProvidor {
public:
    CGPoint origin{0, 0};
    double zoom = 1;
    CGSize preview{320, 568};
    std::vector<EditorStatePtr> applied;

    EditorStatePtr editorState() override {
        auto state = std::make_shared<EditorState>();
        state->setCanvasOrigin(origin);
        state->setCanvasZoom(zoom);
        state->setPlaybackSize(preview);
        return state;
    }
    void applyEditorState(const EditorStatePtr& state) override {
        applied.push_back(state);
        origin = state->canvasOrigin();
        zoom = state->canvasZoom();
        if (state->playbackSize().width != 0 || state->playbackSize().height != 0) preview = state->playbackSize();
    }
};

// Counts the notices of one observed key.
struct KeyNotices {
    std::shared_ptr<KVOFunctionObserver> observer;
    int count = 0;
    KeyNotices(Observable& object, const std::string& key) {
        observer = KVOFunctionObserver::make([this](const std::string&, Observable*, const KVOChange& change, void*) {
            if (!change.isPrior) ++count;
        });
        object.addObserver(observer, key, KVOOptionNew);
    }
};

using EditControllerTest = EditTest;

TEST_F(EditControllerTest, SelectionDropsAncestorsAndFollowsTheScreen) {
    KeyNotices selection(*editor, "selection"), screen(*editor, "currentScreen");
    editor->setSelection({d.header, d.title, d.knob});
    EXPECT_EQ(editor->selection(), (FMLayerList{d.title, d.knob}));  // the deeper layer wins
    EXPECT_EQ(selection.count, 1);
    editor->setSelection({d.header, d.title, d.knob});  // stored [title, knob] differs from the array given
    editor->setSelection(editor->selection());          // the same array again: no notice
    EXPECT_EQ(selection.count, 2);

    editor->setSelection({d.row});
    EXPECT_EQ(editor->currentScreen(), d.detail);
    EXPECT_EQ(screen.count, 1);
    editor->setSelection({});
    EXPECT_EQ(editor->currentScreen(), d.detail) << "an empty selection keeps the current screen";

    editor->selectLayers({d.back, d.row});
    editor->selectLayers({d.back});
    EXPECT_EQ(editor->selection(), (FMLayerList{d.back, d.row}));
    int before = selection.count;
    editor->deselectLayers({d.knob});
    EXPECT_EQ(selection.count, before) << "deselecting what is not selected sends nothing";
    editor->deselectLayers({d.row, d.knob});
    EXPECT_EQ(editor->selection(), (FMLayerList{d.back}));
    EXPECT_EQ(selection.count, before + 1);
    // Each new layer once, in the order given, after those selected; nothing new sends nothing.
    editor->selectLayers({d.knob, nullptr, d.back, d.knob, d.slider});
    EXPECT_EQ(editor->selection(), (FMLayerList{d.back, d.knob, d.slider}));
    editor->selectLayers({d.slider, d.back});
    EXPECT_EQ(selection.count, before + 2);
}

TEST(IdentitySet, HoldsEachObjectOnceWhateverItWasSizedFor) {
    std::vector<int> objects(1000);
    int other = 0;
    for (const size_t expected : {size_t(0), size_t(10), objects.size()}) {
        SCOPED_TRACE(expected);
        IdentitySet set(expected);
        EXPECT_FALSE(set.insert(nullptr));
        size_t added = 0, again = 0;
        for (int& object : objects) added += set.insert(&object);
        for (int& object : objects) again += set.insert(&object);
        EXPECT_EQ(added, objects.size());
        EXPECT_EQ(again, 0u);
        EXPECT_TRUE(std::all_of(objects.begin(), objects.end(), [&](const int& o) { return set.contains(&o); }));
        EXPECT_FALSE(set.contains(&other));
        EXPECT_FALSE(set.contains(nullptr));
    }
}

TEST_F(EditControllerTest, BasePrototypeSelectsALoneScreenAndReloadsTheLayerList) {
    auto single = std::make_shared<FMPrototype>();
    auto only = std::make_shared<FMScreen>("Only", CGSize{100, 100});
    single->addScreen(only);
    KeyNotices prototype(*editor, "prototype");
    editor->setHoveredLayer(d.knob);
    editor->setBasePrototype(single);
    EXPECT_EQ(prototype.count, 1);
    EXPECT_EQ(editor->currentScreen(), only);
    EXPECT_EQ(editor->selection(), (FMLayerList{only}));
    EXPECT_EQ(editor->hoveredLayer(), nullptr);
    EXPECT_EQ(notes.take(), (std::vector<std::string>{"layerListChanged nil"}));
    EXPECT_FALSE(undo->canUndo());

    editor->setBasePrototype(single);  // the same one again
    EXPECT_EQ(prototype.count, 1);
    editor->setBasePrototype(d.root);
    EXPECT_TRUE(editor->selection().empty()) << "several screens: nothing selected";
    EXPECT_EQ(editor->currentScreen(), d.home);
}

TEST_F(EditControllerTest, EnteringAndLeavingAComponentKeepsTheWindowsView) {
    auto window = std::make_shared<FakeWindow>();
    editor->setEditorStateProvidor(window);
    window->origin = {10, 20};
    window->zoom = 0.5;
    window->preview = {375, 667};

    editor->pushComponent(d.button);
    endTurn();
    EXPECT_EQ(editor->prototype(), d.toggle);
    EXPECT_EQ(editor->currentScreen(), d.off);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.off}));
    ASSERT_EQ(editor->componentStack().size(), 1u);
    EXPECT_EQ(editor->componentStack()[0]->component(), d.button);

    // Inside, the designer pans and zooms; leaving restores the view from before entering.
    window->origin = {-300, 5};
    window->zoom = 2;
    window->preview = {60, 30};
    editor->popComponent();
    endTurn();
    EXPECT_EQ(editor->prototype(), d.root);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.button}));
    EXPECT_EQ(editor->currentScreen(), d.home);
    EXPECT_EQ(window->origin.x, 10);
    EXPECT_EQ(window->zoom, 0.5);
    EXPECT_EQ(window->preview.width, 375);

    // Undoing the leave goes back in with the view as it was inside.
    undo->undo();
    EXPECT_EQ(editor->prototype(), d.toggle);
    EXPECT_EQ(window->origin.x, -300);
    EXPECT_EQ(window->zoom, 2);
    EXPECT_EQ(window->preview.width, 60);
    undo->undo();  // and undoing the entry leaves again
    EXPECT_EQ(editor->prototype(), d.root);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.button}));

    // An instance that does not lie in the edited prototype is not entered; an empty stack pops nothing.
    editor->pushComponent(d.dot);
    editor->popComponent();
    EXPECT_EQ(editor->prototype(), d.root);
    EXPECT_TRUE(editor->componentStack().empty());
}

TEST_F(EditControllerTest, NestedComponentsAreEditedInTheInnermost) {
    // Enter Toggle, then an instance of a component inside it.
    auto inner = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{20, 20});
    inner->addScreen(state);
    d.root->addComponent(inner);
    auto nested = state->createComponentInstance();
    d.off->addSublayer(nested);
    editor->pushComponent(d.button);
    editor->pushComponent(nested);
    EXPECT_EQ(editor->prototype(), inner);
    EXPECT_EQ(editor->componentStack().size(), 2u);
    editor->setBasePrototype(EditDocument::make().root);
    EXPECT_TRUE(editor->componentStack().empty());
}

struct SetterRow {
    const char* label;
    std::function<FMLayerPtr(EditDocument&)> layer;
    int64_t property;
    double value;
    const char* actionName;
};

TEST_F(EditControllerTest, GenericSetterUndoesAndNamesEachProperty) {
    const SetterRow rows[] = {
        {"centre x", [](EditDocument& d) { return d.card; }, PropertyId::CenterX, 250, "Move"},
        {"centre y", [](EditDocument& d) { return d.icon; }, PropertyId::CenterY, -4, "Move"},
        {"width", [](EditDocument& d) { return d.badge; }, PropertyId::Width, 60, "Resize"},
        {"angle", [](EditDocument& d) { return d.card; }, PropertyId::Angle, 45, "Rotate"},
        {"opacity", [](EditDocument& d) { return d.badge; }, PropertyId::Opacity, 0.25, "Change Opacity"},
        {"fill", [](EditDocument& d) { return d.badge; }, PropertyId::FillColor,
         packedValueFromFMColor(makeFMColor(1, 2, 3, 255)), "Change Fill Color"},
        {"screen width", [](EditDocument& d) { return d.home; }, PropertyId::Width, 400, "Resize"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        FMLayerPtr layer = row.layer(d);
        auto steps = doUndoRedo([&] { editor->setValue(row.value, row.property, layer); });
        EXPECT_EQ(steps.actionName, row.actionName);
        EXPECT_DOUBLE_EQ(layer->valueForProperty(row.property), row.value);
        EXPECT_EQ(affectedScreens(steps.undoNotes), affectedScreens(steps.doNotes));
        EXPECT_EQ(affectedScreens(steps.redoNotes), affectedScreens(steps.doNotes));
    }
}

TEST_F(EditControllerTest, ScreenWidthResizesEveryScreenAndInstanceWidthIsRefused) {
    editor->setValue(400.7, PropertyId::Width, d.detail);
    endTurn();
    for (const auto& screen : d.root->screens()) EXPECT_EQ(screen->width(), 400) << *screen->name();
    EXPECT_EQ(FMEditController::lastUsedScreenWidth(), 400);
    EXPECT_EQ(FMEditController::lastUsedScreenHeight(), 667);
    auto screenNotes = notes.take();
    EXPECT_EQ(std::count(screenNotes.begin(), screenNotes.end(), "screenAffected Settings"), 1);
    EXPECT_EQ(std::count(screenNotes.begin(), screenNotes.end(), "screenAffected Detail"), 2)
        << "the size change announces every screen, the driver pass the edited one";

    // A component's screens resize without touching the default canvas size.
    editor->setValue(90, PropertyId::Width, d.off);
    endTurn();
    EXPECT_EQ(d.on->width(), 90);
    EXPECT_EQ(FMEditController::lastUsedScreenWidth(), 400);

    notes.take();
    std::string name = undo->undoActionName();
    editor->setValue(10, PropertyId::Width, d.button);
    editor->setValue(10, PropertyId::Height, d.button);
    endTurn();
    EXPECT_EQ(d.button->width(), 90);
    EXPECT_EQ(undo->undoActionName(), name) << "a refused size names nothing and registers nothing";
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(EditControllerTest, ScrollingALeafLayerWrapsItInAScrollWindow) {
    d.home->addSublayer(makeLayer("Scroll Window", {10, 10}, {5, 5}));  // the name is taken
    FMLayerPtr window;
    auto steps = doUndoRedo([&] {
        editor->setValue(Behavior::Page, PropertyId::HorizontalBehavior, d.slider);
        window = d.slider->superPicture();
        EXPECT_EQ(editor->selection(), (FMLayerList{window}));
    });
    EXPECT_EQ(steps.actionName, "Change Horizontal Behavior");
    EXPECT_EQ(steps.redoActionName, "Toggle Touchable") << "named always, so it names the redo";
    ASSERT_EQ(d.slider->superPicture(), window);
    ASSERT_NE(window, d.home);
    EXPECT_EQ(window->name(), "Scroll Window 2");
    EXPECT_TRUE(window->masksToBounds());
    EXPECT_EQ(window->horizontalBehavior(), Behavior::Scroll) << "always Scroll, also when Page was asked";
    EXPECT_TRUE(window->isPropertyFrozen(PropertyId::ScrollX));
    EXPECT_FALSE(window->forwardUnusedTouches()) << "a scrolling layer does not pass touches on";
    EXPECT_EQ(d.slider->horizontalBehavior(), 0);
    // The window is cut to the screen: the slider's own extents, here inside the screen.
    CGRect expected = d.slider->extents();
    EXPECT_EQ(window->extents().origin.x, expected.origin.x);
    EXPECT_EQ(window->extents().size.width, expected.size.width);

    // A layer with sublayers gets the behaviour itself, and its scroll offset is frozen (and unfrozen again).
    auto header = doUndoRedo([&] { editor->setValue(Behavior::Scroll, PropertyId::VerticalBehavior, d.header); });
    EXPECT_EQ(d.header->verticalBehavior(), Behavior::Scroll);
    EXPECT_TRUE(d.header->isPropertyFrozen(PropertyId::ScrollY));
    EXPECT_EQ(d.header->superPicture(), d.home);
    editor->setValue(0, PropertyId::VerticalBehavior, d.header);
    EXPECT_FALSE(d.header->isPropertyFrozen(PropertyId::ScrollY));
}

TEST_F(EditControllerTest, ShadowOffsetOnALayerWithoutShadowGivesItOneInTheSameStep) {
    d.badge->setShadowColor(makeFMColor(10, 20, 30, 0));
    auto before = snapshot();
    editor->setValue(5, PropertyId::ShadowX, d.badge);
    endTurn();
    EXPECT_EQ(d.badge->shadowColor(), makeFMColor(10, 20, 30, 0x66));
    EXPECT_EQ(d.badge->shadowOffsetX(), 5);
    EXPECT_EQ(undo->undoActionName(), "Change Shadow X");
    undo->undo();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(undo->canUndo()) << "one step";

    // With a visible shadow the colour stays.
    d.badge->setShadowColor(makeFMColor(10, 20, 30, 200));
    editor->setValue(7, PropertyId::ShadowBlur, d.badge);
    EXPECT_EQ(d.badge->shadowColor(), makeFMColor(10, 20, 30, 200));
}

TEST_F(EditControllerTest, DrivenValuesRecordKeyframes) {
    // Slider.x drives Knob.y through keyframes (100, 550) and (300, 650).
    // Near a keyframe (within 0.5 of the input) the keyframe takes the new value.
    d.slider->setX(100.3);
    editor->setValue(500, PropertyId::CenterY, d.knob);
    endTurn();
    EXPECT_EQ(d.slideY->countOfKeyframes(), 2u);
    EXPECT_EQ(d.slideY->keyframes()[0]->output(), 500);

    // Away from every keyframe a new one is recorded; undo removes it.
    d.slider->setX(200);
    d.home->applyLinks();
    auto before = snapshot();
    editor->setValue(100, PropertyId::CenterY, d.knob);
    endTurn();
    ASSERT_EQ(d.slideY->countOfKeyframes(), 3u);
    EXPECT_EQ(d.slideY->keyframes()[1]->input(), 200);
    EXPECT_EQ(d.slideY->keyframes()[1]->output(), 100);
    EXPECT_EQ(d.knob->y(), 100) << "the drivers are applied after the keyframe is added";
    undo->undo();
    EXPECT_EQ(d.slideY->countOfKeyframes(), 2u);
    EXPECT_EQ(snapshot(), before);
    undo->redo();
    EXPECT_EQ(d.slideY->countOfKeyframes(), 3u);

    // A value the driver already gives needs no keyframe.
    editor->setValue(d.slideY->outputForInput(200, 0), PropertyId::CenterY, d.knob);
    EXPECT_EQ(d.slideY->countOfKeyframes(), 3u);

    // While undoing, a driven value off the curve adds no keyframe.
    undo->registerUndo(this, [this] { editor->setValue(123, PropertyId::CenterY, d.knob); });
    endTurn();
    undo->undo();
    EXPECT_EQ(d.slideY->countOfKeyframes(), 3u);
}

TEST_F(EditControllerTest, UndoPutsBackWhatDriversChanged) {
    // A new driver is not applied until the next edit of its screen; undoing that edit, and then the driver,
    // gives back the value the layer had.
    auto original = snapshot();
    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(d.badge, PropertyId::CenterX, d.title, PropertyId::Opacity);
    link->addKeyframe(std::make_shared<FMKeyframe>(0, 0));
    link->keyframes()[1]->setOutput(0.25);  // the keyframe at the badge's place (340) no longer matches
    editor->addLink(link, d.home);
    endTurn();
    EXPECT_EQ(d.title->opacity(), 1);
    auto withDriver = snapshot();
    editor->setValue(20, PropertyId::Radius, d.badge);
    endTurn();
    EXPECT_EQ(d.title->opacity(), 0.25f);
    undo->undo();
    expectDocument(withDriver, "undo of the edit that applied the driver");
    undo->undo();
    expectDocument(original, "undo of the driver");
    undo->redo();
    undo->redo();
    EXPECT_EQ(d.title->opacity(), 0.25f);

    // A drag: many steps in one event are one undo step back to where it started.
    endTurn();
    auto beforeDrag = snapshot();
    editor->addUndoForLayer(d.slider, PropertyId::CenterX);
    for (int x = 100; x <= 300; x += 5) {
        d.slider->setX(x);
        editor->updateAndApplyLinksForLayers({d.slider});
    }
    endTurn();
    EXPECT_EQ(d.knob->y(), 650);
    undo->undo();
    expectDocument(beforeDrag, "undo of a drag");
}

TEST_F(EditControllerTest, FreezingAPropertyAnnouncesTheOptionals) {
    auto steps = doUndoRedo([&] { editor->setLayerPropertyFrozen(d.card, PropertyId::Opacity, true); });
    EXPECT_EQ(steps.actionName, "Toggle Frozen");
    EXPECT_EQ(steps.doNotes, (std::vector<std::string>{"optionalsChanged editor"}));
    EXPECT_TRUE(d.card->isPropertyFrozen(PropertyId::Opacity));
}

TEST_F(EditControllerTest, NextLayerWrapsAmongSiblingsAndScreens) {
    // Sublayers go backwards without reverse (towards index 0) and wrap to the last.
    editor->setSelection({d.header});
    editor->selectNextLayerReverse(false);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.button}));
    editor->selectNextLayerReverse(true);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.header}));
    // Screens go forwards and wrap to the first.
    editor->setSelection({d.settings});
    editor->selectNextLayerReverse(false);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.home}));
    editor->selectNextLayerReverse(true);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.settings}));
    // Several selected: the first in layer order (the last with reverse).
    editor->setSelection({d.knob, d.title});
    editor->selectNextLayerReverse(false);
    EXPECT_EQ(editor->selection(), (FMLayerList{d.badge}));
    editor->setSelection({});
    editor->selectNextLayerReverse(false);
    EXPECT_TRUE(editor->selection().empty());
}

TEST_F(EditControllerTest, SortingAndActionNames) {
    EXPECT_EQ(sortLayers({d.knob, d.row, d.title, d.header}), (FMLayerList{d.title, d.header, d.knob, d.row}));
    EXPECT_TRUE(sortLayers({}).empty());
    EXPECT_EQ(actionNameForType(PropertyId::Height), "Resize");
    EXPECT_EQ(actionNameForType(PropertyId::CenterY), "Move");
    EXPECT_EQ(actionNameForType(PropertyId::ShadowColor), "Change Shadow Color");
    EXPECT_FALSE(editor->selectionContainsLocked());
    d.knob->setLocked(true);
    d.home->setLocked(true);
    editor->setSelection({d.home});
    EXPECT_FALSE(editor->selectionContainsLocked()) << "a locked screen does not count";
    editor->setSelection({d.home, d.knob});
    EXPECT_TRUE(editor->selectionContainsLocked());
}

}  // namespace
}  // namespace fm::testing
