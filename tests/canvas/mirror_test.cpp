// The canvas's mirror of the model: reconciliation under random edits and their undo, the row layout of screens
// with its insets and coalescing, the animated pan to a new screen, still images from mipmaps, and painting
// against the software rasterizer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWheelEvent>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "canvas/CanvasHitTesting.h"
#include "canvas_fixture.h"
#include "editing/EditNotifications.h"
#include "model/FMImage.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/PictureCache.h"
#include "platform/graphics/Png.h"
#include "rasterizer/LayerRasterizer.h"
#include "support/held_levels.h"
#include "support/ink.h"
#include "support/peak_memory.h"
#include "support/png_chunks.h"
#include "support/sanitizer.h"

namespace fm::testing {
namespace {

FMImagePtr checkerImage(int size) {
    Bitmap bitmap = Bitmap::make(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            const bool dark = ((x / 8) + (y / 8)) % 2;
            p[0] = dark ? 20 : 230;
            p[1] = dark ? 60 : 200;
            p[2] = dark ? 160 : 40;
            p[3] = 255;
        }
    return FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1);
}

// The edit document plus an image layer and a second instance of the component.
struct MirrorDocument {
    EditDocument d = EditDocument::make();
    FMLayerPtr picture, secondButton;
    MirrorDocument() {
        picture = makeLayer("Picture", {300, 150}, {64, 64});
        picture->setImage(checkerImage(64));
        d.detail->addSublayer(picture);
        secondButton = d.off->createComponentInstance();
        secondButton->setName(std::string("Second"));
        secondButton->setPosition({100, 100});
        d.panel->addSublayer(secondButton);
    }
};

// Every mirror under `mirror` stands for the model children, in model order, with the model's geometry and style.
void expectMirrorsMatch(const FMShapeLayer& mirror, const FMLayerList& children, const std::string& path) {
    const auto& subs = mirror.sublayerContainer()->sublayers();
    ASSERT_EQ(subs.size(), children.size()) << path;
    for (size_t i = 0; i < subs.size(); ++i) {
        auto* m = dynamic_cast<FMShapeLayer*>(subs[i].get());
        ASSERT_TRUE(m) << path;
        const FMLayerPtr& layer = children[i];
        const std::string here = path + "/" + layer->name().value_or("?");
        ASSERT_EQ(m->picture(), layer) << here;
        const auto component = layer->componentScreen();
        const FMLayer& source = component ? *component : *layer;
        EXPECT_EQ(m->position(), layer->position()) << here;
        EXPECT_EQ(m->anchorPoint(), layer->anchorPoint()) << here;
        EXPECT_EQ(m->bounds().size, source.size()) << here;
        EXPECT_EQ(m->hidden(), layer->hidden()) << here;
        EXPECT_FLOAT_EQ(m->opacity(), layer->opacity()) << here;
        if (layer->text()) {
            ASSERT_TRUE(m->existingTextLayer()) << here;
            EXPECT_EQ(m->existingTextLayer()->string(), *source.text()) << here;
        } else {
            EXPECT_FALSE(m->existingTextLayer()) << here;
        }
        expectMirrorsMatch(*m, source.sublayers(), here);
    }
}

class MirrorTest : public CanvasTest {
protected:
    void expectCanvasMatchesModel(const std::string& step) {
        SCOPED_TRACE(step);
        const auto& screensContainer = *canvas->screensContainer();
        const auto prototype = editor->prototype();
        // Screens: one mirror each (the current screen's is brought to the front, so order is not the model's).
        std::map<const FMLayer*, FMShapeLayer*> screenMirrors;
        for (const auto& sub : screensContainer.sublayerContainer()->sublayers()) {
            auto* m = dynamic_cast<FMShapeLayer*>(sub.get());
            ASSERT_TRUE(m && m->picture());
            screenMirrors[m->picture().get()] = m;
        }
        ASSERT_EQ(screenMirrors.size(), prototype->countOfScreens());
        for (const auto& screen : prototype->screens()) {
            ASSERT_TRUE(screenMirrors.count(screen.get())) << screen->name().value_or("?");
            auto* m = screenMirrors[screen.get()];
            EXPECT_EQ(canvas->mirrorForPicture(screen.get()).get(), m);
            EXPECT_EQ(m->position(), screen->position());
            expectMirrorsMatch(*m, screen->sublayers(), screen->name().value_or("?"));
        }
    }

    // Every model object reachable from the document, with its listener count.
    std::map<const Observable*, size_t> listenerCounts(const FMPrototypePtr& root) {
        std::map<const Observable*, size_t> counts;
        std::vector<FMPrototypePtr> prototypes{root};
        for (const auto& component : root->masterComponents()) prototypes.push_back(component);
        for (const auto& p : prototypes) {
            counts[p.get()] = p->listenerCount();
            for (const auto& event : p->transitions()) counts[event.get()] = event->listenerCount();
            auto screens = p->screens();
            enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()),
                                [&](const FMLayerPtr& l, int64_t*) { counts[l.get()] = l->listenerCount(); });
        }
        return counts;
    }

    static std::map<const Observable*, size_t> restrictedTo(std::map<const Observable*, size_t> counts,
                                                            const std::map<const Observable*, size_t>& keys) {
        std::erase_if(counts, [&](const auto& entry) { return !keys.count(entry.first); });
        return counts;
    }

    // One random edit through the controller; answers its description.
    std::string randomEdit(std::mt19937& rng) {
        const auto prototype = editor->prototype();
        FMLayerList layers;
        auto screens = prototype->screens();
        enumerateLayerTrees(FMLayerList(screens.begin(), screens.end()), [&](const FMLayerPtr& l, int64_t*) {
            if (l->superPicture()) layers.push_back(l);
        });
        if (layers.empty()) return "nothing";
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
        const FMLayerPtr layer = layers[pick(layers.size())];
        const std::string name = layer->name().value_or("?");
        switch (pick(11)) {
        case 0: {
            const int64_t properties[] = {PropertyId::CenterX, PropertyId::CenterY, PropertyId::Width,
                                          PropertyId::Height,  PropertyId::Opacity, PropertyId::Angle};
            const int64_t property = properties[pick(6)];
            const double value = property == PropertyId::Opacity ? 0.1 * double(pick(10)) : double(pick(400));
            editor->setValue(value, property, layer);
            return "set " + std::to_string(property) + " of " + name;
        }
        case 1: editor->setLayerHidden(layer, !layer->hidden()); return "hide " + name;
        case 2: editor->removeLayers({layer}); return "remove " + name;
        case 3: {
            if (!layer->canHostSubLayers() || layer->isComponentInstance()) return "no add";
            editor->addLayer(makeLayer("Added", {10, 10}, {20, 20}), layer, -1);
            return "add into " + name;
        }
        case 4: {
            // A reorder keeps every mirror: compare the mirror objects before and after.
            auto before = canvas->mirrorForPicture(layer.get());
            if (pick(2))
                editor->orderLayersForward({layer});
            else
                editor->orderLayersBackward({layer});
            if (before) EXPECT_EQ(canvas->mirrorForPicture(layer.get()), before) << "reordered " << name;
            return "order " + name;
        }
        case 5: editor->groupLayers({layer}, layer->extentsInSuperLayer()); return "group " + name;
        case 6: editor->ungroupLayers({layer}); return "ungroup " + name;
        case 7: editor->duplicateLayers({layer}); return "duplicate " + name;
        case 8:
            if (layer->text()) editor->setText(std::string("Edited ") + std::to_string(pick(100)), layer);
            return "text of " + name;
        case 9: editor->addScreenByCurrentScreen(); return "new screen";
        default: editor->makeComponentContaining({layer}); return "component of " + name;
        }
    }
};

