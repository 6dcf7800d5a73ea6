// The canvas's hit test skips what cannot lie under the point; its answers stay those of a plain walk over every
// layer of every screen, on a random document and after edits of every kind and their undo. The event arrow under
// the pointer comes from kept rectangles; it stays the one the arrows themselves answer for, whatever moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "canvas_fixture.h"
#include "editing/LayerEditing.h"

namespace fm::testing {
namespace {

// Linear search by pointer identity.
bool contains(const FMLayerList& list, const FMLayerPtr& layer) {
    return std::find(list.begin(), list.end(), layer) != list.end();
}

// The selectable-layer search over every layer, front to back.
FMLayerPtr plainSelectable(const FMLayerPtr& layer, CGPoint point, const FMLayerList& selection, bool* lockSkipped) {
    // A hidden layer hides its whole subtree from hits.
    if (!layer || layer->hidden()) return nullptr;
    const bool inside = layer->containsPoint(point, layer.get());
    // A clipping layer the point misses cannot be hit through any of its children, even those
    // reaching outside it.
    if (layer->masksToBounds() && !inside) return nullptr;
    // Children of a locked layer are searched only when some selected item lies inside it, which
    // is how a selection opens a locked group.
    bool searchChildren = !layer->locked();
    for (const auto& item : selection)
        if (isDesendentOfLayer(*item, layer.get())) searchChildren = true;
    if (searchChildren) {
        // An instance is searched through its component screen's sublayers, but a hit there
        // answers the instance itself, so component content is never returned.
        const auto component = layer->componentScreen();
        const FMLayerPtr parent = component ? FMLayerPtr(component) : layer;
        const FMLayerList children = parent->sublayers();
        // Last sublayer first: later sublayers lie in front, so the first hit is the frontmost.
        // The point is converted into each child's coordinates before recursing.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const CGPoint inChild = FMconvertPoint(parent.get(), it->get(), point);
            if (auto found = plainSelectable(*it, inChild, selection, lockSkipped)) return component ? layer : found;
        }
    }
    if (!inside) return nullptr;
    // A locked layer answers only if it is selected. Otherwise it records the skip and answers
    // nothing, which lets the caller go on to the next sibling behind it.
    if (!layer->locked() || contains(selection, layer)) return layer;
    if (lockSkipped) *lockSkipped = true;
    return nullptr;
}

// The canvas hit test as a plain walk: handles, every screen, the depth rules, the selected item, the screen at
// the point, the title strips.
FMLayerPtr plainLayerAt(FMCanvasEditorView& canvas, const FMEditController& editor, CGPoint point, int depth,
                        bool preferRotate, int* tool, bool* lockSkipped) {
    *tool = 0;
    const FMLayerList selection = editor.selection();
    // Selected items in depth order, visited back to front. The strict < keeps the first-visited
    // item on equal distances, and containing keeps the first-visited item holding the point.
    FMLayerList sorted = selection;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->depthCompare(*b) < 0; });
    double nearest = std::numeric_limits<double>::infinity();
    FMLayerPtr nearestItem, containing;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        const CGPoint handle = (*it)->convertNormalizedPosition(nearestHandleToLocation(**it, point), nullptr);
        const double d = std::hypot(handle.x - point.x, handle.y - point.y);
        if (d < nearest) {
            nearest = d;
            nearestItem = *it;
        }
        if (!containing && (*it)->containsPoint(point, nullptr)) containing = *it;
    }
    // 9 view points in canvas units: at zoom 0.5 a handle answers within 18 units.
    if (nearestItem && nearest <= 9 / canvas.zoomScale()) {
        *tool = preferRotate && nearestItem->superPicture() ? 3 : 2;
        return nearestItem;
    }
    FMLayerPtr candidate;
    const auto screens = editor.prototype()->screens();
    // Screens back to front. The search stops at the first screen that yields a layer.
    for (auto it = screens.rbegin(); it != screens.rend() && !candidate; ++it)
        candidate = plainSelectable(*it, FMconvertPoint(nullptr, it->get(), point), selection, lockSkipped);
    // Climbs from the deepest hit toward a layer directly on a screen. It stops when the parent
    // has no parent (the parent is a screen), and never climbs at depth 2.
    while (candidate) {
        const FMLayerPtr parent = candidate->superPicture();
        if (!parent || !parent->superPicture() || depth == 2) break;
        // At depth 0 the climb stops below a parent that holds some other selected item, so a
        // click stays at the level of an opened group.
        if (depth == 0 && std::any_of(selection.begin(), selection.end(), [&](const FMLayerPtr& s) {
                return s != parent && isDesendentOfLayer(*s, parent.get());
            }))
            break;
        // At depth 1 the climb stops once the candidate or its parent is selected.
        if (depth == 1 && (contains(selection, candidate) || contains(selection, parent))) break;
        candidate = parent;
    }
    // Then a selected item holding the point, then the screen under the point.
    FMLayerPtr answer = candidate ? candidate : containing;
    if (!answer) answer = canvas.screenAtPoint(point);
    *tool = answer && answer->superPicture() ? 1 : 0;
    if (answer) return answer;
    // 20 view points in canvas units: when bounds are twice the frame's width, the strip is 40
    // units tall. It lies just above each screen's extents.
    const double strip = 20 * canvas.bounds().size.width / canvas.frame().size.width;
    for (auto it = screens.rbegin(); it != screens.rend(); ++it) {
        const CGRect r = (*it)->extents();
        if (!CGRectContainsPoint({{CGRectGetMinX(r), CGRectGetMinY(r) - strip}, {CGRectGetWidth(r), strip}}, point))
            continue;
        // A locked screen's strip records a skip and lets the search go on to the screens behind.
        // This dereference needs a non-null lockSkipped.
        if (!(*it)->locked()) {
            *tool = 1;
            return *it;
        }
        *lockSkipped = true;
    }
    return nullptr;
}

