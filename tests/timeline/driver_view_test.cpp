// The drivers panel: its option list, row layout, hit testing, scroll clamp, the create menu, and the scrub and
// keyframe-drag loops driven by scripted events.
#include <QImage>
#include <QMenu>
#include <QPainter>

#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "model/FMPrototype.h"
#include "model/PropertyIds.h"
#include "platform/foundation/RunLoopTurn.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/ScriptedEventSource.h"
#include "platform/ui/VirtualKeys.h"
#include "timeline/DriverView.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

using namespace PropertyId;

// Keeps the create menu instead of popping it up.
class TestDriverView : public DriverView {
public:
    QMenu* shownMenu = nullptr;

protected:
    void popUpMenu(QMenu* menu) override { shownMenu = menu; }
};

class DriverViewTest : public TimelineTest {
protected:
    void SetUp() override {
        TimelineTest::SetUp();
        root = std::make_shared<FMPrototype>();
        screen = std::make_shared<FMScreen>("Home", CGSize{375, 667});
        a = makeLayer("A", {0, 0});
        a->setHorizontalBehavior(Behavior::Drag);
        b = makeLayer("B", {100, 0});
        screen->addSublayer(a);
        screen->addSublayer(b);
        root->addScreen(screen);
        editor->setBasePrototype(root);
        editor->setCurrentScreen(screen);
        view.setFrame({{0, 0}, {800, 300}});
        view.setEditor(editor);
        view.show();
        setSystemBeepHook([this] { ++beeps; });
    }
    void TearDown() override {
        setSystemBeepHook(nullptr);
        if (source) source->uninstall();
        view.setEditor(nullptr);
    }
    // A's Center X drives B's Opacity through keyframes (0, 0), (100, 0.5), (200, 1).
    FMLinkPtr addDriver() {
        auto link = std::make_shared<FMLink>();
        link->initWithInputLayer(a, CenterX, b, Opacity);
        link->setKeyframes({std::make_shared<FMKeyframe>(0, 0), std::make_shared<FMKeyframe>(100, 0.5),
                            std::make_shared<FMKeyframe>(200, 1)});
        screen->insertObjectInLinksAtIndex(link, screen->countOfLinks());
        return link;
    }
    // The bottom of the last row as painted.
    double paintedBottom() {
        QImage image(800, 300, QImage::Format_ARGB32);
        QPainter painter(&image);
        return view.drawRect(painter, view.bounds());
    }
    // Presses at a view point with the scripted events queued, in one undo group as an event would be.
    void press(CGPoint point, unsigned modifiers = 0) {
        source->setPointer(view.convertPointToView(point, nullptr));
        undo->beginUndoGrouping();
        view.mouseDown(point, modifiers);
        undo->endUndoGrouping();
    }
    CGPoint inWindow(CGPoint point) { return view.convertPointToView(point, nullptr); }
    void useScript() { source = ScriptedEventSource::install(&view); }

    FMPrototypePtr root;
    FMScreenPtr screen;
    FMLayerPtr a, b;
    TestDriverView view;
    std::shared_ptr<ScriptedEventSource> source;
    int beeps = 0;
};

TEST_F(DriverViewTest, OneDriverLaysOutTitleHeaderLinkAndAddRows) {
    addDriver();
    ASSERT_EQ(view.drivers().size(), 1u);  // A's Center X is not offered again as a candidate
    struct Case {
        long y;
        bool found, header, create;
    } cases[] = {{0, false, false, false}, {20, false, false, false}, {21, true, true, false},
                 {41, true, true, false},  {42, true, false, false},  {62, true, false, false},
                 {63, true, false, true},  {83, true, false, true},   {84, false, false, false}};
    for (const auto& c : cases) {
        bool header = true, create = true;
        auto option = view.driverOptionAtY(c.y, &header, &create);
        EXPECT_EQ(option.has_value(), c.found) << c.y;
        EXPECT_EQ(header, c.header) << c.y;
        EXPECT_EQ(create, c.create) << c.y;
        if (option) {
            EXPECT_EQ(option->layer, a);
        }
    }
    EXPECT_EQ(paintedBottom(), 84);

    // Scrolled further than the rows reach: the clamp follows the paint, it does not run inside it.
    view.setBoundsOrigin({0, 50});
    view.grab();
    EXPECT_EQ(view.bounds().origin.y, 50);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view.bounds().origin.y, 10.5);

    // Scrolled so that the floating header covers the link row: that row reads as the header.
    bool header = false, create = false;
    view.setBoundsOrigin({0, 10});
    EXPECT_TRUE(view.driverOptionAtY(45, &header, &create).has_value());
    EXPECT_TRUE(header);
}

