// The drag tools: the tracking loop, snapping and guides, and scripted move, resize and rotate drags on a small
// document, each checked step by step and undone as one step.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edit_harness.h"
#include "editing/EditNotifications.h"
#include "editing/EditTools.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/View.h"
#include "platform/ui/ui_test_app.h"

namespace fm::testing {
namespace {

// Short names for the modifier masks given to press and dragTo. They can be combined, as kOption |
// kCommand is in the Option test.
constexpr unsigned kShift = ModifierFlagShift;
constexpr unsigned kOption = ModifierFlagOption;
constexpr unsigned kCommand = ModifierFlagCommand;

// The layer guides go to: a canvas layer 4000 points on each side.
class GuideHost : public SnapLayerOwner {
public:
    // Spans -1000 to 3000 on both axes, which covers all four screens (0 to 900). The Shift
    // axis-lock guides are expected to span exactly this rect.
    CGRect bounds() const override { return {{-1000, -1000}, {4000, 4000}}; }
};

// The canvas as the tools see it: a zoomable view 800 x 600 whose bounds are the canvas's world coordinates.
class TestCanvas : public View, public EditToolCanvas {
public:
    // The document that screenAtPoint searches. When it is null, no point lies on a screen.
    FMPrototypePtr prototype;
    // The last layer passed to highlightLayer, which may be null. The move tests read it while
    // dragging and after the drop.
    FMLayerPtr highlighted;
    // A log of every highlightLayer call in order: null is logged as "none" and an unnamed layer
    // as "?".
    std::vector<std::string> highlights;

    bool allowZoom() const override { return true; }
    View& canvasView() override { return *this; }
    // Returns the first screen, in the prototype's order, whose extents contain the point, or null
    // if none does. For example, canvas (600, 100) lies in Beta's 500 to 900 range and so gives
    // Beta, as DropOnAnotherScreen expects.
    FMScreenPtr screenAtPoint(CGPoint point) override {
        if (!prototype) return nullptr;
        for (const auto& screen : prototype->screens())
            if (CGRectContainsPoint(screen->extents(), point)) return screen;
        return nullptr;
    }
    void highlightLayer(const FMLayerPtr& layer) override {
        highlighted = layer;
        highlights.push_back(layer ? layer->name().value_or("?") : "none");
    }
};

//   Alpha (400 x 400 at 0, 0): Box (centre 100, 100; 100 x 100), Target (centre 320, 100; 100 x 100)
//   Beta (at 500, 0): empty
//   Gamma (at 0, 500): Turned (centre 200, 200; 300 x 200, turned 30 degrees) [Inner (100, 100; 60 x 60),
//     Sibling (200, 130; 60 x 60)], Label (text, 100, 350), Chip (an instance of Toggle's Off, 60 x 30, at 300, 350)
//   Delta (at 500, 500): Moved (160, 100; 100 x 100), Right (242, 300; 60 x 60), Left (78, 300; 60 x 60)
struct ToolDocument {
    // Each make() builds new objects. So every reopen() gives fresh layers, and the fixture's d
    // members point into the new document.
    FMPrototypePtr root, toggle;
    FMScreenPtr alpha, beta, gamma, delta, off;
    FMLayerPtr box, target, turned, inner, sibling, label, chip, moved, right, left;

    // Positions given to makeLayer are centres. Box spans 50 to 150 on both axes, and Target spans
    // 270 to 370 in x and 50 to 150 in y, so Box's right edge is 120 short of Target's left edge.
    static ToolDocument make() {
        ToolDocument d;
        d.root = std::make_shared<FMPrototype>();
        d.alpha = std::make_shared<FMScreen>("Alpha", CGSize{400, 400});
        d.beta = std::make_shared<FMScreen>("Beta", CGSize{400, 400});
        d.gamma = std::make_shared<FMScreen>("Gamma", CGSize{400, 400});
        d.delta = std::make_shared<FMScreen>("Delta", CGSize{400, 400});
        // The screens form a two-by-two grid with 100-point gaps: Alpha 0 to 400, Beta 500 to 900
        // across, Gamma and Delta below from 500.
        d.beta->setPosition({500, 0});
        d.gamma->setPosition({0, 500});
        d.delta->setPosition({500, 500});

        d.box = makeLayer("Box", {100, 100}, {100, 100});
        d.target = makeLayer("Target", {320, 100}, {100, 100});
        d.alpha->addSublayer(d.box);
        d.alpha->addSublayer(d.target);

        d.turned = makeLayer("Turned", {200, 200}, {300, 200});
        // Inner and Sibling are placed in Turned's own coordinates, so on the canvas they are
        // turned by 30 degrees too. GuidesTurnWithTheParent depends on this.
        d.turned->setAngle(30);
        d.inner = makeLayer("Inner", {100, 100}, {60, 60});
        d.sibling = makeLayer("Sibling", {200, 130}, {60, 60});
        d.turned->addSublayer(d.inner);
        d.turned->addSublayer(d.sibling);
        // No size is set here. The text resize test gives Label its width and recalculates its
        // height itself.
        d.label = FMLayer::textLayer();
        d.label->setName(std::string("Label"));
        d.label->setPosition({100, 350});
        // Off lives in a separate prototype, added to root as a component at the end of make().
        // Chip takes Off's 60 x 30 size, which the instance resize test expects to stay unchanged.
        d.toggle = std::make_shared<FMPrototype>();
        d.off = std::make_shared<FMScreen>("Off", CGSize{60, 30});
        d.toggle->addScreen(d.off);
        d.chip = d.off->createComponentInstance();
        d.chip->setName(std::string("Chip"));
        d.chip->setPosition({300, 350});
        for (const auto& layer : {d.turned, d.label, d.chip}) d.gamma->addSublayer(layer);

        // Moved spans x 110 to 210, Right 212 to 272, and Left 48 to 108. Moved's right edge is 2
        // short of Right's left edge, and its left edge is 2 past Left's right edge: the tie
        // checked below.
        d.moved = makeLayer("Moved", {160, 100}, {100, 100});
        d.right = makeLayer("Right", {242, 300}, {60, 60});
        d.left = makeLayer("Left", {78, 300}, {60, 60});
        for (const auto& layer : {d.moved, d.right, d.left}) d.delta->addSublayer(layer);

        // The order of adding screens is the order screenAtPoint searches them.
        for (const auto& screen : {d.alpha, d.beta, d.gamma, d.delta}) d.root->addScreen(screen);
        d.root->addComponent(d.toggle);
        return d;
    }
};

// A tool that records its hooks.
class RecordingTool : public EditManager {
public:
    using EditManager::EditManager;
    // Hooks in the order the loop called them. The hooks change nothing in the document, so tests
    // using this tool expect no undo step.
    std::vector<std::string> calls;
    void mouseDown(CGPoint) override { calls.push_back("down"); }
    void mouseDragged(CGPoint) override { calls.push_back("dragged"); }
    void mouseUp(CGPoint) override { calls.push_back("up"); }
    void flagsChanged(CGPoint) override { calls.push_back("flags"); }
};

// The application object comes before the fixture's widgets.
struct WithApplication {
    // Creating the test application here lets it exist before any View is made.
    WithApplication() { testApplication(); }
};

// Bases are constructed before members, so WithApplication's constructor runs before canvas and
// guides are built.
class EditToolsTest : public ::testing::Test, private WithApplication {
protected:
    void SetUp() override {
        // Keeps the settings read and written during the test apart from the user's own.
        useTemporaryConfigHome();
        // snapshot() archives the whole prototype, which needs the model's archive classes
        // registered.
        registerModelArchiveClasses();
        editor = std::make_shared<FMEditController>();
        reopen();
        // With setZoom(1) the bounds equal the 800 x 600 geometry: one canvas point per window
        // point.
        canvas.setGeometry(0, 0, 800, 600);
        canvas.show();
        setZoom(1);
        // Installed after show(): the scripted source replaces the window system's events for the
        // loop and feeds it the steps that press, dragTo and release queue.
        source = ScriptedEventSource::install(&canvas);
        // The beep hook counts refusals, which the HooksKeysAndModifiersInTheLoop test checks.
        setSystemBeepHook([this] { ++beeps; });
    }
    // A fresh document with nothing to undo.
    void reopen() {
        // A new undo manager per document. expectOneUndoStep's check that nothing is left after
        // one undo depends on starting from an empty stack.
        undo = std::make_shared<UndoManager>();
        editor->setUndoManager(undo);
        d = ToolDocument::make();
        editor->setBasePrototype(d.root);
        // Runs the callbacks queued for the end of the turn now, so they run before the test's
        // drag rather than during it.
        runEndOfTurnCallbacks();
        canvas.prototype = d.root;
    }
    void select(const FMLayerList& layers) {
        editor->setSelection(layers);
        runEndOfTurnCallbacks();
    }