TEST_F(MirrorTest, MirrorsFollowRandomEditsAndUndoLeavesNothingBehind) {
    MirrorDocument doc;
    const auto before = listenerCounts(doc.d.root);
    open(doc.d.root);
    expectCanvasMatchesModel("opened");
    // Instances show their component's layers, which have no entry of their own (only deeper layers would).
    EXPECT_EQ(canvas->mirrorForPicture(doc.d.dot.get()), nullptr);
    ASSERT_TRUE(canvas->mirrorForPicture(doc.d.button.get()));
    const auto attached = listenerCounts(doc.d.root);
    const size_t mapSize = canvas->pictureToViewMapSize();

    std::mt19937 rng(21);
    int steps = 0;
    for (int i = 0; i < 120 && !HasFailure(); ++i) {
        const std::string what = randomEdit(rng);
        settle(0.01);
        expectCanvasMatchesModel(what);
        ++steps;
    }
    while (undo->canUndo() && !HasFailure()) {
        undo->undo();
        settle(0.01);
        expectCanvasMatchesModel("undo");
    }
    EXPECT_EQ(canvas->pictureToViewMapSize(), mapSize);
    // The undo stack keeps removed layers (instances among them, which follow their component's size): let go.
    undo = std::make_shared<UndoManager>();
    editor->setUndoManager(undo);
    editor->setSelection({});
    settle(0.01);
    EXPECT_EQ(restrictedTo(listenerCounts(doc.d.root), attached), attached);

    canvas->setEditor(nullptr);
    for (const auto& [object, count] : restrictedTo(listenerCounts(doc.d.root), before))
        if (count != before.at(object))
            if (auto* layer = dynamic_cast<const FMLayer*>(object))
                ADD_FAILURE() << layer->name().value_or("?") << " " << count << " vs " << before.at(object);
    EXPECT_EQ(restrictedTo(listenerCounts(doc.d.root), before), before) << "the canvas leaves no observation behind";
    EXPECT_EQ(canvas->pictureToViewMapSize(), 0u);
}

TEST_F(MirrorTest, MirrorLayersFollowTheirModelObject) {
    MirrorDocument doc;
    open(doc.d.root);
    auto card = canvas->mirrorForPicture(doc.d.card.get());
    ASSERT_TRUE(card);
    // Rotation about z after the scale, in single-precision pi.
    const double radians = 30 * kFloatPi / 180;
    EXPECT_NEAR(card->transform().a, 2 * std::cos(radians), 1e-12);
    EXPECT_NEAR(card->transform().b, 2 * std::sin(radians), 1e-12);

    // A shadow of radius 8 shows as radius 4, opacity 1; a screen keeps its fixed editor shadow.
    doc.d.card->setShadowColor(makeFMColor(0, 0, 0, 255));
    doc.d.card->setShadowRadius(8);
    EXPECT_DOUBLE_EQ(card->shadowRadius(), 4);
    EXPECT_FLOAT_EQ(card->shadowOpacity(), 1);
    auto home = canvas->mirrorForPicture(doc.d.home.get());
    doc.d.home->setShadowRadius(20);
    EXPECT_DOUBLE_EQ(home->shadowRadius(), 2);
    EXPECT_FLOAT_EQ(home->shadowOpacity(), 0.3f);

    // The instance shows the component's size and background with its own position.
    auto button = canvas->mirrorForPicture(doc.d.button.get());
    doc.d.off->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    EXPECT_EQ(button->backgroundColor(), QColor(255, 0, 0));
    EXPECT_EQ(button->bounds().size, doc.d.off->size());
    EXPECT_EQ(button->position(), doc.d.button->position());

    // Text: alignment 1 centres with bottom gravity, 7 is left with bottom-left gravity.
    auto title = canvas->mirrorForPicture(doc.d.title.get());
    ASSERT_TRUE(title->existingTextLayer());
    doc.d.title->setTextAlignment(1);
    EXPECT_EQ(title->existingTextLayer()->alignmentMode(), TextLayer::Alignment::Centre);
    EXPECT_EQ(title->existingTextLayer()->contentsGravity(), TextLayer::Gravity::Bottom);
    doc.d.title->setTextAlignment(7);
    EXPECT_EQ(title->existingTextLayer()->alignmentMode(), TextLayer::Alignment::Left);
    EXPECT_EQ(title->existingTextLayer()->contentsGravity(), TextLayer::Gravity::BottomLeft);

    // A hidden layer is hidden on the canvas, not in a plain mirror.
    doc.d.badge->setHidden(true);
    EXPECT_TRUE(canvas->mirrorForPicture(doc.d.badge.get())->hidden());
    auto plain = FMShapeLayer::layerForPicture<FMShapeLayer>(doc.d.badge);
    plain->updateEverything();
    EXPECT_FALSE(plain->hidden());
}