TEST_F(DriverViewTest, PaintsTheTitleTheHeaderAndTheKeyframeBar) {
    addDriver();
    view.setTimelineScale(1);
    view.setTimelineOffset(0);
    const QImage image = view.grab().toImage();
    EXPECT_EQ(image.pixelColor(5, 2).rgb(), headerColor().rgb());
    EXPECT_EQ(image.pixelColor(5, 24).rgb(), headerColor().rgb());
    // The bar between the first and the last keyframe, 9 to 12 pt into the link row.
    EXPECT_EQ(image.pixelColor(250 + 50, 42 + 10).rgb(), qRgb(15, 135, 255));
    EXPECT_NE(image.pixelColor(250 + 250, 42 + 10).rgb(), qRgb(15, 135, 255));
}

TEST_F(DriverViewTest, EmptyScreenShowsOnlyTheTitle) {
    b->setHorizontalBehavior(Behavior::Static);
    a->setHorizontalBehavior(Behavior::Static);
    EXPECT_TRUE(view.drivers().empty());
    EXPECT_EQ(paintedBottom(), 21);
    EXPECT_FALSE(view.driverOptionAtY(30, nullptr, nullptr).has_value());
}

TEST_F(DriverViewTest, OptionsListDriversThenInputsWithoutOne) {
    auto driver = addDriver();
    auto c = makeLayer("C");
    c->setVerticalBehavior(Behavior::Drag);
    c->setHorizontalBehavior(Behavior::Page);
    screen->addSublayer(c);
    // A component instance offers its drag positions only; what lies below it offers nothing.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("Knob", CGSize{40, 40});
    component->addScreen(state);
    root->addComponent(component);
    auto instance = state->createComponentInstance();
    instance->setHorizontalBehavior(Behavior::Drag);
    instance->setVerticalBehavior(Behavior::Scroll);
    auto inner = makeLayer("Inner");
    inner->setHorizontalBehavior(Behavior::Drag);
    instance->addSublayer(inner);
    screen->addSublayer(instance);
    view.invalidateDriverChache();

    const auto& options = view.drivers();
    struct Expected {
        FMLayerPtr layer;
        int64_t property;
        bool driven;
    } expected[] = {{a, CenterX, true}, {c, CenterY, false}, {c, ScrollX, false}, {instance, CenterX, false}};
    ASSERT_EQ(options.size(), std::size(expected));
    for (size_t i = 0; i < options.size(); ++i) {
        EXPECT_EQ(options[i].layer, expected[i].layer) << i;
        EXPECT_EQ(options[i].property, expected[i].property) << i;
        EXPECT_EQ(options[i].driver() != nullptr, expected[i].driven) << i;
    }
    EXPECT_EQ(options[0].driver(), driver);

    // What each layer cannot take as a new driver's output.
    const std::set<int64_t> media{MediaTime, MediaVolume};
    auto with = [&](std::set<int64_t> s, std::initializer_list<int64_t> more) {
        s.insert(more);
        return s;
    };
    EXPECT_EQ(view.undrivablePropertiesOfLayer(a), with(media, {CenterX}));  // its own input
    EXPECT_EQ(view.undrivablePropertiesOfLayer(b), with(media, {Opacity}));  // already driven
    EXPECT_EQ(view.undrivablePropertiesOfLayer(c), with(media, {CenterY, ScrollX}));
    EXPECT_EQ(view.undrivablePropertiesOfLayer(instance),
              with(media, {CenterX, Width, Height, Radius, FillColor, StrokeWidth, StrokeColor, ShadowX, ShadowY,
                           ShadowBlur, ShadowColor}));
    EXPECT_EQ(view.undrivablePropertiesOfLayer(screen),
              with(media, {CenterX, CenterY, Width, Height, Scale, Angle, Radius, Opacity, ShadowX, ShadowY, ShadowBlur,
                           ShadowColor}));

    // The list follows the screen's drivers.
    screen->removeObjectFromLinksAtIndex(0);
    EXPECT_EQ(view.drivers().front().layer, a);
    EXPECT_EQ(view.drivers().front().driver(), nullptr);
}

