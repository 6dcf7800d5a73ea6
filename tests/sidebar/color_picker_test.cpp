// The colour picker, the wells sharing its popover and the eyedropper's loupe on a scripted screen.
#include <QColorDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <sstream>

#include "platform/ui/ScriptedEventSource.h"
#include "sidebar/ColorPicker.h"
#include "sidebar/NumberFields.h"
#include "sidebar_test_support.h"

using namespace fm;
using namespace fm::testing;

namespace {

// Each delegate notice is appended in order, so a test can compare the exact sequence of notices
// or count them: one per accepted change, none for rejected input.
struct RecordingDelegate : ColorPickerDelegate {
    std::vector<std::string> calls;
    void pickerChangedColor(SSColorPickerViewController*) override { calls.push_back("changed"); }
    void pickerWillEyedrop(SSColorPickerViewController*) override { calls.push_back("will"); }
    void pickerDidEyedrop(SSColorPickerViewController*) override { calls.push_back("did"); }
};

// python3's colorsys: hue, saturation and value of each colour.
std::vector<std::array<double, 3>> colorsysHSV(const std::vector<PickerColor>& colours) {
    // Seventeen significant digits make each double print back to the same value, so the script
    // gets exactly the colour the picker gets and the 1e-12 tolerance below is meaningful.
    std::ostringstream script;
    script.precision(17);
    script << "import colorsys\n";
    for (const auto& c : colours)
        script << "print('%.17g %.17g %.17g' % colorsys.rgb_to_hsv(" << c.red << "," << c.green << "," << c.blue
               << "))\n";
    // The script prints one line of three numbers per colour. Reading stops at the first thing
    // that is not a number, so a missing or failing python3 gives a shorter result, and the size
    // assertion in the test catches that.
    std::istringstream out(commandOutput("python3 -c \"" + script.str() + "\""));
    std::vector<std::array<double, 3>> result;
    std::array<double, 3> hsv;
    while (out >> hsv[0] >> hsv[1] >> hsv[2]) result.push_back(hsv);
    return result;
}

// Channels are given as 0 to 255 and divided by 255 into the picker's 0 to 1 range; alpha is
// passed through as is. For example, rgb(255, 170, 0) is red 1, green 0.667, blue 0.
PickerColor rgb(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }

// A point of a picker control in the picker's (its window's) coordinates.
CGPoint toPicker(QWidget* control, QPointF local) {
    // Scripted events are posted in window coordinates. Mapping to the control's window turns a
    // point given inside a slider into one that the event source can deliver to that slider.
    const QPointF p = control->mapTo(control->window(), local);
    return {p.x(), p.y()};
}

// Fake screen for the eyedropper. `readable` decides whether a pick may start, `cursor` is the
// pointer it reports, and `grabs` records every rectangle sampled. Each grab is a uniform (10, 20,
// 30) fill with one distinct pixel at (4, 4), so only a pick that reads that pixel yields (250,
// 128, 6).
class ScriptedScreen : public ScreenSource {
public:
    bool readable = true;
    QPoint cursor{200, 100};
    std::vector<QRect> grabs;
    bool canReadScreen() override { return readable; }
    QPoint cursorPosition() override { return cursor; }
    QImage grab(const QRect& rect) override {
        grabs.push_back(rect);
        QImage image(rect.size(), QImage::Format_ARGB32);
        image.fill(QColor(10, 20, 30));
        image.setPixelColor(4, 4, QColor(250, 128, 6));  // the pixel under the pointer
        return image;
    }
};

}  // namespace

