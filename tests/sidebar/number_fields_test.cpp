// Scrubbing, stepping and typing in the number fields, with a recording owner.
#include <QApplication>

#include <cmath>
#include <functional>
#include <vector>

#include "platform/ui/ScriptedEventSource.h"
#include "sidebar/NumberFields.h"
#include "sidebar_test_support.h"

using namespace fm;
using namespace fm::testing;

namespace {

struct RecordingOwner : NumberFieldTarget {
    bool answer = true;
    std::vector<std::string> calls;
    bool shouldTextFieldScrubByOffset(QWidget*, double offset) override {
        // std::to_string writes six decimals and only the first five characters are kept, so an
        // offset of 6 is recorded as "should 6.000".
        calls.push_back("should " + std::to_string(offset).substr(0, 5));
        return answer;
    }
    void willPerformContinuousChange(QWidget*) override { calls.push_back("will"); }
    void didPerformContinuousChange(QWidget*) override { calls.push_back("did"); }
};

// Each test gets a window with the field at x 30 and an 80-pixel width, and a 22-pixel label at x
// 0 that scrubs the field. The field reports to the recording owner, and every action it sends is
// counted in `actions`.
struct FieldFixture : ::testing::Test {
    void SetUp() override {
        app();
        field = new IncrementingTextField(&window);
        field->setGeometry(30, 0, 80, 20);
        label = new FMScrubbableTextField(&window);
        label->setGeometry(0, 0, 22, 20);
        label->setScrubTarget(field);
        field->setTarget(&owner);
        field->setAction([this] { ++actions; });
        field->setDoubleValue(0);
    }
    // A scrub: press at x 5, drags by the given steps, release. The label's loop pulls the drags itself, all
    // inside the press; `more` adds steps before the release.
    void scrub(std::initializer_list<double> steps, const std::function<void(ScriptedEventSource&)>& more = {}) {
        // The drags and the release are queued before the press is sent. The press does not return
        // until its loop has used up the release.
        auto source = ScriptedEventSource::install(&window);
        double x = 5;
        for (double step : steps) {
            // Steps are relative and add up. For example, {5, 7} drags to x 10 and then to x 12,
            // which is 12 pixels from the press at 5.
            x += step;
            source->leftMouseDragged({x, 5});
        }
        if (more) more(*source);
        source->leftMouseUp({x, 5});
        sendMouse(label, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
        source->uninstall();
    }
    // Members are initialised in declaration order, so this runs app() before `window` is built. A
    // QWidget needs the application object to exist, and SetUp runs only after the members are
    // made.
    bool applicationMade = (app(), true);  // before the widgets below
    QWidget window;
    IncrementingTextField* field;
    FMScrubbableTextField* label;
    RecordingOwner owner;
    int actions = 0;
};

}  // namespace

// The same 12-pixel scrub is run three times. Resolution 1 gives 12. Resolution 0.01 gives 0.12. A
// formatter multiplier of 100 at resolution 1 is expected to give that same 0.12.
TEST_F(FieldFixture, ScrubOffsetsFollowResolutionAndMultiplier) {
    struct Case {
        double resolution;
        std::optional<double> multiplier;
        double expected;
    } cases[] = {{1, std::nullopt, 12}, {0.01, std::nullopt, 0.12}, {1, 100, 0.12}};
    for (const auto& c : cases) {
        label->setScrubResolution(c.resolution);
        field->formatter().multiplier = c.multiplier;
        // Four fraction digits leave room for the 0.12 that the two small cases expect.
        field->formatter().maximumFractionDigits = 4;
        field->setDoubleValue(0);
        actions = 0;
        owner.calls.clear();
        scrub({5, 7});
        EXPECT_NEAR(field->doubleValue(), c.expected, 1e-6) << c.resolution;
        // Each of the two drags sends one action. The owner hears "will", one "should" for each
        // drag, and "did", which makes four calls.
        EXPECT_EQ(actions, 2);
        ASSERT_EQ(owner.calls.size(), 4u);
        EXPECT_EQ(owner.calls.front(), "will");
        EXPECT_EQ(owner.calls.back(), "did");
    }
}

// The first scrub would reach 8 + 5 = 13 and stops at the maximum of 10. The second, -30 from 10,
// stops at the minimum of 0.
TEST_F(FieldFixture, ScrubStopsAtTheFormattersRange) {
    field->formatter().minimum = 0;
    field->formatter().maximum = 10;
    field->setDoubleValue(8);
    scrub({5});
    EXPECT_EQ(field->doubleValue(), 10);
    scrub({-30});
    EXPECT_EQ(field->doubleValue(), 0);
}

TEST_F(FieldFixture, AKeyBeepsAndDeactivationEndsTheScrub) {
    BeepCounter beeps;
    scrub({3}, [&](ScriptedEventSource& source) {
        // A key pressed mid-scrub beeps once but leaves the scrub running and the value at 3. The
        // check runs at that point in the queue, while the press is still being handled.
        source.keyDown(0, "a");
        source.check([&] {
            EXPECT_TRUE(label->isScrubbing());
            EXPECT_EQ(beeps.count, 1);
            EXPECT_EQ(field->doubleValue(), 3);
        });
        source.deactivate();
        source.leftMouseDragged({30, 5});  // never reached: the scrub ended
    });
    EXPECT_FALSE(label->isScrubbing());
    EXPECT_EQ(field->doubleValue(), 3);
    // Ending the scrub by deactivation still closes it with "did".
    EXPECT_EQ(owner.calls.back(), "did");
    // A press without a drag sends neither will nor did.
    owner.calls.clear();
    // With no steps the press is followed straight by a release at x 5.
    scrub({});
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(FieldFixture, AnOwnerAnsweringNoKeepsTheValueAndSendsNoAction) {
    // With the owner saying no, the scrub, the Up key and stepBy each ask once and each is
    // refused. Only the scrub wraps its question in will and did. The key and stepBy both ask with
    // an offset of 1.
    owner.answer = false;
    field->setDoubleValue(4);
    scrub({6});
    sendKey(field, Qt::Key_Up);
    field->stepBy(1);
    EXPECT_EQ(field->doubleValue(), 4);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"will", "should 6.000", "did", "should 1.000", "should 1.000"}));
}