TEST_F(DriverViewTest, CreateMenuMakesDriversForTheSelectedLayers) {
    addDriver();
    auto c = makeLayer("C");
    screen->addSublayer(c);
    editor->setSelection({b, c});
    useScript();
    press({240, 70});  // the add row's button
    ASSERT_NE(view.shownMenu, nullptr);
    EXPECT_EQ(view.shownMenu->title(), "Animation Curve");
    const auto items = view.shownMenu->actions();
    ASSERT_EQ(items.size(), 17);
    EXPECT_EQ(items[0]->data().toLongLong(), CenterX);
    EXPECT_EQ(items[4]->data().toLongLong(), Scale);
    EXPECT_EQ(items[16]->data().toLongLong(), MediaVolume);
    for (QAction* item : items) {
        const int64_t property = item->data().toLongLong();
        // B, the first selected layer, has its Opacity driven and no media.
        EXPECT_EQ(item->isEnabled(), property != Opacity && property != MediaTime && property != MediaVolume)
            << property;
    }
    // Width for B and C, each inserted just after the group's driver (so C's comes before B's).
    undo->beginUndoGrouping();
    items[2]->trigger();
    undo->endUndoGrouping();
    ASSERT_EQ(screen->countOfLinks(), 3u);
    EXPECT_EQ(screen->links()[1]->outputLayer(), c);
    EXPECT_EQ(screen->links()[2]->outputLayer(), b);
    EXPECT_EQ(screen->links()[1]->outputProperty(), Width);
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(undo->undoActionName(), "Create Driver");

    // Width again: both are driven already, so both beep and nothing is added.
    view.propertyChanged(Width);
    EXPECT_EQ(screen->countOfLinks(), 3u);
    EXPECT_EQ(beeps, 2);
    delete view.shownMenu;
}

TEST_F(DriverViewTest, ButtonsOfALinkRow) {
    auto driver = addDriver();
    useScript();
    // The keyframe button: the input (0) is at a keyframe, so it is removed; then at 50 one is added.
    press({240, 50});
    EXPECT_EQ(driver->countOfKeyframes(), 2u);
    EXPECT_EQ(undo->undoActionName(), "Delete Keyframe");
    a->setValue(50, CenterX);
    b->setOpacity(0.3);
    press({240, 50});
    ASSERT_EQ(driver->countOfKeyframes(), 3u);
    EXPECT_EQ(driver->keyframes()[0]->input(), 50);
    EXPECT_FLOAT_EQ(driver->keyframes()[0]->output(), 0.3);
    EXPECT_EQ(undo->undoActionName(), "Add Keyframe");

    // The left column selects the output layer; the close button removes the driver as well.
    press({100, 50});
    EXPECT_EQ(editor->selection(), FMLayerList{b});
    editor->setSelection({});
    press({10, 50});
    EXPECT_EQ(screen->countOfLinks(), 0u);
    EXPECT_EQ(undo->undoActionName(), "Delete Driver");
    EXPECT_EQ(editor->selection(), FMLayerList{b});
}

