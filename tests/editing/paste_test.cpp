// New material: where a new layer goes, pasted layers and screens with their component instances tied to the
// document's components, duplicates with their events, and new screens.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "editing/FMEditController.h"
#include "editing/Identity.h"
#include "editing/edit_harness.h"
#include "platform/foundation/Strings.h"

namespace fm::testing {
namespace {

using PasteTest = EditTest;

// What a clipboard hands over: layers whose components are equal to the document's but not the same objects.
struct Clipboard {
    FMPrototypePtr document;  // an archived and read back copy of the edited document
    FMPrototypePtr toggle;    // its copy of Toggle
    FMScreenPtr off, on;
};

Clipboard clipboardOf(const FMPrototypePtr& root) {
    Clipboard c;
    c.document = unarchivePrototype(archivePrototype(root));
    c.toggle = c.document->masterComponents().at(0);
    c.off = c.toggle->screens().at(0);
    c.on = c.toggle->screens().at(1);
    return c;
}

// A new component whose one screen holds `inside`, and an instance of it.
struct Wrapper {
    FMPrototypePtr component;
    FMScreenPtr screen;
    FMLayerPtr instance;
};

Wrapper wrapperHolding(const FMLayerPtr& inside) {
    Wrapper w;
    w.component = std::make_shared<FMPrototype>();
    w.screen = std::make_shared<FMScreen>("Wrapper", CGSize{80, 40});
    w.screen->addSublayer(inside);
    w.component->addScreen(w.screen);
    w.instance = w.screen->createComponentInstance();
    return w;
}

TEST_F(PasteTest, PastedInstancesAreTiedToEqualComponents) {
    Clipboard clip = clipboardOf(d.root);
    ASSERT_TRUE(d.toggle->isEqualToPrototype(clip.toggle));
    FMLayerPtr off = clip.off->createComponentInstance(), on = clip.on->createComponentInstance();
    auto group = makeLayer("Pair");
    group->addSublayer(on);
    auto steps = doUndoRedo([&] {
        EXPECT_EQ(editor->addNewLayers({off, group}, d.detail, 1), AddResult::Added);
        EXPECT_EQ(editor->selection(), (FMLayerList{off, group}));
    });
    EXPECT_EQ(steps.actionName, "Add Layer");
    EXPECT_EQ(off->componentScreen(), d.off);
    EXPECT_EQ(on->componentScreen(), d.on) << "the same screen index";
    EXPECT_EQ(d.root->masterComponents().size(), 1u) << "no second Toggle";
    EXPECT_EQ(d.detail->sublayers()[1], off);

    // A new component joins the document, and an instance inside it that shows an equal component is tied too.
    open(EditDocument::make());
    clip = clipboardOf(d.root);
    FMLayerPtr nested = clip.on->createComponentInstance();
    Wrapper chip = wrapperHolding(nested);
    doUndoRedo([&] { EXPECT_EQ(editor->addNewLayers({chip.instance}, d.settings, -1), AddResult::Added); });
    EXPECT_EQ(chip.instance->componentScreen(), chip.screen);
    EXPECT_EQ(d.root->masterComponents(), (std::vector<FMPrototypePtr>{d.toggle, chip.component}));
    EXPECT_EQ(nested->componentScreen(), d.on);
}

TEST_F(PasteTest, ARefusedPasteChangesNothing) {
    // An instance of (a copy of) Toggle pasted into Toggle itself, alone or inside a new component.
    Clipboard clip = clipboardOf(d.root);
    FMLayerPtr direct = clip.off->createComponentInstance();
    FMLayerPtr nested = clip.on->createComponentInstance();
    Wrapper wrapper = wrapperHolding(nested);  // (kept: a screen holds its component weakly)
    FMLayerPtr wrapped = wrapper.instance;

    auto before = snapshot();
    bool couldUndo = undo->canUndo();
    EXPECT_EQ(editor->addNewLayers({direct}, d.on, 0), AddResult::ComponentCycle);
    EXPECT_EQ(editor->addNewLayers({makeLayer("Fine"), wrapped}, d.off, 0), AddResult::ComponentCycle);
    auto screen = std::make_shared<FMScreen>("Pasted", CGSize{10, 10});
    screen->addSublayer(clip.on->createComponentInstance());
    EXPECT_EQ(editor->addNewLayers({screen}, d.dot, 0), AddResult::ComponentCycle);
    endTurn();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(undo->canUndo(), couldUndo);
    EXPECT_EQ(direct->componentScreen(), clip.off) << "not tied";
    EXPECT_EQ(nested->componentScreen(), clip.on);
    EXPECT_EQ(d.root->masterComponents(), (std::vector<FMPrototypePtr>{d.toggle})) << "nothing adopted";
}

TEST_F(PasteTest, PastedScreensGoAfterTheParentsScreen) {
    auto first = std::make_shared<FMScreen>("Home", CGSize{10, 10});
    auto second = std::make_shared<FMScreen>("Extra", CGSize{10, 10});
    editor->setSelection({d.knob});
    endTurn();
    // The empty list of layers reports 0; the result is that of the screens.
    doUndoRedo([&] { EXPECT_EQ(editor->addNewLayers({first, second}, d.panel, 0), AddResult::Added); });
    EXPECT_EQ(d.root->screens(), (FMScreenList{d.home, d.detail, first, second, d.settings}));
    EXPECT_EQ(first->name(), "Home 2");
    EXPECT_EQ(first->size(), d.home->size());
    EXPECT_EQ(editor->selection(), (FMLayerList{d.knob})) << "screens alone do not change the selection";

    // Screens and layers together select everything pasted; a parent without a screen puts the screens at the
    // index in the edited prototype.
    auto third = std::make_shared<FMScreen>("Third", CGSize{10, 10});
    auto layer = makeLayer("Loose");
    EXPECT_EQ(editor->addNewLayers({third, layer}, d.home, 0), AddResult::Added);
    EXPECT_EQ(editor->selection(), (FMLayerList{third, layer}));
    EXPECT_EQ(d.root->screens()[1], third);
    EXPECT_EQ(editor->addNewLayers({}, d.home, 0), AddResult::Incomplete);
}

TEST_F(PasteTest, WhereANewLayerGoes) {
    struct Row {
        const char* label;
        std::function<FMLayerList(EditDocument&)> selection;
        bool asChild;
        std::function<FMLayerPtr(EditDocument&)> parent;
        int64_t index;
    };
    const Row rows[] = {
        {"nothing selected", [](EditDocument&) { return FMLayerList{}; }, true, [](EditDocument& d) { return d.home; },
         5},
        {"above the deepest selected layer",
         [](EditDocument& d) {
             return FMLayerList{d.knob, d.title};
         },
         false, [](EditDocument& d) { return d.home; }, 4},
        {"inside it",
         [](EditDocument& d) {
             return FMLayerList{d.title, d.card};
         },
         true, [](EditDocument& d) { return d.card; }, 1},
        {"above an instance, not inside", [](EditDocument& d) { return FMLayerList{d.button}; }, true,
         [](EditDocument& d) { return d.home; }, 5},
        {"a screen: on top of the current screen", [](EditDocument& d) { return FMLayerList{d.detail}; }, false,
         [](EditDocument& d) { return d.detail; }, 2},
        {"inside a screen", [](EditDocument& d) { return FMLayerList{d.detail}; }, true,
         [](EditDocument& d) { return d.detail; }, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        editor->setSelection(row.selection(d));
        int64_t index = -7;
        EXPECT_EQ(editor->parentToInsertAsChild(row.asChild, &index), row.parent(d));
        EXPECT_EQ(index, row.index);
        EXPECT_EQ(editor->parentToInsertAsChild(row.asChild, nullptr), row.parent(d));
    }
}

TEST_F(PasteTest, DuplicatesCarryTheirEvents) {
    // A layer: the copy lies just above it, with a copy of its tap to Detail.
    FMLayerList copies;
    auto steps = doUndoRedo([&] { copies = editor->duplicateLayers({d.badge}); });
    EXPECT_EQ(steps.actionName, "Duplicate");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(d.header->sublayers(), (FMLayerList{d.title, d.badge, copies[0]}));
    EXPECT_EQ(copies[0]->name(), "Badge 2");
    auto events = d.root->transitions();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4]->source(), copies[0]);
    EXPECT_EQ(events[4]->destination(), d.detail);