// Mirrors made or moved while the canvas reconciles ask for no repaint of their own; the canvas repaints once
// the reconciliation is over.
TEST_F(MirrorTest, AReconciledLayerIsRepaintedAfterTheReconciliation) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++paints;
            return false;
        }
    } counter;
    MirrorDocument doc;
    open(doc.d.root);
    QApplication::processEvents();
    canvas->installEventFilter(&counter);
    QApplication::processEvents();
    ASSERT_EQ(counter.paints, 0) << "nothing left to paint after opening";

    auto added = makeLayer("Added", {20, 20}, {10, 10});
    auto child = makeLayer("Child", {5, 5}, {4, 4});
    added->addSublayer(child);
    doc.d.home->addSublayer(added);
    ASSERT_TRUE(canvas->mirrorForPicture(added.get()));
    ASSERT_TRUE(canvas->mirrorForPicture(child.get()));
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    canvas->removeEventFilter(&counter);
}

// An instance switched to another component screen shows and follows the new one, and no longer the old one; closing
// leaves no observation on either.
TEST_F(MirrorTest, AnInstanceFollowsTheComponentScreenItIsSwitchedTo) {
    MirrorDocument doc;
    const size_t listenersBefore = doc.d.off->listenerCount() + doc.d.on->listenerCount();
    open(doc.d.root);
    auto button = canvas->mirrorForPicture(doc.d.button.get());
    ASSERT_TRUE(button);
    doc.d.button->setComponentScreen(doc.d.on);
    settle(0.01);
    expectCanvasMatchesModel("switched");

    doc.d.on->setBackgroundColor(makeFMColor(0, 0, 255, 255));
    EXPECT_EQ(button->backgroundColor(), QColor(0, 0, 255));
    doc.d.on->setSize({90, 40});
    EXPECT_EQ(button->bounds().size, (CGSize{90, 40}));
    doc.d.on->addSublayer(makeLayer("Extra", {5, 5}, {4, 4}));
    settle(0.01);
    expectCanvasMatchesModel("content added to the new component screen");
    doc.d.off->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    EXPECT_EQ(button->backgroundColor(), QColor(0, 0, 255));

    canvas->setEditor(nullptr);
    EXPECT_EQ(doc.d.off->listenerCount() + doc.d.on->listenerCount(), listenersBefore);
}

// ---- Layout ------------------------------------------------------------------------------------------------------

TEST(ScreenOverflow, ReachesThroughScaledScrolledTurnedGroupsAndComponentContent) {
    auto black = makeFMColor(0, 0, 0, 255);
    auto screen = std::make_shared<FMScreen>("S", CGSize{100, 100});
    screen->setPosition({300, 200});
    // A group drawn at twice its size and scrolled 10 points: its child reaches 20 points past the right edge.
    auto group = makeLayer("Group", {50, 50}, {40, 40});
    group->setScale(2);
    group->setContentOffset({10, 0});
    auto child = makeLayer("Child", {60, 20}, {10, 10});
    child->setBackgroundColor(black);
    group->addSublayer(child);
    screen->addSublayer(group);
    // A quarter-turned bar reaches 15 points below the bottom edge.
    auto bar = makeLayer("Bar", {50, 95}, {40, 10});
    bar->setAngle(90);
    bar->setBackgroundColor(black);
    screen->addSublayer(bar);
    // An instance whose component content reaches 10 points past the left edge.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{20, 20});
    state->setPosition({1000, 1000});
    auto big = makeLayer("Big", {10, 10}, {40, 40});
    big->setBackgroundColor(black);
    state->addSublayer(big);
    component->addScreen(state);
    auto instance = state->createComponentInstance();
    instance->setPosition({10, 50});
    screen->addSublayer(instance);

    const NSEdgeInsets insets = edgeInsetsForScreen(*screen);
    EXPECT_NEAR(insets.top, 0, 1e-4);
    EXPECT_NEAR(insets.left, -10, 1e-4);
    EXPECT_NEAR(insets.bottom, -15, 1e-4);
    EXPECT_NEAR(insets.right, -20, 1e-4);
}

TEST_F(MirrorTest, ScreensStandInARowMovedByWhatTheirContentOverflows) {
    auto root = std::make_shared<FMPrototype>();
    auto first = std::make_shared<FMScreen>("First", CGSize{200, 100});
    auto second = std::make_shared<FMScreen>("Second", CGSize{100, 100});
    // Content reaching 20 points past the left edge and 30 past the right one.
    auto wide = makeLayer("Wide", {125, 50}, {250, 20});
    wide->setBackgroundColor(makeFMColor(0, 0, 0, 255));
    first->addSublayer(wide);
    first->addSublayer(makeLayer("Invisible", {-500, 50}, {20, 20}));  // draws nothing: no overflow
    wide->setPosition({105, 50});
    root->addScreen(first);
    root->addScreen(second);
    open(root);
    const NSEdgeInsets insets = edgeInsetsForScreen(*first);
    EXPECT_DOUBLE_EQ(insets.left, -20);
    EXPECT_DOUBLE_EQ(insets.right, -30);
    EXPECT_EQ(first->position(), (CGPoint{20, 0}));
    EXPECT_EQ(second->position(), (CGPoint{20 + 200 + 30 + 50, 0}));
    ASSERT_EQ(canvas->artboardNames().size(), 2u);

    // A burst of notifications gives one layout; a continuous one gives nothing; equal insets only reposition.
    for (int i = 0; i < 3; ++i) NotificationCenter::defaultCenter().post(ScreenAffectedNotification, first);
    EXPECT_EQ(pendingPerformRequests(canvas, "layoutArtboards"), 0u) << "insets unchanged, size unchanged";
    EXPECT_EQ(pendingPerformRequests(canvas, "updateOverlayPositioning"), 1u);
    settle();
    wide->setPosition({95, 50});
    for (int i = 0; i < 3; ++i)
        NotificationCenter::defaultCenter().post(ScreenAffectedNotification, first,
                                                 {{ScreenContinuousUpdateKey, Value(true)}});
    EXPECT_EQ(pendingPerformRequests(canvas, "layoutArtboards"), 0u);
    EXPECT_EQ(pendingPerformRequests(canvas, "updateOverlayPositioning"), 0u);
    for (int i = 0; i < 3; ++i) NotificationCenter::defaultCenter().post(ScreenAffectedNotification, first);
    EXPECT_EQ(pendingPerformRequests(canvas, "layoutArtboards"), 1u);
    settle();
    EXPECT_EQ(first->position(), (CGPoint{30, 0}));
    EXPECT_EQ(second->position(), (CGPoint{30 + 200 + 20 + 50, 0}));
}