    void TearDown() override {
        // The hook captures this, so it is cleared before the fixture goes away.
        setSystemBeepHook(nullptr);
        // source is null after RealDragThroughQt, which uninstalls and drops it itself.
        if (source) source->uninstall();
        drainMainQueue();
    }

    // Zoom about the canvas origin: the canvas point (0, 0) stays in the window's corner.
    void setZoom(double zoom) { canvas.setBounds({{0, 0}, {800 / zoom, 600 / zoom}}); }
    // A null view means window coordinates. At zoom 2, canvas (100, 100) gives window (200, 200).
    CGPoint inWindow(CGPoint canvasPoint) { return canvas.convertPointToView(canvasPoint, nullptr); }

    // Script steps in canvas coordinates.
    void press(CGPoint at, unsigned flags = 0) {
        // Sends no event: it only sets the modifiers and pointer that the loop, started later by
        // run(), takes as the state when the mouse went down.
        source->setModifiers(flags);
        source->setPointer(inWindow(at));
    }
    void dragTo(CGPoint at, std::function<void()> check = {}) {
        // Queues a drag event. The tool sees it only once run() starts the loop.
        source->leftMouseDragged(inWindow(at));
        // The check is queued as a script step after the drag, so it runs inside the loop once
        // that drag has been handled.
        if (check) source->check(std::move(check));
    }
    void dragTo(CGPoint at, unsigned flags, std::function<void()> check = {}) {
        // This overload puts the flags on the drag event itself, as the Shift and Option resize
        // and rotate steps need.
        source->leftMouseDragged(inWindow(at), flags);
        if (check) source->check(std::move(check));
    }
    void release(CGPoint at) { source->leftMouseUp(inWindow(at)); }

    // Runs the tool's loop inside one turn of the main loop, as the canvas's mouse-down handler does.
    bool run(EditManager& tool) {
        // Guides the tool shows become sublayers of guides, which guideCount and the guide checks
        // read.
        tool.setSnapLayerOwner(&guides);
        bool dragged = false;
        // overseeEdit runs inside a block on the main queue, and drainMainQueue returns once that
        // block, including the whole tracking loop, has run.
        mainQueue().async([&] { dragged = tool.overseeEdit(); });
        drainMainQueue();
        // Every queued step, checks included, must have been read. A check left over would never
        // have run.
        EXPECT_TRUE(source->finished()) << source->stepsLeft() << " script steps left";
        return dragged;
    }

    // The archive bytes of the whole document. Comparing these catches any change, not only the
    // properties a test names.
    std::vector<uint8_t> snapshot() const { return archivePrototype(d.root); }
    void expectDocument(const std::vector<uint8_t>& expected, const char* what) const {
        expectSameArchive(expected, snapshot(), what);
    }
    // The drag is one undo step named `action`; undo and redo give the archives before and after.
    void expectOneUndoStep(const std::vector<uint8_t>& before, const std::string& action) {
        // The drag must change the document, be named action, and undo as exactly one step, with
        // redo giving the same bytes back.
        const auto after = snapshot();
        EXPECT_NE(after, before) << "the drag changed nothing";
        EXPECT_EQ(undo->undoActionName(), action);
        undo->undo();
        expectDocument(before, "one undo restores the whole drag");
        EXPECT_FALSE(undo->canUndo()) << "more than one undo step";
        undo->redo();
        expectDocument(after, "redo makes the drag again");
    }

    static void expectPoint(CGPoint actual, CGPoint expected, const std::string& what) {
        // Tolerance of 1e-9: coordinates come through rotation and scale transforms, so exact
        // equality would be too strict.
        EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
        EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
    }
    static void expectRect(CGRect actual, CGRect expected, const std::string& what) {
        expectPoint(actual.origin, expected.origin, what + " (origin)");
        expectPoint({actual.size.width, actual.size.height}, {expected.size.width, expected.size.height},
                    what + " (size)");
    }
    // The guides shown now, by direction.
    int guideCount(bool vertical) const {
        int count = 0;
        // A guide 1 point wide counts as vertical. Every other guide, including horizontal ones 1
        // point high, counts as horizontal.
        for (const auto& guide : guides.sublayers()) count += (guide->frame().size.width == 1) == vertical ? 1 : 0;
        return count;
    }

