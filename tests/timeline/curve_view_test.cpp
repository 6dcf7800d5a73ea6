// The curve popover: preset selection and the groups shown, field and spring edits, the handle drag on
// scripted events, saving, renaming and deleting user presets, and the graph's drawing.
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "editing/EditNotifications.h"
#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ScriptedEventSource.h"
#include "timeline/CurvePresets.h"
#include "timeline/CurveView.h"
#include "timeline/CurveViewController.h"
#include "timeline_harness.h"

namespace fm::testing {
namespace {

struct CountingDelegate : CurveViewDelegate {
    void curveViewChangedInfo(CurveView* sender) override {
        ++calls;
        lastType = sender->info() && sender->info()->curve() ? sender->info()->curve()->type() : -1;
    }
    int calls = 0;
    int64_t lastType = -1;
};

class CurveViewTest : public TimelineTest {
protected:
    void SetUp() override {
        TimelineTest::SetUp();
        auto& defaults = UserDefaults::standardUserDefaults();
        defaults.removeObjectForKey(kCustomEasesKey);
        reloadEaseDictionary(defaults);
        info = std::make_shared<FMAnimationInfo>();
        info->setCurve(FMAnimationCurve::curveWithType(AnimationType::EaseIn));
        controller = std::make_unique<CurveViewController>();
        controller->setDelegate(&delegate);
        controller->setInfo(info);
        controller->show();
        setSystemBeepHook([this] { ++beeps; });
    }
    void TearDown() override {
        setSystemBeepHook(nullptr);
        if (source) source->uninstall();
    }
    // Typed, then Return.
    void type(QLineEdit* field, const QString& text) {
        field->setText(text);
        emit field->returnPressed();
        emit field->editingFinished();
    }
    int64_t curveType() const { return info->curve()->type(); }

