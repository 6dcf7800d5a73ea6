/*
 * These tests cover Popover's placement next to an anchor rectangle and its handling of closing.
 * The static placement picks the side and corner on a given screen with no window shown. The other
 * tests show a popover from a live widget and check, for each PopoverBehavior, which clicks
 * outside close it, that willShow and didClose fire once per cycle, that shouldClose can veto a
 * user close, and that the popover's window hands activation back when it goes. Escape sent to the
 * window it was shown from closes only a popover the user may close, and otherwise passes on to
 * the application's shortcut.
 */
#include "platform/ui/Popover.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include "ui_test_app.h"

namespace fm {
namespace {

// With a 100 by 100 popover and a 4-pixel gap: below gives y = 400 + 20 + 4 = 424 and a centred x
// = 450 - 50 = 400; above gives 400 - 4 - 100 = 296; on the right, 954 + 100 passes 1000, so it
// goes left at 900 - 4 - 100 = 796, y = 410 - 50 = 360; a centred x of -45 is slid to 0.
TEST(Popover, PlacementFallsBackToTheOppositeSideAndStaysOnScreen) {
    const QRect screen(0, 0, 1000, 800);
    struct Case {
        QRect anchor;
        RectEdge preferred;
        QPoint corner;
        RectEdge edge;
    } cases[] = {
        {{400, 400, 100, 20}, RectEdge::MaxY, {400, 424}, RectEdge::MaxY},  // below, centred
        {{400, 400, 100, 20}, RectEdge::MinY, {400, 296}, RectEdge::MinY},  // above
        {{400, 40, 100, 20}, RectEdge::MinY, {400, 64}, RectEdge::MaxY},    // no room above: below
        {{900, 400, 50, 20}, RectEdge::MaxX, {796, 360}, RectEdge::MinX},   // no room right: left
        {{0, 400, 10, 20}, RectEdge::MaxY, {0, 424}, RectEdge::MaxY},       // slid back onto the screen
    };
    for (const auto& c : cases) {
        // Returns the top-left corner and the edge actually used, which differs from the preferred
        // one when that side has no room.
        const auto [corner, edge] = Popover::placement(c.anchor, QSize(100, 100), c.preferred, screen);
        EXPECT_EQ(corner, c.corner) << c.anchor.x() << "," << c.anchor.y();
        EXPECT_EQ(edge, c.edge);
    }
}

TEST(Popover, BehaviourDecidesWhetherAClickOutsideCloses) {
    testApplication();
    QWidget view;
    view.resize(300, 300);
    view.show();
    QWidget elsewhere;
    elsewhere.resize(100, 100);
    elsewhere.move(600, 600);
    elsewhere.show();

    // Transient closes on any click outside; Semitransient survives a click in its own view but
    // closes on one in another window; ApplicationDefined survives both.
    for (auto behavior :
         {PopoverBehavior::Transient, PopoverBehavior::Semitransient, PopoverBehavior::ApplicationDefined}) {
        Popover popover;
        popover.setBehavior(behavior);
        popover.setContentWidget(new QLabel("content"));
        popover.setContentSize(QSize(120, 60));
        // The counts must end at one each, so a close() after a click already closed the popover
        // does not fire didClose again.
        int willShow = 0, didClose = 0;
        popover.willShow = [&] { ++willShow; };
        popover.didClose = [&] { ++didClose; };
        popover.showRelativeToRect(QRect(10, 10, 20, 20), &view, RectEdge::MaxY);
        ASSERT_TRUE(popover.isShown());
        EXPECT_EQ(popover.positioningView(), &view);

        QTest::mouseClick(popover.contentWidget(), Qt::LeftButton);  // inside never closes
        EXPECT_TRUE(popover.isShown());
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(200, 200));
        EXPECT_EQ(popover.isShown(), behavior != PopoverBehavior::Transient);
        QTest::mouseClick(&elsewhere, Qt::LeftButton);
        EXPECT_EQ(popover.isShown(), behavior == PopoverBehavior::ApplicationDefined);
        popover.close();
        EXPECT_FALSE(popover.isShown());
        EXPECT_EQ(willShow, 1);
        EXPECT_EQ(didClose, 1);
    }
}

TEST(Popover, ClosingTheActivePopoverHandsTheKeysBackToItsWindow) {
    testApplication();
    QWidget window;
    window.resize(300, 300);
    window.show();
    QWidget other;  // a window the focus could wrongly go to
    other.resize(100, 100);
    other.move(600, 600);
    other.show();
    Popover popover;
    popover.setContentWidget(new QLabel("content"));
    popover.showRelativeToRect(QRect(10, 10, 20, 20), &window, RectEdge::MaxY);
    // The popover's window has to be active first, or there would be no activation for the close
    // to hand back.
    popover.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(popover.window()));
    popover.close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 2000))
        << "active: " << (QApplication::activeWindow() ? "another window" : "none");
}