// Plain screens of 375 x 667 in a row: the left edge of each, 425 points apart.
FMPrototypePtr plainScreens(int count) {
    auto root = std::make_shared<FMPrototype>();
    for (int i = 0; i < count; ++i)
        root->addScreen(std::make_shared<FMScreen>("Screen " + std::to_string(i + 1), CGSize{375, 667}));
    return root;
}

std::vector<double> leftEdges(const FMPrototypePtr& root) {
    std::vector<double> edges;
    for (const auto& screen : root->screens()) edges.push_back(screen->extents().origin.x);
    return edges;
}

std::vector<double> row(std::initializer_list<double> widths) {
    std::vector<double> edges;
    double x = 0;
    for (double width : widths) {
        edges.push_back(x);
        x += width + 50;
    }
    return edges;
}

// Screens pasted in the middle of the row: the row is laid out once, after the paste, each screen after them moving
// once to where a layout for every pasted screen would have put it; the pasted ones are shown (mirrors and titles),
// and the canvas pans to the last of them where the row has put it.
TEST_F(MirrorTest, ScreensPastedIntoTheRowMoveTheScreensAfterThemOnce) {
    auto root = plainScreens(5);
    open(root);
    setZoom(1, {0, 0});
    editor->setCurrentScreen(root->screens()[1]);
    settle();
    std::map<const Observable*, int> moves;
    auto counter = KVOFunctionObserver::make(
        [&](const std::string&, Observable* object, const KVOChange&, void*) { ++moves[object]; });
    const FMScreenList screens = root->screens();
    const FMScreenList later(screens.begin() + 2, screens.end());
    for (const auto& screen : later) screen->addObserver(counter, "position", 0);

    FMLayerList copies;
    for (int i = 0; i < 20; ++i) copies.push_back(screens[size_t(i % 2)]->copy());
    ASSERT_EQ(canvas->_addPastedLayers(copies), AddResult::Added);
    settle();
    for (const auto& screen : later) screen->removeObserver(counter.get(), "position");

    ASSERT_EQ(root->countOfScreens(), 25u);
    EXPECT_EQ(leftEdges(root), row({375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 375,
                                    375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 375, 375}));
    for (const auto& screen : later) EXPECT_EQ(moves[screen.get()], 1) << screen->name().value_or("?");
    expectCanvasMatchesModel("pasted");
    EXPECT_EQ(canvas->artboardNames().size(), 25u);
    const FMScreenPtr last = root->screens()[21];
    ASSERT_EQ(last, copies.back());
    const CGPoint centre = last->convertNormalizedPosition({0.5, 0.5}, nullptr);
    EXPECT_EQ(CGRectGetMidX(canvas->bounds()), std::round(centre.x)) << "the canvas shows the last pasted screen";
}