class Random {
public:
    // A fixed seed gives the same mt19937 sequence, so a seed reproduces its document and probes
    // with a given standard library.
    explicit Random(unsigned seed) : engine_(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(engine_); }
    // n must be positive, because n - 1 wraps for 0. pick likewise needs a non-empty vector.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(engine_); }
    bool chance(double p) { return uniform(0, 1) < p; }
    template <typename T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

private:
    std::mt19937 engine_;
};

// Rotated, scaled, offset, rounded, nested, hidden, locked and clipping layers reaching beyond their screens,
// and instances of a component whose own content is nested, rotated and partly locked.
class RandomDocument {
public:
    // Both components are built before the screens are filled, because fill may place instances of
    // either. Badge also holds a Card instance, so instances nest.
    explicit RandomDocument(unsigned seed) : random_(seed) {
        root = std::make_shared<FMPrototype>();
        auto cardComponent = std::make_shared<FMPrototype>();
        card = std::make_shared<FMScreen>("Card", CGSize{120, 80});
        cardComponent->addScreen(card);
        root->addComponent(cardComponent);
        fill(card, 2, false);
        auto badgeComponent = std::make_shared<FMPrototype>();
        badge = std::make_shared<FMScreen>("Badge", CGSize{60, 60});
        badgeComponent->addScreen(badge);
        root->addComponent(badgeComponent);
        fill(badge, 1, false);
        badge->addSublayer(instance(card));
        for (int s = 0; s < 4; ++s) {
            auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(s), CGSize{375, 667});
            root->addScreen(screen);
            fill(screen, 3, true);
        }
    }

    FMLayerPtr layer(const std::string& name) {
        // Positions range well outside a 375 by 667 screen, so layers overhang their screens.
        auto l = makeLayer(name, {random_.uniform(-80, 420), random_.uniform(-80, 720)},
                           {random_.uniform(2, 160), random_.uniform(2, 160)});
        // 0 appears three times in eight entries, so most layers stay unrotated.
        l->setAngle(random_.pick<double>({0, 0, 0, 30, -45, 90, 180, 12.5}));
        if (random_.chance(0.3)) l->setScale(random_.pick<double>({0.5, 2, 1.3, 0.01}));
        if (random_.chance(0.2)) l->setAnchorPoint({random_.uniform(-0.5, 1.5), random_.uniform(-0.5, 1.5)});
        if (random_.chance(0.2)) l->setContentOffset({random_.uniform(-30, 30), random_.uniform(-30, 30)});
        if (random_.chance(0.3)) l->setRadius(float(random_.uniform(0, 60)));
        l->setHidden(random_.chance(0.08));
        l->setLocked(random_.chance(0.12));
        l->setMasksToBounds(random_.chance(0.15));
        return l;
    }

    FMLayerPtr instance(const FMScreenPtr& component) {
        auto i = component->createComponentInstance();
        i->setPosition({random_.uniform(0, 360), random_.uniform(0, 650)});
        i->setAngle(random_.pick<double>({0, 20, -90}));
        i->setScale(random_.pick<double>({1, 0.5, 1.5}));
        i->setLocked(random_.chance(0.15));
        return i;
    }

    Random& random() { return random_; }

    FMPrototypePtr root;
    FMScreenPtr card, badge;