TEST(ColorPicker, ShowsColoursAsColorsysSeesThem) {
    app();
    SSColorPickerViewController picker;
    std::vector<PickerColor> colours = {rgb(255, 0, 0),          rgb(255, 170, 0), rgb(18, 52, 86),
                                        rgb(200, 100, 150, 0.5), rgb(0, 128, 255), rgb(77, 77, 77)};
    auto expected = colorsysHSV(colours);
    ASSERT_EQ(expected.size(), colours.size());
    // Each colour's HSB must match colorsys, and converting back with fromHSB must restore its red
    // and blue.
    for (size_t i = 0; i < colours.size(); ++i) {
        double h, s, b;
        colours[i].toHSB(&h, &s, &b);
        EXPECT_NEAR(h, expected[i][0], 1e-12);
        EXPECT_NEAR(s, expected[i][1], 1e-12);
        EXPECT_NEAR(b, expected[i][2], 1e-12);
        PickerColor back = PickerColor::fromHSB(h, s, b, colours[i].alpha);
        EXPECT_NEAR(back.red, colours[i].red, 1e-12);
        EXPECT_NEAR(back.blue, colours[i].blue, 1e-12);
    }
    // At alpha 0.5 the hex field shows only the RGB part. R and G show 0 to 255, and opacity shows
    // percent, here 50. colours[1] has the same RGB, so its colorsys hue, (0.667 - 0) / 1 / 6 ≈
    // 0.111, is the hue slider's x. The brightest channel is 255, so the area's y is 1.
    picker.setColor(rgb(255, 170, 0, 0.5));
    EXPECT_EQ(picker.hexField()->text(), "FFAA00");
    EXPECT_EQ(picker.redValue()->doubleValue(), 255);
    EXPECT_EQ(picker.greenValue()->doubleValue(), 170);
    EXPECT_EQ(picker.opacityValue()->doubleValue(), 50);
    EXPECT_NEAR(picker.hueSlider()->point().x(), expected[1][0], 1e-12);
    EXPECT_NEAR(picker.areaSlider()->point().y(), 1, 1e-12);
    EXPECT_NEAR(picker.alphaSlider()->point().x(), 0.5, 1e-12);

    // A grey keeps the hue where it was; black keeps the area's x.
    double hue = picker.hueSlider()->point().x(), saturation = picker.areaSlider()->point().x();
    picker.setColor(rgb(77, 77, 77));
    EXPECT_EQ(picker.hueSlider()->point().x(), hue);
    picker.setColor(rgb(0, 0, 0));
    EXPECT_EQ(picker.areaSlider()->point().x(), 0);  // grey set it to 0 first
    // Orange restores area x to 1, so the black that follows must keep 1, not the 0 that the grey
    // left.
    picker.setColor(rgb(255, 170, 0));
    picker.setColor(rgb(0, 0, 0));
    EXPECT_EQ(picker.areaSlider()->point().x(), saturation);
}

TEST(ColorPicker, HexAndNumberFields) {
    app();
    SSColorPickerViewController picker;
    RecordingDelegate delegate;
    picker.setDelegate(&delegate);
    picker.setColor(rgb(1, 2, 3, 0.4));
    struct Case {
        QString typed;
        std::optional<PickerColor> expected;  // none: unchanged, no notice
    } cases[] = {
        {"#fa0", rgb(255, 170, 0, 0.4)},   {"FFAA00", std::nullopt},  // already that colour
        {"12345", std::nullopt},                                      // wrong length
        {"zz00zz", std::nullopt},                                     // not hexadecimal
        {"00ff7f", rgb(0, 255, 127, 0.4)},
    };
    // Cases run in sequence on one picker, and `before` is the colour left by the previous case.
    // "FFAA00" counts as unchanged only because "#fa0" set that colour just before it. Alpha 0.4
    // survives every hex entry.
    for (const auto& c : cases) {
        PickerColor before = picker.color();
        delegate.calls.clear();
        picker.hexField()->setText(c.typed);
        picker.hexValueChanged();
        EXPECT_EQ(picker.color(), c.expected.value_or(before)) << c.typed.toStdString();
        EXPECT_EQ(delegate.calls.size(), c.expected ? 1u : 0u) << c.typed.toStdString();
    }
    // A transparent colour given a hex value becomes opaque.
    picker.setColor(rgb(0, 0, 0, 0));
    picker.hexField()->setText("336699");
    picker.hexValueChanged();
    EXPECT_EQ(picker.color(), rgb(0x33, 0x66, 0x99, 1));
    // 300 in R is red 1.0, 150 in A alpha 1.0.
    picker.redValue()->setText("300");
    picker.opacityValue()->setText("150");
    picker.textFieldChanged();
    EXPECT_EQ(picker.color().red, 1.0);
    EXPECT_EQ(picker.color().alpha, 1.0);
    // Typing follows the colour while the text stays as typed.
    picker.greenValue()->setText("2*64");
    emit picker.greenValue()->textEdited("2*64");
    EXPECT_EQ(picker.color().green, 128 / 255.0);
    EXPECT_EQ(picker.greenValue()->text(), "2*64");
}

