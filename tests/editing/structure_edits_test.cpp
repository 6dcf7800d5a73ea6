// Structure edits: layers into parents (across screens and prototypes), removal, screens, names, drivers and
// the component cycle checks. Every edit is run as do, undo and redo against archive snapshots.
#include <gtest/gtest.h>

#include "editing/FMEditController.h"
#include "editing/edit_harness.h"

namespace fm::testing {
namespace {

using Notes = std::vector<std::string>;
using StructureTest = EditTest;

// One row per edit: the action name the undo step must carry and the notes the do step must post,
// in order; the same note can appear more than once when the edit affects a screen several times.
struct OperationRow {
    const char* label;
    std::function<void(FMEditController&, EditDocument&)> edit;
    const char* actionName;
    Notes notes;
};

TEST_F(StructureTest, EveryOperationUndoesAndRedoesToTheSameArchive) {
    const OperationRow rows[] = {
        {"move a layer to another screen",
         [](FMEditController& e, EditDocument& d) { e.addLayers({d.badge}, d.detail, -1); },
         "Reorder Layer",
         // The badge's tap to Detail now starts on Detail: a transition must leave its screen, so it goes.
         {"screenAffected Detail", "screenAffected Home", "screenAffected Detail", "layerListChanged Detail",
          "layerListChanged Header"}},
        {"add a new layer",
         [](FMEditController& e, EditDocument&) {},  // replaced below: needs a fresh layer per run
         "Add Layer",
         {"screenAffected Home", "layerListChanged Card"}},
        {"reorder within a parent",
         [](FMEditController& e, EditDocument& d) { e.addLayers({d.title}, d.header, 2); },
         "Reorder Layer",
         {"screenAffected Home", "layerListChanged Header"}},
        {"insert after a layer",
         [](FMEditController& e, EditDocument& d) { e.insertLayer(d.knob, d.header); },
         "Reorder Layer",
         {"screenAffected Home", "layerListChanged Home"}},
        {"remove a driving layer",
         [](FMEditController& e, EditDocument& d) { e.removeLayers({d.slider}); },
         "Delete Layer",
         {"screenAffected Home", "screenAffected Home", "screenAffected Home", "layerListChanged nil"}},
        {"add a screen",
         [](FMEditController&, EditDocument&) {},  // replaced below
         "Add Artboard",
         {"screenAffected Detail 2", "screensAdded editor", "layerListChanged nil"}},
        {"move a screen",
         [](FMEditController& e, EditDocument& d) { e.addScreens({d.settings}, d.root, 0); },
         "Reorder Artboard",
         {"screenAffected Settings", "layerListChanged nil"}},
        {"remove a screen",
         [](FMEditController& e, EditDocument& d) { e.removeLayers({d.detail}); },
         "Delete Layer",
         {"screenAffected Home", "screenAffected Detail", "layerListChanged nil", "screenAffected Detail",
          "layerListChanged nil"}},
        {"remove a component's screen",
         [](FMEditController& e, EditDocument& d) { e.removeLayers({d.off}); },
         "Delete Layer",
         // Off's "toggle" listener and its "changed" sender go, and with them the events of Home that talk to
         // them through the instance; the instance shows On.
         {"screenAffected Home", "screenAffected Off", "screenAffected Home", "screenAffected Off",
          "optionalsChanged editor", "layerListChanged Button", "screenAffected Home", "layerListChanged nil",
          "screenAffected Home", "screenAffected Off", "layerListChanged nil"}},
        {"remove a driver",
         [](FMEditController& e, EditDocument& d) { e.removeLinks({d.slideFade}); },
         "Delete Driver",
         {"screenAffected Home"}},
        {"add a driver",
         [](FMEditController&, EditDocument&) {},  // replaced below
         "Create Driver",
         {"optionalsChanged editor", "screenAffected Home"}},
        {"rename uniquely",
         [](FMEditController& e, EditDocument& d) {
             // This row expects an empty action name and no notes, so the check at the end of the
             // loop that undo and redo post notes does not apply to it.
             e.renameLayerUniquely(d.badge, {{"Badge", d.knob}});
         },
         "",
         {}},
    };
    // Each row is taken by value: the array is const, and the three placeholder rows get their
    // edit replaced on this copy before it runs.
    for (OperationRow row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh document for each row, so layers moved or deleted by an earlier row do not
        // change what a later row expects.
        open(EditDocument::make());
        std::string label = row.label;
        // The label is copied into a std::string because row.label is a const char*, and == on two
        // pointers would compare addresses, not text.
        if (label == "add a new layer") {
            row.edit = [](FMEditController& e, EditDocument& d) { e.addLayers({makeLayer("Knob")}, d.card, 0); };
        } else if (label == "add a screen") {
            row.edit = [](FMEditController& e, EditDocument& d) {
                // The new screen is named "Detail", which is taken, so the expected note names it
                // "Detail 2"; index 1 places it second among the root's screens.
                e.addScreens({std::make_shared<FMScreen>("Detail", CGSize{10, 10})}, d.root, 1);
            };
        } else if (label == "add a driver") {
            // The driver runs from the badge's CenterX to the title's Opacity and goes in at index
            // 0 of Home's links; its notes start with optionalsChanged.
            row.edit = [](FMEditController& e, EditDocument& d) {
                auto link = std::make_shared<FMLink>();
                link->initWithInputLayer(d.badge, PropertyId::CenterX, d.title, PropertyId::Opacity);
                e.addLink(link, d.home, 0);
            };
        }
        // The lambda captures row, editor and d by reference, so it calls the edit this iteration
        // chose, against the document that open() just made.
        auto steps = doUndoRedo([&] { row.edit(*editor, d); });
        EXPECT_EQ(steps.actionName, row.actionName);
        EXPECT_EQ(steps.doNotes, row.notes);
        // Undo and redo notes are checked only for being non-empty; only the do step is held to an
        // exact list.
        if (!row.notes.empty()) {
            EXPECT_FALSE(steps.undoNotes.empty());
            EXPECT_FALSE(steps.redoNotes.empty());
        }
    }
}

// Edits here are called directly rather than through doUndoRedo, so each check reads the model
// right after its call.
TEST_F(StructureTest, OperationsLeaveTheModelAsDescribed) {
    // New names are unique on the screen, sublayers included; a trailing number grows.
    auto group = makeLayer("Knob");
    // The child "Slider 9" is not renamed even though another "Slider 9" sits on Detail; only
    // names on the target screen count.
    group->addSublayer(makeLayer("Slider 9"));
    auto extra = makeLayer("Slider 9");
    d.detail->addSublayer(extra);
    EXPECT_EQ(editor->addLayers({group}, d.card, 0), AddResult::Added);
    // Home already holds a "Knob", so the arriving group is renamed "Knob 2".
    EXPECT_EQ(group->name(), "Knob 2");
    EXPECT_EQ(group->sublayers()[0]->name(), "Slider 9") << "names are unique per screen";
    editor->addLayers({extra}, d.home, -1);
    // Home now holds the group's "Slider 9", so the moved layer's trailing 9 becomes 10 instead of
    // taking a " 2" suffix.
    EXPECT_EQ(extra->name(), "Slider 10");
    EXPECT_EQ(d.home->sublayers().back(), extra);

    // A move within a parent keeps the name, and index -1 appends after the layers that stay.
    editor->addLayers({d.header}, d.home, -1);
    // Moving a layer within its own screen does not clash with its own name, so "Header" stays as
    // it is.
    EXPECT_EQ(d.header->name(), "Header");
    EXPECT_EQ(d.home->sublayers().back(), d.header);

    // Screens and ancestors of the parent are left out (result 0); alone they change nothing.
    EXPECT_EQ(editor->addLayers({d.panel, d.back, d.detail}, d.row, 0), AddResult::Incomplete);
    EXPECT_EQ(d.back->superPicture(), d.row);
    EXPECT_EQ(d.panel->superPicture(), d.detail);
    // The turn is closed before the snapshot so the snapshot holds the state after the previous
    // edits; the four calls below must then leave it unchanged.
    endTurn();
    auto before = snapshot();
    EXPECT_EQ(editor->addLayers({d.panel}, d.row, 0), AddResult::Incomplete);
    EXPECT_EQ(editor->addLayers({}, d.row, 0), AddResult::Incomplete);
    // A null parent is reported as Incomplete, the same result as an empty list or a parent that
    // cannot host layers.
    EXPECT_EQ(editor->addLayers({d.knob}, nullptr, 0), AddResult::Incomplete);
    EXPECT_EQ(editor->addLayers({d.knob}, d.title, 0), AddResult::Incomplete) << "a text layer hosts nothing";
    EXPECT_EQ(snapshot(), before);

    // The added screen takes the entry screen's size and a free name; moving keeps the name.
    auto screen = std::make_shared<FMScreen>("Home", CGSize{10, 10});
    // kFMNotFound as the index appends, as the check on screens().back() shows; the given 10×10
    // size is replaced by the entry screen's width of 375.
    EXPECT_EQ(editor->addScreens({screen}, d.root, kFMNotFound), AddResult::Added);
    EXPECT_EQ(screen->name(), "Home 2");
    EXPECT_EQ(screen->width(), 375);
    EXPECT_EQ(d.root->screens().back(), screen);
    // After this call Home sits at index 2 of the root's screens and keeps its name, even though
    // "Home 2" now exists.
    editor->_addScreen(d.home, d.settings);
    EXPECT_EQ(d.root->screens()[2], d.home);
    EXPECT_EQ(d.home->name(), "Home");
}

// Extents are read in the layer's own screen both before and after the move; since screen() is
// read again after it, a cross-screen move must keep the same frame relative to the new screen.
TEST_F(StructureTest, ACrossScreenMoveKeepsThePlaceOnTheScreen) {
    struct Row {
        const char* label;
        // Pointers to members keep the rows constant while each one resolves against the document
        // that open() makes for it.
        FMLayerPtr EditDocument::*layer;
        FMLayerPtr EditDocument::*parent;
    };
    const Row rows[] = {
        {"text to another screen", &EditDocument::title, &EditDocument::panel},
        {"out of a turned, scaled parent to another screen", &EditDocument::icon, &EditDocument::panel},
        {"turned, scaled layer into a plain parent", &EditDocument::card, &EditDocument::row},
        {"into a turned, scaled parent on another screen", &EditDocument::row, &EditDocument::card},
        {"into a nested turned layer", &EditDocument::badge, &EditDocument::icon},
        {"within a screen into a group", &EditDocument::knob, &EditDocument::header},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        FMLayerPtr layer = d.*row.layer, parent = d.*row.parent;
        CGRect before = layer->extentsInLayer(layer->screen().get());
        double angle = layer->angleInWorld(), scale = layer->scaleInWorld();
        doUndoRedo([&] { EXPECT_EQ(editor->addLayers({layer}, parent, -1), AddResult::Added); });
        // An ASSERT failure inside this loop returns from the whole test, so the rows after it
        // would not run.
        ASSERT_EQ(layer->superPicture(), parent);
        CGRect after = layer->extentsInLayer(layer->screen().get());
        EXPECT_NEAR(after.origin.x, before.origin.x, 1e-9);
        EXPECT_NEAR(after.origin.y, before.origin.y, 1e-9);
        EXPECT_NEAR(after.size.width, before.size.width, 1e-9);
        EXPECT_NEAR(after.size.height, before.size.height, 1e-9);
        EXPECT_NEAR(layer->angleInWorld(), angle, 1e-9);
        EXPECT_NEAR(layer->scaleInWorld(), scale, 1e-12);
    }
}

// Many layers leave several parents at once, given in an order that is not theirs: they arrive in the given order
// and undo puts every one back in its place; so it does for a layer given with one inside it, or given twice.
TEST_F(StructureTest, LayersFromManyPlacesArriveInTheGivenOrderAndGoBack) {
    using D = EditDocument;
    // Row 0 takes layers from several parents out of their order, row 1 gives Header together with
    // the Title inside it, and row 2 gives the knob twice.
    const std::vector<std::vector<FMLayerPtr D::*>> rows = {
        {&D::knob, &D::badge, &D::slider, &D::back, &D::icon, &D::row},
        {&D::title, &D::knob, &D::header},
        {&D::knob, &D::slider, &D::knob},
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        open(EditDocument::make());
        FMLayerList given;
        for (auto member : rows[r]) given.push_back(d.*member);
        doUndoRedo([&] { editor->addLayers(given, d.settings, -1); });
        // Only row 0 is held to an exact list: Settings must end up holding exactly the six given
        // layers, in the given order. Rows 1 and 2 only go through do, undo and redo.
        if (r == 0) EXPECT_EQ(d.settings->sublayers(), given);
    }
}

// Each row moves layers and then counts the drivers on Home and Detail after the redo; when a
// driver is cut off from one of its ends it is deleted, so both counts can be 0.
TEST_F(StructureTest, DriversFollowTheirLayersOrAreDeleted) {
    struct Row {
        const char* label;
        std::function<FMLayerList(EditDocument&)> moved;
        std::function<FMLayerPtr(EditDocument&)> parent;
        size_t homeLinks, detailLinks;
    };
    const Row rows[] = {
        {"the input alone leaves", [](EditDocument& d) { return FMLayerList{d.slider}; },
         [](EditDocument& d) { return d.detail; }, 0, 0},
        {"the output alone leaves", [](EditDocument& d) { return FMLayerList{d.knob}; },
         [](EditDocument& d) { return d.panel; }, 0, 0},
        {"both ends leave together",
         [](EditDocument& d) {
             return FMLayerList{d.knob, d.slider};
         },
         [](EditDocument& d) { return d.detail; }, 0, 2},
        {"a move within the screen", [](EditDocument& d) { return FMLayerList{d.slider}; },
         [](EditDocument& d) { return d.header; }, 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        open(EditDocument::make());
        doUndoRedo([&] { editor->addLayers(row.moved(d), row.parent(d), 0); });
        EXPECT_EQ(d.home->countOfLinks(), row.homeLinks);
        EXPECT_EQ(d.detail->countOfLinks(), row.detailLinks);
        // Every driver that moved to Detail must report Detail as its screen, not Home.
        for (const auto& link : d.detail->links()) EXPECT_EQ(link->screen(), d.detail);
    }

    // Both ends inside one moved group travel with it.
    auto group = makeLayer("Controls", {100, 525}, {40, 80});
    d.home->addSublayer(group);
    d.slider->removeFromSuperPicture();
    d.knob->removeFromSuperPicture();
    group->addSublayer(d.slider);
    group->addSublayer(d.knob);
    endTurn();
    doUndoRedo([&] { editor->addLayers({group}, d.settings, 0); });
    // Both of Home's drivers have their two ends inside the group, so both reach Settings with it.
    EXPECT_EQ(d.settings->countOfLinks(), 2u);

    // A driver that cannot follow (the new screen already drives that property) is deleted, not left behind.
    open(EditDocument::make());
    auto other = std::make_shared<FMLink>();
    // This driver already outputs the knob's CenterY on Detail, so Home's driver of that same
    // output has no place there after the move.
    other->initWithInputLayer(d.back, PropertyId::CenterX, d.knob, PropertyId::CenterY);
    d.detail->insertObjectInLinksAtIndex(other, 0);
    int beeps = 0;
    setSystemBeepHook([&] { ++beeps; });
    doUndoRedo([&] { editor->addLayers({d.knob, d.slider}, d.detail, 0); });
    // The hook is reset because its lambda refers to the local beeps, which goes out of scope when
    // the test ends.
    setSystemBeepHook(nullptr);
    // One beep over do, undo and redo together: the refusal sounds only on the first do.
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(d.home->countOfLinks(), 0u);
    EXPECT_EQ(d.detail->countOfLinks(), 2u) << "the existing driver and the one that could follow";
}

TEST_F(StructureTest, LeavingThePrototypeDeletesTheEventsStartingThere) {
    // The Dot of the component sends "changed" out; moved into Home, that event goes, and with it the
    // listener on the instance.
    auto steps = doUndoRedo([&] { editor->addLayers({d.dot}, d.home, -1); });
    // Dot's outgoing event leaves Toggle, whose count drops to 1; the listener that matched it on
    // the instance leaves the root, leaving 3 there.
    EXPECT_EQ(d.toggle->countOfTransitions(), 1u);
    EXPECT_EQ(d.root->countOfTransitions(), 3u);
    EXPECT_EQ(steps.actionName, "Reorder Layer");
}

TEST_F(StructureTest, ImportIDsStayOnlyWithinScreensOfTheSameNode) {
    // Detail and Settings share one import node, so layers moving between them keep their
    // identifiers.
    d.detail->setImportID(std::string("node-1"));
    d.settings->setImportID(std::string("node-1"));
    d.row->setImportID(std::string("row"));
    d.badge->setImportID(std::string("badge"));
    auto child = makeLayer("Child");
    child->setImportID(std::string("child"));
    d.badge->addSublayer(child);
    // This move is not wrapped in doUndoRedo, and endTurn closes it before the next edit begins.
    editor->addLayers({d.row}, d.settings, 0);
    endTurn();
    EXPECT_EQ(d.row->importID(), "row") << "between screens of the same node";
    doUndoRedo([&] { editor->addLayers({d.badge}, d.detail, 0); });
    // Home shares no node with Detail, so the badge and its child both lose their identifiers.
    EXPECT_FALSE(d.badge->importID());
    EXPECT_FALSE(child->importID());
    // The fourth argument false is the importer's path; the identifier is set only after this move
    // so the next move shows that it is kept.
    editor->addLayers({d.title}, d.detail, 0, false);
    endTurn();
    d.title->setImportID(std::string("t"));
    editor->addLayers({d.title}, d.settings, 0, false);
    EXPECT_EQ(d.title->importID(), "t") << "the importer keeps its identifiers";
}

// After this setup, Outer shows On and Settings shows Outer, so Toggle may not come to hold Outer.
TEST_F(StructureTest, AComponentCycleIsRefusedWithTwo) {
    // Toggle inside Outer; Outer's instance sits on Settings.
    auto outer = std::make_shared<FMPrototype>();
    auto outerScreen = std::make_shared<FMScreen>("Outer", CGSize{100, 50});
    outer->addScreen(outerScreen);
    outerScreen->addSublayer(d.on->createComponentInstance());
    d.root->addComponent(outer);
    d.settings->addSublayer(outerScreen->createComponentInstance());
    endTurn();

    struct Row {
        const char* label;
        std::function<int64_t(FMEditController&, EditDocument&)> edit;
        int64_t result;
    };
    const Row rows[] = {
        {"an instance into its own component",
         [](FMEditController& e, EditDocument& d) { return e.addLayers({d.off->createComponentInstance()}, d.on, 0); },
         2},
        {"the document's instance moved into its component",
         [](FMEditController& e, EditDocument& d) { return e.addLayers({d.button}, d.dot, 0); }, 2},
        {"through a nested component",
         [outerScreen](FMEditController& e, EditDocument& d) {
             // outerScreen is captured by value because the lambda runs later in the loop below,
             // after this local setup.
             return e.addLayers({outerScreen->createComponentInstance()}, d.off, 0);
         },
         2},
        {"a screen holding an instance into the component",
         [](FMEditController& e, EditDocument& d) {
             auto screen = std::make_shared<FMScreen>("New", CGSize{10, 10});
             screen->addSublayer(d.on->createComponentInstance());
             return e.addScreens({screen}, d.toggle, 0);
         },
         2},
        {"no cycle",
         [](FMEditController& e, EditDocument& d) {
             return e.addLayers({d.off->createComponentInstance()}, d.detail, 0);
         },
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The rows are not reopened between runs; the one row that adds something comes last, so
        // earlier rows start from the same document.
        auto before = snapshot();
        bool couldUndo = undo->canUndo();
        EXPECT_EQ(row.edit(*editor, d), row.result);
        endTurn();
        // A refused cycle must leave the archive unchanged and must not push an undo step.
        if (row.result == 2) {
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(undo->canUndo(), couldUndo) << "nothing registered";
        }
    }
    // The first argument is the one being placed inside the second; Toggle cannot hold itself, nor
    // Outer, which already shows Toggle.
    EXPECT_FALSE(editor->canInsertPrototype(d.toggle, d.toggle));
    EXPECT_FALSE(editor->canInsertPrototype(outer, d.toggle));
    EXPECT_TRUE(editor->canInsertPrototype(d.toggle, outer)) << "Outer may hold Toggle";
    EXPECT_TRUE(editor->canInsertLayers({d.button}, d.root)) << "layers already in the target are not checked";
}

TEST_F(StructureTest, ACycleAlreadyInTheDocumentDoesNotHangTheCheck) {
    // Two components that show each other (a document the reader would refuse).
    auto a = std::make_shared<FMPrototype>(), b = std::make_shared<FMPrototype>();
    auto sa = std::make_shared<FMScreen>("A", CGSize{10, 10}), sb = std::make_shared<FMScreen>("B", CGSize{10, 10});
    a->addScreen(sa);
    b->addScreen(sb);
    sa->addSublayer(sb->createComponentInstance());
    sb->addSublayer(sa->createComponentInstance());
    // a and b are in no prototype of the document, but each shows the other, so the check must
    // stop without following them forever.
    EXPECT_TRUE(editor->canInsertPrototype(a, d.root));
    EXPECT_EQ(editor->addLayers({sa->createComponentInstance()}, d.settings, 0), AddResult::Added);
}

TEST_F(StructureTest, RemovingTheLastScreenLeavesArtboardOne) {
    auto single = std::make_shared<FMPrototype>();
    auto only = std::make_shared<FMScreen>("Only", CGSize{320, 480});
    only->setBackgroundColor(makeFMColor(1, 2, 3, 255));
    only->addSublayer(makeLayer("Thing"));
    single->addScreen(only);
    // The fixture's document is replaced by one that has a single screen with content, so deleting
    // that screen leaves the prototype with none.
    editor->setBasePrototype(single);
    endTurn();
    auto steps = doUndoRedo([&] { editor->removeLayers({only}); });
    EXPECT_EQ(steps.actionName, "Delete Layer");
    ASSERT_EQ(single->countOfScreens(), 1u);
    FMScreenPtr fresh = single->entryScreen();
    EXPECT_NE(fresh, only);
    EXPECT_EQ(fresh->name(), "Artboard 1");
    EXPECT_EQ(fresh->width(), 320);
    // The new screen copies the old screen's width and background colour, because the old screen
    // had content.
    EXPECT_EQ(fresh->backgroundColor(), makeFMColor(1, 2, 3, 255)) << "the old screen had content";
    EXPECT_EQ(editor->currentScreen(), fresh);

    // A screen that is not in its prototype is refused before anything changes.
    auto stray = std::make_shared<FMScreen>("Stray", CGSize{1, 1});
    // Both calls return false before anything changes.
    EXPECT_FALSE(editor->removeScreen(stray));
    EXPECT_FALSE(editor->removeScreen(nullptr));
}

TEST_F(StructureTest, RemovingAComponentScreenShowsTheNeighbour) {
    auto third = std::make_shared<FMScreen>("Third", CGSize{60, 30});
    d.toggle->addScreen(third);
    auto onInstance = d.on->createComponentInstance();
    auto thirdInstance = third->createComponentInstance();
    // The turn is closed after both instances are placed, so the undo steps below cover only the
    // two removals.
    d.settings->addSublayer(onInstance);
    d.settings->addSublayer(thirdInstance);
    endTurn();
    doUndoRedo([&] {
        EXPECT_TRUE(editor->removeScreen(d.on));
        EXPECT_TRUE(editor->removeScreen(third));
    });
    // Whichever neighbour On's instance showed after the first removal, removing Third moves any
    // instance on it to Off, so both checks expect Off.
    EXPECT_EQ(onInstance->componentScreen(), d.off) << "the last screen's instances show the one before";
    EXPECT_EQ(thirdInstance->componentScreen(), d.off);
}

// A driver put on Detail directly (as a document might hold it).
FMLinkPtr driverOnDetail(const FMLayerPtr& input, int64_t inputProperty, const FMLayerPtr& output,
                         int64_t outputProperty, EditDocument& d) {
    auto link = std::make_shared<FMLink>();
    link->initWithInputLayer(input, inputProperty, output, outputProperty);
    d.detail->insertObjectInLinksAtIndex(link, 0);
    return link;
}

TEST_F(StructureTest, AddingADriverRefusesBeforeItLeavesItsScreen) {
    int beeps = 0;
    setSystemBeepHook([&] { ++beeps; });
    struct Row {
        const char* label;
        std::function<FMLinkPtr(EditDocument&)> link;
        std::function<FMScreenPtr(EditDocument&)> screen;
    };
    const Row rows[] = {
        {"onto its own screen", [](EditDocument& d) { return d.slideY; }, [](EditDocument& d) { return d.home; }},
        {"a second driver of the same output",
         [](EditDocument& d) { return driverOnDetail(d.badge, PropertyId::CenterX, d.knob, PropertyId::Opacity, d); },
         [](EditDocument& d) { return d.home; }},
        {"a property driving itself",
         [](EditDocument& d) { return driverOnDetail(d.back, PropertyId::CenterX, d.back, PropertyId::CenterX, d); },
         [](EditDocument& d) { return d.settings; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row reopens the document before building its link, so the snapshot taken next
        // already includes a link placed by driverOnDetail.
        open(EditDocument::make());
        FMLinkPtr link = row.link(d);
        FMScreenPtr home = link->screen();
        auto before = snapshot();
        // The beep count is reset for each row, so each refusal must beep exactly once.
        beeps = 0;
        editor->addLink(link, row.screen(d));
        endTurn();
        EXPECT_EQ(beeps, 1);
        EXPECT_EQ(link->screen(), home) << "a refused driver stays where it was";
        EXPECT_EQ(snapshot(), before);
    }
    setSystemBeepHook(nullptr);

    // Moving a driver to another screen, and a media-time driver pausing its media.
    open(EditDocument::make());
    auto media = std::make_shared<FMLink>();
    media->initWithInputLayer(d.slider, PropertyId::CenterX, d.badge, PropertyId::MediaTime);
    // MediaTime is set before the driver is added; after the add the media must be paused and the
    // property must not be frozen.
    d.badge->setProperty(PropertyId::MediaTime, true);
    auto steps = doUndoRedo([&] { editor->addLink(media, d.home); });
    EXPECT_TRUE(d.badge->mediaPaused());
    EXPECT_FALSE(d.badge->isPropertyFrozen(PropertyId::MediaTime));
    // With no index given, the driver is appended after Home's existing drivers.
    EXPECT_EQ(d.home->links().back(), media);
    steps = doUndoRedo([&] { editor->addLink(d.slideFade, d.detail, 0); });
    // Moving an existing driver to another screen is still registered under "Create Driver".
    EXPECT_EQ(steps.actionName, "Create Driver");
    EXPECT_EQ(d.slideFade->screen(), d.detail);
    // Home held two drivers plus the media driver, three in all; slideFade leaves for Detail, so
    // two remain.
    EXPECT_EQ(d.home->countOfLinks(), 2u);
}

}  // namespace
}  // namespace fm::testing
