// The document window: its split layout and the divider limits, the timeline following the current event, the
// preview's refreshes after screen edits (inside a component too), the mirror requests, the click-through overlay,
// the window's focus, the "Back to Parent" button's place, and that nothing stays registered once it is gone.
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTest>

#include "canvas/FMCanvasEditorView.h"
#include "editing/EditNotifications.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/foundation/FMObservationController.h"
#include "platform/foundation/UserDefaults.h"
#include "preview/FMPlaybackView.h"
#include "shell/ResponderWindow.h"
#include "shell/TouchlessView.h"
#include "shell/WindowActions.h"
#include "window_test_support.h"

using namespace fm;
using namespace fm::testing;

namespace {

// Drags a splitter's handle by `delta` pixels along the splitter's direction, as the user would.
void dragHandle(QSplitter* split, int index, int delta) {
    QSplitterHandle* handle = split->handle(index);
    const QPoint start(handle->width() / 2, handle->height() / 2);
    const QPoint end = split->orientation() == Qt::Horizontal ? start + QPoint(delta, 0) : start + QPoint(0, delta);
    sendMouse(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
    sendMouse(handle, QEvent::MouseMove, end, Qt::LeftButton);
    sendMouse(handle, QEvent::MouseButtonRelease, end, Qt::NoButton);
}

class WindowControllerTest : public WindowTest {};

}  // namespace

TEST_F(WindowControllerTest, DividersKeepTheSidebarAndPanelsAtTheirMinimumsAndResizingOnlyGrowsTheCanvas) {
    QSplitter* vertical = controller->verticalSplit();
    QSplitter* canvas = controller->canvasSplit();
    ASSERT_EQ(vertical->count(), 2);
    ASSERT_EQ(canvas->count(), 3);
    EXPECT_EQ(canvas->widget(0), controller->linkTimeline());
    EXPECT_EQ(canvas->widget(1), controller->canvasContainer());
    EXPECT_EQ(canvas->widget(2), controller->animationTimeline());
    EXPECT_FALSE(controller->driversPanelShown()) << "the drivers panel starts hidden";
    EXPECT_FALSE(controller->animatePanelShown()) << "the timeline starts hidden";

    dragHandle(vertical, 1, -1000);
    EXPECT_EQ(vertical->sizes()[0], 221) << "the sidebar is never narrower than 221";

    controller->toggleLinks();
    editor->setCurrentEvent(d.root->transitions().front());
    ASSERT_TRUE(controller->driversPanelShown());
    ASSERT_TRUE(controller->animatePanelShown());
    EXPECT_EQ(canvas->sizes()[0], 170);
    EXPECT_EQ(canvas->sizes()[2], 170);
    dragHandle(canvas, 1, -1000);
    EXPECT_EQ(canvas->sizes()[0], 100) << "the drivers panel is never lower than 100";
    dragHandle(canvas, 2, 1000);
    EXPECT_EQ(canvas->sizes()[2], 100) << "the timeline is never lower than 100";

    const QList<int> before = canvas->sizes();
    const int sidebar = vertical->sizes()[0], height = canvas->height();
    controller->window()->resize(controller->window()->width() + 200, controller->window()->height() + 150);
    QApplication::processEvents();
    EXPECT_EQ(vertical->sizes()[0], sidebar);
    EXPECT_EQ(canvas->sizes()[0], before[0]);
    EXPECT_EQ(canvas->sizes()[2], before[2]);
    EXPECT_GT(canvas->height(), height);
    EXPECT_GE(canvas->sizes()[1], before[1] + canvas->height() - height - 2) << "the canvas container takes it all";
    EXPECT_FALSE(vertical->isCollapsible(0)) << "only the canvas side may collapse";
}

// The divider above the timeline is grabbed 21 points into the timeline's header too.
TEST_F(WindowControllerTest, TheDividerAboveTheTimelineIsGrabbedFromTheTimelinesHeader) {
    editor->setCurrentEvent(d.root->transitions().front());
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // the splitter lays the shown timeline out
    QSplitter* canvas = controller->canvasSplit();
    QWidget* timeline = controller->animationTimeline();
    auto* grab = timeline->findChild<QWidget*>("timelineDividerGrab");
    ASSERT_NE(grab, nullptr);
    EXPECT_EQ(grab->geometry(), QRect(0, 0, timeline->width(), 21));
    EXPECT_EQ(grab->cursor().shape(), Qt::SplitVCursor);
    const int before = canvas->sizes()[2];
    // Pressed 15 points into the timeline and dragged 60 points up: the timeline grows by as much.
    sendMouse(grab, QEvent::MouseButtonPress, {50, 15}, Qt::LeftButton);
    sendMouse(grab, QEvent::MouseMove, {50, 15 - 60}, Qt::LeftButton);
    sendMouse(grab, QEvent::MouseButtonRelease, {50, 15 - 60}, Qt::NoButton);
    EXPECT_EQ(canvas->sizes()[2], before + 60);
    // Down past its minimum, it stops at 100 points.
    sendMouse(grab, QEvent::MouseButtonPress, {50, 5}, Qt::LeftButton);
    sendMouse(grab, QEvent::MouseMove, {50, 1000}, Qt::LeftButton);
    sendMouse(grab, QEvent::MouseButtonRelease, {50, 1000}, Qt::NoButton);
    EXPECT_EQ(canvas->sizes()[2], 100);
    EXPECT_EQ(grab->width(), timeline->width()) << "the strip follows the timeline's width";
}

TEST_F(WindowControllerTest, TheTimelineShowsExactlyWhileThereIsACurrentEventAndASelectionElsewhereEndsIt) {
    const FMEventPtr tapBadge = d.root->transitions().front();  // Home's Badge -> Detail
    editor->setCurrentEvent(tapBadge);
    EXPECT_TRUE(controller->animatePanelShown());
    EXPECT_EQ(controller->timelineEvent(), tapBadge);

    editor->setSelection({d.card});  // on the event's source screen
    EXPECT_EQ(editor->currentEvent(), tapBadge);
    editor->setSelection({d.row});  // on its destination screen
    EXPECT_EQ(editor->currentEvent(), tapBadge);
    EXPECT_TRUE(controller->animatePanelShown());

    editor->setSelection({d.card, d.settings});  // a third screen among them
    EXPECT_EQ(editor->currentEvent(), nullptr);
    EXPECT_FALSE(controller->animatePanelShown());
    EXPECT_EQ(controller->timelineEvent(), nullptr);
}

TEST_F(WindowControllerTest, ADragRefreshesThePreviewEveryStepButRebuildsTheShownScreenOnceAtItsEnd) {
    auto shown = controller->playbackView()->screen();
    ASSERT_EQ(shown, d.home);
    const int rebuilds = controller->updateScreenCount(), refreshes = controller->updatePreviewStateCount();
    document->regeneratedDocument();
    for (int step = 0; step < 5; ++step) {
        editor->screenAffected(d.home, true);
        EXPECT_FALSE(document->documentIsUpToDate()) << "the runtime copy is marked out of date";
        runFor(0.01);
    }
    EXPECT_EQ(controller->updateScreenCount(), rebuilds) << "no rebuild while the drag goes on";
    EXPECT_EQ(controller->updatePreviewStateCount(), refreshes + 5);
    // A burst within one millisecond is one refresh.
    editor->screenAffected(d.home, true);
    editor->screenAffected(d.home, false);
    runFor(0.01);
    EXPECT_EQ(controller->updateScreenCount(), rebuilds + 1);
    EXPECT_EQ(controller->updatePreviewStateCount(), refreshes + 6);
}

TEST_F(WindowControllerTest, ScreenNoticesOfAnotherWindowsEditorChangeNothing) {
    document->regeneratedDocument();
    ASSERT_TRUE(document->documentIsUpToDate());
    auto other = std::make_shared<FMEditController>();
    other->setUndoManager(std::make_shared<UndoManager>());
    other->setBasePrototype(d.root);
    const int rebuilds = controller->updateScreenCount(), refreshes = controller->updatePreviewStateCount();
    other->screenAffected(d.home, false);
    EXPECT_EQ(pendingPerformRequests(controller.get()), 0u);
    runFor(0.01);
    EXPECT_TRUE(document->documentIsUpToDate());
    EXPECT_EQ(controller->updateScreenCount(), rebuilds);
    EXPECT_EQ(controller->updatePreviewStateCount(), refreshes);

    // The timeline's edits count only from this window's edit controller: they rebuild the runtime copy (which
    // the player then shows the event in).
    int rebuiltCopies = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(kDocumentWillMutateNotification, nullptr,
                                                                 [&](const Notification&) { ++rebuiltCopies; });
    const FMEventPtr event = d.root->transitions().front();
    NotificationCenter::defaultCenter().post(FMAnimationEditedNotification, other, {{"event", Value(event)}});
    document->regeneratedDocument();
    EXPECT_EQ(rebuiltCopies, 0);
    NotificationCenter::defaultCenter().post(FMAnimationEditedNotification, editor, {{"event", Value(event)}});
    document->regeneratedDocument();
    EXPECT_EQ(rebuiltCopies, 1);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(WindowControllerTest, MirrorRequestsCarryTheirLevels) {
    // Opening: the prototype (2), the current screen (1), becoming the main window (0).
    for (unsigned level : {0u, 1u, 2u})
        EXPECT_NE(std::find(mirrorLevels.begin(), mirrorLevels.end(), level), mirrorLevels.end()) << level;
    mirrorLevels.clear();
    editor->setCurrentScreen(d.detail);
    EXPECT_EQ(mirrorLevels, std::vector<unsigned>{1});
    EXPECT_EQ(controller->currentScreenIndex(), 1);
    EXPECT_EQ(controller->playbackView()->screen(), d.detail) << "the player follows the current screen";
    mirrorLevels.clear();
    editor->setLayerHidden(d.card, true);
    endTurn();  // the undo group closes
    undo->undo();
    undo->redo();
    EXPECT_EQ(mirrorLevels, (std::vector<unsigned>{2, 2, 2}));
}

TEST_F(WindowControllerTest, NothingStaysRegisteredOnceTheWindowIsGone) {
    controller.reset();
    document.reset();
    RunLoop::runFor(0.01);
    const size_t observers = NotificationCenter::defaultCenter().observerCount();
    const size_t infos = _FMObservationSharedController::sharedController().infoCount();
    {
        auto doc = std::make_shared<FMDocument>();
        doc->setPrototype(d.root);
        FMWindowController::Options options;
        options.startPreviewClock = false;
        auto window = FMWindowController::make(doc, options);
        EXPECT_GT(NotificationCenter::defaultCenter().observerCount(), observers);
        std::weak_ptr<FMWindowController> weak = window;
        QPointer<QObject> model(window->layerListController()->model());
        window.reset();
        doc.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_FALSE(model) << "the layer list's model goes with the window";
    }
    RunLoop::runFor(0.01);
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(), observers);
    EXPECT_EQ(_FMObservationSharedController::sharedController().infoCount(), infos);
}

TEST_F(WindowControllerTest, APreviewOfADocumentOverTheEnginesLimitsSaysWhy) {
    // Layers nested deeper than a document may be (the screen one level more): the runtime copy stays empty and the
    // preview says why.
    const size_t admitted = admittedLayerDepth();
    FMLayerPtr parent = d.root->entryScreen();
    for (size_t i = 0; i < admitted; ++i) {
        auto layer = makeLayer("Nested");
        parent->addSublayer(layer);
        parent = layer;
    }
    document->screenEdited();
    FMPlaybackView* preview = controller->playbackView();
    preview->setScreen(d.root->entryScreen());
    preview->grab();
    ASSERT_TRUE(document->conversionError());
    EXPECT_EQ(preview->shownUnplayableReason(), "The prototype cannot be played. Its layers are nested more than " +
                                                    std::to_string(admitted) + " levels deep.");
    EXPECT_EQ(preview->toolTip().toStdString(), preview->shownUnplayableReason());
}

TEST_F(WindowControllerTest, TheOverlayLetsClicksThroughExceptOnItsOwnChildren) {
    TouchlessView* overlay = controller->overlayView();
    QWidget* window = controller->window();
    const QPoint middle = overlay->mapTo(window, overlay->rect().center());
    EXPECT_EQ(window->childAt(middle), controller->canvasView()) << "with no child the overlay takes no clicks";

    auto* field = new QLineEdit(overlay);
    field->setGeometry(10, 10, 100, 24);
    field->show();
    QApplication::processEvents();
    EXPECT_EQ(window->childAt(overlay->mapTo(window, QPoint(20, 20))), field) << "its children stay clickable";
    EXPECT_TRUE(overlay->passesThrough(overlay->rect().center()));
    EXPECT_FALSE(overlay->passesThrough(QPoint(20, 20)));
    delete field;
    QApplication::processEvents();
    EXPECT_EQ(window->childAt(middle), controller->canvasView());
}

TEST_F(WindowControllerTest, AWindowThatLosesItsFocusGivesItToTheDefaultResponder) {
    ResponderWindow* window = controller->window();
    EXPECT_EQ(window->defaultResponder(), controller->canvasView());
    auto* field = new QLineEdit(controller->canvasContainer());
    field->show();
    // The offscreen platform activates every window it shows, the preview's panel among them.
    QApplication::setActiveWindow(window);
    field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    delete field;
    QApplication::processEvents();
    EXPECT_TRUE(controller->canvasView()->hasFocus());

    // Anything that is not a widget leaves the property empty.
    QObject notAWidget;
    window->setDefaultResponder(&notAWidget);
    EXPECT_EQ(window->defaultResponder(), nullptr);
}

TEST_F(WindowControllerTest, TheAlignAndDistributeButtonsFollowTheSelection) {
    auto enabled = [](const std::vector<QPushButton*>& buttons) {
        int n = 0;
        for (auto* b : buttons) n += b->isEnabled();
        return n;
    };
    editor->setSelection({d.card, d.slider});
    EXPECT_EQ(enabled(controller->alignButtons()), 6);
    EXPECT_EQ(enabled(controller->distributeButtons()), 0);
    editor->setSelection({d.card, d.slider, d.knob});
    EXPECT_EQ(enabled(controller->distributeButtons()), 2);
    editor->setSelection({d.home, d.detail, d.settings});
    EXPECT_EQ(enabled(controller->alignButtons()) + enabled(controller->distributeButtons()), 0)
        << "artboards have no parent and do not count";
}

TEST(HighlightSetting, OnlyANumberWithATrueValueTurnsItOn) {
    auto& defaults = UserDefaults::standardUserDefaults();
    const struct {
        Value value;
        bool on;
    } cases[] = {{Value(), false},
                 {Value(true), true},
                 {Value(int64_t(1)), true},
                 {Value(0.0), false},
                 {Value(std::string("YES")), false}};
    for (const auto& c : cases) {
        defaults.setObject(c.value, "highlight_pref");
        EXPECT_EQ(isHighlightingOn(), c.on) << c.value.description();
    }
    defaults.removeObjectForKey("highlight_pref");
}

TEST_F(WindowControllerTest, OpeningCentresTheCanvasOnAllScreensWithAMarginAndNeverZoomsInBeyondOne) {
    // The document's screens: 0 to 1375 wide, 667 high; with the margin, 1475 x 767 must be in view.
    const CGRect bounds = controller->canvasView()->bounds();
    EXPECT_LE(controller->canvasView()->zoomScale(), 1.0);
    EXPECT_LE(bounds.origin.x, -50 + 0.5);
    EXPECT_GE(bounds.origin.x + bounds.size.width, 1375 + 50 - 0.5);

    // A single small screen would zoom in: it stays at 1.
    auto small = std::make_shared<FMPrototype>();
    small->addScreen(std::make_shared<FMScreen>("Small", CGSize{40, 40}));
    document->setPrototype(small);
    EXPECT_EQ(controller->canvasView()->zoomScale(), 1.0);
    EXPECT_EQ(editor->basePrototype(), small);
    EXPECT_EQ(controller->playbackView()->screen(), small->entryScreen());
}

TEST_F(WindowControllerTest, TheAttachedPreviewFollowsTheWindowAndFittingLeavesItsAreaFree) {
    FMResizeView* host = controller->playbackContainer();
    ASSERT_FALSE(host->isDetached());
    QWidget* panel = host->attachedWindow();
    ASSERT_TRUE(panel && panel->isVisible());
    FMCanvasEditorView* canvas = controller->canvasView();
    auto cornerOffset = [&] { return panel->geometry().topRight() - canvas->mapToGlobal(QPoint(canvas->width(), 0)); };
    const QPoint offset = cornerOffset();
    // The window manager moves the window: the panel comes along.
    controller->window()->move(controller->window()->pos() + QPoint(120, 70));
    QApplication::processEvents();
    EXPECT_EQ(cornerOffset(), offset);

    // Zoom to fit puts every screen in the canvas beside the panel, not under it.
    controller->perform("centerAndZoomCanvas:");
    const CGRect covered = controller->attachedPreviewFrameInView(canvas);
    ASSERT_FALSE(CGRectIsNull(covered));
    CGRect screens = CGRectNull;
    for (const auto& screen : d.root->screens()) screens = CGRectUnion(screens, screen->extents());
    const QRectF shown = canvas->boundsToWidgetTransform().mapRect(
        QRectF(screens.origin.x, screens.origin.y, screens.size.width, screens.size.height));
    EXPECT_FALSE(shown.intersects(QRectF(covered.origin.x, covered.origin.y, covered.size.width, covered.size.height)));
    EXPECT_TRUE(QRectF(canvas->rect()).contains(shown));
}

// The attached preview keeps the size it was asked for: entering a component (a 60 x 30 screen) and leaving it
// again, by Back to Parent or by undo after a redo (whose saved state was taken inside the component), or showing
// a screen of another shape, brings it back at its size with the screen filling it, and Restart keeps it so.
TEST_F(WindowControllerTest, LeavingAComponentOrAnotherScreenGivesThePreviewItsSizeBack) {
    FMResizeView* host = controller->playbackContainer();
    QWidget* panel = host->attachedWindow();
    ASSERT_TRUE(panel && panel->isVisible());
    const QRect before = panel->geometry();
    auto fitted = [&](const FMScreenPtr& screen) {
        // The preview below the toolbar has the screen's shape (not a wider or taller box around it).
        const QSize shown = host->contentWrapper()->size();
        return std::abs(shown.width() * screen->height() - shown.height() * screen->width()) <=
               std::max(screen->width(), screen->height());
    };
    ASSERT_TRUE(fitted(d.home));
    auto expectBack = [&](const char* how) {
        runFor(0.01);
        EXPECT_EQ(panel->geometry(), before) << how;
        EXPECT_TRUE(fitted(d.home)) << how;
    };
    editor->pushComponent(d.button);
    endTurn();
    runFor(0.01);
    EXPECT_LT(panel->width(), before.width()) << "a small screen inside the component";
    editor->popComponent();
    endTurn();
    expectBack("Back to Parent");
    editor->pushComponent(d.button);
    endTurn();
    undo->undo();
    endTurn();
    expectBack("undo of entering");
    undo->redo();
    endTurn();
    runFor(0.01);
    ASSERT_EQ(editor->componentStack().size(), 1u);
    undo->undo();
    endTurn();
    expectBack("undo after the redo");
    controller->perform("restartPrototype:");
    expectBack("Restart");

    // A wide screen shown and then the tall one again.
    auto wide = std::make_shared<FMScreen>("Wide", CGSize{900, 100});
    editor->addScreens({wide}, d.root, 3);
    endTurn();
    editor->setCurrentScreen(wide);
    runFor(0.01);
    EXPECT_TRUE(fitted(wide));
    editor->setCurrentScreen(d.home);
    expectBack("the tall screen after a wide one");
}

TEST_F(WindowControllerTest, ZoomingTheDetachedPreviewFitsItsContentToTheEntryScreen) {
    controller->playbackContainer()->updateToState(FMResizeView::Detach);
    QApplication::processEvents();
    ASSERT_TRUE(controller->playbackContainer()->isDetached());
    QWidget* previewWindow = controller->playbackContainer()->window();
    previewWindow->resize(900, 900);
    QApplication::processEvents();
    WindowActions::zoomPreview(*controller);
    QApplication::processEvents();
    EXPECT_EQ(controller->playbackView()->size(), QSize(375, 667));
}

TEST_F(WindowControllerTest, RestartingWithThePointerOutsideThePreviewRestartsItPaused) {
    editor->setCurrentScreen(d.detail);
    controller->playbackView()->setPaused(false);
    QCursor::setPos(controller->playbackView()->mapToGlobal(QPoint(-500, -500)));
    controller->perform("restartPrototype:");
    EXPECT_TRUE(controller->playbackView()->paused());
    EXPECT_EQ(controller->playbackView()->screen(), d.home) << "back to the entry screen";
}

// Inside a component the "Back to Parent" button stands 10 points in from the canvas's top-left corner, whatever
// the window's size and with the drivers panel and the timeline open, and it leaves the component.
TEST_F(WindowControllerTest, BackToParentStaysAtTheCanvasTopLeftWhateverTheWindowAndItsPanels) {
    QPushButton* back = controller->canvasView()->backButton();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isHidden()) << "no way back from the document itself";
    editor->pushComponent(d.button);
    runFor(0.01);
    ASSERT_FALSE(editor->componentStack().empty());
    controller->toggleLinks();
    controller->showAnimatePanel();
    ASSERT_TRUE(controller->driversPanelShown() && controller->animatePanelShown());
    QWidget* container = controller->canvasContainer();
    for (const QSize size : {QSize(1400, 1000), QSize(1000, 800), QSize(800, 600), QSize(1200, 900)}) {
        controller->window()->resize(size);
        QApplication::processEvents();
        SCOPED_TRACE(::testing::Message() << size.width() << " x " << size.height());
        ASSERT_EQ(back->parentWidget(), container);
        EXPECT_EQ(controller->canvasView()->geometry().topLeft(), QPoint(0, 0)) << "the canvas fills its container";
        EXPECT_EQ(back->geometry(), QRect(10, 10, 160, 40));
        EXPECT_TRUE(back->isVisible());
        EXPECT_TRUE(container->rect().contains(back->geometry()));
    }
    QTest::mouseClick(back, Qt::LeftButton);
    runFor(0.01);
    EXPECT_TRUE(editor->componentStack().empty()) << "back in the document";
    EXPECT_TRUE(back->isHidden());
}