TEST(ColorPicker, SlidersChangeTheColour) {
    app();
    SSColorPickerViewController picker;
    RecordingDelegate delegate;
    picker.setDelegate(&delegate);
    // Starting from transparent black with the area at its origin lets the test see the hue press
    // change both the area point and the alpha.
    picker.setColor(rgb(0, 0, 0, 0));
    picker.areaSlider()->setPoint({0, 0});
    // Dragging the hue from an area at (0, 0) moves the area to (0.56, 0.68) and makes the colour opaque.
    ColorArea* hue = picker.hueSlider();
    auto source = ScriptedEventSource::install(&picker);
    // The hue press runs its own tracking loop that pulls events until a mouse-up, so the mouse-up
    // is queued before the press is sent; without it the press would not return.
    source->leftMouseUp(toPicker(hue, {hue->width() / 2.0, 4}));
    sendMouse(hue, QEvent::MouseButtonPress, {hue->width() / 2.0, 4}, Qt::LeftButton);
    EXPECT_NEAR(picker.areaSlider()->point().x(), 0.56, 1e-9);
    EXPECT_NEAR(picker.areaSlider()->point().y(), 0.68, 1e-9);
    EXPECT_EQ(picker.color().alpha, 1);
    double h, s, b;
    picker.color().toHSB(&h, &s, &b);
    EXPECT_NEAR(h, 0.5, 0.01);
    EXPECT_NEAR(s, 0.56, 0.01);
    // The whole press and release produces a single change notice.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"changed"});
    // The area's point from a click: x = (x - 1 - 3.5) / (w - 9).
    ColorArea* area = picker.areaSlider();
    BeepCounter beeps;
    // The drag pulls its events itself: a key beeps, the point follows the drags, mouse-up ends it.
    source->keyDown(0, "a");
    source->check([&] { EXPECT_EQ(beeps.count, 1); });
    // By the formula above, x = 4.5 gives (4.5 - 1 - 3.5) / (w - 9) = 0, and height - 4.5 is the
    // bottom, y = 0.
    source->leftMouseDragged(toPicker(area, {4.5, area->height() - 4.5}));
    source->check([&] { EXPECT_NEAR(area->point().x(), 0, 1e-9); });
    // Moving right by a quarter of w - 9 and up by three quarters of h - 9 gives point (0.25,
    // 0.75). y grows upward.
    const QPointF last{4.5 + (area->width() - 9) * 0.25, area->height() - 4.5 - (area->height() - 9) * 0.75};
    source->leftMouseDragged(toPicker(area, last));
    source->leftMouseUp(toPicker(area, last));
    // The press position {10, 10} is superseded by the queued drags. finished() then shows that
    // the loop consumed every queued event.
    sendMouse(area, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    EXPECT_TRUE(source->finished());
    source->uninstall();
    EXPECT_NEAR(area->point().x(), 0.25, 1e-9);
    EXPECT_NEAR(area->point().y(), 0.75, 1e-9);
    // The handle's x is round(0.25 * (w - 9)) + 1, and its y is measured from the bottom. For a
    // 109 by 109 area that is x = 26 and y = 109 - 76 - 7 = 26.
    EXPECT_EQ(area->handle()->pos(),
              QPoint(static_cast<int>(std::lround(0.25 * (area->width() - 9))) + 1,
                     area->height() - (static_cast<int>(std::lround(0.75 * (area->height() - 9))) + 1) - 7));
}

TEST(ColorWell, TwoWellsShareThePopover) {
    app();
    QWidget window;
    auto* first = new SSColorWell(&window);
    auto* second = new SSColorWell(&window);
    first->setGeometry(10, 10, 12, 12);
    second->setGeometry(40, 10, 12, 12);
    first->setColor(rgb(255, 0, 0));
    second->setColor(rgb(0, 0, 255));
    // Placing the window at the available area's top-left puts the first well within a few pixels
    // of the screen's left edge.
    window.move(QGuiApplication::primaryScreen()->availableGeometry().topLeft());  // the first well near the edge
    window.show();
    int firstActions = 0;
    first->setAction([&](SSColorWell*) { ++firstActions; });

    sendMouse(first, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    ASSERT_TRUE(first->popover());
    EXPECT_TRUE(first->popover()->isShown());
    // A well at the screen's left edge keeps its popover on the screen.
    const QRect screen = first->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(first->popover()->geometry())) << "popover off the screen's left edge";
    // The popover must open below the well's bottom edge.
    EXPECT_GE(first->popover()->y(), first->mapToGlobal(QPoint(0, first->height())).y());
    EXPECT_EQ(first->colorPicker()->color(), rgb(255, 0, 0));
    EXPECT_EQ(first->colorPicker()->size(), QSize(223, 194));

    sendMouse(second, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    // The second well takes the shared popover, and after that the first well's popover() answers
    // null.
    EXPECT_FALSE(first->popover());
    ASSERT_TRUE(second->popover());
    EXPECT_TRUE(second->popover()->isShown());
    EXPECT_EQ(second->colorPicker()->color(), rgb(0, 0, 255));
    // The picker's changes go to the owning well only.
    second->colorPicker()->hexField()->setText("00ff00");
    second->colorPicker()->hexValueChanged();
    EXPECT_EQ(second->color(), rgb(0, 255, 0));
    EXPECT_EQ(first->color(), rgb(255, 0, 0));
    EXPECT_EQ(firstActions, 0);

    // A close asked by the window system is deferred and can be cancelled.
    EXPECT_FALSE(second->popoverShouldClose());
    EXPECT_TRUE(second->closePending());
    SSColorWell::cancelPopoverClose();
    EXPECT_FALSE(second->closePending());
    EXPECT_TRUE(second->popover()->isShown());
    // This time the close is left to run. The loop waits up to five seconds for it to take effect.
    second->popoverShouldClose();
    QTest::qWait(0);
    QElapsedTimer waited;
    waited.start();
    while (second->popover()->isShown() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(second->popover()->isShown());

    // Pressing the same well twice toggles it.
    second->wellPressed();
    EXPECT_TRUE(second->popover()->isShown());
    second->wellPressed();
    EXPECT_FALSE(second->popover()->isShown());

    // Alt-click opens the standard colour dialog instead.
    sendMouse(first, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::AltModifier);
    ASSERT_TRUE(first->colorPanel());
    EXPECT_TRUE(first->colorPanel()->isVisible());
    EXPECT_TRUE(first->colorPanel()->testOption(QColorDialog::ShowAlphaChannel));
    EXPECT_FALSE(first->popover());
    first->colorPanel()->setCurrentColor(QColor(0, 255, 0, 128));
    EXPECT_GE(firstActions, 1);
    // Alpha 128 from the dialog reaches the well's colour unchanged.
    EXPECT_EQ(first->fmColor(), makeFMColor(0, 255, 0, 128));
    first->colorPanel()->close();
}

// The popover's hex field takes the keyboard with its text selected: hex typed at once replaces the shown value.
TEST(ColorWell, HexTypedAsThePopoverOpensReplacesTheColour) {
    app();
    QWidget window;
    auto* well = new SSColorWell(&window);
    well->setGeometry(10, 10, 12, 12);
    well->setColor(rgb(0, 0, 255));
    window.show();
    well->wellPressed();
    ASSERT_TRUE(well->popover() && well->popover()->isShown());
    QLineEdit* hex = well->colorPicker()->hexField();
    // Opening gives the hex field focus with all its text selected, so the typed digits replace
    // "0000FF" and Return commits them.
    EXPECT_EQ(QApplication::focusWidget(), hex);
    EXPECT_EQ(hex->selectedText(), "0000FF");
    QTest::keyClicks(hex, "00ff00");
    QTest::keyClick(hex, Qt::Key_Return);
    EXPECT_EQ(well->color(), rgb(0, 255, 0));
    well->closePopover();
}

TEST(Eyedropper, TheLoupePicksTheCentrePixelAndAKeyCancels) {
    app();
    auto screen = std::make_shared<ScriptedScreen>();
    auto previous = setScreenSource(screen);
    // Finds the visible loupe window among the top-level widgets, or null once the pick has ended.
    auto loupe = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* view = dynamic_cast<EyedropView*>(w); view && view->isVisible()) return view;
        return static_cast<EyedropView*>(nullptr);
    };

    std::optional<PickerColor> picked;
    bool called = false;
    // pickColorWithEyedropper returns only after its callback has run, since `called` is asserted
    // straight after. The scripted steps are therefore put on a zero timer that fires inside its
    // wait.
    QTimer::singleShot(0, [&] {
        EyedropView* view = loupe();
        ASSERT_TRUE(view);
        // The 90 by 90 loupe is centred on the cursor: 200 - 45 = 155 and 100 - 45 = 55.
        EXPECT_EQ(view->geometry(), QRect(155, 55, 90, 90));
        // The window is the loupe's circle less the square under the pointer: its corners show what is below
        // without a compositor, and a grab of the screen sees past it where it samples.
        const QRegion mask = view->mask();
        for (QPoint outside : {QPoint(3, 3), QPoint(86, 3), QPoint(3, 86), QPoint(86, 86), QPoint(44, 44)})
            EXPECT_FALSE(mask.contains(outside)) << outside.x() << "," << outside.y();
        for (QPoint inside : {QPoint(45, 2), QPoint(2, 45), QPoint(87, 45), QPoint(45, 87), QPoint(30, 45)})
            EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
        screen->cursor = {300, 120};
        sendMouse(view, QEvent::MouseMove, {46, 46}, Qt::NoButton);
        // After the cursor moves to (300, 120), the loupe follows to 300 - 45 = 255 and 120 - 45 =
        // 75.
        EXPECT_EQ(view->pos(), QPoint(255, 75));
        sendMouse(view, QEvent::MouseButtonPress, {45, 45}, Qt::LeftButton);
    });
    pickColorWithEyedropper([&](std::optional<PickerColor> colour) {
        called = true;
        picked = colour;
    });
    ASSERT_TRUE(called);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->fmColor(), makeFMColor(250, 128, 6, 255));
    // One grab is made at opening and one after the move. Each is 9 by 9 at the cursor minus 5,
    // for example (195, 95) for (200, 100), and its pixel (4, 4) is the one picked.
    ASSERT_EQ(screen->grabs.size(), 2u);
    EXPECT_EQ(screen->grabs[0], QRect(195, 95, 9, 9));
    EXPECT_EQ(screen->grabs[1], QRect(295, 115, 9, 9));
    // The loupe is gone once the pick has answered.
    EXPECT_FALSE(loupe());

    called = false;
    // Escape in the loupe ends the pick with no colour, and the callback still runs.
    QTimer::singleShot(0, [&] { sendKey(loupe(), Qt::Key_Escape); });
    pickColorWithEyedropper([&](std::optional<PickerColor> colour) {
        called = true;
        picked = colour;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(picked);

    // Where the screen cannot be read the pick answers none at once.
    screen->readable = false;
    called = false;
    // `picked` is preset to a colour, so the check below proves the callback cleared it. No timer
    // is queued, because an unreadable screen answers without showing a loupe.
    picked = PickerColor{};
    pickColorWithEyedropper([&](std::optional<PickerColor> colour) {
        called = true;
        picked = colour;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(picked);
    // Restores the previous screen source so later tests do not sample this fake screen.
    setScreenSource(previous);
}

TEST(Eyedropper, ThePickersEyedropperKeepsThePopoverOpenAndHandsTheColourToTheWell) {
    app();
    auto screen = std::make_shared<ScriptedScreen>();
    auto previous = setScreenSource(screen);
    QWidget window;
    auto* well = new SSColorWell(&window);
    well->setGeometry(10, 10, 12, 12);
    window.show();
    int actions = 0;
    well->setAction([&](SSColorWell*) { ++actions; });
    well->wellPressed();
    SSColorPickerViewController* picker = well->colorPicker();
    ASSERT_TRUE(picker);
    bool transientDuringPick = true;
    // Records the shared popover's transient flag while the loupe is open, then clicks the loupe's
    // centre to finish the pick.
    QTimer::singleShot(0, [&] {
        transientDuringPick = SSColorWell::sharedColorPopover()->transient;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* view = dynamic_cast<EyedropView*>(w); view && view->isVisible())
                sendMouse(view, QEvent::MouseButtonPress, {45, 45}, Qt::LeftButton);
    });
    ColorArea* button = picker->eyedropButton();
    sendMouse(button, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
    // The popover stops being transient for the pick, so it stays open, and it becomes transient
    // again afterwards.
    EXPECT_FALSE(transientDuringPick);
    EXPECT_TRUE(SSColorWell::sharedColorPopover()->transient);
    EXPECT_EQ(well->fmColor(), makeFMColor(250, 128, 6, 255));
    // FA8006 is (250, 128, 6) in hex, the fake screen's sampled pixel.
    EXPECT_EQ(picker->hexField()->text(), "FA8006");
    EXPECT_EQ(actions, 2);  // the colour before the pick, then the picked one
    well->closePopover();
    setScreenSource(previous);
}