TEST_F(DriverViewTest, ClickOnAHeaderSetsTheInputInOneStep) {
    addDriver();
    view.setTimelineScale(2);
    view.setTimelineOffset(0);
    useScript();
    const CGPoint at{250 + 2 * 60.4, 30};  // input 60.4, rounded to 60 below 15 points per unit
    source->leftMouseUp(inWindow(at));
    editor->setSelection({b});
    press(at);
    EXPECT_EQ(a->valueForProperty(CenterX), 60);
    EXPECT_FLOAT_EQ(b->valueForProperty(Opacity), 0.3);
    EXPECT_EQ(editor->selection(), FMLayerList{b});  // restored after the scrub
    EXPECT_EQ(undo->undoActionName(), "Move Driver");
    undo->undo();
    EXPECT_EQ(a->valueForProperty(CenterX), 0);
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(DriverViewTest, AKeyframeDraggedPastItsNeighbourDrivesWithTheSortedKeyframes) {
    auto driver = addDriver();
    const auto keyframes = driver->keyframes();
    view.setTimelineScale(1);
    view.setTimelineOffset(0);
    useScript();
    // Grab the keyframe at 100 and drag it to 250, past the one at 200, pressing a key on the way.
    const double row = 50;
    source->leftMouseDragged(inWindow({250 + 180, row}));
    source->keyDown(0, "a");
    source->leftMouseDragged(inWindow({250 + 250, row}));
    source->check([&] {
        EXPECT_EQ(a->valueForProperty(CenterX), 250);
        // Sorted (0, 0), (200, 1), (250, 0.5): the input 250 lands on the moved keyframe.
        EXPECT_DOUBLE_EQ(b->valueForProperty(Opacity), 0.5);
    });
    source->leftMouseUp(inWindow({250 + 250, row}));
    press({250 + 100, row});
    EXPECT_TRUE(source->finished());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(keyframes[1]->input(), 250);
    EXPECT_EQ(driver->keyframes(), (std::vector<FMKeyframePtr>{keyframes[0], keyframes[2], keyframes[1]}));
    EXPECT_EQ(view.selection().count(), 1u);
    EXPECT_EQ(editor->selection(), FMLayerList{b});
    EXPECT_EQ(undo->undoActionName(), "Move Keyframe");
    undo->undo();
    EXPECT_EQ(keyframes[1]->input(), 100);
    EXPECT_EQ(a->valueForProperty(CenterX), 0);
}

TEST_F(DriverViewTest, BoxSelectTakesTheKeyframesInsideTheRect) {
    auto driver = addDriver();
    view.setTimelineScale(1);
    view.setTimelineOffset(0);
    editor->setSelection({b});
    view.selectKeyframesInRect({{250 + 50, 45}, {200, 10}}, 0);  // inputs 50 to 250 on the link row
    ASSERT_EQ(view.selection().count(), 2u);
    EXPECT_EQ(view.selection().contents()[0]->time(), 100);
    EXPECT_EQ(view.selection().contents()[1]->time(), 200);
    EXPECT_TRUE(editor->selection().empty());
    // A rect over the header only selects nothing, unless added with Shift.
    view.selectKeyframesInRect({{250, 22}, {300, 10}}, ModifierFlagShift);
    EXPECT_EQ(view.selection().count(), 2u);
    view.selectKeyframesInRect({{250, 22}, {300, 10}}, 0);
    EXPECT_EQ(view.selection().count(), 0u);
}

TEST_F(DriverViewTest, HoverAndTheValueAxisKeys) {
    addDriver();
    auto c = makeLayer("C");
    screen->addSublayer(c);
    editor->setSelection({c});
    struct Case {
        double y;
        FMLayerPtr hovered;
    } cases[] = {{30, a}, {50, b}, {70, c}, {200, nullptr}};
    for (const auto& h : cases) {
        view.mouseMoved({300, h.y});
        EXPECT_EQ(editor->hoveredLayer(), h.hovered) << h.y;
    }
    view.mouseMoved({300, 30});
    view.mouseExited();
    EXPECT_EQ(editor->hoveredLayer(), nullptr);

    // The key that types "z" zooms the value axis on a click (out with Option).
    const int z = VirtualKeys::keyCodeForCharacter(std::string("z"));
    VirtualKeys::setKeyCodeHeld(z, true);
    view.setTimelineScale(10);
    view.mouseDown({400, 50}, 0);
    EXPECT_DOUBLE_EQ(view.timelineScale(), 13);
    view.mouseDown({400, 50}, ModifierFlagOption);
    EXPECT_DOUBLE_EQ(view.timelineScale(), 9.1);
    view.setTimelineScale(1000);
    EXPECT_EQ(view.timelineScale(), 50);
    VirtualKeys::setKeyCodeHeld(z, false);

    // With the space bar held a drag pans the value axis (not the bounds sideways).
    view.setTimelineScale(10);
    view.setTimelineOffset(0);
    useScript();
    source->setPointer(inWindow({400, 50}));
    source->leftMouseDragged(inWindow({430, 50}));
    source->leftMouseUp(inWindow({430, 50}));
    VirtualKeys::setKeyCodeHeld(kSpaceBarCode, true);
    view.mouseDown({400, 50}, 0);
    VirtualKeys::setKeyCodeHeld(kSpaceBarCode, false);
    EXPECT_EQ(view.timelineOffset(), 30);
    EXPECT_EQ(view.bounds().origin.x, 0);
    EXPECT_EQ(view.timelineScale(), 10);
}

TEST(DriverValueLabel, WholeNumbersUpTo15PointsPerUnit) {
    EXPECT_EQ(driverValueLabel(12.756, 15), "12");
    EXPECT_EQ(driverValueLabel(-12.756, 2), "-12");
    EXPECT_EQ(driverValueLabel(12.756, 15.5), "12.76");
    EXPECT_EQ(driverValueLabel(-0.5, 1), "0");
    EXPECT_EQ(driverValueLabel(1e12, 1), "1000000000000");
}

TEST(DriverKeyframePlacement, CloseKeyframesAreStacked) {
    auto at = [](std::initializer_list<double> inputs) {
        std::vector<FMKeyframePtr> keyframes;
        for (double input : inputs) keyframes.push_back(std::make_shared<FMKeyframe>(input, 0));
        std::vector<std::pair<double, int>> out;
        for (auto p : placeKeyframes(keyframes, 10)) out.push_back({p.input, p.rowOffset});  // close: under 0.2
        return out;
    };
    using P = std::vector<std::pair<double, int>>;
    EXPECT_EQ(at({0, 1}), (P{{0, 0}, {1, 0}}));
    EXPECT_EQ(at({0, 0.1}), (P{{0, 2}, {0, -2}}));
    EXPECT_EQ(at({0, 0.2}), (P{{0, 0}, {0.2, 0}}));  // not strictly closer
    EXPECT_EQ(at({0, 0.1, 0.15, 1}), (P{{0, 2}, {0, -2}, {0, -2}, {1, 0}}));
}

}  // namespace
}  // namespace fm::testing