private:
    void fill(const FMLayerPtr& parent, int depth, bool instances) {
        // 1 to 8 children at depth 3 and 1 to 4 below. Depth 3 gives three nested levels.
        const size_t count = 1 + random_.below(depth == 3 ? 8 : 4);
        for (size_t i = 0; i < count; ++i) {
            // Instances are leaves here: nothing is added under them.
            if (instances && random_.chance(0.15)) {
                parent->addSublayer(instance(random_.chance(0.5) ? card : badge));
                continue;
            }
            auto l = layer(parent->name().value_or("") + "/" + std::to_string(i));
            parent->addSublayer(l);
            if (depth > 1) fill(l, depth - 1, instances);
        }
    }

    Random random_;
};

class HitIndexTest : public CanvasTest {
protected:
    // Every layer a hover could meet, with the map from its coordinates to the world (through the instance that
    // shows it for a component's layer).
    struct Shown {
        FMLayerPtr layer;
        std::function<CGPoint(CGPoint)> toWorld;
    };
    // Each entry's map applies the layer's own conversion to world and then its parent chain's
    // map. A component's layers are listed once per instance, under that instance's map.
    std::vector<Shown> shownLayers() const {
        std::vector<Shown> out;
        std::function<void(const FMLayerPtr&, const std::function<CGPoint(CGPoint)>&, int)> walk =
            [&](const FMLayerPtr& layer, const std::function<CGPoint(CGPoint)>& toRoot, int depth) {
                // The lambda captures layer and toRoot by value, because the walk's arguments do
                // not outlive this call.
                out.push_back(
                    {layer, [layer, toRoot](CGPoint p) { return toRoot(FMconvertPoint(layer.get(), nullptr, p)); }});
                // The layer is recorded before the depth check, so layers at depth 7 are listed
                // but not descended into. This also bounds badge-in-card nesting.
                if (depth > 6) return;
                if (auto component = layer->componentScreen()) {
                    const auto toWorld = out.back().toWorld;
                    // A point of the component screen is a point of the instance.
                    for (const auto& sub : component->sublayers())
                        walk(
                            sub,
                            [toWorld, component](CGPoint p) {
                                // A point in the component screen's coordinates is converted to
                                // world first and then mapped through the instance's toWorld.
                                return toWorld(FMconvertPoint(nullptr, component.get(), p));
                            },
                            depth + 1);
                    return;
                }
                for (const auto& sub : layer->sublayers()) walk(sub, toRoot, depth + 1);
            };
        for (const auto& screen : editor->prototype()->screens())
            walk(
                screen, [](CGPoint p) { return p; }, 0);
        return out;
    }