    // A screen: events between its layers are copied between their copies; transitions to other screens keep
    // their destination.
    open(EditDocument::make());
    steps = doUndoRedo([&] { copies = editor->duplicateLayers({d.home}); });
    ASSERT_EQ(copies.size(), 1u);
    auto copy = std::static_pointer_cast<FMScreen>(copies[0]);
    EXPECT_EQ(d.root->screens(), (FMScreenList{d.home, copy, d.detail, d.settings}));
    EXPECT_EQ(copy->name(), "Home 2");
    EXPECT_EQ(copy->countOfLinks(), 2u);
    events = d.root->transitions();
    ASSERT_EQ(events.size(), 7u);
    // Badge -> Detail, Slider -> Button ("toggle"), Button's "changed" -> Settings, from the copy.
    FMLayerPtr badge = copy->layerAtIndexPath({0, 0, 1}), slider = copy->layerAtIndexPath({0, 2});
    FMLayerPtr button = copy->layerAtIndexPath({0, 4});
    EXPECT_EQ(events[4]->source(), badge);
    EXPECT_EQ(events[4]->destination(), d.detail);
    EXPECT_EQ(events[5]->source(), slider);
    EXPECT_EQ(events[5]->destination(), button);
    EXPECT_EQ(events[5]->sentMessage(), "toggle");
    EXPECT_EQ(events[6]->source(), button);
    EXPECT_EQ(events[6]->destination(), d.settings);
    undo->undo();
    EXPECT_EQ(d.root->countOfTransitions(), 4u) << "one step takes the copies and their events";

