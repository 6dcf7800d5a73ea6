// Linking on the canvas: arrow order and levels, arrow modes, the event button's place, the events a link makes
// across component levels (on the real edit controller, undone byte for byte, read back by python's plistlib),
// and the link drag itself, scripted on virtual time.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "canvas/CanvasLinking.h"
#include "canvas/ConnectionViews.h"
#include "canvas/FMEventView.h"
#include "canvas_fixture.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Files.h"
#include "support/prototype_python.h"

namespace fm::testing {
namespace {

EditorStatePtr entered(const FMLayerPtr& instance) {
    auto state = std::make_shared<EditorState>();
    state->setComponent(instance);
    return state;
}

// ---- Arrow order and levels ----------------------------------------------------------------------------------------

// Screens S0..S(n-1), each with a layer; events from screen a's layer to screen b (−1: no destination).
struct Strip {
    // Each Strip owns a fresh prototype, so every case starts with no events.
    FMPrototypePtr root = std::make_shared<FMPrototype>();
    std::vector<FMScreenPtr> screens;
    // Screen i is 100 points wide at x = 150·i, so neighbours leave a 50-point gap (n = 3 puts S0
    // at 0, S1 at 150 and S2 at 300). Screen i is at index i of both `root` and `screens`, and
    // holds a single layer Li as sublayer 0, which link() uses as the event's source.
    explicit Strip(int n) {
        for (int i = 0; i < n; ++i) {
            auto screen = std::make_shared<FMScreen>("S" + std::to_string(i), CGSize{100, 100});
            screen->setPosition({150.0 * i, 0});
            screen->addSublayer(makeLayer("L" + std::to_string(i)));
            root->addScreen(screen);
            screens.push_back(screen);
        }
    }
    // The source is the first sublayer of screen `from`, and a negative `to` passes a null
    // destination. The name becomes the sent message, which describe() and the cell check read
    // back. The event is appended to the root's transitions before it is returned.
    FMEventPtr link(int from, int to, const std::string& name) {
        auto event = makeEvent(EventType::Tap, screens[from]->sublayers()[0],
                               to < 0 ? nullptr : FMLayerPtr(screens[to]), std::nullopt, std::string(name));
        appendTransition(root, event);
        return event;
    }
};

// Joins "message:level" in placement order, separated by spaces, giving strings such as "a:0 b:1".
// It dereferences sentMessage() unchecked, so every event needs one, which Strip::link always
// supplies.
std::string describe(const std::vector<ArrowPlacement>& placements) {
    std::string out;
    for (const auto& p : placements)
        out += (out.empty() ? "" : " ") + *p.event->sentMessage() + ":" + std::to_string(p.level);
    return out;
}

// An event between distinct screens a < b takes the gap cells a..b−1, and an event to itself or to
// nowhere takes the one cell of its screen. Events whose cells overlap cannot share a level.
TEST(ArrowPlacementTest, OrderAndLevelsFollowSpansAndTheCurrentScreen) {
    struct Case {
        const char* what;
        std::vector<std::tuple<int, int, const char*>> links;
        int current;  // −1: none
        const char* expected;
    };
    // Worked case three: self (1→1) and next (1→2) both take cell 1, so the narrower self goes on
    // level 0 and next is pushed to level 1, while out (cell 2) and home (cell 0) stay on level 0.
    // In case four, with S3 current, b (2→3) is placed first, and c (0→2) overlaps a's cell 0, so
    // it rises to level 1.
    const std::vector<Case> cases = {
        {"two events between the same adjacent screens", {{0, 1, "a"}, {1, 0, "b"}}, -1, "a:0 b:1"},
        {"a wide event goes after the narrow ones, above both gaps",
         {{0, 2, "wide"}, {0, 1, "left"}, {1, 2, "right"}},
         -1,
         "left:0 right:0 wide:1"},
        {"to itself or nowhere covers one cell",
         {{1, 2, "next"}, {1, 1, "self"}, {2, -1, "out"}, {0, 0, "home"}},
         -1,
         "self:0 out:0 home:0 next:1"},
        {"events touching the current screen come first", {{0, 1, "a"}, {2, 3, "b"}, {0, 2, "c"}}, 3, "b:0 a:0 c:1"},
        {"the wide event touching the current screen is placed first", {{0, 1, "a"}, {0, 2, "c"}}, 2, "c:0 a:1"},
    };
    // Each case gets its own four-screen strip, so links from earlier cases never take cells.
    for (const auto& c : cases) {
        Strip s(4);
        for (const auto& [from, to, name] : c.links) s.link(from, to, name);
        // A `current` of −1 passes a null screen, so no event counts as touching the current
        // screen.
        const auto placements = arrowPlacements(*s.root, c.current < 0 ? nullptr : s.screens[c.current]);
        EXPECT_EQ(describe(placements), c.expected) << c.what;
    }
}

TEST(ArrowPlacementTest, RandomDocumentsNeverShareACellOnALevel) {
    // A fixed seed makes every run build the same documents, so a failing case repeats.
    std::mt19937 random(22);
    // The last document has 2,000 events of three widths: many equal keys for the sort.
    std::vector<std::pair<int, int>> shapes;  // screens, events
    // Forty documents of 1 to 8 screens with 0 to 59 events each, plus one of 3 screens with 2,000
    // events.
    for (int i = 0; i < 40; ++i) shapes.emplace_back(1 + int(random() % 8), int(random() % 60));
    shapes.emplace_back(3, 2000);
    for (const auto& [n, t] : shapes) {
        Strip s(n);
        for (int e = 0; e < t; ++e) {
            // `to` ranges over −1..n−1, and −1 makes an event with no destination.
            const int to = int(random() % (n + 1)) - 1;
            s.link(int(random() % n), to, "e" + std::to_string(e));
        }
        // The current screen is drawn at random, so both the touching and the non-touching groups
        // get exercised.
        const FMScreenPtr current = s.screens[random() % n];
        const auto placements = arrowPlacements(*s.root, current);
        ASSERT_EQ(placements.size(), size_t(t));
        // `seen` proves each event is placed once, and the size check above proves none is
        // dropped.
        std::set<const FMEvent*> seen;
        // Maps a (level, cell) pair to the message of the event holding it, so a collision names
        // both events.
        std::map<std::pair<int64_t, size_t>, std::string> taken;
        // `touching` starts true because the touching group, when it exists, must come first.
        // `lastWidth` holds the previous width within the current group.
        bool touching = true;
        size_t lastWidth = 0;
        for (const auto& p : placements) {
            EXPECT_TRUE(seen.insert(p.event.get()).second);
            // Returns the screen's position in `s.screens`, or `s.screens.size()` when the screen
            // is not there.
            const auto index = [&](const FMScreenPtr& screen) {
                return size_t(std::find(s.screens.begin(), s.screens.end(), screen) - s.screens.begin());
            };
            const size_t a = index(p.event->sourceArtboard());
            // A missing destination yields a null screen, and an event with no destination then
            // spans only its source screen, with width 0.
            const FMScreenPtr destination = p.event->destination() ? p.event->destination()->screen() : nullptr;
            const size_t b = destination ? index(destination) : a;
            const size_t first = std::min(a, b), last = std::max(a, b);
            const bool touches = p.event->sourceArtboard() == current || destination == current;
            // The current screen's events first, each group narrowest first.
            if (touching && !touches) lastWidth = 0;
            // After the first non-touching event, a touching one may never follow.
            EXPECT_FALSE(!touching && touches);
            touching = touches;
            // Within a group, an event is never narrower than the one before it.
            EXPECT_GE(last - first, lastWidth);
            lastWidth = last - first;
            // This is the cell range from the test above. An event 0→2 covers cells 0 and 1 (h =
            // last = 2), and 2→2 covers cell 2 alone (h = min(n, 3)).
            const size_t h = !destination || destination == p.event->sourceArtboard() ? std::min<size_t>(n, last + 1)
                                                                                      : last;
            for (size_t i = first; i < h; ++i) {
                // The emplace returns false when another event already holds that cell on that
                // level.
                auto [it, fresh] = taken.emplace(std::make_pair(p.level, i), *p.event->sentMessage());
                EXPECT_TRUE(fresh) << "level " << p.level << " cell " << i << ": " << it->second << " and "
                                   << *p.event->sentMessage();
            }
        }
    }
}

// ---- The canvas's arrows and event button --------------------------------------------------------------------------

class LinkingCanvasTest : public DocumentCanvasTest {
protected:
    // The position of the event button in the window.
    QPoint buttonOrigin() const { return canvas->eventView()->pos(); }
};

// The canvas keeps exactly one arrow per placement, in the same order and at the same level as
// arrowPlacements computes for the current screen. After an event is removed, the existing arrow
// layers are reused rather than recreated.
TEST_F(LinkingCanvasTest, ArrowsAreRebuiltInPlacementOrderReusingTheirLayers) {
    const auto expected = arrowPlacements(*d.root, editor->currentScreen());
    ASSERT_EQ(canvas->arrows().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(canvas->arrows()[i]->event(), expected[i].event) << i;
        EXPECT_EQ(canvas->arrows()[i]->arrowLevel(), expected[i].level) << i;
    }
    // The container holds them in the same order.
    const auto& container = canvas->arrows()[0]->superlayer()->sublayers();
    ASSERT_EQ(container.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(container[i], canvas->arrows()[i]) << i;
    // These are kept as pointers so that identity, not equality, can be checked after the rebuild.
    const auto firstArrow = canvas->arrows()[0];
    const auto lastArrow = canvas->arrows().back();
    // Removing the first transition leaves one arrow fewer, which exercises the path that drops
    // surplus layers.
    editor->removeEvent(d.root->transitions()[0]);
    settle();
    ASSERT_EQ(canvas->arrows().size(), expected.size() - 1);
    // The same layer object sits at index 0 after the rebuild.
    EXPECT_EQ(canvas->arrows()[0], firstArrow);
    // The surplus layer left its container.
    EXPECT_EQ(lastArrow->superlayer(), nullptr);
}

TEST_F(LinkingCanvasTest, WhereArrowsOverlapTheCurrentScreensArrowWins) {
    // Both start on Home; only the first ends on the current screen, Detail.
    auto near = makeEvent(EventType::LongPress, d.header, d.detail);
    auto far = makeEvent(EventType::LongPress, d.card, d.settings);
    // `far` is added before `near`, so the arrow that wins the hit test cannot owe its win to
    // being added first.
    editor->addEvent(far, -1);
    editor->addEvent(near, -1);
    editor->setCurrentScreen(d.detail);
    settle();
    std::shared_ptr<FMArrow> nearArrow, farArrow;
    for (const auto& arrow : canvas->arrows()) {
        if (arrow->event() == near) nearArrow = arrow;
        if (arrow->event() == far) farArrow = arrow;
    }
    ASSERT_TRUE(nearArrow && farArrow);
    // Both arrows go on level 6 so that their lines run along the same height and overlap.
    for (const auto& arrow : {nearArrow, farArrow}) {
        arrow->setArrowLevel(6);
        arrow->updatePath();
    }
    // Level L runs 32 + 32·L points above Home's top, so level 6 lies at −32 − 192 = −224, halfway
    // between Home and Detail. The formula takes Home's top to be at canvas y 0.
    const CGPoint between{(centreOf(d.home).x + centreOf(d.detail).x) / 2, -32 - 6 * 32};
    // This confirms in view coordinates that `far` really is under the point, so the next check
    // tests a genuine overlap.
    ASSERT_TRUE(farArrow->isUnderPoint(canvas->convertPointToView(between, overlay)));
    // eventArrowAtPoint takes canvas coordinates and prefers the arrow that ends on the current
    // screen.
    EXPECT_EQ(canvas->eventArrowAtPoint(between), nearArrow);
}

TEST_F(LinkingCanvasTest, ArrowModesFollowSelectionCurrentScreenAndCurrentEvent) {
    // Home is current; the Badge -> Detail event touches it, nothing leads from Detail to Settings.
    auto away = makeEvent(EventType::Tap, d.row, d.settings);
    editor->addEvent(away, -1);
    editor->setCurrentScreen(d.home);
    settle();
    // This assumes the fixture's first transition is the Badge → Detail event described in the
    // comment above.
    const FMEventPtr touching = d.root->transitions()[0];
    // Returns −1 when no arrow shows the event.
    auto modeOf = [&](const FMEventPtr& event) {
        for (const auto& arrow : canvas->arrows())
            if (arrow->event() == event) return arrow->mode();
        return int64_t(-1);
    };
    struct Case {
        bool select;
        bool current;  // the away event is the current event
        int64_t touchingMode, awayMode;
    };
    // Across all four cases the touching event's mode stays 0. The away event's mode is 0 when it
    // is neither selected nor current, 2 when its source is selected, and 1 whenever it is the
    // current event.
    for (const Case& c :
         std::vector<Case>{{false, false, 0, 0}, {true, false, 0, 2}, {true, true, 0, 1}, {false, true, 0, 1}}) {
        editor->setSelection(c.select ? FMLayerList{d.badge} : FMLayerList{});
        // Home is set again in each case, so it is current whatever the selection change did.
        editor->setCurrentScreen(d.home);
        editor->setCurrentEvent(c.current ? away : nullptr);
        settle();
        EXPECT_EQ(modeOf(touching), c.touchingMode) << c.select << c.current;
        EXPECT_EQ(modeOf(away), c.awayMode) << c.select << c.current;
    }
}

TEST_F(LinkingCanvasTest, EventButtonSitsRightOfTheItemAlongItsCentreLine) {
    // The canvas shows (−50, −200) at the window's top-left corner.
    auto box = makeLayer("Box", {200, 300}, {100, 50});
    editor->addLayer(box, d.detail, -1);
    // Centre in canvas points. The window's top-left shows (−50, −200) at zoom 1, so window x =
    // canvas x + 50 and window y = canvas y + 200.
    const CGPoint c = centreOf(box);
    struct Case {
        double angle, width;
        double reach;  // from the centre to the right edge along the horizontal
    };
    for (const Case& k :
         std::vector<Case>{{0, 100, 50}, {90, 100, 25}, {60, 100, 25 / std::sin(kPi / 3)}, {0, 0, 0.0005}}) {
        box->setAngle(k.angle);
        box->setSize({k.width, 50});
        editor->setSelection({box});
        settle();
        ASSERT_TRUE(canvas->eventView()->isVisible());
        // The button's left edge sits 8 points past the box's right edge, and its top sits 9.5
        // points above the centre line, both rounded half away from zero. For the unturned box
        // that puts the left edge 50 + 50 + 8 = 108 window points right of the centre's canvas x.
        const QPoint expected(int(roundHalfAway(c.x + 50 + k.reach + 8)), int(roundHalfAway(c.y + 200 - 9.5)));
        EXPECT_EQ(buttonOrigin(), expected) << k.angle << " " << k.width;
    }
    // The picker offers a new message from the parent only inside a component.
    canvas->eventView()->showPopup();
    EXPECT_TRUE(canvas->eventView()->popoverShown());
    EXPECT_EQ(canvas->eventView()->picker()->selection(), FMLayerList{box});
    EXPECT_FALSE(canvas->eventView()->picker()->newMessageButton());
    // Inside Button, with Dot selected, the picker does offer a new message.
    editor->pushComponent(d.button);
    editor->setSelection({d.dot});
    canvas->eventView()->showPopup();
    EXPECT_TRUE(canvas->eventView()->picker()->newMessageButton());
    // Leaving the component and selecting the box again restores the outside state before the
    // scroll check.
    editor->popComponent();
    editor->setSelection({box});
    settle();
    // Scrolled out of view: parked.
    setZoom(1, {5000, 5000});
    EXPECT_EQ(buttonOrigin(), QPoint(-1000, -1000));
    // With no selection the button hides altogether.
    editor->setSelection({});
    settle();
    EXPECT_FALSE(canvas->eventView()->isVisible());
}

// ---- Event creation ------------------------------------------------------------------------------------------------

// Home holds A, an instance of Outer; Outer's screen Face holds B, an instance of Inner; Inner's screen Core holds
// the layer Deep. Detail holds X, another instance of Outer.
struct NestedDocument {
    FMPrototypePtr root, outer, inner;
    FMScreenPtr home, detail, face, core;
    FMLayerPtr a, b, x, deep;
    // Builds the prototypes from the inside out. Inner holds Core, which holds Deep. Outer holds
    // Face, which holds B, an instance made from Core. Root holds Home with A and Detail with X,
    // both instances made from Face. Both Outer and Inner are listed as components of the root.
    static NestedDocument make() {
        NestedDocument n;
        n.root = std::make_shared<FMPrototype>();
        n.outer = std::make_shared<FMPrototype>();
        n.inner = std::make_shared<FMPrototype>();
        n.core = std::make_shared<FMScreen>("Core", CGSize{40, 40});
        n.deep = makeLayer("Deep", {20, 20}, {10, 10});
        n.core->addSublayer(n.deep);
        n.inner->addScreen(n.core);
        n.face = std::make_shared<FMScreen>("Face", CGSize{100, 100});
        n.b = n.core->createComponentInstance();
        n.b->setName(std::string("B"));
        n.face->addSublayer(n.b);
        n.outer->addScreen(n.face);
        n.outer->addComponent(n.inner);
        n.home = std::make_shared<FMScreen>("Home", CGSize{375, 667});
        n.detail = std::make_shared<FMScreen>("Detail", CGSize{375, 667});
        // Detail sits 500 points right of Home, so the two screens do not overlap.
        n.detail->setPosition({500, 0});
        n.a = n.face->createComponentInstance();
        n.a->setName(std::string("A"));
        n.home->addSublayer(n.a);
        n.x = n.face->createComponentInstance();
        n.x->setName(std::string("X"));
        n.detail->addSublayer(n.x);
        n.root->addScreen(n.home);
        n.root->addScreen(n.detail);
        n.root->addComponent(n.outer);
        n.root->addComponent(n.inner);
        return n;
    }
};

// "type source [trigger] -> destination (sent)" for every event of the prototypes.
std::vector<std::string> eventLines(const std::vector<FMPrototypePtr>& prototypes) {
    // One line per event, with the prototypes in the given order and each prototype's transitions
    // in order. A missing source or destination prints "none", and an absent trigger or sent
    // message prints as empty.
    std::vector<std::string> lines;
    auto name = [](const FMLayerPtr& l) { return l ? l->name().value_or("?") : std::string("none"); };
    for (const auto& p : prototypes)
        for (const auto& e : p->transitions())
            lines.push_back(std::to_string(e->type()) + " " + name(e->source()) + " [" +
                            e->triggerMessage().value_or("") + "] -> " + name(e->destination()) + " (" +
                            e->sentMessage().value_or("") + ")");
    return lines;
}

class CreateEventTest : public EditTest {};

TEST_F(CreateEventTest, ATriggerTwoComponentsDeepClimbsToTheBaseScreenInThreeEvents) {
    auto n = NestedDocument::make();
    // The base prototype is set and the turn ended before the snapshot, so the snapshot holds the
    // settled document.
    editor->setBasePrototype(n.root);
    endTurn();
    // This archive is the byte-for-byte baseline that the undo at the end must restore.
    const auto before = archivePrototype(n.root);
    // A Tap from Deep, reached through A and then B, to Detail, with an empty destination stack.
    // Each component level gets one event. Inner's event sends Message 1 upward, Outer's B event
    // relays Message 1, and the root's A event, triggered by Message 1, leads to Detail.
    createLinkEvents(*editor, EventType::Tap, n.detail, {}, std::nullopt, {}, {entered(n.a), entered(n.b)}, {n.deep});
    endTurn();
    const std::vector<std::string> expected = {"0 Deep [] -> none (Message 1)"};
    EXPECT_EQ(eventLines({n.inner}), expected);
    EXPECT_EQ(eventLines({n.outer}), std::vector<std::string>{"14 B [Message 1] -> none (Message 1)"});
    EXPECT_EQ(eventLines({n.root}), std::vector<std::string>{"14 A [Message 1] -> Detail ()"});
    // The source now passes no touches on.
    EXPECT_FALSE(n.deep->forwardUnusedTouches());

    // python's plistlib finds the three events in the saved document.
    const std::string path = files::createUniqueTemporaryDirectory() + "/nested.fmd";
    const auto bytes = archivePrototype(n.root);
    ASSERT_TRUE(files::writeFile(path, Value::Bytes(bytes.begin(), bytes.end()), true));
    std::string out;
    // The script prints, for every FMEvent object in the archive, its type, source signal, signal
    // to parent, and whether its action is set. The lines are sorted so that the order of objects
    // in the archive does not matter.
    ASSERT_EQ(runPrototypePython(R"PY(
import fmka
r = fmka.Reader(sys.argv[1])
lines = []
for o in r.objects:
    if isinstance(o, dict) and '$class' in o and r.classname(o) == 'FMEvent':
        lines.append('%d %s %s %s' % (o['type'], r.string(o, 'source_signal'), r.string(o, 'signal_to_parent'),
                                      o.get('action', fmka.NULL) != fmka.NULL))
print('\n'.join(sorted(lines)))
)PY",
                                 {path}, &out),
              0);
    // The only event with an action set is the root's, the one with a destination.
    EXPECT_EQ(out, "0 None Message 1 False\n14 Message 1 Message 1 False\n14 Message 1 None True\n");

    // Undoing the link restores the archive byte for byte.
    undo->undo();
    endTurn();
    expectSameArchive(before, archivePrototype(n.root), "undo of the link");
}

TEST_F(CreateEventTest, StacksWithoutACommonScreenCreateNothing) {
    auto n = NestedDocument::make();
    editor->setBasePrototype(n.root);
    endTurn();
    const auto before = archivePrototype(n.root);
    // From inside A (on Home) to Face's state seen through X (on Detail).
    createLinkEvents(*editor, EventType::Tap, n.b, MessageChoice::message("go"), std::nullopt, {entered(n.x)},
                     {entered(n.a)}, {n.b});
    endTurn();
    // Nothing changes, and no undo step is recorded either.
    EXPECT_EQ(archivePrototype(n.root), before);
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(CreateEventTest, EnteringAComponentLeadsToTheStateFromItsOtherStates) {
    // Badge (on Home) into Button (an instance of Toggle) and there to the state On.
    createLinkEvents(*editor, EventType::Tap, d.on, {}, std::nullopt, {entered(d.button)}, {}, {d.badge});
    endTurn();
    const auto root = eventLines({d.root});
    EXPECT_NE(std::find(root.begin(), root.end(), "0 Badge [] -> Button (Message 1)"), root.end());
    const auto toggle = eventLines({d.toggle});
    EXPECT_NE(std::find(toggle.begin(), toggle.end(), "14 Off [Message 1] -> On ()"), toggle.end());
    // No event leaves On itself on Message 1; only Toggle's other states lead into On.
    for (const auto& line : toggle) EXPECT_EQ(line.find("14 On [Message 1]"), std::string::npos) << line;
}

TEST_F(CreateEventTest, ANewMessageIsNamedAfterTheTargetsMessagesAndARealNameStaysAName) {
    // Toggle uses "toggle" and "changed"; Message 1 is free there.
    d.toggle->transitions()[0]->setTriggerMessage(std::string("Message 1"));
    // KCreateNewMessage asks for a generated name.
    createLinkEvents(*editor, EventType::Tap, d.button, KCreateNewMessage, std::nullopt, {}, {}, {d.knob});
    // A real message that merely looks like the sentinel string is kept as that literal name.
    createLinkEvents(*editor, EventType::Tap, d.button, MessageChoice::message("__FablemarkCreateNewMessage"),
                     std::nullopt, {}, {}, {d.header});
    endTurn();
    const auto root = eventLines({d.root});
    EXPECT_NE(std::find(root.begin(), root.end(), "0 Knob [] -> Button (Message 2)"), root.end());
    EXPECT_NE(std::find(root.begin(), root.end(), "0 Header [] -> Button (__FablemarkCreateNewMessage)"), root.end());
}

TEST_F(CreateEventTest, DragBeginsToItsOwnScreenDuplicatesItAndFreezesTheDraggedAxes) {
    struct Case {
        int64_t horizontal, vertical;
        bool frozenX, frozenY;
    };
    for (const Case& c : std::vector<Case>{{3, 3, true, true}, {3, 0, true, false}, {0, 0, false, false}}) {
        // Each case opens a fresh document, so the screen copy from the previous case is gone.
        open(EditDocument::make());
        d.knob->setHorizontalBehavior(c.horizontal);
        d.knob->setVerticalBehavior(c.vertical);
        // The snapshot is taken after the behaviours are set, so the undo must return to these
        // values.
        const auto before = snapshot();
        // A DragBegins from Knob to its own screen, Home, duplicates Home rather than linking to
        // it.
        createLinkEvents(*editor, EventType::DragBegins, d.home, {}, std::nullopt, {}, {}, {d.knob});
        endTurn();
        // The copy makes one screen more than the fixture's three, and it is placed at index 1,
        // after Home.
        ASSERT_EQ(d.root->countOfScreens(), 4u);
        const FMScreenPtr copy = d.root->screens()[1];
        ASSERT_NE(copy, d.home);
        // The knob's index path finds its counterpart in the copy, since the copy has the same
        // layer tree.
        const FMLayerPtr copied = copy->layerAtIndexPath(d.knob->indexPath());
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->isPropertyFrozen(PropertyId::CenterX), c.frozenX) << c.horizontal;
        EXPECT_EQ(copied->isPropertyFrozen(PropertyId::CenterY), c.frozenY) << c.vertical;
        // A source that could not be dragged now drags both ways.
        EXPECT_TRUE(d.knob->draggable());
        // Only when both behaviours started at 0 does the link switch them both to 3.
        if (!c.horizontal && !c.vertical) {
            EXPECT_EQ(d.knob->horizontalBehavior(), 3);
            EXPECT_EQ(d.knob->verticalBehavior(), 3);
        }
        const auto root = eventLines({d.root});
        // The copy is named "Home 2", and the new event leads there from Knob.
        EXPECT_NE(std::find(root.begin(), root.end(), "1 Knob [] -> Home 2 ()"), root.end());
        undo->undo();
        endTurn();
        expectSameArchive(before, snapshot(), "undo of the drag link");
    }
}

TEST_F(CreateEventTest, ScrollBeginsWrapsATextLayerInAScrollingGroup) {
    d.title->setOpacity(0);
    const auto before = snapshot();
    // Both Title and Home are passed as sources. Only Title gets wrapped, and Home is skipped.
    createLinkEvents(*editor, EventType::ScrollBegins, d.detail, {}, std::nullopt, {}, {}, {d.title, d.home});
    endTurn();
    // The new group sits between Title and its old parent, Header.
    const FMLayerPtr group = d.title->superPicture();
    ASSERT_TRUE(group);
    ASSERT_NE(group, d.header);
    EXPECT_EQ(group->superPicture(), d.header);
    EXPECT_EQ(group->verticalBehavior(), 1);
    EXPECT_EQ(group->horizontalBehavior(), 1);
    EXPECT_FALSE(group->forwardUnusedTouches());
    // Only the group carries the event; the screen cannot scroll and is skipped.
    const auto events = d.root->transitions();
    // One event is added in all, for the group.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back()->source(), group);
    EXPECT_EQ(events.back()->type(), EventType::ScrollBegins);
    EXPECT_EQ(events.back()->destination(), d.detail);
    undo->undo();
    endTurn();
    expectSameArchive(before, snapshot(), "undo of the scroll link");
}

// ---- The link drag, scripted -----------------------------------------------------------------------------------

class PreviewHostDouble : public AttachedPreviewHost {
public:
    // Records each hide request in order. runDrag expects exactly [true, false]: the preview
    // hidden when the drag starts and shown again when it ends.
    void setAttachedPreviewHidden(bool hidden) override { calls.push_back(hidden); }
    std::vector<bool> calls;
};

class LinkDragTest : public LinkingCanvasTest {
protected:
    // Zoom 0.5 brings every screen into view. The host double is attached and a scripted event
    // source installed before each drag test.
    void SetUp() override {
        LinkingCanvasTest::SetUp();
        // Every screen in view.
        setZoom(0.5, {-50, -200});
        canvas->setAttachedPreviewHost(&host);
        source = ScriptedEventSource::install(window.get());
    }
    // Selects the layers, opens the picker, lets `script` add its steps (given the event button's centre, where
    // the pointer rests when the row is clicked), then clicks the row for `type` and runs the drag to its end.
    void runDrag(int64_t type, const FMLayerList& selection, const std::function<void(CGPoint)>& script) {
        // The settle lets the event button take its place before its geometry is read.
        editor->setSelection(selection);
        settle();
        canvas->eventView()->showPopup();
        OutletVC* picker = canvas->eventView()->picker();
        ASSERT_TRUE(picker);
        ConnectionView* row = picker->connectorForType(type);
        ASSERT_TRUE(row);
        // The event button's centre in window coordinates, which is where the row click leaves the
        // pointer.
        const QPoint c = canvas->eventView()->geometry().center();
        const CGPoint button{double(c.x()), double(c.y())};
        source->setPointer(button);
        // The mouse-up of the click on the row, where it went down.
        source->leftMouseUp(button);
        script(button);
        // The row click is queued, so the drag's own loop runs inside runUntilIdle and consumes
        // the scripted events.
        mainQueue().async([picker, row] { picker->connectionViewClicked(*row); });
        RunLoop::runUntilIdle();
        runEndOfTurnCallbacks();
        // Every scripted step was consumed, and afterwards the link line is gone.
        EXPECT_TRUE(source->finished());
        EXPECT_EQ(canvas->linkLineView(), nullptr);
        EXPECT_EQ(host.calls, (std::vector<bool>{true, false}));
    }
    void ticks(int count) {
        // Each tick moves virtual time by 1/60 of a second.
        for (int i = 0; i < count; ++i) source->advance(1.0 / 60);
    }
    // Posts a mouse-down at a canvas point, which mouseEvent converts.
    void mouseDown(CGPoint canvasPoint) { source->post(mouseEvent(canvasPoint)); }
    // Steps: the pointer rests on Button until its strip shows (30 ticks).
    void restOnButton() {
        source->mouseMoved(inWindow(centreOf(d.button)));
        // The first tick comes after 0.101 seconds. Together with the 29 ticks below that makes
        // the 30 ticks the strip needs.
        source->advance(0.101);  // the first tick
        ticks(29);
    }
    // Steps: the pointer moves onto the middle of a widget of any window and clicks there (call from a check step,
    // when the widget is placed).
    void clickOn(QWidget* widget) {
        // Uses global coordinates, so widgets in other windows, such as the strip's popover, can
        // be clicked.
        const QPoint global = widget->mapToGlobal(widget->rect().center());
        const CGPoint at = convertPointFromScreenToWindow(window.get(), {double(global.x()), double(global.y())});
        source->mouseMoved(at);
        // mouseEvent takes canvas points, so its window location is overwritten with the converted
        // point.
        UIEvent down = mouseEvent({0, 0});
        down.locationInWindow = at;
        source->post(down);
    }
    std::vector<std::string> rootEvents() const { return eventLines({d.root}); }
    bool has(const std::string& line) const {
        const auto lines = rootEvents();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    PreviewHostDouble host;
};

TEST_F(LinkDragTest, AClickReleasedWithoutMovingKeepsTheLineUntilTheNextClickOnAScreen) {
    const CGPoint settings = centreOf(d.settings);
    const size_t before = d.root->countOfTransitions();
    runDrag(EventType::Tap, {d.knob}, [&](CGPoint) {
        source->check([&] {
            // The instances on the source's screen pulse: Home holds Button.
            ASSERT_EQ(canvas->pulseLayers().size(), 1u);
            EXPECT_EQ(canvas->pulseLayers()[0]->bounds().size, d.button->size());
            ASSERT_TRUE(canvas->linkLineView());
            EXPECT_TRUE(canvas->linkLineView()->isVisible());
            EXPECT_FALSE(canvas->linkLineView()->isTransparent());
            EXPECT_EQ(canvas->linkLineView()->displayTextField()->text(), "Tap");
        });
        source->mouseMoved(inWindow(settings));
        source->check([&] {
            EXPECT_EQ(canvas->linkLineView()->end(), inWindow(settings));
            EXPECT_EQ(canvas->artboardHighlight()->frame(), d.settings->extents());
            EXPECT_FALSE(canvas->artboardHighlight()->hidden());
        });
        // Clicking on Settings, the screen under the pointer, ends the drag and makes the link.
        mouseDown(settings);
    });
    // Exactly one event is added.
    ASSERT_EQ(d.root->countOfTransitions(), before + 1);
    EXPECT_TRUE(has("0 Knob [] -> Settings ()"));
    // Something was made: the picker stays closed.
    EXPECT_FALSE(canvas->eventView()->popoverShown());
    EXPECT_TRUE(canvas->artboardHighlight()->hidden());
}

TEST_F(LinkDragTest, EndingOverNothingWithEscapeOrOnDeactivationMakesNothingAndReopensThePicker) {
    // All three endings must leave the archive unchanged and reopen the picker.
    for (const std::string ending : {"empty canvas", "escape", "deactivation"}) {
        const auto before = archivePrototype(d.root);
        host.calls.clear();
        runDrag(EventType::Tap, {d.knob}, [&](CGPoint) {
            source->mouseMoved(inWindow(centreOf(d.settings)));
            if (ending == "escape") {
                source->keyDown(kEscapeKeyCode);
            } else if (ending == "deactivation") {
                source->deactivate();
            } else {
                // Below the gap between Home and Detail.
                source->mouseMoved(inWindow({440, 800}));
                mouseDown({440, 800});
            }
        });
        EXPECT_EQ(archivePrototype(d.root), before) << ending;
        EXPECT_TRUE(canvas->eventView()->popoverShown()) << ending;
        // The picker is closed before the next round, which opens it again itself.
        canvas->eventView()->closePopover();
    }
    // Without a selection there is no drag.
    host.calls.clear();
    editor->setSelection({});
    // Without a selection, handleDragWithType never hides the preview, so the host records no
    // calls.
    canvas->handleDragWithType(EventType::Tap, std::nullopt, {d.knob});
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(LinkDragTest, RestingOnAnInstanceOpensItsStripAfterThirtyTicksAndMovingAwayClosesIt) {
    const CGPoint onButton = centreOf(d.button);
    runDrag(EventType::Tap, {d.knob}, [&](CGPoint) {
        source->mouseMoved(inWindow(onButton));
        source->advance(0.101);  // the first tick
        // After 1 + 27 = 28 ticks two remain, so progress is 1 − 2/25 = 0.92 and the strip is not
        // yet shown.
        ticks(27);
        source->check([&] {
            EXPECT_NEAR(canvas->linkLineView()->progress(), 1 - 2.0 / 25, 1e-9);
            EXPECT_FALSE(canvas->linkInstancePopover() && canvas->linkInstancePopover()->isShown());
        });
        // Three points do not restart the countdown.
        source->mouseMoved(inWindow({onButton.x + 3, onButton.y}));
        ticks(1);
        source->check([&] {
            EXPECT_NEAR(canvas->linkLineView()->progress(), 1 - 1.0 / 25, 1e-9);
            EXPECT_FALSE(canvas->linkInstancePopover() && canvas->linkInstancePopover()->isShown());
        });
        // The thirtieth tick opens the strip and resets progress to 0.
        ticks(1);
        source->check([&] {
            ASSERT_TRUE(canvas->linkInstancePopover());
            EXPECT_TRUE(canvas->linkInstancePopover()->isShown());
            EventStrip* strip = canvas->linkInstanceStrip();
            EXPECT_EQ(strip->instance(), d.button);
            EXPECT_FALSE(strip->routesToParent());
            // Toggle's screens listen to "toggle".
            ASSERT_EQ(strip->rows().size(), 1u);
            EXPECT_EQ(strip->rows()[0]->message(), std::optional<std::string>("toggle"));
            EXPECT_EQ(canvas->linkLineView()->progress(), 0);
        });
        // More than 20 window points from where it opened closes it.
        const CGPoint anchor = inWindow({onButton.x + 3, onButton.y});
        // 19 points away keeps the strip open, and 21 points closes it.
        source->mouseMoved({anchor.x - 19, anchor.y});
        source->check([&] { EXPECT_TRUE(canvas->linkInstancePopover()->isShown()); });
        source->mouseMoved({anchor.x - 21, anchor.y});
        source->check([&] { EXPECT_FALSE(canvas->linkInstancePopover()->isShown()); });
        // Escape ends the drag, so runDrag can finish.
        source->keyDown(kEscapeKeyCode);
    });
}

TEST_F(LinkDragTest, TheInstanceStripRoutesAMessageIntoTheInstance) {
    runDrag(EventType::Tap, {d.knob}, [&](CGPoint) {
        restOnButton();
        // The strip's place is known once it shows: the rest of the script is written then.
        source->check([&] {
            EventStrip* strip = canvas->linkInstanceStrip();
            ASSERT_TRUE(strip && strip->isVisible());
            // Row 0 is the "toggle" row, so the new event sends "toggle" into Button.
            clickOn(strip->rows().at(0));
        });
    });
    EXPECT_TRUE(has("0 Knob [] -> Button (toggle)"));
}

TEST_F(LinkDragTest, SelectArtboardInTheInstanceStripEntersTheComponentAndLinksToItsState) {
    runDrag(EventType::Tap, {d.knob}, [&](CGPoint) {
        restOnButton();
        source->check([&] {
            EventStrip* strip = canvas->linkInstanceStrip();
            ASSERT_TRUE(strip && strip->isVisible());
            clickOn(strip->selectArtboardButton());
            // This check is queued from inside the outer one, so it runs after the click has
            // entered the component.
            source->check([&] {
                // Inside a component the sources are not in: the line starts at the parent strip.
                ASSERT_EQ(editor->componentStack().size(), 1u);
                EXPECT_EQ(editor->componentStack()[0]->component(), d.button);
                EXPECT_TRUE(editor->selection().empty());
                EXPECT_FALSE(canvas->linkInstancePopover()->isShown());
                EXPECT_TRUE(canvas->linkParentStrip()->isVisible());
                const CGPoint onState = centreOf(d.on);
                // Clicking on the state On inside Toggle ends the drag there.
                source->mouseMoved(inWindow(onState));
                mouseDown(onState);
            });
        });
    });
    EXPECT_TRUE(has("0 Knob [] -> Button (Message 1)"));
    const auto toggle = eventLines({d.toggle});
    // As in the direct call, only Off, Toggle's other state, leads to On on Message 1.
    EXPECT_NE(std::find(toggle.begin(), toggle.end(), "14 Off [Message 1] -> On ()"), toggle.end());
    // Not back at the source's level: the picker stays closed.
    EXPECT_FALSE(canvas->eventView()->popoverShown());
}

TEST_F(LinkDragTest, TheParentStripsAddButtonSendsANewMessageOutOfTheComponent) {
    // Entering Button before the drag makes Dot, inside the component, the source.
    editor->pushComponent(d.button);
    settle();
    runDrag(EventType::Tap, {d.dot}, [&](CGPoint) {
        source->check([&] {
            QPushButton* add = canvas->linkParentStrip()->newMessageButton();
            ASSERT_TRUE(add);
            clickOn(add);
        });
    });
    // Toggle already uses "toggle" and "changed".
    const auto toggle = eventLines({d.toggle});
    // Toggle already uses "toggle" and "changed", so the new message is Message 1, sent upward
    // from Dot.
    EXPECT_NE(std::find(toggle.begin(), toggle.end(), "0 Dot [] -> none (Message 1)"), toggle.end());
    // Sending a message out does not leave the component.
    EXPECT_EQ(editor->componentStack().size(), 1u);
}

TEST_F(LinkDragTest, SelectArtboardInTheParentStripLeavesTheComponentAndLinksFromItsInstance) {
    editor->pushComponent(d.button);
    settle();
    runDrag(EventType::Tap, {d.dot}, [&](CGPoint) {
        source->check([&] {
            EventStrip* strip = canvas->linkParentStrip();
            ASSERT_TRUE(strip && strip->isVisible());
            EXPECT_TRUE(strip->routesToParent());
            EXPECT_EQ(strip->instance(), d.button);
            // 20 points in from the top-left corner, and there still once the window has grown.
            EXPECT_EQ(strip->pos(), QPoint(20, 20));
            window->resize(kWidth + 100, kHeight + 300);
            EXPECT_EQ(strip->pos(), QPoint(20, 20));
            // At the source's level the strip offers a new message.
            EXPECT_TRUE(strip->newMessageButton());
            // Leaving through the strip ends up with the instance Button selected, at the root
            // level.
            clickOn(strip->selectArtboardButton());
            source->check([&] {
                EXPECT_TRUE(editor->componentStack().empty());
                EXPECT_EQ(editor->selection(), FMLayerList{d.button});
                EXPECT_FALSE(canvas->linkParentStrip()->isVisible());
            });
            // The click on Settings makes the root's event from Button, triggered by Message 1.
            mouseDown(centreOf(d.settings));
        });
    });
    EXPECT_TRUE(has("14 Button [Message 1] -> Settings ()"));
    const auto toggle = eventLines({d.toggle});
    EXPECT_NE(std::find(toggle.begin(), toggle.end(), "0 Dot [] -> none (Message 1)"), toggle.end());
    EXPECT_FALSE(canvas->eventView()->popoverShown());
}

}  // namespace
}  // namespace fm::testing