TEST_F(FieldFixture, DisabledTargetMakesThePlainLabel) {
    field->setEnabled(false);
    // While the target is disabled, the label has no cursor of its own. A scrub then changes
    // nothing and reaches the owner not at all. Re-enabling the target brings back the horizontal
    // resize cursor.
    EXPECT_FALSE(label->testAttribute(Qt::WA_SetCursor));
    scrub({6});
    EXPECT_EQ(field->doubleValue(), 0);
    EXPECT_TRUE(owner.calls.empty());
    field->setEnabled(true);
    EXPECT_EQ(label->cursor().shape(), Qt::SizeHorCursor);
}

// With an increment of 2, a plain arrow steps by 2, Shift by ten times that (20), and Alt by a
// tenth (0.2). Down gives the same amounts negated, and each step sends exactly one action.
TEST_F(FieldFixture, ArrowKeysStepByTheKeyTable) {
    field->formatter().minimum = -100;
    field->formatter().maximum = 100;
    field->setIncrement(2);
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        double delta;
    } cases[] = {{Qt::Key_Up, Qt::NoModifier, 2},     {Qt::Key_Down, Qt::NoModifier, -2},
                 {Qt::Key_Up, Qt::ShiftModifier, 20}, {Qt::Key_Down, Qt::ShiftModifier, -20},
                 {Qt::Key_Up, Qt::AltModifier, 0.2},  {Qt::Key_Down, Qt::AltModifier, -0.2}};
    for (const auto& c : cases) {
        field->setDoubleValue(50);
        actions = 0;
        sendKey(field, c.key, c.modifiers);
        EXPECT_NEAR(field->doubleValue(), 50 + c.delta, 1e-9) << c.key << " " << c.modifiers;
        EXPECT_EQ(actions, 1);
    }
    field->setDoubleValue(95);
    sendKey(field, Qt::Key_Up, Qt::ShiftModifier);
    // 95 + 20 would be 115, which is held at the maximum of 100.
    EXPECT_EQ(field->doubleValue(), 100);  // clamped
}

TEST_F(FieldFixture, TypedArithmeticIsCommittedOnce) {
    window.show();
    field->setFocus();
    field->setText("2*3+1");
    // Emitting editingFinished stands in for leaving the field. The typed expression is evaluated
    // (2*3+1 = 7), the text is rewritten as "7", and one action is sent.
    emit field->editingFinished();
    EXPECT_EQ(field->doubleValue(), 7);
    EXPECT_EQ(field->text(), "7");
    EXPECT_EQ(actions, 1);
    // An emptied field stores 0: nothing left, blanks, or the formatter's suffix alone.
    field->formatter().positiveSuffix = field->formatter().negativeSuffix = "%";
    for (const char* left : {"", "  ", "%"}) {
        field->setDoubleValue(7);
        actions = 0;
        field->setText(left);
        // Setting the text alone already reads as 0. Finishing the edit then rewrites it with the
        // suffix as "0%" and sends one action.
        EXPECT_EQ(field->doubleValue(), 0) << '"' << left << '"';
        emit field->editingFinished();
        EXPECT_EQ(field->text(), "0%") << '"' << left << '"';
        EXPECT_EQ(field->doubleValue(), 0);
        EXPECT_EQ(actions, 1);
    }
    field->formatter().positiveSuffix = field->formatter().negativeSuffix = "";
    // Leaving a field untouched (an empty one showing "Multiple" among them) changes nothing.
    actions = 0;
    // An empty value (nullopt) followed by the end of editing sends no action.
    field->setObjectValue(std::nullopt);
    emit field->editingFinished();
    EXPECT_EQ(actions, 0);
    // Return with the text selected ends editing.
    field->setFocus();
    field->selectAll();
    // Return pressed with the whole text selected takes focus away from the field.
    sendKey(field, Qt::Key_Return);
    EXPECT_FALSE(field->hasFocus());
}