    // The second and fourth of four screens: both copies after the fourth, the second's first.
    open(EditDocument::make());
    auto fourth = std::make_shared<FMScreen>("Fourth", CGSize{375, 667});
    fourth->setPosition({1500, 0});
    d.root->addScreen(fourth);
    endTurn();
    copies = editor->duplicateLayers({fourth, d.detail});
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(d.root->screens(),
              (FMScreenList{d.home, d.detail, d.settings, fourth, std::static_pointer_cast<FMScreen>(copies[0]),
                            std::static_pointer_cast<FMScreen>(copies[1])}));
    EXPECT_EQ(copies[0]->name(), "Detail 2");

    EXPECT_TRUE(editor->duplicateLayers({}).empty());
    EXPECT_TRUE(editor->duplicateLayers({makeLayer("Loose")}).empty());
}

// Many layers duplicated at once: each copy is named as copies made one after another would be (stepping past
// every name taken on the screen, the earlier copies' included), lies just above its original, takes the events
// that start inside it, and the whole is one step to undo and redo.
TEST_F(PasteTest, ManyDuplicatesAreNamedAndPlacedAsIfMadeOneByOne) {
    auto first = makeLayer("Item 1"), second = makeLayer("Item 2"), group = makeLayer("Item 3");
    auto inner = makeLayer("Item 4");
    group->addSublayer(inner);
    d.header->addSublayer(first);
    d.header->addSublayer(second);
    d.card->addSublayer(group);
    appendTransition(d.root, makeEvent(EventType::Tap, inner, d.detail));
    endTurn();
    FMLayerList copies;
    auto steps = doUndoRedo([&] { copies = editor->duplicateLayers({group, second, first}); });
    EXPECT_EQ(steps.actionName, "Duplicate");
    ASSERT_EQ(copies.size(), 3u);
    // In tree order: Header's two, then the group in Card.
    EXPECT_EQ(d.header->sublayers(), (FMLayerList{d.title, d.badge, first, copies[0], second, copies[1]}));
    EXPECT_EQ(d.card->sublayers(), (FMLayerList{d.icon, group, copies[2]}));
    const std::pair<FMLayerPtr, const char*> names[] = {
        {copies[0], "Item 5"}, {copies[1], "Item 6"}, {copies[2], "Item 7"}, {copies[2]->sublayers().at(0), "Item 8"}};
    for (const auto& [layer, name] : names) EXPECT_EQ(layer->name(), std::string(name));
    const auto events = d.root->transitions();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->source(), copies[2]->sublayers().at(0));
    EXPECT_EQ(events.back()->destination(), d.detail);
}

// Many screens pasted at once are named as screens added one after another would be: each steps past every name
// the prototype's screens have and the earlier pasted screens took (a numbered series, names met on another's way).
TEST_F(PasteTest, ManyPastedScreensAreNamedAsIfAddedOneByOne) {
    for (int i = 1; i <= 30; ++i)
        if (i != 17) d.root->addScreen(std::make_shared<FMScreen>("Screen " + std::to_string(i), CGSize{10, 10}));
    std::vector<std::string> given;
    for (int i = 1; i <= 30; ++i) given.push_back("Screen " + std::to_string(i));
    for (const char* name : {"Screen 3", "Screen 31", "Screen", "Screen 2", "Home", "Home 2", "Screen 1x", "Home"})
        given.push_back(name);
    // What the names come to, one screen after another.
    std::set<std::string> taken;
    for (const auto& screen : d.root->screens()) taken.insert(screen->name().value_or(""));
    std::vector<std::string> expected;
    FMLayerList pasted;
    for (const auto& name : given) {
        expected.push_back(uniqueString(name, taken));
        taken.insert(expected.back());
        pasted.push_back(std::make_shared<FMScreen>(name, CGSize{10, 10}));
    }
    ASSERT_EQ(editor->addNewLayers(pasted, d.home, 0), AddResult::Added);
    std::vector<std::string> names;
    for (const auto& screen : pasted) names.push_back(screen->name().value_or(""));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(expected.front(), "Screen 17");
    EXPECT_EQ(expected.back(), "Home 4");
}

TEST_F(PasteTest, ANewScreenFollowsTheCurrentOne) {
    d.detail->setBackgroundColor(makeFMColor(9, 8, 7, 255));
    d.detail->setForwardUnusedTouches(false);
    editor->setCurrentScreen(d.detail);
    endTurn();
    FMScreenPtr screen;
    auto steps = doUndoRedo([&] { screen = editor->addScreenByCurrentScreen(); });
    ASSERT_TRUE(screen);
    EXPECT_EQ(steps.actionName, "Add Artboard");
    EXPECT_EQ(d.root->screens()[2], screen);
    EXPECT_EQ(screen->name(), "Artboard 1");
    EXPECT_EQ(screen->size(), d.home->size());
    EXPECT_EQ(screen->backgroundColor(), makeFMColor(9, 8, 7, 255));
    EXPECT_FALSE(screen->forwardUnusedTouches());
    editor->setCurrentScreen(screen);
    EXPECT_EQ(editor->addScreenByCurrentScreen()->name(), "Artboard 2");

    auto fresh = std::make_shared<FMEditController>();
    EXPECT_FALSE(fresh->addScreenByCurrentScreen()) << "no current screen";
}

}  // namespace
}  // namespace fm::testing
