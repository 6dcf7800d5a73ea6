#pragma once
// What the editing tests share: an edit controller on its own undo manager over a small but complete document,
// a recorder of the edit notifications, and a check that runs an edit, undoes and redoes it, comparing the
// document's archive with the snapshots taken before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "platform/foundation/Files.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/foundation/UndoManager.h"
#include "support/prototype_compare.h"
#include "support/prototype_fixtures.h"

namespace fm::testing {

// Records the edit notifications as "<short name> <object>", the object by its name ("nil" without one,
// "editor" for the edit controller).
class NotificationRecorder {
public:
    NotificationRecorder() {
        token_ = NotificationCenter::defaultCenter().addObserver("", nullptr, [this](const Notification& n) {
            std::string name = shortName(n.name);
            if (name.empty()) return;
            std::string object = "nil";
            if (auto layer = n.objectAs<FMLayer>())
                object = layer->name().value_or("?");
            else if (n.objectAs<FMEditController>())
                object = "editor";
            notes_.push_back(name + " " + object);
        });
    }
    ~NotificationRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    std::vector<std::string> take() { return std::exchange(notes_, {}); }

    static std::string shortName(const std::string& name) {
        if (name == ScreenAffectedNotification) return "screenAffected";
        if (name == FMLayerListChangedNotification) return "layerListChanged";
        if (name == AddScreensNotification) return "screensAdded";
        if (name == OptionalsChangedNotification) return "optionalsChanged";
        if (name == AnimationChangedNotification) return "animationChanged";
        return {};
    }

private:
    NotificationCenter::Token token_ = 0;
    std::vector<std::string> notes_;
};

// The screens named by "screenAffected" notes, as a set.
inline std::set<std::string> affectedScreens(const std::vector<std::string>& notes) {
    std::set<std::string> screens;
    for (const auto& note : notes)
        if (note.rfind("screenAffected ", 0) == 0) screens.insert(note.substr(15));
    return screens;
}

// A document small enough to reason about, with one of everything the structure edits care about:
//   Home (375 x 667 at 0, 0): Header [Title (text), Badge], Card (turned 30 degrees, scale 2, anchor
//     (0.25, 0.75)) [Icon], Slider, Knob, Button (an instance of Toggle's "Off")
//     drivers: Slider.x -> Knob.y, Slider.x -> Knob.opacity
//   Detail (at 500, 0): Back, Panel [Row]
//   Settings (at 1000, 0): empty
//   events: tap Badge -> Detail, tap Back -> Home, tap Slider -> Button sending "toggle", Button's "changed"
//     -> Settings
//   component Toggle: Off [Dot], On; Off's "toggle" -> On, tap Dot sends "changed" out.
struct EditDocument {
    FMPrototypePtr root, toggle;
    FMScreenPtr home, detail, settings, off, on;
    FMLayerPtr header, title, badge, card, icon, slider, knob, button, back, panel, row, dot;
    FMLinkPtr slideY, slideFade;