TEST_F(FieldFixture, StepperShowsOnHoverOnlyWhileEnabledAndNotEdited) {
    window.show();
    QEnterEvent enter({5, 5}, {5, 5}, {5, 5});
    QApplication::sendEvent(field, &enter);
    EXPECT_FALSE(field->stepperHidden());
    // In the 80-by-20 field the stepper's two buttons sit at x 70 and are 9 wide. The add button
    // covers y 1 to 10 and the subtract button y 11 to 18. Clicking add from 0 steps to 1.
    EXPECT_EQ(field->addButton()->geometry(), QRect(70, 1, 9, 10));
    EXPECT_EQ(field->subtractButton()->geometry(), QRect(70, 11, 9, 8));
    field->addButton()->click();
    EXPECT_EQ(field->doubleValue(), 1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(field, &leave);
    EXPECT_TRUE(field->stepperHidden());
    field->setEnabled(false);
    // A disabled field keeps its stepper hidden even while hovered.
    QApplication::sendEvent(field, &enter);
    EXPECT_TRUE(field->stepperHidden());
}

// The control is 83 wide. Its image is 18 wide at 0, and the text field starts at 17 with a width
// of 66, so 17 + 66 = 83. The 22-pixel scrubber lies over the image at the control's origin.
TEST(ButtonBG, ForwardsTheProtocolWithItselfAndLaysOutItsParts) {
    app();
    QWidget window;
    auto* control = new ButtonBG(&window);
    control->setGeometry(10, 2, 83, 20);
    struct Owner : NumberFieldTarget {
        QWidget* seen = nullptr;
        void willPerformContinuousChange(QWidget* field) override { seen = field; }
    } owner;
    control->setTarget(&owner);
    ButtonBG* sent = nullptr;
    control->setAction([&](ButtonBG* sender) { sent = sender; });
    window.show();
    EXPECT_EQ(control->imageView()->geometry(), QRect(0, 0, 18, 20));
    EXPECT_EQ(control->textField()->geometry(), QRect(17, -1, 66, 20));
    EXPECT_EQ(control->scrubber()->geometry(), QRect(0, 0, 22, 20));
    auto source = ScriptedEventSource::install(&window);
    // The events are in window coordinates, and the control sits at (10, 2). The press at the
    // scrubber's (5, 5) is therefore the window's (15, 7), and the drag to (19, 7) moves 4 pixels,
    // giving a value of 4.
    source->leftMouseDragged({10 + 9, 2 + 5});
    source->leftMouseUp({10 + 9, 2 + 5});
    sendMouse(control->scrubber(), QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton);
    source->uninstall();
    // Both the owner and the action receive the ButtonBG itself, not the text field inside it.
    EXPECT_EQ(owner.seen, control);
    EXPECT_EQ(sent, control);
    EXPECT_EQ(control->doubleValue(), 4);
}

// The field's own look (no background) reaches none of its children: its stepper draws its triangle as the
// appearance asks, black on a light one, white on a dark one.
TEST(ButtonBG, TheSteppersTriangleFollowsTheAppearance) {
    app();
    const QPalette light = QApplication::palette();
    // The dark appearance is a palette built from a single gray of 50.
    const QPalette dark(QColor(50, 50, 50));
    // lightInk is true only for the dark palette; the trace names that palette.
    for (const auto& [palette, lightInk] : {std::pair{light, false}, std::pair{dark, true}}) {
        SCOPED_TRACE(lightInk ? "dark" : "light");
        QApplication::setPalette(palette);
        QWidget window;
        auto* control = new ButtonBG(&window);
        control->setGeometry(10, 2, 83, 20);
        window.show();
        const QImage drawn = control->textField()->addButton()->grab().toImage();
        // The triangle's ink: the pixel farthest from the corner's (the button's background).
        const QRgb background = drawn.pixel(0, 0);
        const auto distance = [background](QRgb c) {
            return std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
                   std::abs(qBlue(c) - qBlue(background)) + std::abs(qAlpha(c) - qAlpha(background));
        };
        QRgb ink = background;
        // This search keeps the pixel whose summed channel difference from the corner is largest.
        // Ties keep the first one found.
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (distance(drawn.pixel(x, y)) > distance(ink)) ink = drawn.pixel(x, y);
        EXPECT_EQ(qAlpha(ink), 255);
        // The ink must be fully opaque, with a gray above 128 only on the dark palette.
        EXPECT_EQ(qGray(ink) > 128, lightInk) << std::hex << ink << " on " << background;
    }
    // The light palette is put back so later tests draw as before.
    QApplication::setPalette(light);
}