// While a component is entered the preview plays its screen; the document's runtime copy (components included)
// rebuilt after an edit there is the one the preview's simulation then runs on, as for an edit outside: a layer
// moved by a drag inside the component moves in the preview at once, and a recording's copy is dropped with the
// old runtime copy.
TEST_F(WindowControllerTest, ThePreviewFollowsAnEditInsideAnEnteredComponentWhilePlaying) {
    FMPlaybackView* view = controller->playbackView();
    editor->pushComponent(d.button);
    runFor(0.01);
    ASSERT_EQ(view->screen(), d.off);
    view->setPaused(false);
    auto tick = [&] {
        clock.advance(1.0 / 60);
        view->displayLinkFired();
    };
    auto shownDot = [&]() -> const Layer* {
        Simulation* sim = view->nullableSimulation();
        return sim && sim->runtime_root ? sim->runtime_root->basic.first_child : nullptr;
    };
    tick();
    ASSERT_TRUE(shownDot());
    EXPECT_FLOAT_EQ(shownDot()->x, 15);
    view->startRecording();
    ASSERT_TRUE(view->isRecording());

    // The drag's steps are continuous edits of the component's screen.
    for (double x : {25.0, 40.0}) {
        d.dot->setPosition({x, 15});
        editor->screenAffected(d.off, true);
        runFor(0.01);
        tick();
        Simulation* sim = view->nullableSimulation();
        ASSERT_TRUE(sim && shownDot());
        EXPECT_FLOAT_EQ(shownDot()->x, float(x)) << "the preview moves with the drag";
        EXPECT_EQ(sim_design_layer(sim, sim->runtime_root),
                  map_get_ptr<Layer>(&document->documentMappings()->FMLayerToLayer, d.off.get()))
            << "the simulation runs on the rebuilt runtime copy";
    }
    Simulation copy{};
    EXPECT_FALSE(view->tape()->copySimulation(&copy)) << "the tape's copy went with the old runtime copy";
}