    static EditDocument make() {
        EditDocument d;
        d.root = std::make_shared<FMPrototype>();
        d.toggle = std::make_shared<FMPrototype>();
        d.off = std::make_shared<FMScreen>("Off", CGSize{60, 30});
        d.on = std::make_shared<FMScreen>("On", CGSize{60, 30});
        d.dot = makeLayer("Dot", {15, 15}, {26, 26});
        d.off->addSublayer(d.dot);
        d.on->addSublayer(makeLayer("Dot", {45, 15}, {26, 26}));
        d.toggle->addScreen(d.off);
        d.toggle->addScreen(d.on);
        appendTransition(d.toggle, makeEvent(EventType::ComponentEvent, d.off, d.on, std::string("toggle")));
        appendTransition(d.toggle, makeEvent(EventType::Tap, d.dot, nullptr, std::nullopt, std::string("changed")));

        d.home = std::make_shared<FMScreen>("Home", CGSize{375, 667});
        d.detail = std::make_shared<FMScreen>("Detail", CGSize{375, 667});
        d.settings = std::make_shared<FMScreen>("Settings", CGSize{375, 667});
        d.detail->setPosition({500, 0});
        d.settings->setPosition({1000, 0});

        d.header = makeLayer("Header", {187.5, 40}, {375, 80});
        d.title = FMLayer::textLayer();
        d.title->setName(std::string("Title"));
        d.title->setPosition({100, 40});
        d.badge = makeLayer("Badge", {340, 40}, {30, 30});
        d.header->addSublayer(d.title);
        d.header->addSublayer(d.badge);
        d.card = makeLayer("Card", {200, 300}, {100, 60});
        d.card->setAnchorPoint({0.25, 0.75});
        d.card->setAngle(30);
        d.card->setScale(2);
        d.icon = makeLayer("Icon", {20, 20}, {16, 16});
        d.icon->setAngle(10);
        d.card->addSublayer(d.icon);
        d.slider = makeLayer("Slider", {100, 500}, {20, 20});
        d.knob = makeLayer("Knob", {100, 550}, {20, 20});
        d.button = d.off->createComponentInstance();
        d.button->setName(std::string("Button"));
        d.button->setPosition({187, 600});
        for (const auto& layer : {d.header, d.card, d.slider, d.knob, d.button}) d.home->addSublayer(layer);

        d.back = makeLayer("Back", {30, 30}, {40, 40});
        d.panel = makeLayer("Panel", {187.5, 300}, {300, 200});
        d.row = makeLayer("Row", {150, 50}, {280, 40});
        d.panel->addSublayer(d.row);
        d.detail->addSublayer(d.back);
        d.detail->addSublayer(d.panel);

        for (const auto& screen : {d.home, d.detail, d.settings}) d.root->addScreen(screen);
        d.root->addComponent(d.toggle);

        d.slideY = std::make_shared<FMLink>();
        d.slideY->initWithInputLayer(d.slider, PropertyId::CenterX, d.knob, PropertyId::CenterY);
        d.slideY->addKeyframe(std::make_shared<FMKeyframe>(300, 650));
        d.home->insertObjectInLinksAtIndex(d.slideY, 0);
        d.slideFade = std::make_shared<FMLink>();
        d.slideFade->initWithInputLayer(d.slider, PropertyId::CenterX, d.knob, PropertyId::Opacity);
        d.slideFade->addKeyframe(std::make_shared<FMKeyframe>(300, 0));
        d.home->insertObjectInLinksAtIndex(d.slideFade, 1);

        // Layers with touch events of their own do not pass touches on (the editor keeps it so).
        for (const auto& layer : {d.badge, d.back, d.slider, d.dot}) layer->setForwardUnusedTouches(false);
        appendTransition(d.root, makeEvent(EventType::Tap, d.badge, d.detail));
        appendTransition(d.root, makeEvent(EventType::Tap, d.back, d.home));
        appendTransition(d.root, makeEvent(EventType::Tap, d.slider, d.button, std::nullopt, std::string("toggle")));
        appendTransition(d.root, makeEvent(EventType::ComponentEvent, d.button, d.settings, std::string("changed")));
        return d;
    }
};

// Two archives of a prototype are equal; when not, the differences are reported field by field.
inline void expectSameArchive(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& now, const char* what) {
    if (now == expected) return;
    ADD_FAILURE() << what;
    auto a = unarchivePrototype(expected), b = unarchivePrototype(now);
    ASSERT_TRUE(a && b);
    PrototypeComparison().run(*a, *b);
}

// The document's user defaults go to a private folder (removed at exit), never to the user's own settings.
inline void useTemporaryConfigHome() {
    // The exit handler is registered while this static is being made, so it runs after the static's destructor:
    // the path is never destroyed (a destroyed string could name anything, the working folder say).
    static const std::string* folder = [] {
        auto* path = new std::string(files::createUniqueTemporaryDirectory());
        setenv("XDG_CONFIG_HOME", path->c_str(), 1);
        std::atexit([] { files::removeItem(*folder); });
        return path;
    }();
}

class EditTest : public ::testing::Test {
protected:
    void SetUp() override {
        useTemporaryConfigHome();
        registerModelArchiveClasses();
        undo = std::make_shared<UndoManager>();
        editor = std::make_shared<FMEditController>();
        editor->setUndoManager(undo);
        open(EditDocument::make());
    }

    // Makes `document` the edited one, with nothing to undo.
    void open(EditDocument document) {
        d = std::move(document);
        editor->setBasePrototype(d.root);
        endTurn();
        notes.take();
    }

    // The main loop's end of a turn: closes the undo group of the event.
    static void endTurn() { runEndOfTurnCallbacks(); }
    // The views that follow the document catch up with a change (a canvas lays its screens out shortly after their
    // list changes); nothing to do without views.
    virtual void settleViews() {}

    std::vector<uint8_t> snapshot() const { return archivePrototype(editor->basePrototype()); }

    // The document's archive equals `expected`; when not, the differences are reported field by field.
    void expectDocument(const std::vector<uint8_t>& expected, const char* what) const {
        expectSameArchive(expected, snapshot(), what);
    }

    struct Steps {
        std::string actionName;      // of the edit
        std::string redoActionName;  // after undo (operations that name their action always rename it)
        std::vector<std::string> doNotes, undoNotes, redoNotes;
    };

    // Runs the edit as one event, then undo and redo, each compared with the archive snapshots.
    Steps doUndoRedo(const std::function<void()>& edit) {
        Steps steps;
        auto before = snapshot();
        notes.take();
        edit();
        endTurn();
        settleViews();
        steps.doNotes = notes.take();
        auto after = snapshot();
        EXPECT_NE(after, before) << "the edit changed nothing";
        steps.actionName = undo->undoActionName();
        EXPECT_TRUE(undo->canUndo());
        undo->undo();
        settleViews();
        steps.undoNotes = notes.take();
        expectDocument(before, "undo does not restore the document");
        steps.redoActionName = undo->redoActionName();
        EXPECT_TRUE(undo->canRedo());
        undo->redo();
        settleViews();
        steps.redoNotes = notes.take();
        expectDocument(after, "redo does not make the edit again");
        EXPECT_TRUE(undo->canUndo());
        return steps;
    }

    NotificationRecorder notes;
    std::shared_ptr<UndoManager> undo;
    FMEditControllerPtr editor;
    EditDocument d;
};

}  // namespace fm::testing