// The veto applies to Escape, a user close; once shouldClose allows it, Escape closes, and
// performClose on a popover that is not shown returns false.
TEST(Popover, ShouldCloseCanRefuseAUserClose) {
    testApplication();
    QWidget view;
    view.resize(100, 100);
    view.show();
    Popover popover;
    popover.setBehavior(PopoverBehavior::Transient);
    popover.setContentWidget(new QLabel("x"));
    bool allow = false;
    popover.shouldClose = [&] { return allow; };
    popover.showRelativeToRect(QRect(0, 0, 10, 10), &view, RectEdge::MaxX);
    QTest::keyClick(popover.window(), Qt::Key_Escape);
    EXPECT_TRUE(popover.isShown());
    allow = true;
    QTest::keyClick(popover.window(), Qt::Key_Escape);
    EXPECT_FALSE(popover.isShown());
    EXPECT_FALSE(popover.performClose());  // not shown: nothing
}

// A widget that keeps the keyboard and counts the key presses it gets.
class Keys : public QWidget {
public:
    // Strong focus lets this widget hold the keyboard, so keys sent to it reach keyPressEvent.
    Keys() { setFocusPolicy(Qt::StrongFocus); }
    std::vector<int> pressed;

protected:
    // Records each key instead of passing it on, so the test can see exactly which keys got
    // through.
    void keyPressEvent(QKeyEvent* event) override { pressed.push_back(event->key()); }
};

// Escape pressed in the window a popover the user may close was shown from (which keeps the keyboard) closes the
// popover and reaches neither the window's focus widget nor an Escape shortcut; other keys go on as before, and a
// popover only the application closes leaves Escape alone.
TEST(Popover, EscapeInTheWindowItWasShownFromClosesItAndNothingElse) {
    testApplication();
    QWidget window;
    window.resize(300, 300);
    auto* keys = new Keys;
    keys->setParent(&window);
    keys->resize(300, 300);
    int escapes = 0;
    auto* escape = new QAction(&window);
    escape->setShortcut(Qt::Key_Escape);
    // An application-wide shortcut would catch Escape anywhere, so the test can see whether the
    // popover kept it.
    escape->setShortcutContext(Qt::ApplicationShortcut);
    window.addAction(escape);
    QObject::connect(escape, &QAction::triggered, [&] { ++escapes; });
    window.show();
    window.activateWindow();  // shortcuts act in an active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    keys->setFocus();

    for (auto behavior :
         {PopoverBehavior::Transient, PopoverBehavior::Semitransient, PopoverBehavior::ApplicationDefined}) {
        const bool userCloses = behavior != PopoverBehavior::ApplicationDefined;
        // Reset for each behaviour so the expected counts hold per iteration.
        keys->pressed.clear();
        escapes = 0;
        Popover popover;
        popover.setBehavior(behavior);
        popover.setContentWidget(new QLabel("content"));
        popover.showRelativeToRect(QRect(10, 10, 20, 20), keys, RectEdge::MaxY);
        QTest::keyClick(keys, Qt::Key_A);
        // For a popover the user may close, Escape is taken to close it and neither the widget nor
        // the shortcut sees it; for ApplicationDefined, the shortcut gets it and the widget still
        // does not.
        QTest::keyClick(keys, Qt::Key_Escape);
        EXPECT_EQ(popover.isShown(), !userCloses) << int(behavior);
        EXPECT_EQ(keys->pressed, std::vector<int>{Qt::Key_A}) << int(behavior);
        EXPECT_EQ(escapes, userCloses ? 0 : 1) << int(behavior);
        popover.close();
        // After the close, Escape reaches the shortcut in every case, bringing its count to 1 or
        // 2.
        QTest::keyClick(keys, Qt::Key_Escape);  // closed: Escape is the window's again
        EXPECT_EQ(escapes, userCloses ? 1 : 2) << int(behavior);
    }
}

}  // namespace
}  // namespace fm