// The preview's frame clock running (on virtual time): it rests on the still component screen, and each step of a
// drag inside the component (a continuous edit, which re-sets no screen) wakes it, so that the preview shows the
// rebuilt document before the drag ends.
TEST_F(WindowControllerTest, AnEditWakesTheRestingPreviewToShowIt) {
    FMPlaybackView* view = controller->playbackView();
    d.dot->setBackgroundColor(makeFMColor(255, 0, 0, 255));
    editor->pushComponent(d.button);
    runFor(0.01);
    view->displayLink().setPaused(false);
    view->setPaused(false);
    auto shownDot = [&]() -> const Layer* {
        const Simulation* sim = view->nullableSimulation();
        return sim && sim->runtime_root ? sim->runtime_root->basic.first_child : nullptr;
    };
    runFor(0.5);
    ASSERT_TRUE(view->displayLink().isResting()) << "a still screen";
    for (double x : {25.0, 40.0}) {
        view->glLayer().displayIfNeeded();
        const QImage before = view->glLayer().image().copy();
        d.dot->setPosition({x, 15});
        editor->screenAffected(d.off, true);
        EXPECT_FALSE(view->displayLink().isResting()) << "the edit wakes the clock";
        runFor(0.1);
        EXPECT_TRUE(view->displayLink().isResting()) << "and it rests again";
        ASSERT_TRUE(shownDot());
        EXPECT_FLOAT_EQ(shownDot()->x, float(x)) << "the preview moves with the drag";
        view->glLayer().displayIfNeeded();
        EXPECT_NE(view->glLayer().image(), before) << "a frame of the moved dot";
    }
}