    std::shared_ptr<FMAnimationInfo> info;
    CountingDelegate delegate;
    std::unique_ptr<CurveViewController> controller;
    std::shared_ptr<ScriptedEventSource> source;
    int beeps = 0;
};

TEST_F(CurveViewTest, PresetsSelectTheirRowAndTheGroupsFollowTheCurve) {
    EXPECT_EQ(delegate.calls, 1);  // setInfo tells the delegate
    EXPECT_EQ(controller->selectedRow(), 1);
    EXPECT_FALSE(controller->addButton()->isEnabled());
    EXPECT_FALSE(controller->removeButton()->isEnabled());
    EXPECT_EQ(controller->xOne()->text(), "0.42");

    // Picking "Spring" in the table applies it and shows the spring fields only.
    controller->tableView()->selectRow(4);
    EXPECT_EQ(curveType(), AnimationType::Spring);
    EXPECT_EQ(controller->selectedRow(), 4);
    EXPECT_FALSE(controller->springView()->isHidden());
    EXPECT_TRUE(controller->curveCoordinateView()->isHidden());
    EXPECT_EQ(delegate.calls, 2);
    EXPECT_EQ(delegate.lastType, AnimationType::Spring);

    // Default on a curve that already is Default selects row 0 and keeps Add disabled.
    controller->setCurveFromIndex(0);
    EXPECT_EQ(controller->selectedRow(), 0);
    EXPECT_FALSE(controller->addButton()->isEnabled());
    EXPECT_TRUE(controller->springView()->isHidden());
    // An index past the list changes nothing.
    controller->setCurveFromIndex(99);
    EXPECT_EQ(curveType(), AnimationType::Default);
    EXPECT_EQ(delegate.calls, 3);
}

TEST_F(CurveViewTest, FieldEditsChangeThePointOnlyBeyondTheTolerance) {
    // Leaving a field that was not edited does nothing.
    controller->xOne()->setText("0.9");
    emit controller->xOne()->editingFinished();
    EXPECT_EQ(controller->selectedRow(), 1);
    EXPECT_FLOAT_EQ(info->curve()->c1x(), 0.42f);

    type(controller->xOne(), "0.4205");  // within 0.001: the curve stays, yet the row is let go
    EXPECT_EQ(curveType(), AnimationType::EaseIn);
    EXPECT_EQ(controller->selectedRow(), -1);
    EXPECT_TRUE(controller->addButton()->isEnabled());
    EXPECT_EQ(delegate.calls, 1);

    type(controller->yTwo(), "0.8");
    EXPECT_EQ(curveType(), AnimationType::Custom);
    EXPECT_FLOAT_EQ(info->curve()->c2y(), 0.8f);
    EXPECT_FLOAT_EQ(info->curve()->c2x(), 1.0f);
    EXPECT_EQ(delegate.calls, 2);

    type(controller->xOne(), "oops");  // not a number: nothing changes, the field shows the point again
    EXPECT_FLOAT_EQ(info->curve()->c1x(), 0.42f);
    EXPECT_EQ(controller->xOne()->text(), "0.42");

    // Spring fields only act on a spring, and only beyond the tolerance.
    type(controller->springConstant(), "200");
    EXPECT_DOUBLE_EQ(info->springConstant(), FMAnimationInfo::kDefaultSpringConstant);
    controller->setCurveFromIndex(4);
    const int before = delegate.calls;
    type(controller->friction(), "20.1657");
    EXPECT_EQ(delegate.calls, before);
    EXPECT_EQ(controller->selectedRow(), 4);
    type(controller->friction(), "12");
    EXPECT_DOUBLE_EQ(info->springFriction(), 12);
    EXPECT_EQ(delegate.calls, before + 1);
    EXPECT_EQ(controller->selectedRow(), -1);
    EXPECT_TRUE(controller->addButton()->isEnabled());
}

TEST_F(CurveViewTest, DraggingAHandleMakesTheCurveCustom) {
    CurveView* view = controller->curveView();
    source = ScriptedEventSource::install(view->window());
    auto inWindow = [&](CGPoint unit) {
        const QPointF p = view->mapTo(view->window(), view->widgetPointFromView(view->toView(unit)));
        return CGPoint{p.x(), p.y()};
    };
    source->leftMouseDragged(inWindow({0.3, 0.6}));
    source->keyDown(0, "a");
    source->leftMouseDragged(inWindow({0.2, 0.5}));
    source->leftMouseUp(inWindow({0.2, 0.5}));
    // Grabbed 8 pt from control point 1 (0.42, 0): close enough.
    const CGPoint grab = view->toView({0.42, 0});
    EXPECT_TRUE(view->mouseDown({grab.x + 8, grab.y}));
    EXPECT_TRUE(source->finished());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(curveType(), AnimationType::Custom);
    EXPECT_NEAR(info->curve()->c1x(), 0.2, 1e-6);
    EXPECT_NEAR(info->curve()->c1y(), 0.5, 1e-6);
    EXPECT_EQ(controller->selectedRow(), -1);
    EXPECT_EQ(delegate.calls, 2);
    EXPECT_EQ(delegate.lastType, AnimationType::Custom);

    // 9 pt away is too far; a spring has no handles.
    const CGPoint moved = view->toView(info->curve()->controlPointAtIndex(1));
    EXPECT_FALSE(view->mouseDown({moved.x + 9, moved.y}));
    controller->setCurveFromIndex(4);
    EXPECT_FALSE(view->mouseDown(view->toView({0, 0})));
}

TEST_F(CurveViewTest, UserPresetsAreSavedRenamedAndDeleted) {
    auto& defaults = UserDefaults::standardUserDefaults();
    controller->setCurveFromIndex(2);
    type(controller->xOne(), "0.3");
    controller->addPressed();
    ASSERT_EQ(easeDictionary().size(), 8u);
    EXPECT_EQ(easeDictionary()[7]["name"].asString(), "Custom");
    EXPECT_EQ(controller->selectedRow(), 7);
    EXPECT_TRUE(controller->removeButton()->isEnabled());
    EXPECT_TRUE(controller->tableView()->item(7, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(controller->tableView()->item(2, 0)->flags() & Qt::ItemIsEditable);
    ASSERT_EQ(defaults.objectForKey(kCustomEasesKey).size(), 1u);

    controller->tableView()->item(7, 0)->setText("Soft");  // the name field's edit ends
    EXPECT_EQ(easeDictionary()[7]["name"].asString(), "Soft");
    EXPECT_EQ(defaults.objectForKey(kCustomEasesKey)[0]["name"].asString(), "Soft");
    EXPECT_EQ(controller->selectedRow(), 7);

    // A built-in row cannot be removed.
    controller->setCurveFromIndex(1);
    controller->removePressed();
    EXPECT_EQ(easeDictionary().size(), 8u);

    // Deleting the user preset applies the one above it (No Animation).
    controller->tableView()->selectRow(7);
    EXPECT_FLOAT_EQ(info->curve()->c1x(), 0.3f);
    controller->removePressed();
    EXPECT_EQ(easeDictionary().size(), 7u);
    EXPECT_EQ(curveType(), AnimationType::NoAnimation);
    EXPECT_EQ(controller->selectedRow(), 6);
    EXPECT_EQ(defaults.objectForKey(kCustomEasesKey).size(), 0u);
}

TEST_F(CurveViewTest, TheGraphDrawsYUpWithHandlesOnTheControlPoints) {
    CurveView view;
    view.resize(120, 120);
    view.setGraphRect({{10, 10}, {100, 100}});
    auto ease = std::make_shared<FMAnimationInfo>();
    ease->setCurve(FMAnimationCurve::curveWithType(AnimationType::EaseOut));  // points (0, 0) and (0.58, 1)
    view.setInfo(ease);
    ease->curve()->setType(AnimationType::Linear);
    EXPECT_EQ(view.info()->curve()->type(), AnimationType::EaseOut);  // a copy was kept

    QImage image = view.grab().toImage();
    auto pixel = [&](CGPoint unit) {
        return image.pixelColor(view.widgetPointFromView(view.toView(unit)).toPoint()).rgb();
    };
    const QRgb background = qRgb(242, 242, 242);   // white 0.95
    EXPECT_EQ(pixel({0.58, 1}), qRgb(0, 0, 255));  // handle 2 at the top, y up
    EXPECT_EQ(pixel({0.9, 0.2}), background);
    // No Animation draws the empty graph only.
    auto none = std::make_shared<FMAnimationInfo>();
    none->setCurve(FMAnimationCurve::curveWithType(AnimationType::NoAnimation));
    view.setInfo(none);
    image = view.grab().toImage();
    EXPECT_EQ(pixel({0.5, 0.5}), background);
    EXPECT_EQ(pixel({0.1, 0.9}), background);

    // A spring starts at the bottom and has settled on the middle line after 3 s, at the graph's right end.
    auto spring = std::make_shared<FMAnimationInfo>();
    spring->setCurve(FMAnimationCurve::curveWithType(AnimationType::Spring));
    view.setInfo(spring);
    image = view.grab().toImage();
    EXPECT_LT(qGray(pixel({0.97, 0.5})), 100);
    EXPECT_EQ(pixel({0.97, 0.8}), background);
    EXPECT_EQ(pixel({0.97, 0.2}), background);
}

}  // namespace
}  // namespace fm::testing
