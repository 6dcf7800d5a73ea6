// Modifier keys, work after the input under way, the field label, the appearance check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/PresentationLayer.h"
#include "ui_test_app.h"

namespace fm {
namespace {

// Each case pairs a Qt modifier set with the mask expected back; a combination ORs its masks, so
// Shift plus Control gives 0x20000 | 0x100000 = 0x120000, and Meta or Keypad add nothing.
TEST(ModifierTest, QtModifiersMapToThePlatformMasks) {
    struct Case {
        Qt::KeyboardModifiers qt;
        unsigned flags;
    };
    const Case cases[] = {
        {Qt::NoModifier, 0},
        {Qt::ShiftModifier, 0x20000},
        {Qt::AltModifier, 0x80000},
        {Qt::ControlModifier, 0x100000},
        {Qt::ShiftModifier | Qt::ControlModifier, 0x120000},
        {Qt::MetaModifier | Qt::KeypadModifier, 0},  // not used by the application
    };
    // Streaming the expected mask labels which case failed.
    for (const Case& c : cases) EXPECT_EQ(modifierFlagsFromQt(c.qt), c.flags) << c.flags;
}

// modifierPressed is true when the current state shares any bit with the mask asked for, not only
// when it holds all of them.
TEST(ModifierTest, ModifierPressedTestsAnyBitOfTheLiveState) {
    testApplication();
    EXPECT_FALSE(modifierPressed(ModifierFlagShift | ModifierFlagOption | ModifierFlagCommand));  // nobody holds keys

    // Replaces the live keyboard state with a function that reports Command alone.
    setModifierFlagsSourceForTesting([] { return ModifierFlagCommand; });
    // Only one bit of 0x120000 is held, yet the any-bit test passes.
    EXPECT_TRUE(modifierPressed(0x120000));  // Shift or Command
    EXPECT_TRUE(modifierPressed(ModifierFlagCommand));
    EXPECT_FALSE(modifierPressed(ModifierFlagShift));
    // nullptr goes back to the live state; without this reset, later tests would see Command held.
    setModifierFlagsSourceForTesting(nullptr);
    EXPECT_FALSE(modifierPressed(ModifierFlagCommand));
}

// afterInput must wait for the outer turn even though that turn runs a nested loop; the expected
// log order shows the nested runUntilIdle did not run it.
TEST(AfterInputTest, RunsOnceTheOutermostTurnIsOverAndNoMouseButtonIsHeld) {
    testApplication();
    std::vector<std::string> log;
    // Asked for inside a turn that runs a nested loop (a drag's tracking loop): not inside the nested loop.
    mainQueue().async([&] {
        afterInput([&] { log.push_back("after the turn"); });
        RunLoop::runUntilIdle(RunLoopMode::Tracking);
        log.push_back("turn over");
    });
    // Runs the queued block, then the work deferred until it ended.
    drainMainQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"turn over", "after the turn"}));

    // Asked for while a mouse button is held (the press of a click was handled): once it is released.
    QWidget window;
    window.resize(100, 100);
    window.show();
    // The synthesized press below only reaches a window that has been exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
    // The later check that nothing ran is only meaningful if Qt sees the button as held.
    ASSERT_EQ(QGuiApplication::mouseButtons(), Qt::LeftButton);
    afterInput([&] { log.push_back("after the release"); });
    drainMainQueue();
    // Still two entries: while the button is held, the callback waits even after the queue drains.
    EXPECT_EQ(log.size(), 2u);
    QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
    drainMainQueue();
    EXPECT_EQ(log.back(), "after the release");
}

TEST(FieldTest, MakeFieldIsARightAlignedPlainLabel) {
    testApplication();
    // The label has no parent, so the unique_ptr owns it; the second argument becomes the top of
    // its geometry, at a fixed x of 0, width 139 and height 22.
    std::unique_ptr<QLabel> field(makeField("Opacity <b>", 44));
    EXPECT_EQ(field->geometry(), QRect(0, 44, 139, 22));
    // Plain text, so the "<b>" shows as typed instead of starting bold.
    EXPECT_EQ(field->text(), QString("Opacity <b>"));
    EXPECT_EQ(field->textFormat(), Qt::PlainText);
    EXPECT_TRUE(field->alignment() & Qt::AlignRight);
    EXPECT_EQ(field->textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(field->frameShape(), QFrame::NoFrame);
    EXPECT_FALSE(field->autoFillBackground());
    EXPECT_EQ(field->parent(), nullptr);
}

// isDark reads the Window colour of the given widget's palette: a light grey of 236 counts as
// light, a grey of 40 as dark.
TEST(AppearanceTest, DarkWhenTheWindowColourIsDark) {
    testApplication();
    QWidget light, dark;
    QPalette lightPalette = light.palette();
    lightPalette.setColor(QPalette::Window, QColor(236, 236, 236));
    light.setPalette(lightPalette);
    QPalette darkPalette = dark.palette();
    darkPalette.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setPalette(darkPalette);
    EXPECT_FALSE(isDark(&light));
    EXPECT_TRUE(isDark(&dark));

    // Without an argument isDark reads the application palette, so it is swapped in here and
    // restored afterwards so other tests keep the default.
    const QPalette saved = QApplication::palette();
    QApplication::setPalette(darkPalette);
    EXPECT_TRUE(isDark());
    QApplication::setPalette(saved);
    EXPECT_TRUE(isMojaveOrLater());
}

// themeIcon tries the names in order and returns the first the theme provides, or a null icon when
// none match.
TEST(ThemeIconTest, TheFirstNameTheThemeHasElseNull) {
    testApplication();
    EXPECT_FALSE(themeIcon({"no-such-icon-name", "list-add"}).isNull()) << "the fallback theme has list-add";
    EXPECT_TRUE(themeIcon({"no-such-icon-name"}).isNull());
}

// A text layer as wide as textLayerWidth says draws its text whole, as a much wider one does.
TEST(TextLayerWidthTest, ALabelOfTheMeasuredWidthIsNotCut) {
    testApplication();
    for (const char* text : {"Tap", "Long Press", "Hover Outside"}) {
        const int width = static_cast<int>(std::ceil(textLayerWidth(text, "Helvetica", 12)));
        ASSERT_GT(width, 0);
        // Both boxes are drawn into an image only the measured width wide, so the two renders
        // compare the same pixels; with Start truncation, a box too narrow would drop leading
        // characters and make the images differ.
        auto draw = [&](double boxWidth) {
            TextLayer label;
            label.setString(text);
            label.setFontName("Helvetica");
            label.setFontSize(12);
            label.setForegroundColor(Qt::black);
            label.setTruncationMode(TextLayer::Truncation::Start);
            label.setAnchorPoint({0, 0});
            label.setBounds({{0, 0}, {boxWidth, 15}});
            label.setPosition({0, 0});
            QImage image(width, 15, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            label.paint(painter);
            return image;
        };
        EXPECT_EQ(draw(width), draw(400)) << text << " is cut at " << width << " points";
    }
}

}  // namespace
}  // namespace fm