    // Random points over and around the screens, and each layer's corners and centre, exactly and a hair to
    // either side.
    std::vector<CGPoint> probes(Random& random) const {
        // 200 random points over the screens' union grown by 150 on each side, plus 30 layers × 5
        // spots × 5 nudges, for 950 in all. The 1e-9 nudges probe each edge from both sides.
        std::vector<CGPoint> points;
        CGRect area = CGRectNull;
        for (const auto& screen : editor->prototype()->screens()) area = CGRectUnion(area, screen->extents());
        area = CGRectInset(area, -150, -150);
        for (int i = 0; i < 200; ++i)
            points.push_back({random.uniform(CGRectGetMinX(area), CGRectGetMaxX(area)),
                              random.uniform(CGRectGetMinY(area), CGRectGetMaxY(area))});
        const auto shown = shownLayers();
        for (int i = 0; i < 30; ++i) {
            // shown is never empty, because every screen is listed.
            const Shown& s = shown[random.below(shown.size())];
            const CGRect b = s.layer->bounds();
            for (CGPoint n : {CGPoint{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0.5, 0.5}}) {
                const CGPoint corner = s.toWorld({b.origin.x + n.x * b.size.width, b.origin.y + n.y * b.size.height});
                for (CGPoint nudge : {CGPoint{0, 0}, {1e-9, 0}, {-1e-9, 0}, {0, 1e-9}, {0, -1e-9}})
                    points.push_back({corner.x + nudge.x, corner.y + nudge.y});
            }
        }
        return points;
    }

    struct Tally {
        int points = 0, layers = 0, lockSkips = 0, mismatches = 0;
        std::string firstMismatch;
    };

    // Compares the canvas's answer with the plain walk's at every probe, for a click, a double click and a
    // Command-hover.
    Tally compare(Random& random) {
        Tally t;
        for (const CGPoint p : probes(random)) {
            ++t.points;
            for (const auto& [depth, rotate] : {std::pair{0, false}, std::pair{1, false}, std::pair{2, true}}) {
                // Both start at -1, so an answer that leaves tool unset fails to match the plain
                // walk, which always sets it.
                int tool = -1, plainTool = -1;
                bool lock = false, plainLock = false;
                const FMLayerPtr answer = canvas->layerAt(p, depth, rotate, &tool, &lock);
                const FMLayerPtr expected = plainLayerAt(*canvas, *editor, p, depth, rotate, &plainTool, &plainLock);
                // Hits on non-screen layers, counted for the final check that probes met content.
                if (answer && answer->superPicture()) ++t.layers;
                if (lock) ++t.lockSkips;
                if (answer == expected && tool == plainTool && lock == plainLock) continue;
                // Only the first mismatch is described. Precision 17 prints each double so it
                // reads back to the same value.
                if (t.mismatches++ == 0) {
                    std::ostringstream s;
                    s.precision(17);
                    s << "at (" << p.x << ", " << p.y << ") depth " << depth << ": "
                      << (answer ? answer->name().value_or("?") : "none") << " tool " << tool << " lock " << lock
                      << ", plain walk " << (expected ? expected->name().value_or("?") : "none") << " tool "
                      << plainTool << " lock " << plainLock;
                    t.firstMismatch = s.str();
                }
            }
        }
        return t;
    }