    std::shared_ptr<UndoManager> undo;
    FMEditControllerPtr editor;
    ToolDocument d;
    // Declared after the document members and before guides and source, so the canvas is built
    // after WithApplication and destroyed after the source that was installed on it.
    TestCanvas canvas;
    GuideHost guides;
    std::shared_ptr<ScriptedEventSource> source;
    // Beeps heard through the hook set in SetUp. It starts at zero for each test.
    int beeps = 0;
};

// ---- The tracking loop ------------------------------------------------------------------------------------------

TEST_F(EditToolsTest, PressAndReleaseWithoutMovingIsNoDrag) {
    // A press and a release with no drag between them: the loop returns false without calling any
    // hook, posting notifications or recording an undo step.
    RecordingTool tool(editor, &canvas);
    NotificationRecorder notes;
    press({100, 100});
    // A move with the button up is not a drag, so the release at 120, 100 still ends a drag-free
    // press.
    source->mouseMoved(inWindow({120, 100}));  // ignored
    release({120, 100});
    EXPECT_FALSE(run(tool));
    EXPECT_TRUE(tool.calls.empty());
    EXPECT_TRUE(notes.take().empty()) << "the drivers were not re-applied";
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(EditToolsTest, HooksKeysAndModifiersInTheLoop) {
    RecordingTool tool(editor, &canvas);
    press({100, 100});
    // Modifier changes are passed on as flagsChanged even before the drag has started.
    source->flagsChanged(kShift);  // before the first drag: reaches the tool before its mouseDown
    dragTo({101, 100});
    // A key during the drag is not passed to the tool. It costs one beep and the loop goes on.
    source->keyDown(0, "a");
    dragTo({102, 100});
    source->flagsChanged(0);
    release({102, 100});
    EXPECT_TRUE(run(tool));
    // The first drag reaches the tool as its mouse-down (where the mouse went down) and at once as a drag.
    EXPECT_EQ(tool.calls, (std::vector<std::string>{"flags", "down", "dragged", "dragged", "flags", "up"}));
    // One key was pressed, so exactly one beep.
    EXPECT_EQ(beeps, 1) << "keys are refused with the beep";
}

// run() is not used below because it expects every script step read. Here the drag queued after
// deactivation must stay unread.
TEST_F(EditToolsTest, DeactivationEndsTheDragAsMouseUp) {
    RecordingTool tool(editor, &canvas);
    press({100, 100});
    dragTo({110, 100});
    // Deactivating the application ends the loop as a mouse-up. The deactivation event itself is
    // passed on to the application.
    source->deactivate();
    dragTo({120, 100});  // never read
    tool.setSnapLayerOwner(&guides);
    bool dragged = false;
    mainQueue().async([&] { dragged = tool.overseeEdit(); });
    drainMainQueue();
    EXPECT_TRUE(dragged);
    EXPECT_EQ(tool.calls, (std::vector<std::string>{"down", "dragged", "up"}));
    ASSERT_EQ(source->sentToApplication().size(), 1u);
    EXPECT_EQ(source->sentToApplication()[0].subtype, kApplicationDeactivatedEventType);
    // The one step left is the drag queued after deactivation.
    EXPECT_EQ(source->stepsLeft(), 1u);
}

// Hidden, the canvas has no window, so overseeEdit returns false at once. It is called directly
// and reads no script step.
TEST_F(EditToolsTest, NoWindowNoLoop) {
    RecordingTool tool(editor, &canvas);
    canvas.hide();
    dragTo({110, 100});
    EXPECT_FALSE(tool.overseeEdit());
    EXPECT_TRUE(tool.calls.empty());
    EXPECT_EQ(source->stepsLeft(), 1u);
}

// The radius is 6 divided by the zoom: 6 screen points give 3 canvas points at zoom 2 and 12 at
// zoom 0.5.
TEST_F(EditToolsTest, SnapRadiusIsSixScreenPoints) {
    RecordingTool tool(editor, &canvas);
    for (auto [zoom, radius] : {std::pair{1.0, 6.0}, {2.0, 3.0}, {0.5, 12.0}, {4.0, 1.5}}) {
        setZoom(zoom);
        EXPECT_DOUBLE_EQ(tool.snapRadius(), radius) << "zoom " << zoom;
    }
}

// For axis 1, x 10.7 gives a vertical guide at 10 running the extents' height 60 from y 5, taken
// from 4.5. For axis 2, y 20.8 gives a horizontal guide at 20 across width 50 from x -4, taken
// from -3.5. Axes 0 and 3 give no guide.
TEST_F(EditToolsTest, GuidesAndHandles) {
    struct Case {
        CGPoint location;
        CGRect extents;
        unsigned axis;
        std::optional<CGRect> frame;
    } cases[] = {
        {{10.7, 20.2}, {{-3.5, 4.5}, {50, 60}}, 1, CGRect{{10, 5}, {1, 60}}},
        {{10.7, 20.8}, {{-3.5, 4.5}, {50, 60}}, 2, CGRect{{-4, 20}, {50, 1}}},
        {{10, 20}, {{0, 0}, {50, 60}}, 0, std::nullopt},
        {{10, 20}, {{0, 0}, {50, 60}}, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<CGRect> frame = snapGuideFrameThroughLocation(c.location, c.extents, c.axis);
        ASSERT_EQ(frame.has_value(), c.frame.has_value()) << "axis " << c.axis;
        if (frame) expectRect(*frame, *c.frame, "axis " + std::to_string(c.axis));
    }
    // The nearest handle among layers, the first on a tie; none for no layers.
    std::optional<SnapPoint> handle = SnapPoint::handleNearLocation({152, 99}, {d.target, d.box});
    // (152, 99) is 2 points from Box's right-edge handle at (150, 100), so Box wins even though
    // Target is listed first.
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->parent(), d.box);
    expectPoint(handle->position(), {1, 0.5}, "right edge");
    EXPECT_FALSE(SnapPoint::handleNearLocation({0, 0}, {}));
    // The mirror is the opposite handle on the same layer. Equality compares the layer too, so
    // Target's handle at the same normalized place differs.
    EXPECT_TRUE(handle->mirror() == SnapPoint(d.box, {0, 0.5}));
    EXPECT_FALSE(handle->mirror() == SnapPoint(d.target, {0, 0.5}));
    // Moving a handle along one axis.
    handle->moveToLocation({160, 0}, 1);
    // Axis 1 moves x only: the right edge goes from 150 to 160, so the centre goes to 110, and the
    // y of 0 is ignored.
    expectPoint(d.box->position(), {110, 100}, "moved by its right edge, x only");
    // Turning about a handle keeps it in place.
    SnapPoint corner(d.box, {0, 0});
    // Measured in Alpha's coordinates before and after turning 90 degrees; the corner must not
    // move.
    const CGPoint before = corner.locationInLayer(d.alpha.get());
    corner.setAngle(90);
    expectPoint(corner.locationInLayer(d.alpha.get()), before, "turned about its corner");
    EXPECT_DOUBLE_EQ(d.box->angle(), 90);
    // Angles between points.
    EXPECT_NEAR(angleBetweenPointsWithOrigin({1, 0}, {0, 1}, {0, 0}), 90, 1e-12);
    // The sign follows the order of the points: (1, 0) to (0, 1) is +90 and the reverse is -90. A
    // point on the origin gives 0 rather than an undefined angle.
    EXPECT_NEAR(angleBetweenPointsWithOrigin({0, 1}, {1, 0}, {0, 0}), -90, 1e-12);
    EXPECT_NEAR(angleBetweenPointsWithOrigin({3, 0}, {-1e8, 1e-9}, {0, 0}), 180, 1e-9);
    EXPECT_EQ(angleBetweenPointsWithOrigin({0, 0}, {1, 0}, {0, 0}), 0) << "a point on the origin";
}

// ---- Move -------------------------------------------------------------------------------------------------------

TEST_F(EditToolsTest, MoveSnapsWithinSixScreenPoints) {
    // Case 1: dragging 117 right and 4 down puts Box's right edge at 267 and its top at 54, 3 and
    // 4 from Target's edges. Both are within 6, so Box lands at 220, 100 with three y guides and
    // one x guide.
    struct Case {
        double zoom;
        CGPoint to;
        CGPoint expected;
        int horizontalGuides, verticalGuides;
    } cases[] = {
        // Box's right edge 3 short of Target's left edge, 4 below its top: both snap.
        {1, {217, 104}, {220, 100}, 3, 1},
        // 10 points away only snap at zoom 0.5 (radius 12).
        {1, {211, 110}, {211, 110}, 0, 0},
        {0.5, {211, 110}, {220, 100}, 3, 1},
        // At zoom 4 the radius is 1.5 points.
        {4, {217, 104}, {217, 104}, 0, 0},
        {4, {221, 101}, {220, 100}, 3, 1},
    };
    // Each case starts from a fresh document and undo stack, so expectOneUndoStep holds per case.
    for (const Case& c : cases) {
        SCOPED_TRACE("zoom " + std::to_string(c.zoom) + " to " + std::to_string(c.to.x));
        reopen();
        select({d.box});
        setZoom(c.zoom);
        const auto before = snapshot();
        MoveEditManager tool(editor, &canvas);
        press({100, 100});
        // The first drag at the press point starts the move without moving anything, so the second
        // drag carries the whole offset.
        dragTo({100, 100});  // the first drag starts the move
        dragTo(c.to, [&] {
            expectPoint(d.box->position(), c.expected, "while dragging");
            EXPECT_EQ(guideCount(false), c.horizontalGuides);
            EXPECT_EQ(guideCount(true), c.verticalGuides);
            // Box never leaves Alpha, so no other screen is highlighted.
            EXPECT_EQ(canvas.highlighted, nullptr) << "still over its own screen";
        });
        release(c.to);
        EXPECT_TRUE(run(tool));
        expectPoint(d.box->position(), c.expected, "after the drag");
        EXPECT_TRUE(guides.sublayers().empty()) << "guides removed at mouse-up";
        // Dropped on its own screen, Box keeps its parent.
        EXPECT_EQ(d.box->superPicture(), d.alpha);
        expectOneUndoStep(before, "Move");
    }
}

TEST_F(EditToolsTest, MoveGuidesFollowTheSnappedEdges) {
    select({d.box});
    MoveEditManager tool(editor, &canvas);
    press({100, 100});
    dragTo({100, 100});
    // Box is dragged to 217, 100 and snaps 3 right to span 170 to 270, so its right edge lies on
    // Target's left edge while all three y edges already match Target's.
    dragTo({217, 100}, [&] {
        // y: every edge lies on Target's (three guides over both layers); x: Target's left edge.
        std::vector<CGRect> frames;
        // The y guides come first and the x guide last, each in canvas coordinates.
        for (const auto& guide : guides.sublayers()) frames.push_back(guide->frame());
        ASSERT_EQ(frames.size(), 4u);
        // Each y guide runs from Box's left edge at 170 to Target's right edge at 370: 200 points.
        expectRect(frames[0], {{170, 50}, {200, 1}}, "top edges");
        expectRect(frames[1], {{170, 100}, {200, 1}}, "centres");
        expectRect(frames[2], {{170, 150}, {200, 1}}, "bottom edges");
        // The x guide at 270 runs Target's height, from 50 to 150.
        expectRect(frames[3], {{270, 50}, {1, 100}}, "right edge on the left edge");
        for (const auto& guide : guides.sublayers()) EXPECT_EQ(guide->backgroundColor(), snapColor());
    });
    release({217, 100});
    run(tool);
}

TEST_F(EditToolsTest, TiesWithinTwoPointsAreBothKept) {
    // Delta is among the candidates as well; the offsets checked come from Right and Left.
    SnapOption option = snapOptionForMovedLayer(*d.moved, {d.right, d.left, d.delta}, SnapAxis::X);
    // Both offsets are 2 points, so both are kept and bestOffset is the one found later.
    EXPECT_EQ(option.bestOffset, 2) << "the later of +2 and -2";
    ASSERT_EQ(option.poi.size(), 2u);
    EXPECT_EQ(option.poi[0].layer, d.right);
    expectPoint(option.poi[0].point, {212, 270}, "Right's minimum corner");
    EXPECT_EQ(option.poi[1].layer, d.left);
    expectPoint(option.poi[1].point, {108, 330}, "Left's maximum corner");
    // With no candidates there is no offset, so the result keeps the largest double, far outside
    // any snap radius.
    EXPECT_EQ(snapOptionForMovedLayer(*d.moved, {}, SnapAxis::Y).bestOffset, std::numeric_limits<double>::max());

    select({d.moved});
    MoveEditManager tool(editor, &canvas);
    // Moved's centre in canvas coordinates: Delta's 500, 500 plus 160, 100.
    press({660, 600});
    dragTo({660, 600});
    dragTo({660, 600}, [&] {
        // Moved goes 2 to the left, so its left edge at 108 meets Left's right edge.
        expectPoint(d.moved->position(), {158, 100}, "moved by the later offset");
        ASSERT_EQ(guideCount(true), 2);
        // Both tied guides are shown: 712 is Right's left edge (500 + 212) and 608 is Left's right
        // edge (500 + 108).
        EXPECT_EQ(guides.sublayers()[0]->frame().origin.x, 712);
        EXPECT_EQ(guides.sublayers()[1]->frame().origin.x, 608);
    });
    release({660, 600});
    run(tool);
}

TEST_F(EditToolsTest, ShiftLocksTheAxisOfTheLargerMove) {
    struct Case {
        const char* what;
        CGPoint to;
        CGPoint expected;
        CGRect guide;
    } cases[] = {
        {"a tie locks x", {110, 110}, {100, 110}, {{100, -1000}, {1, 4000}}},
        {"a larger x move locks y", {130, 104}, {130, 100}, {{-1000, 100}, {4000, 1}}},
    };
    // With Shift the smaller axis of the drag is held. The guide marks the held line across the
    // whole guide layer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        select({d.box});
        MoveEditManager tool(editor, &canvas);
        // A 10, 10 drag is a tie, and a tie holds x, so Box keeps x 100. A 30, 4 drag holds y at
        // 100.
        press({100, 100}, kShift);
        dragTo({100, 100});
        dragTo(c.to, [&] {
            expectPoint(d.box->position(), c.expected, "locked");
            ASSERT_EQ(guides.sublayers().size(), 1u);
            expectRect(guides.sublayers()[0]->frame(), c.guide, "the axis-lock guide spans the canvas layer");
        });
        release(c.to);
        run(tool);
    }
}

TEST_F(EditToolsTest, GuidesTurnWithTheParent) {
    select({d.inner});
    // Inner's centre in canvas coordinates, which is turned by Turned's 30 degrees.
    const CGPoint grab = d.inner->convertNormalizedPosition({0.5, 0.5}, nullptr);
    MoveEditManager tool(editor, &canvas);
    press(grab);
    dragTo(grab);
    // No movement, yet guides appear: Inner's centre line at y 100 lies on Sibling's top edge, and
    // Inner's bottom at 130 on Sibling's centre.
    dragTo(grab, [&] {
        expectPoint(d.inner->position(), {100, 100}, "in place");
        ASSERT_FALSE(guides.sublayers().empty());
        const CGAffineTransform turned = CGAffineTransformMakeRotation(degToRad(30));
        for (const auto& guide : guides.sublayers()) {
            // Only a and b are compared: they hold the cosine and sine of the turn, which must
            // match the parent's 30 degrees.
            EXPECT_NEAR(guide->transform().a, turned.a, 1e-12);
            EXPECT_NEAR(guide->transform().b, turned.b, 1e-12);
        }
    });
    release(grab);
    run(tool);
}

TEST_F(EditToolsTest, DropOnAnotherScreen) {
    select({d.box});
    const auto before = snapshot();
    MoveEditManager tool(editor, &canvas);
    press({100, 100});
    dragTo({100, 100});
    // While the pointer is over Beta, the canvas is asked to highlight it.
    dragTo({600, 100}, [&] { EXPECT_EQ(canvas.highlighted, d.beta); });
    release({600, 100});
    EXPECT_TRUE(run(tool));
    // On release the layer moves to Beta. Its position becomes Beta-relative (100, 100), so it
    // stays at canvas (600, 100).
    EXPECT_EQ(d.box->superPicture(), d.beta);
    expectPoint(d.box->position(), {100, 100}, "the same place on the canvas");
    expectPoint(d.box->convertNormalizedPosition({0.5, 0.5}, nullptr), {600, 100}, "on the canvas");
    // The screen the layer was dropped on becomes the current one, and the highlight is cleared.
    EXPECT_EQ(editor->currentScreen(), d.beta);
    EXPECT_EQ(canvas.highlighted, nullptr);
    EXPECT_EQ(d.box->name(), std::optional<std::string>("Box"));
    expectOneUndoStep(before, "Move");
}

TEST_F(EditToolsTest, OptionDuplicatesAndOptionCommandMovesTheOriginals) {
    struct Case {
        const char* what;
        unsigned flags;
        bool duplicated;
    } cases[] = {
        {"Option drags a copy", kOption, true},
        {"Option and Command drag the original", kOption | kCommand, false},
    };
    // Option alone drags a new copy and leaves Box in place. With Command added, Box itself is
    // dragged and no copy is made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        select({d.box});
        const auto before = snapshot();
        MoveEditManager tool(editor, &canvas);
        press({100, 100}, c.flags);
        dragTo({100, 100});
        dragTo({100, 300}, [&] {
            // A copy adds a third sublayer to Alpha while the drag is still going on.
            ASSERT_EQ(d.alpha->countOfSublayers(), c.duplicated ? 3u : 2u);
            // The selection holds the layer being dragged: the copy with Option, Box with Option
            // and Command.
            const FMLayerPtr dragged = editor->selection().at(0);
            EXPECT_EQ(dragged == d.box, !c.duplicated);
            expectPoint(dragged->position(), {100, 300}, "the dragged layer follows");
            expectPoint(d.box->position(), c.duplicated ? CGPoint{100, 100} : CGPoint{100, 300}, "the original");
        });
        release({100, 300});
        EXPECT_TRUE(run(tool));
        // Only a copy drag records originals.
        EXPECT_EQ(tool.originalDraggedLayers().size(), c.duplicated ? 1u : 0u);
        expectOneUndoStep(before, "Move");
    }
}

TEST_F(EditToolsTest, CopiesDroppedOnAnotherScreenCarryTheOriginalsNames) {
    select({d.turned});
    const auto before = snapshot();
    // Turned's centre in canvas coordinates is (200, 700), since Gamma sits at (0, 500).
    const CGPoint grab = d.turned->convertNormalizedPosition({0.5, 0.5}, nullptr);
    MoveEditManager tool(editor, &canvas);
    press(grab, kOption);
    dragTo(grab);
    // (700, 200) lies in Beta, 500 to 900 across, so the copy is dropped there.
    dragTo({700, 200});
    release({700, 200});
    EXPECT_TRUE(run(tool));
    // Beta started empty, so its only sublayer is the copy.
    ASSERT_EQ(d.beta->countOfSublayers(), 1u);
    const FMLayerPtr copy = d.beta->sublayers()[0];
    EXPECT_NE(copy, d.turned);
    EXPECT_EQ(d.turned->superPicture(), d.gamma) << "the original stays";
    // The copy and its two sublayers carry the names of Turned, Inner and Sibling.
    std::vector<std::string> names{*copy->name()};
    for (const auto& layer : copy->sublayers()) names.push_back(*layer->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Turned", "Inner", "Sibling"}));
    expectPoint(copy->convertNormalizedPosition({0.5, 0.5}, nullptr), {700, 200}, "where it was dropped");
    EXPECT_EQ(editor->currentScreen(), d.beta);
    expectOneUndoStep(before, "Move");
}

TEST_F(EditToolsTest, DriversFollowTheMoveExceptThoseOfTheMovedValue) {
    // Target's top drives Box's x (a driver of what the move changes: left alone during the drag), and Box's x
    // drives Target's opacity from 1 at 100 to 0 at 300 (applied at every step).
    auto pin = std::make_shared<FMLink>();
    // The pin link has Target's CenterY as input and Box's CenterX as output, so it drives what
    // the move changes.
    pin->initWithInputLayer(d.target, PropertyId::CenterY, d.box, PropertyId::CenterX);
    d.alpha->insertObjectInLinksAtIndex(pin, 0);
    // The fade link has Box's CenterX as input and Target's Opacity as output. Its added keyframe
    // maps 300 to 0, and Target's opacity is expected at 1 when the drag starts with Box at x 100.
    auto fade = std::make_shared<FMLink>();
    fade->initWithInputLayer(d.box, PropertyId::CenterX, d.target, PropertyId::Opacity);
    // Halfway between 100 and 300, Box at x 200 gives opacity 0.5.
    fade->addKeyframe(std::make_shared<FMKeyframe>(300, 0));
    d.alpha->insertObjectInLinksAtIndex(fade, 1);
    select({d.box});
    // Lets the new links and the selection settle before the snapshot, so the before state
    // includes them.
    runEndOfTurnCallbacks();
    const auto before = snapshot();

    std::vector<bool> continuous;
    // Records, for each screen-affected notification, whether it was marked as a continuous
    // update.
    auto token = NotificationCenter::defaultCenter().addObserver(
        ScreenAffectedNotification, nullptr, [&](const Notification& n) {
            const Value* flag = n.userInfo.find(Value(ScreenContinuousUpdateKey));
            continuous.push_back(flag && flag->asBool());
        });
    MoveEditManager tool(editor, &canvas);
    press({100, 100});
    dragTo({100, 100}, [&] {
        // The first drag, which starts the move without moving Box, already posts one continuous
        // update.
        EXPECT_EQ(continuous, std::vector<bool>{true});
        EXPECT_FLOAT_EQ(d.target->opacity(), 1);
    });
    dragTo({200, 130}, [&] {
        // The pin link would set Box's x from Target's y. It is left alone during the drag, so Box
        // stays where it was dragged.
        expectPoint(d.box->position(), {200, 130}, "not pulled back by its own driver");
        EXPECT_FLOAT_EQ(d.target->opacity(), 0.5f);
        EXPECT_EQ(continuous, (std::vector<bool>{true, true}));
    });
    release({200, 130});
    EXPECT_TRUE(run(tool));
    NotificationCenter::defaultCenter().removeObserver(token);
    // After release Box stays at 200, 130 and Target's opacity at 0.5, with one undo step.
    expectPoint(d.box->position(), {200, 130}, "the driver's keyframe follows the moved layer");
    EXPECT_FLOAT_EQ(d.target->opacity(), 0.5f);
    // The last notification is not continuous, marking the drag's end.
    EXPECT_FALSE(continuous.back()) << "the end of the drag is announced as final";
    expectOneUndoStep(before, "Move");
}

// ---- Resize -----------------------------------------------------------------------------------------------------

TEST_F(EditToolsTest, ResizeTable) {
    struct Step {
        CGPoint to;
        unsigned flags;
        CGPoint position;
        CGSize size;
    };
    struct Case {
        const char* what;
        CGPoint grab;
        std::vector<Step> steps;
        // Drags start from Box's right edge (150, 100). Dragging it to 120 keeps the left edge at
        // 50, giving width 70 and centre 85. At 20 it crosses the fixed edge, spans 20 to 50 and
        // the handle becomes the left edge (0, 0.5).
        CGPoint handleAfter;
    } cases[] = {
        {"the right edge", {150, 100}, {{{120, 100}, 0, {85, 100}, {70, 100}}}, {1, 0.5}},
        {"dragged across the left edge the handle flips",
         {150, 100},
         {{{120, 100}, 0, {85, 100}, {70, 100}},
          {{20, 100}, 0, {35, 100}, {30, 100}},  // flipped: at once on the other side of the fixed edge
          {{10, 100}, 0, {30, 100}, {40, 100}}},
         {0, 0.5}},
        {"Shift locks the aspect ratio", {150, 150}, {{{173, 161}, kShift, {108.5, 108.5}, {117, 117}}}, {1, 1}},
        {"Option resizes about the centre", {150, 100}, {{{170, 100}, kOption, {100, 100}, {140, 100}}}, {1, 0.5}},
        {"the handle snaps to a neighbour's handle", {150, 100}, {{{266, 102}, 0, {160, 100}, {220, 100}}}, {1, 0.5}},
    };
    // Shift case: from the corner 150, 150 to 173, 161 gives 123 across and 111 down. The locked
    // size is 117 both ways, their mean here, with the top-left fixed at 50, so the centre is
    // 108.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        select({d.box});
        const auto before = snapshot();
        ResizeEditManager tool(editor, &canvas);
        // Option case: moving the right edge 20 moves the left edge 20 the other way, giving width
        // 140 about centre 100. Snap case: 266 snaps to Target's 270, giving width 220 and centre
        // 160.
        press(c.grab);
        dragTo(c.grab);
        for (const Step& s : c.steps) {
            // The check runs later, inside run(), so it keeps its own copy of the step.
            dragTo(s.to, s.flags, [&, s] {
                expectPoint(d.box->position(), s.position, "position");
                expectPoint({d.box->width(), d.box->height()}, {s.size.width, s.size.height}, "size");
            });
        }
        release(c.steps.back().to);
        EXPECT_TRUE(run(tool));
        // The handle left in use after the last step: flipped to the left edge after crossing,
        // otherwise the grabbed one.
        ASSERT_TRUE(tool.resizeHandle());
        expectPoint(tool.resizeHandle()->position(), c.handleAfter, "handle");
        expectOneUndoStep(before, "Resize");
    }
}

TEST_F(EditToolsTest, ResizeSnapGuidesAreNotRounded) {
    select({d.box});
    ResizeEditManager tool(editor, &canvas);
    press({150, 100});
    dragTo({150, 100});
    // The right edge at 266 snaps to Target's left edge at 270. It is also level with Target's
    // centre, so there is one guide on each axis.
    dragTo({266, 102}, [&] {
        ASSERT_EQ(guides.sublayers().size(), 2u);
        // Both guides sit on the exact edge and centre coordinates, 270 and 100, and span Target's
        // full height and width.
        expectRect(guides.sublayers()[0]->frame(), {{270, 50}, {1, 100}}, "along x: Target's height");
        expectRect(guides.sublayers()[1]->frame(), {{270, 100}, {100, 1}}, "along y: Target's width");
    });
    release({266, 102});
    run(tool);
}

TEST_F(EditToolsTest, ResizingTextSidewaysLetsItsHeightFollowItsText) {
    d.label->setText(std::string("Several words that will wrap"));
    // At 300 wide the text fits one line; recalculateHeightForTextLayer sets the matching height.
    d.label->setSize({300, 20});  // wide enough for one line
    editor->recalculateHeightForTextLayer(d.label);
    runEndOfTurnCallbacks();
    select({d.label});
    // A new undo manager leaves the setup's own edits off the stack, so expectOneUndoStep sees
    // only the resize.
    undo = std::make_shared<UndoManager>();
    editor->setUndoManager(undo);
    const auto before = snapshot();
    const double oneLine = d.label->height();
    const double top = d.label->convertNormalizedPosition({0, 0}, nullptr).y;
    // The middle of Label's right edge, where the resize handle is grabbed.
    const CGPoint grab = d.label->convertNormalizedPosition({1, 0.5}, nullptr);
    const double left = d.label->convertNormalizedPosition({0, 0}, nullptr).x;
    ResizeEditManager tool(editor, &canvas);
    press(grab);
    dragTo(grab);
    // Moving the right edge to 60 points right of the left edge gives width 60.
    dragTo({left + 60, grab.y}, [&] {
        EXPECT_EQ(d.label->width(), 60);
        // A narrower text box wraps onto more lines, so the height grows.
        EXPECT_GT(d.label->height(), oneLine) << "the text wraps into more lines";
        EXPECT_EQ(d.label->height(), std::round(d.label->height())) << "whole points";
        // The text grows downward: its top edge keeps its canvas y.
        EXPECT_NEAR(d.label->convertNormalizedPosition({0, 0}, nullptr).y, top, 1e-9) << "the top stays";
    });
    release({left + 60, grab.y});
    EXPECT_TRUE(run(tool));
    expectOneUndoStep(before, "Resize");
}

TEST_F(EditToolsTest, ResizingAnInstanceChangesOnlyItsScale) {
    select({d.chip});
    const auto before = snapshot();
    // The left edge's midpoint, which the resize keeps fixed.
    const CGPoint left = d.chip->convertNormalizedPosition({0, 0.5}, nullptr);
    const CGPoint grab = d.chip->convertNormalizedPosition({1, 0.5}, nullptr);
    ResizeEditManager tool(editor, &canvas);
    press(grab);
    dragTo(grab);
    dragTo({grab.x + 30, grab.y}, [&] {
        // 30 points more on a 60-point-wide instance gives a scale of 90 / 60 = 1.5. The size
        // stays 60 x 30.
        EXPECT_DOUBLE_EQ(d.chip->scale(), 1.5);
        expectPoint({d.chip->width(), d.chip->height()}, {60, 30}, "size unchanged");
        expectPoint(d.chip->convertNormalizedPosition({0, 0.5}, nullptr), left, "the left edge stays");
    });
    release({grab.x + 30, grab.y});
    EXPECT_TRUE(run(tool));
    expectOneUndoStep(before, "Resize");
}

TEST_F(EditToolsTest, ResizingAScreenResizesEveryScreen) {
    select({d.beta});
    const auto before = snapshot();
    ResizeEditManager tool(editor, &canvas);
    // Beta's right edge midpoint: 500 + 400 across, 200 down.
    press({900, 200});
    dragTo({900, 200});
    // Beta grows 50 to 450 while dragging.
    dragTo({950, 200}, [&] { EXPECT_EQ(d.beta->width(), 450); });
    release({950, 200});
    EXPECT_TRUE(run(tool));
    // After release, every screen in root, not only the one dragged, is 450 x 400.
    for (const auto& screen : d.root->screens()) EXPECT_EQ(screen->size(), (CGSize{450, 400})) << *screen->name();
    expectOneUndoStep(before, "Resize");
}

TEST_F(EditToolsTest, ResizeWithoutAHandleStillNamesItsAction) {
    // An empty selection gives no handle. The drag still runs, returns true, and records no undo
    // step.
    select({});
    ResizeEditManager tool(editor, &canvas);
    press({150, 100});
    dragTo({150, 100});
    dragTo({170, 100});
    release({170, 100});
    EXPECT_TRUE(run(tool));
    EXPECT_FALSE(tool.resizeHandle());
    EXPECT_FALSE(undo->canUndo());
}

// ---- Rotate -----------------------------------------------------------------------------------------------------

TEST_F(EditToolsTest, RotateInWholeDegreesAndFifteenDegreeStepsWithShift) {
    // Box starts at 7 degrees. Shift rounds to 15-degree steps: 12 becomes 15 and 4 becomes 0.
    // Without Shift, 12.4 becomes 12.
    struct Case {
        const char* what;
        double by;
        unsigned flags;
        double expected;
    } cases[] = {
        {"7 + 5 with Shift gives 15", 5, kShift, 15},
        {"7 + 5.4 gives 12", 5.4, 0, 12},
        {"7 - 3 with Shift gives 0", -3, kShift, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        d.box->setAngle(7);
        select({d.box});
        const auto before = snapshot();
        // The centre stays fixed through the turn; the check after release compares against it.
        const CGPoint centre = d.box->convertNormalizedPosition({0.5, 0.5}, nullptr);
        const CGPoint corner = d.box->convertNormalizedPosition({1, 1}, nullptr);
        const double turn = degToRad(c.by);
        // The drag target is the corner turned by the case's angle about the centre, the standard
        // rotation of the vector u from centre to corner.
        const CGPoint u{corner.x - centre.x, corner.y - centre.y};
        const CGPoint to{centre.x + u.x * std::cos(turn) - u.y * std::sin(turn),
                         centre.y + u.x * std::sin(turn) + u.y * std::cos(turn)};
        FMRotateEditManager tool(editor, &canvas);
        press(corner);
        dragTo(corner);
        // The flags go on the drag event, so Shift applies to this step.
        dragTo(to, c.flags);
        release(to);
        EXPECT_TRUE(run(tool));
        // Exact comparison: the result is a whole degree.
        EXPECT_DOUBLE_EQ(d.box->angle(), c.expected);
        expectPoint(d.box->convertNormalizedPosition({0.5, 0.5}, nullptr), centre, "turned about its centre");
        expectOneUndoStep(before, "Rotate");
    }
}

// ---- Where a drag ends -------------------------------------------------------------------------------------------

// Each tool ends exactly where the pointer went from where the mouse went down: the first drag event (far from the
// press, as a quick hand or coarse motion events give it) moves it too, and a release away from the last drag
// event still counts.
TEST_F(EditToolsTest, EveryToolEndsWhereThePointerWent) {
    // Each case ends at a point the last drag event did not reach, or takes the first event far
    // from the press, and checks the layer against the whole path from press to release.
    enum class Tool { Move, Resize, Rotate };
    struct Case {
        const char* what;
        Tool tool;
        CGPoint grab;
        std::vector<CGPoint> drags;
        CGPoint release;
        std::function<void(ToolDocument&)> check;
    };
    // Box's corner with the largest coordinates: 150, 150 for a box spanning 50 to 150.
    const CGPoint corner{150, 150};
    const std::vector<Case> cases = {
        {"move: the first event 40 points on",
         Tool::Move,
         {100, 100},
         {{140, 110}, {160, 130}},
         {160, 130},
         [](ToolDocument& d) {
             // The first event, 40 right and 10 down, moves Box as well, so Box reaches 160, 130.
             expectPoint(d.box->position(), {160, 130}, "moved by the whole drag");
         }},
        {"move: released past the last event",
         Tool::Move,
         {100, 100},
         {{120, 100}},
         {150, 140},
         [](ToolDocument& d) {
             // The release at 150, 140 is used even though the last drag event was at 120, 100.
             expectPoint(d.box->position(), {150, 140}, "moved to the release");
         }},
        {"resize: the first event 30 points on",
         Tool::Resize,
         {150, 100},
         {{180, 100}, {190, 100}},
         {190, 100},
         [](ToolDocument& d) {
             // The right edge ends at 190 with the left edge at 50: width 140.
             EXPECT_EQ(d.box->width(), 140);
             EXPECT_EQ(d.box->convertNormalizedPosition({0, 0}, nullptr).x, 50) << "the left edge stays";
         }},
        {"resize: released past the last event",
         Tool::Resize,
         corner,
         {{160, 160}},
         {175, 185},
         [](ToolDocument& d) {
             // The release at 175, 185 from the fixed top-left corner at 50 gives 125 x 135.
             EXPECT_EQ(d.box->size(), (CGSize{125, 135}));
         }},
        {"resize: released across the fixed edge",
         Tool::Resize,
         {150, 100},
         {{120, 100}},
         {20, 100},
         [](ToolDocument& d) {
             // The release at 20 crosses the fixed edge at 50, so the box spans 20 to 50: width
             // 30, with its normalized right side now at 50.
             EXPECT_EQ(d.box->width(), 30);
             // After the flip, the side at normalized x 1 lies at the fixed edge x 50.
             EXPECT_EQ(d.box->convertNormalizedPosition({1, 0}, nullptr).x, 50) << "on the left of the fixed edge";
         }},
        {"rotate: a quarter turn in one event",
         Tool::Rotate,
         corner,
         {{50, 150}},
         {50, 150},
         [](ToolDocument& d) { EXPECT_DOUBLE_EQ(d.box->angle(), 90); }},
        {"rotate: released past the last event",
         Tool::Rotate,
         corner,
         {{100, 170.71}},
         {50, 150},
         [](ToolDocument& d) { EXPECT_DOUBLE_EQ(d.box->angle(), 90); }},
    };
    // Rotate cases: the corner turned from (50, 50) off the centre to (-50, 50) is a quarter turn.
    // In the second, the drag stops at 45 degrees near (100, 170.71), and the release at 50, 150
    // still gives 90.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        select({d.box});
        // A pointer to the base type, so one loop body runs all three tools.
        std::unique_ptr<EditManager> tool;
        if (c.tool == Tool::Move)
            tool = std::make_unique<MoveEditManager>(editor, &canvas);
        else if (c.tool == Tool::Resize)
            tool = std::make_unique<ResizeEditManager>(editor, &canvas);
        else
            tool = std::make_unique<FMRotateEditManager>(editor, &canvas);
        press(c.grab);
        for (const CGPoint& to : c.drags) dragTo(to);
        release(c.release);
        EXPECT_TRUE(run(*tool));
        c.check(d);
    }
}

// ---- Box selection on the canvas --------------------------------------------------------------------------------

TEST_F(EditToolsTest, BoxSelectionSelectsWhatTheBandTouches) {
    // The scripted source reads its times from this virtual clock, which advance() moves.
    ScopedVirtualClock time;
    // A 400 x 300 view in the 800 x 600 window is zoom 2. The canvas point (50, 50) sits in the
    // window's corner.
    canvas.setBounds({{50, 50}, {400, 300}});  // zoom 2, panned
    struct Case {
        CGPoint from, to;
        CGRect band;
        std::vector<std::string> selected;
    } cases[] = {
        {{90, 90}, {280.3, 120}, {{90, 90}, {191, 30}}, {"Box", "Target"}},
        {{280, 120}, {140, 40}, {{140, 40}, {140, 80}}, {"Box", "Target"}},
        {{280, 120}, {160, 40}, {{160, 40}, {120, 80}}, {"Target"}},
        {{160, 60}, {260, 40}, {{160, 40}, {100, 20}}, {}},
    };
    // The cases share one document and one source, without reopen. Each adds its own steps and
    // reads them all.
    for (const Case& c : cases) {
        press(c.from);
        // The band is given by one drag and a release at the same point.
        source->leftMouseDragged(inWindow(c.to));
        // Moves the virtual clock 0.1 between the drag and the release.
        source->advance(0.1);
        source->leftMouseUp(inWindow(c.to));
        CGRect band{};
        // boxSelect runs its own loop in a main-queue block, as overseeEdit does, and returns the
        // band in canvas coordinates.
        mainQueue().async([&] { band = canvas.boxSelect({}); });
        drainMainQueue();
        expectRect(band, c.band, "the band in canvas coordinates");
        // The test picks the touched layers itself from the band. Box spans 50 to 150 and Target
        // 270 to 370, so a band from x 160 touches only Target, and one from 160 to 260 touches
        // neither.
        FMLayerList touched;
        // Case 1's width, 280.3 - 90 = 190.3, comes back as 191. A drag up and to the left, as in
        // case 2, gives a band with its origin at the smaller corner.
        for (const auto& layer : d.alpha->sublayers())
            if (CGRectIntersectsRect(layer->extents(), band)) touched.push_back(layer);
        select(touched);
        std::vector<std::string> names;
        for (const auto& layer : editor->selection()) names.push_back(*layer->name());
        EXPECT_EQ(names, c.selected);
    }
}

// ---- A real drag on Qt's offscreen platform ---------------------------------------------------------------------

TEST_F(EditToolsTest, RealDragThroughQt) {
    ScopedVirtualClock time;  // the wait for Qt's events does not move it
    // Without the scripted source, the loop reads events from Qt itself.
    source->uninstall();
    source.reset();
    select({d.box});
    const auto before = snapshot();
    // Lets Qt finish showing the canvas, so windowHandle() returns the window it was shown in.
    QCoreApplication::processEvents();
    QWindow* handle = canvas.windowHandle();
    ASSERT_TRUE(handle);
    // The window system's events, each made when the one before has been delivered.
    std::vector<std::function<QEvent*()>> events;
    // Each event gets its global position from the window's handle. Moves carry the left button as
    // held.
    auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        events.push_back(
            [=] { return new QMouseEvent(type, at, handle->mapToGlobal(at), button, buttons, Qt::NoModifier); });
    };
    mouse(QEvent::MouseMove, {101, 100}, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, {120, 110}, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, {131, 120}, Qt::NoButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, {131, 120}, Qt::LeftButton, Qt::NoButton);
    // Posts one event, then schedules the next for a later pass of Qt's loop. Each event is thus
    // delivered before the next one exists.
    std::function<void(size_t)> postFrom = [&](size_t i) {
        if (i == events.size()) return;
        QCoreApplication::postEvent(handle, events[i]());
        // i is copied into the timer callback; postFrom itself is captured by reference and lives
        // until the test returns, after drainMainQueue.
        QTimer::singleShot(0, [&, i] { postFrom(i + 1); });
    };
    MoveEditManager tool(editor, &canvas);
    tool.setSnapLayerOwner(&guides);
    bool dragged = false;
    // postFrom(0) only posts the first event, so the loop below is already running when the events
    // arrive.
    mainQueue().async([&] {
        postFrom(0);
        // The mouse-down point is passed explicitly here, since no scripted source holds a pointer
        // position.
        dragged = tool.overseeEdit(CGPoint{100, 100});  // where the canvas saw the mouse go down
    });
    drainMainQueue();
    EXPECT_TRUE(dragged);
    // At zoom 1, window points are canvas points. The last move at 131, 120, 31 right and 20 down
    // from the press at 100, 100, puts Box there.
    expectPoint(d.box->position(), {131, 120}, "moved as far as the pointer");
    expectOneUndoStep(before, "Move");
}

}  // namespace
}  // namespace fm::testing