// The row's mirrors follow screens added, removed and moved one at a time (a paste, a deletion, their undo) and a
// list set whole: the current screen's mirror last, the others in model order, each screen that stays keeping its
// mirror.
TEST_F(MirrorTest, TheRowsMirrorsFollowScreensAddedRemovedAndMoved) {
    auto root = plainScreens(4);
    open(root);
    std::mt19937 rng(5);
    auto pick = [&](size_t n) { return size_t(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
    std::map<const FMLayer*, const FMShapeLayer*> before;
    for (int step = 0; step < 80 && !HasFailure(); ++step) {
        const FMScreenList screens = root->screens();
        std::string what;
        const FMLayer* moved = nullptr;
        const size_t choice = pick(step < 60 ? 6 : 7);
        switch (choice) {
        case 0:
        case 1:
        case 2: {
            // A copy added (twice as often), or a screen of the row moved: taken out and put in again, a new mirror.
            const size_t at = pick(screens.size() + (choice == 2 ? 0 : 1));
            const FMScreenPtr screen = screens[pick(screens.size())];
            const FMScreenPtr added = choice == 2 ? screen : std::static_pointer_cast<FMScreen>(screen->copy());
            moved = added.get();
            editor->addScreens({added}, root, int64_t(at));
            what = (choice == 2 ? "moved to " : "added at ") + std::to_string(at);
            break;
        }
        case 3:
            editor->removeScreen(screens[pick(screens.size())]);
            what = "removed";
            break;
        case 4:
            editor->setCurrentScreen(screens[pick(screens.size())]);
            what = "current";
            break;
        case 5: {
            FMScreenList shuffled = screens;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            root->setScreens(shuffled);
            what = "set whole";
            break;
        }
        default: undo->undo(); what = "undone";
        }
        runEndOfTurnCallbacks();
        SCOPED_TRACE(std::to_string(step) + ": " + what);
        std::vector<const FMLayer*> expected, shown;
        const FMScreenPtr current = editor->currentScreen();
        for (const auto& screen : root->screens())
            if (screen != current) expected.push_back(screen.get());
        if (current && root->containsScreen(current.get())) expected.push_back(current.get());
        std::map<const FMLayer*, const FMShapeLayer*> now;
        for (const auto& sub : canvas->screensContainer()->sublayerContainer()->sublayers()) {
            const auto* mirror = dynamic_cast<const FMShapeLayer*>(sub.get());
            ASSERT_TRUE(mirror && mirror->picture());
            shown.push_back(mirror->picture().get());
            now[mirror->picture().get()] = mirror;
        }
        // As a whole reconciliation leaves them (a change of the current screen only brings its mirror last).
        if (what == "current")
            EXPECT_EQ(shown.back(), current.get());
        else
            EXPECT_EQ(shown, expected);
        for (const auto& [screen, mirror] : now)
            if (before.count(screen) && screen != moved && what != "set whole") EXPECT_EQ(before[screen], mirror);
        before = std::move(now);
        settle(0.01);
        expectCanvasMatchesModel(what);
    }
}

// A screen's size changed by any edit lays the row out again, its undo and redo too: undoing every edit gives back
// the row the document was opened with. Screen One made one point wider with Ctrl+Right, then a rectangle drawn on it
// (the canvas lays the row out at the click) is the sequence users met.
TEST_F(MirrorTest, AScreenWhoseSizeChangesIsLaidOutAgainAndUndoGivesBackTheRow) {
    struct Case {
        const char* name;
        std::function<void(FMEditController&, const FMScreenPtr& one)> edit;
        std::vector<double> edited;
    };
    const Case cases[] = {
        {"Ctrl+Right",
         [](FMEditController& e, const FMScreenPtr& one) {
             e.resizeLayers({one}, {1, 0});
         },
         {0, 426, 851}},
        {"Ctrl+Shift+Left",
         [](FMEditController& e, const FMScreenPtr& one) {
             e.resizeLayers({one}, {-10, 0});
         },
         {0, 415, 840}},
        {"Ctrl+Right, then a rectangle drawn",
         [this](FMEditController& e, const FMScreenPtr& one) {
             e.resizeLayers({one}, {1, 0});
             settle();
             e.addLayer(makeLayer("Rectangle", {100, 100}, {50, 50}), one, -1);
             canvas->layoutArtboards();
         },
         {0, 426, 851}},
        {"width typed in the inspector",
         [](FMEditController& e, const FMScreenPtr& one) { e.setValue(400, PropertyId::Width, one); },
         {0, 450, 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = plainScreens(3);
        open(root);
        const auto opened = leftEdges(root);
        ASSERT_EQ(opened, row({375, 375, 375}));
        c.edit(*editor, root->screens()[0]);
        runEndOfTurnCallbacks();
        settle();
        EXPECT_EQ(leftEdges(root), c.edited);
        while (undo->canUndo()) undo->undo();
        settle();
        EXPECT_EQ(root->screens()[0]->size(), (CGSize{375, 667}));
        EXPECT_EQ(leftEdges(root), opened) << "undone";
        while (undo->canRedo()) undo->redo();
        settle();
        EXPECT_EQ(leftEdges(root), c.edited) << "redone";
        undo->removeAllActions();
    }
}

// What the editing core keeps: a screen made wider and then deleted comes back by undo at the entry screen's size
// (every screen added to a prototype takes it), and the row is laid out for that size.
TEST_F(MirrorTest, AWiderScreenDeletedComesBackByUndoAtTheEntryScreensSize) {
    auto root = plainScreens(3);
    open(root);
    const FMScreenPtr two = root->screens()[1];
    editor->resizeLayers({two}, {1, 0});
    runEndOfTurnCallbacks();
    settle();
    EXPECT_EQ(leftEdges(root), row({375, 376, 375}));
    editor->removeLayers({two});
    runEndOfTurnCallbacks();
    settle();
    EXPECT_EQ(leftEdges(root), row({375, 375}));
    undo->undo();
    settle();
    EXPECT_EQ(two->size(), (CGSize{375, 667}));
    EXPECT_EQ(leftEdges(root), row({375, 375, 375}));
}

TEST_F(MirrorTest, AScreenAddedOutOfViewIsPannedToInAThirdOfASecond) {
    EditDocument d = EditDocument::make();
    open(d.root);
    setZoom(4);
    const CGRect start = canvas->bounds();
    // A screen that is already visible: no pan.
    NotificationCenter::defaultCenter().post(AddScreensNotification, editor.get(),
                                             {{ScreensKey, Value(Value::Array{Value(ObjectPtr(d.home))})}});
    EXPECT_FALSE(canvas->isAnimatingPan());
    editor->setCurrentScreen(d.settings);
    auto added = editor->addScreenByCurrentScreen();
    ASSERT_TRUE(added);
    settle(0.01);
    const CGPoint centre = added->convertNormalizedPosition({0.5, 0.5}, nullptr);
    const CGPoint target{roundHalfAway(centre.x - start.size.width / 2),
                         roundHalfAway(centre.y - start.size.height / 2)};
    ASSERT_TRUE(canvas->isAnimatingPan() || canvas->bounds().origin == target);
    EXPECT_EQ(canvas->bounds().origin, target) << "the bounds take the target at once";
    const CGPoint middle = canvas->presentationOrigin();
    EXPECT_GT(middle.x, start.origin.x);
    EXPECT_LT(middle.x, target.x);
    RunLoop::runFor(0.3);
    EXPECT_FALSE(canvas->isAnimatingPan());
    EXPECT_EQ(canvas->presentationOrigin(), target);
}

TEST_F(MirrorTest, ANewScreenAndZoomToFitLandBesideTheAttachedPreview) {
    // An attached preview over the right 40 % of the canvas, below a 20-pixel strip.
    struct Preview : AttachedPreviewHost {
        void setAttachedPreviewHidden(bool) override {}
        CGRect attachedPreviewFrameInView(const QWidget*) const override { return {{600, 20}, {384, 660}}; }
    } preview;
    canvas->setAttachedPreviewHost(&preview);
    EXPECT_EQ(canvas->freeArea(), (CGRect{{0, 0}, {600, double(kHeight)}}));
    EditDocument d = EditDocument::make();
    open(d.root);
    setZoom(1, {0, 0});
    // Home (0 to 375) is in the free part; Settings (1000 to 1375) only under the preview's place: a new screen
    // after it is panned to, centred in the free part.
    editor->setCurrentScreen(d.settings);
    auto added = editor->addScreenByCurrentScreen();
    ASSERT_TRUE(added);
    settle(0.5);
    const CGPoint centre = added->convertNormalizedPosition({0.5, 0.5}, nullptr);
    EXPECT_NEAR(canvas->bounds().origin.x, centre.x - 300, 0.5);
    // One partly under the preview's place is panned to as well.
    setZoom(1, {added->extents().origin.x - 400, 0});
    editor->setCurrentScreen(added);
    auto next = editor->addScreenByCurrentScreen();
    ASSERT_TRUE(next);
    settle(0.5);
    const QRectF nextShown = canvas->boundsToWidgetTransform().mapRect(QRectF(
        next->extents().origin.x, next->extents().origin.y, next->extents().size.width, next->extents().size.height));
    EXPECT_LE(nextShown.right(), 600 + 0.5);
    EXPECT_GE(nextShown.left(), -0.5);
    canvas->centerAndZoomCanvas();
    CGRect all = CGRectNull;
    for (const auto& screen : d.root->screens()) all = CGRectUnion(all, screen->extents());
    const QRectF shown = canvas->boundsToWidgetTransform().mapRect(
        QRectF(all.origin.x, all.origin.y, all.size.width, all.size.height));
    EXPECT_LE(shown.right(), 600 + 0.5);
    EXPECT_GE(shown.left(), -0.5);
    canvas->setAttachedPreviewHost(nullptr);
}

TEST_F(MirrorTest, DefaultTimingCurve) {
    EXPECT_NEAR(defaultTimingFunction(0), 0, 1e-12);
    EXPECT_NEAR(defaultTimingFunction(1), 1, 1e-9);
    EXPECT_NEAR(defaultTimingFunction(0.5), 0.8024, 1e-3);
}

// ---- Zoom, filters and contents scale ------------------------------------------------------------------------------

TEST_F(MirrorTest, ZoomIsClampedAndFiltersFollowItAfterATenthOfASecond) {
    MirrorDocument doc;
    open(doc.d.root);
    auto picture = canvas->mirrorForPicture(doc.picture.get());
    ASSERT_TRUE(picture);
    canvas->setZoomScale(0.5);
    EXPECT_EQ(picture->minificationFilter(), LayerFilter::Nearest) << "not before 0.1 s";
    settle(0.2);
    EXPECT_EQ(picture->minificationFilter(), LayerFilter::Trilinear);
    EXPECT_EQ(picture->magnificationFilter(), LayerFilter::Trilinear);
    canvas->setZoomScale(2);
    settle(0.2);
    EXPECT_EQ(picture->minificationFilter(), LayerFilter::Nearest);
    canvas->setZoomScale(0.001);
    EXPECT_DOUBLE_EQ(canvas->zoomScale(), 0.01);
    canvas->setZoomScale(10000);
    EXPECT_DOUBLE_EQ(canvas->zoomScale(), 6400);

    // Out of view: at most half resolution, less the farther away.
    setZoom(1, {5000, 5000});
    const double far = canvas->scaleForShapeLayer(*picture);
    EXPECT_LE(far, 0.5);
    setZoom(1, {0, 0});
    EXPECT_DOUBLE_EQ(canvas->scaleForShapeLayer(*picture), window->devicePixelRatioF());
}

TEST_F(MirrorTest, CtrlWheelZoomsAboutThePointerAndAPlainWheelPans) {
    MirrorDocument doc;
    open(doc.d.root);
    setZoom(1, {0, 0});
    const QPointF at(300, 200);
    auto wheel = [&](int notches, Qt::KeyboardModifiers modifiers) {
        QWheelEvent event(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas, &event);
    };
    const CGPoint under = canvas->convertPointFromView({at.x(), at.y()}, nullptr);
    wheel(1, Qt::ControlModifier);  // one notch away from the user
    EXPECT_NEAR(canvas->zoomScale(), 1.1, 1e-9);
    const CGPoint after = canvas->convertPointFromView({at.x(), at.y()}, nullptr);
    EXPECT_NEAR(after.x, under.x, 0.5);
    EXPECT_NEAR(after.y, under.y, 0.5);
    wheel(-2, Qt::ControlModifier);
    EXPECT_NEAR(canvas->zoomScale(), 1.1 * 0.8, 1e-9);
    const double zoom = canvas->zoomScale();
    const CGPoint origin = canvas->bounds().origin;
    wheel(1, Qt::NoModifier);
    EXPECT_DOUBLE_EQ(canvas->zoomScale(), zoom);
    EXPECT_NE(canvas->bounds().origin, origin);
}

TEST_F(MirrorTest, ALateMipmapFetchAsksForTheLatestLevelOnArrival) {
    // A large image whose chain of levels is made on the mipmap queue: the first fetch of level 2 is late; the
    // request for level 3 made meanwhile waits for it, then level 3 is fetched.
    auto layer = makeLayer("Big", {100, 100}, {2048, 2048});
    layer->setImage(checkerImage(2048));
    auto mirror = FMShapeLayer::layerForPicture<FMShapeLayerEditor>(layer);
    struct Scale : ScaleProvider {
        double value = 0.25;
        double scaleForShapeLayer(const FMShapeLayer&) const override { return value; }
        bool videoPlayingEnabled() const override { return false; }
    } scale;
    mirror->setScaleProvider(&scale);
    mirror->updateContents();
    EXPECT_EQ(mirror->mipmapLevelNeedingRender(), 2);
    scale.value = 0.125;
    mirror->updateContents();
    EXPECT_EQ(mirror->mipmapLevelNeedingRender(), 3) << "the latest wanted level is remembered";
    ASSERT_TRUE(RunLoop::runUntil([&] { return mirror->mipmapLevelNeedingRender() == -1 && mirror->contents(); }, 30));
    EXPECT_EQ(mirror->contents()->width, 2048 / 8) << "level 3 is shown in the end";
}

// Until its own level comes, a mirror that shows nothing of its picture yet shows the nearest level at hand, scaled:
// one another view holds, or another view's level made while its own request waits behind that one. Its own level
// shows once made.
TEST_F(MirrorTest, AMirrorShowsTheNearestLevelAtHandUntilItsOwnComes) {
    struct Scale : ScaleProvider {
        double scaleForShapeLayer(const FMShapeLayer&) const override { return 0.125; }
        bool videoPlayingEnabled() const override { return false; }
    } scale;
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "another view's level made meanwhile" : "a level at hand");
        drainMainQueue();
        picture_cache::clear();
        Bitmap bitmap = Bitmap::make(1024, 1024);  // read from PNG bytes: nothing of it at hand
        for (uint8_t& byte : bitmap.data) byte = uint8_t(made ? 60 : 61);
        auto layer = makeLayer("Big", {0, 0}, {1024, 1024});
        auto mirror = FMShapeLayer::layerForPicture<FMShapeLayerEditor>(layer);
        mirror->setScaleProvider(&scale);
        layer->setImage(FMImage::imageWithData(*encodePNG(bitmap)));
        FMImage& image = *layer->image();
        const CGImageRef held = made ? nullptr : image.pictureAtLevel(1);  // another view's level: 512 pixels wide
        testing::HeldLevels levels;  // each level to make waits while the test holds all the memory
        if (made) levels.askFirst(image, 1, PictureRequestPlace::Rank::Preview);
        mirror->updateContents();  // its own level: 128 pixels wide
        EXPECT_EQ(mirror->mipmapLevelNeedingRender(), 3);
        if (!made) {
            ASSERT_TRUE(mirror->contents());
            EXPECT_EQ(mirror->contents()->width, 512) << "the level at hand, at once";
        }
        levels.letOneThrough();
        if (made) {
            ASSERT_TRUE(RunLoop::runUntil([&] { return levels.made && mirror->contents(); }, 30));
            EXPECT_EQ(mirror->contents()->width, 512) << "the level made meanwhile";
            levels.letOneThrough();
        }
        ASSERT_TRUE(RunLoop::runUntil([&] { return mirror->mipmapLevelNeedingRender() == -1; }, 30));
        ASSERT_TRUE(mirror->contents());
        EXPECT_EQ(mirror->contents()->width, 128) << "its own level";
    }
}

// Under an address space 8 MB larger than the process holds (as `ulimit -v` leaves a program), a mirror showing the
// nearest level at hand of a 3000 x 3000 picture asks for its own (1500 x 1500, 9 MB), which cannot be made: it goes on
// showing the level it shows; asked again with the memory back, its own level comes. Exits 0 when all holds.
[[noreturn]] void mirrorLevelShortOfMemory() {
    const auto check = exitUnless;
    struct Scale : ScaleProvider {
        double scaleForShapeLayer(const FMShapeLayer&) const override { return 0.5; }
        bool videoPlayingEnabled() const override { return false; }
    } scale;
    auto layer = makeLayer("Big", {0, 0}, {3000, 3000});
    auto mirror = FMShapeLayer::layerForPicture<FMShapeLayerEditor>(layer);
    mirror->setScaleProvider(&scale);
    layer->setImage(FMImage::imageWithData(flatPNG(3000, 3000)));  // nothing of it at hand
    const CGImageRef held = layer->image()->pictureAtLevel(3);     // another view's level: 375 pixels wide
    // The "Mipmap Queue"'s worker started beforehand: its stack could not be had under the limit.
    const auto small = FMImage::imageWithData(flatPNG(64, 64));
    bool warm = false;
    small->mipmapImageAtLevel(1, [&](const CGImageRef&) { warm = true; });
    check(RunLoop::runUntil([&] { return warm; }, 30), "the queue did not answer");
    check(limitAddressSpaceTo(8 << 20), "the address space could not be limited");
    mirror->updateContents();
    check(mirror->contents() == held, "the nearest level at hand does not show");
    check(RunLoop::runUntil([&] { return mirror->mipmapLevelNeedingRender() == -1; }, 30), "no answer");
    check(mirror->contents() == held, "the level that could not be made took the picture away");
    check(unlimitAddressSpace(), "the address space could not be unlimited");
    mirror->updateContents();
    check(RunLoop::runUntil([&] { return mirror->mipmapLevelNeedingRender() == -1; }, 30), "no answer");
    check(mirror->contents() && mirror->contents()->width == 1500, "its own level did not come");
    std::_Exit(0);
}

// Before, the mirror showed nothing of the picture (its layer's fill) until it was asked for again.
using MirrorDeathTest = MirrorTest;
TEST_F(MirrorDeathTest, AMirrorWhoseLevelCannotBeMadeForWantOfMemoryKeepsWhatItShows) {
    if (FM_UNDER_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator does not answer a refused allocation";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mirrorLevelShortOfMemory(), ::testing::ExitedWithCode(0), "");
}

// A picture's pixels are made for the canvas only while its layer is in the view: one out of view is not decoded (its
// layer's fill shows), and is made once the view reaches it.
TEST_F(MirrorTest, APictureOutOfViewIsMadeOnceTheViewReachesIt) {
    auto root = std::make_shared<FMPrototype>();
    std::vector<FMLayerPtr> pictures;
    for (int n = 0; n < 2; ++n) {
        auto screen = std::make_shared<FMScreen>("Screen " + std::to_string(n + 1), CGSize{300, 300});
        Bitmap bitmap = Bitmap::make(600, 600);
        for (uint8_t& byte : bitmap.data) byte = uint8_t(40 + n);
        const auto png = encodePNG(bitmap);
        ASSERT_TRUE(png);
        auto picture = makeLayer("Picture", {0, 0}, {300, 300});
        picture->setImage(FMImage::imageWithData(*png));
        screen->addSublayer(picture);
        root->addScreen(screen);
        pictures.push_back(picture);
    }
    open(root);
    // Screens stand side by side: a quarter of the first fills the view.
    setZoom(4, root->screens()[0]->extents().origin);
    QApplication::processEvents();
    auto shown = [&](int n) {
        const auto mirror = canvas->mirrorForPicture(pictures[size_t(n)].get());
        return mirror && mirror->contents() && mirror->mipmapLevelNeedingRender() == -1;
    };
    ASSERT_TRUE(RunLoop::runUntil([&] { return shown(0); }, 30));
    settle();
    EXPECT_FALSE(shown(1));
    EXPECT_EQ(canvas->mirrorForPicture(pictures[1].get())->mipmapLevelNeedingRender(), -1) << "nothing waits";
    EXPECT_FALSE(pictures[1]->image()->pictureNearestAtHand({300, 300})) << "decoded out of view";
    setZoom(4, root->screens()[1]->extents().origin);
    ASSERT_TRUE(RunLoop::runUntil([&] { return shown(1); }, 30)) << "never made once in view";
}

// A second view awaited (the window's preview, which paints after the canvas): the pictures the canvas asks for wait
// for its first paint too, while it is shown.
class AwaitedPaintTest : public MirrorTest {
protected:
    MirrorDocument doc;
    bool asked = false;
    // The document opened, its canvas's pictures also waiting for `preview`; a picture asked for, the canvas painted.
    void openAndAsk(QWidget* preview) {
        canvas->picturesAlsoWaitForPaintOf(preview);
        open(doc.d.root);
        canvas->askForPicture([this] { asked = true; });
        QApplication::processEvents();
        settle();
    }
};

TEST_F(AwaitedPaintTest, PicturesAreAskedForOnceTheAwaitedViewHasPaintedToo) {
    auto* preview = new QWidget(window.get());
    preview->setGeometry(0, 0, 100, 100);
    preview->setUpdatesEnabled(false);  // its first paint held back
    preview->show();
    openAndAsk(preview);
    EXPECT_FALSE(asked) << "the canvas has painted, the preview not yet";
    preview->setUpdatesEnabled(true);
    QApplication::processEvents();
    settle();
    EXPECT_TRUE(asked) << "asked once the preview has painted";
}

TEST_F(AwaitedPaintTest, AHiddenAwaitedViewHoldsNoPicture) {
    auto* preview = new QWidget(window.get());
    preview->hide();
    openAndAsk(preview);
    EXPECT_TRUE(asked);
}

// ---- Painting against the rasterizer -------------------------------------------------------------------------------

// Mean absolute difference per channel between a canvas grab of a screen and the rasterizer's image of it.
double differenceFromRasterizer(FMCanvasEditorView& canvas, const FMScreenPtr& screen, double zoom) {
    const CGImageRef reference = _createCGImageWithSize(*screen, {screen->width() * zoom, screen->height() * zoom},
                                                        CGAffineTransformMakeScale(zoom, zoom), true);
    if (!reference) return 1e9;
    const QImage expected = qImageFromBitmap(reference).convertToFormat(QImage::Format_ARGB32);
    const QPointF corner = canvas.boundsToWidgetTransform().map(QPointF(screen->position().x, screen->position().y));
    const QImage grab = canvas
                            .grab(QRect(int(std::lround(corner.x())), int(std::lround(corner.y())), expected.width(),
                                        expected.height()))
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32);
    if (grab.size() != expected.size()) return 1e9;
    double total = 0;
    for (int y = 0; y < grab.height(); ++y)
        for (int x = 0; x < grab.width(); ++x) {
            const QRgb a = grab.pixel(x, y), b = expected.pixel(x, y);
            total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    return total / (3.0 * grab.width() * grab.height());
}

TEST_F(MirrorTest, ScreensPaintLikeTheSoftwareRasterizer) {
    // Anchors, a mask, a turned layer, a border: the canvas paints with Qt, the rasterizer with cairo. Text is
    // left out (two text engines place glyphs differently); the tolerance is a mean of 6 levels in 255.
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Paint", CGSize{200, 160});
    auto masked = makeLayer("Masked", {60, 60}, {80, 80});
    masked->setBackgroundColor(makeFMColor(40, 120, 220, 255));
    masked->setMasksToBounds(true);
    auto inner = makeLayer("Inner", {70, 70}, {60, 60});
    inner->setBackgroundColor(makeFMColor(240, 60, 30, 255));
    masked->addSublayer(inner);
    auto turned = makeLayer("Turned", {150, 110}, {60, 30});
    turned->setAnchorPoint({0.25, 0.75});
    turned->setAngle(20);
    turned->setBackgroundColor(makeFMColor(30, 160, 60, 255));
    turned->setBorderWidth(3);
    turned->setBorderColor(makeFMColor(0, 0, 0, 255));
    screen->addSublayer(masked);
    screen->addSublayer(turned);
    root->addScreen(screen);
    open(root);
    for (double zoom : {1.0, 2.0}) {
        SCOPED_TRACE(zoom);
        setZoom(zoom, {-10, -10});
        settle(0.2);
        EXPECT_LT(differenceFromRasterizer(*canvas, screen, zoom), 6.0);
    }
}

TEST_F(MirrorTest, TextIsSetFromTheTopOfItsLayerAsTheThumbnailDrawsIt) {
    // One line in a layer four lines tall (a pasted text's 200 x 100), and lines that overflow a short layer: the
    // canvas shows the first lines at the top, in each alignment, as the rasterizer (the thumbnail) does.
    auto root = std::make_shared<FMPrototype>();
    auto screen = std::make_shared<FMScreen>("Text", CGSize{300, 240});
    screen->setBackgroundColor(makeFMColor(255, 255, 255, 255));
    auto line = FMLayer::textLayer();
    line->setText(std::string("Pasted line"));
    line->setSize({200, 100});
    line->setPosition({150, 70});
    auto overflowing = FMLayer::textLayer();
    overflowing->setText(std::string("First\nSecond\nThird\nFourth"));
    overflowing->setSize({200, 30});
    overflowing->setPosition({150, 185});
    screen->addSublayer(line);
    screen->addSublayer(overflowing);
    root->addScreen(screen);
    open(root);
    for (int64_t alignment : {0, 1, 2})
        for (double zoom : {1.0, 2.0}) {
            SCOPED_TRACE("alignment " + std::to_string(alignment) + ", zoom " + std::to_string(zoom));
            line->setTextAlignment(alignment);
            overflowing->setTextAlignment(alignment);
            setZoom(zoom, {-10, -10});
            settle(0.2);
            const CGImageRef reference = _createCGImageWithSize(*screen,
                                                                {screen->width() * zoom, screen->height() * zoom},
                                                                CGAffineTransformMakeScale(zoom, zoom), true);
            ASSERT_TRUE(reference);
            const QImage thumbnail = qImageFromBitmap(reference).convertToFormat(QImage::Format_ARGB32);
            const QPointF corner = canvas->boundsToWidgetTransform().map(
                QPointF(screen->position().x, screen->position().y));
            const QImage shown = canvas
                                     ->grab(QRect(int(std::lround(corner.x())), int(std::lround(corner.y())),
                                                  thumbnail.width(), thumbnail.height()))
                                     .toImage();
            // Each layer's part of the screen: the ink of its text on the canvas and in the thumbnail. Two text
            // engines draw the glyphs, so their edges may differ by a pixel or two.
            for (const FMLayerPtr& layer : {line, overflowing}) {
                SCOPED_TRACE(*layer->text());
                const CGRect frame = layer->extents();
                const QRect part(int(frame.origin.x * zoom), int(frame.origin.y * zoom), int(frame.size.width * zoom),
                                 int(frame.size.height * zoom));
                const QRect canvasInk = inkOf(shown.copy(part)), thumbnailInk = inkOf(thumbnail.copy(part));
                ASSERT_FALSE(canvasInk.isNull());
                ASSERT_FALSE(thumbnailInk.isNull());
                const int slack = int(2 * zoom) + 1;
                EXPECT_NEAR(canvasInk.top(), thumbnailInk.top(), slack);
                EXPECT_NEAR(canvasInk.bottom(), thumbnailInk.bottom(), slack);
                EXPECT_NEAR(canvasInk.left(), thumbnailInk.left(), 2 * slack);
                EXPECT_NEAR(canvasInk.right(), thumbnailInk.right(), 2 * slack);
                EXPECT_LT(canvasInk.top(), part.height() / 4) << "the first line at the top of the layer";
            }
        }
}

}  // namespace
}  // namespace fm::testing