    FMLayerList allLayers() const {
        FMLayerList out;
        // Only layers below a screen of the open prototype: screens themselves and component
        // content are left out. Sorting and dedup drop the repeats that instances of one component
        // produce.
        for (const auto& shown : shownLayers())
            if (shown.layer->screen() && shown.layer->superPicture() &&
                shown.layer->screen()->prototype() == editor->prototype())
                out.push_back(shown.layer);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

TEST_F(HitIndexTest, AnswersAsThePlainWalkAfterEveryEditAndUndo) {
    RandomDocument doc(37);
    open(doc.root);
    setZoom(0.5, {-100, -100});
    Random& random = doc.random();
    auto any = [&] { return random.pick(allLayers()); };
    // The undo is registered before the change so the undo loop below can reverse it.
    auto nudge = [&](const FMLayerPtr& layer, int64_t property, double value) {
        editor->addUndoForLayer(layer, property);
        editor->setValue(value, property, layer);
    };

    struct Edit {
        const char* what;
        std::function<void()> apply;
    };
    // Edits build on one another. Each is checked against the document as the earlier edits left
    // it.
    const std::vector<Edit> edits = {
        {"nothing", [] {}},
        {"move",
         [&] {
             auto l = any();
             nudge(l, PropertyId::CenterX, l->position().x + 57);
         }},
        {"resize",
         [&] {
             auto l = any();
             nudge(l, PropertyId::Width, l->size().width * 2.5 + 10);
         }},
        {"rotate",
         [&] {
             auto l = any();
             nudge(l, PropertyId::Angle, l->angle() + 33);
         }},
        {"scale",
         [&] {
             auto l = any();
             nudge(l, PropertyId::Scale, 1.7);
         }},
        {"scroll",
         [&] {
             auto l = any();
             nudge(l, PropertyId::ScrollX, 12);
         }},
        {"reparent",
         [&] {
             auto l = any();
             auto parent = any();
             // Skipped unless the target accepts the layer and is not an instance, so this edit
             // can be a no-op.
             if (parent->canAddSublayer(l) && !parent->isComponentInstance()) editor->addLayer(l, parent, 0);
         }},
        {"to another screen", [&] { editor->addLayer(any(), editor->prototype()->screens()[1], -1); }},
        {"delete",
         [&] {
             editor->removeLayers({any(), any()});
         }},
        {"hide", [&] { editor->setLayerHidden(any(), true); }},
        {"lock", [&] { editor->setLayerLocked(any(), true); }},
        {"clip",
         [&] {
             auto l = any();
             editor->setMasksToBounds(!l->masksToBounds(), l);
         }},
        {"component content moved",
         [&] { nudge(doc.card->sublayers()[0], PropertyId::CenterY, doc.card->sublayers()[0]->position().y + 40); }},
        {"component resized", [&] { nudge(doc.card, PropertyId::Width, 300); }},
        {"screen moved", [&] { nudge(editor->prototype()->screens()[2], PropertyId::CenterY, 300); }},
    };
    // Selections that open locked groups, pick a deep layer and select a screen.
    const std::vector<std::function<FMLayerList()>> selections = {
        [] { return FMLayerList{}; },
        [&] {
            for (const auto& l : allLayers())
                if (l->locked() && l->countOfSublayers() > 0) return FMLayerList{l->sublayers()[0]};
            return FMLayerList{};
        },
        [&] {
            return FMLayerList{any(), any()};
        },
        [&] { return FMLayerList{editor->prototype()->screens()[3]}; },
    };

    Tally total;
    size_t round = 0;
    // Each check takes the next selection in turn and clears it afterwards, so the edits
    // themselves run with nothing selected.
    auto check = [&](const std::string& when) {
        const size_t s = round++ % selections.size();
        editor->setSelection(selections[s]());
        const Tally t = compare(random);
        EXPECT_EQ(t.mismatches, 0) << when << ", selection " << s << ": " << t.firstMismatch;
        total.points += t.points;
        total.layers += t.layers;
        total.lockSkips += t.lockSkips;
        editor->setSelection({});
    };
    for (const auto& edit : edits) {
        edit.apply();
        settle(0.01);
        check(edit.what);
    }
    // Undoes everything, checking at steps 0, 3, 6 and so on.
    for (int step = 0; undo->canUndo(); ++step) {
        undo->undo();
        settle(0.01);
        if (step % 3 == 0) check("undo " + std::to_string(step));
    }
    // The probes met layers and locked layers, not only empty canvas.
    EXPECT_GT(total.layers, total.points / 10);
    EXPECT_GT(total.lockSkips, 0);
}

TEST_F(HitIndexTest, ArrowUnderThePointIsTheOneTheArrowsAnswerAfterEveryChange) {
    RandomDocument doc(7);
    const auto screens = doc.root->screens();
    std::vector<FMEventPtr> events;
    for (size_t i = 0; i < 12; ++i) {
        // Each event starts from the first layer of screen i % 4. Events 0, 5 and 10 have no
        // destination. The others point to screen (3i + 1) % 4: event 1 points to screen 0, event
        // 2 to screen 3.
        const FMLayerPtr source = screens[i % 4]->sublayers()[0];
        events.push_back(makeEvent(0, source, i % 5 == 0 ? nullptr : FMLayerPtr(screens[(i * 3 + 1) % 4])));
        appendTransition(doc.root, events.back());
    }
    open(doc.root);
    setZoom(0.5, {-100, -300});
    Random& random = doc.random();

    auto compare = [&](const std::string& when) {
        ASSERT_FALSE(canvas->arrows().empty()) << when;
        std::vector<CGPoint> inOverlay;
        // Random overlay points, plus the centre of each arrow's non-null hit rectangle, so hits
        // are all but certain.
        for (int i = 0; i < 1500; ++i) inOverlay.push_back({random.uniform(0, kWidth), random.uniform(0, kHeight)});
        for (const auto& arrow : canvas->arrows()) {
            const CGRect r = arrow->hitRect();
            if (!CGRectIsNull(r)) inOverlay.push_back({CGRectGetMidX(r), CGRectGetMidY(r)});
        }
        int hits = 0, mismatches = 0;
        for (const CGPoint o : inOverlay) {
            const CGPoint p = canvas->convertPointFromView(o, overlay);
            // The expected arrow is judged at the round-tripped point, so both sides test the very
            // same position.
            const CGPoint back = canvas->convertPointToView(p, overlay);
            std::shared_ptr<FMArrow> expected;
            // The first arrow in arrows() order that claims the point. eventArrowAtPoint must
            // match it, including when no arrow claims the point.
            for (const auto& arrow : canvas->arrows())
                if (arrow->isUnderPoint(back)) {
                    expected = arrow;
                    break;
                }
            const auto answer = canvas->eventArrowAtPoint(p);
            if (answer) ++hits;
            if (answer != expected) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << when;
        EXPECT_GT(hits, 0) << when;
    };
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // Changes accumulate: each one is checked on top of the earlier ones, and the last one undoes
    // the most recent undoable edit.
    const std::vector<Change> changes = {
        {"nothing", [] {}},
        {"zoom",
         [&] {
             setZoom(0.7, {-100, -300});
         }},
        {"pan",
         [&] {
             setZoom(0.7, {150, -250});
         }},
        {"overlay moved in the window", [&] { overlay->move(13, 7); }},
        {"screen moved",
         [&] {
             editor->addUndoForLayer(screens[1], PropertyId::CenterY);
             editor->setValue(screens[1]->position().y + 120, PropertyId::CenterY, screens[1]);
         }},
        {"source to another screen", [&] { editor->addLayer(events[1]->source(), screens[3], -1); }},
        {"destination changed", [&] { events[2]->setDestination(screens[0]); }},
        {"source changed", [&] { events[3]->setSource(screens[2]->sublayers()[0]); }},
        {"arrows ordered again", [&] { canvas->updateEvents(); }},
        {"an arrow a level higher",
         [&] {
             const auto& arrow = canvas->arrows().back();
             // The arrow's level is raised by 2 without any other change to its geometry.
             arrow->setArrowLevel(arrow->arrowLevel() + 2);
         }},
        {"event removed", [&] { editor->removeEvent(events[4]); }},
        {"undo", [&] { undo->undo(); }},
    };
    for (const auto& change : changes) {
        change.apply();
        settle(0.01);
        compare(change.what);
    }
}

}  // namespace
}  // namespace fm::testing
