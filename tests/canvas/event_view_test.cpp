// The trigger picker, its rows, the component strip and the connection line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

#include "canvas/ConnectionViews.h"
#include "canvas_fixture.h"

namespace fm::testing {
namespace {

// One recorded call to startConnectionSelectionWithEventType: the event type, the optional message
// name and the layers the connection starts from.
struct Started {
    int64_t type;
    std::optional<std::string> message;
    FMLayerList sources;
};

// Implements both delegate interfaces and only appends each call, in call order, so a test can
// read how many connections a press started and with what, and which rows reported a click.
class RecordingDelegate : public StartConnectionDelegate, public ConnectionViewDelegate {
public:
    void startConnectionSelectionWithEventType(int64_t type, const std::optional<std::string>& message,
                                               const FMLayerList& sources) override {
        started.push_back({type, message, sources});
    }
    void connectionViewClicked(ConnectionView& row) override { clicked.push_back(&row); }
    std::vector<Started> started;
    std::vector<ConnectionView*> clicked;
};

// Sends a left-button press at the widget's centre through sendEvent, so it reaches the widget's
// handler at once, without a visible window or a running event loop. No release follows, so
// whatever a test expects must happen on the press alone.
void press(QWidget* widget) {
    const QPointF at = QRectF(widget->rect()).center();
    QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Each test gets a fresh document and picker, and the recording delegate is attached before any
// selection is set, so every press is recorded. The base class is built before the members below.
class EventViewTest : public ::testing::Test, private WithCanvasApplication {
protected:
    void SetUp() override {
        d = EditDocument::make();
        picker = std::make_unique<OutletVC>();
        picker->setDelegate(&delegate);
    }
    // The rows, headers and button of the picker, top first.
    std::vector<std::string> topDown() const {
        // Pairs of (y, text): sorting them orders the widgets top first, and text breaks ties on
        // equal y. Only direct, visible children count. Rows contribute their titles, and labels
        // are marked with "# " so headers stand apart from rows. Any other widget, such as a
        // button, is left out.
        std::vector<std::pair<int, std::string>> items;
        for (auto* child : picker->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isHidden()) continue;
            if (auto* row = dynamic_cast<ConnectionView*>(child))
                items.emplace_back(child->y(), row->title());
            else if (auto* label = dynamic_cast<QLabel*>(child))
                items.emplace_back(child->y(), "# " + label->text().toStdString());
        }
        std::sort(items.begin(), items.end());
        std::vector<std::string> out;
        for (const auto& [y, text] : items) out.push_back(text);
        return out;
    }
    // The document whose layers the tests select (home, detail, knob, button, dot, off, toggle).
    EditDocument d;
    RecordingDelegate delegate;
    // Declared after delegate, so it is destroyed first and never outlives the delegate it points
    // to.
    std::unique_ptr<OutletVC> picker;
};

TEST_F(EventViewTest, RowsAreEnabledByWhatTheSelectionCanCarry) {
    // Scroll and drag types: in the cases below they are enabled only when knob is in the
    // selection.
    const std::vector<int64_t> touchless = {EventType::ScrollBegins, EventType::ScrollReleased, EventType::ScrollEnds,
                                            EventType::DragBegins, EventType::DragEnds};
    // Enabled for any non-empty selection.
    const std::vector<int64_t> anyLayer = {EventType::Tap,       EventType::LongPress,   EventType::TouchBegins,
                                           EventType::TouchEnds, EventType::HoverInside, EventType::HoverOutside,
                                           EventType::Auto};
    struct Case {
        FMLayerList selection;
        bool anyEnabled, dragEnabled;
    };
    // With home and detail, only anyLayer rows are on. With an empty selection, nothing is on.
    // Adding knob to home also turns on the touchless rows, so those rows follow what the selected
    // layers can carry.
    for (const Case& c :
         std::vector<Case>{{{d.home, d.detail}, true, false}, {{}, false, false}, {{d.home, d.knob}, true, true}}) {
        picker->setSelection(c.selection, false);
        for (int64_t type : anyLayer) EXPECT_EQ(picker->connectorForType(type)->enabled(), c.anyEnabled) << type;
        for (int64_t type : touchless) EXPECT_EQ(picker->connectorForType(type)->enabled(), c.dragEnabled) << type;
    }
    // A disabled row neither highlights nor reacts.
    picker->setSelection({}, false);
    ConnectionView* tap = picker->connectorForType(EventType::Tap);
    // A disabled row refuses to become the active view, so the active view stays null.
    ConnectionView::setActiveConnectionView(tap);
    EXPECT_EQ(ConnectionView::activeConnectionView(), nullptr);
    // A press on the disabled row reaches no delegate.
    press(tap);
    EXPECT_TRUE(delegate.started.empty());
    // Labels: faint while disabled, white on the highlight.
    picker->setSelection({d.home}, false);
    // The colour the row's label paints its text with.
    auto text = [](ConnectionView* row) { return row->label()->palette().color(QPalette::WindowText); };
    ConnectionView* drag = picker->connectorForType(EventType::DragBegins);
    // With only home selected, the drag row is disabled and Tap is enabled, so the drag label's
    // alpha is lower.
    EXPECT_LT(text(drag).alphaF(), text(tap).alphaF());
    ConnectionView::setActiveConnectionView(tap);
    EXPECT_EQ(text(tap), QColor(Qt::white));
    ConnectionView::setActiveConnectionView(nullptr);
    EXPECT_NE(text(tap), QColor(Qt::white));
    // An enabled one starts the connection with its type and clears its highlight again.
    picker->setSelection({d.knob}, false);
    // Long Press is enabled for any non-empty selection, so this press starts exactly one
    // connection.
    press(picker->connectorForType(EventType::LongPress));
    ASSERT_EQ(delegate.started.size(), 1u);
    EXPECT_EQ(delegate.started[0].type, EventType::LongPress);
    EXPECT_EQ(delegate.started[0].message, std::nullopt);
    EXPECT_EQ(delegate.started[0].sources, FMLayerList{d.knob});
    EXPECT_EQ(ConnectionView::activeConnectionView(), nullptr);
}

TEST_F(EventViewTest, WithoutMessagesThePickerHasNoHeadersAndIs325PointsHigh) {
    picker->setSelection({d.knob}, false);
    // Twelve event rows and no message headers give this height.
    EXPECT_EQ(picker->height(), 325);
    const std::vector<std::string> expected = {"Tap",         "Long Press",   "Scroll Begins", "Scroll Released",
                                               "Scroll Ends", "Drag Begins",  "Drag Ends",     "Touch Begins",
                                               "Touch Ends",  "Hover Inside", "Hover Outside", "Auto"};
    EXPECT_EQ(topDown(), expected);
    // Each label's line, descenders included, stands in the middle of its row, where a message's badge is drawn.
    picker->show();
    for (int64_t type : {EventType::Tap, EventType::LongPress, EventType::DragBegins}) {
        ConnectionView* row = picker->connectorForType(type);
        const QLabel* label = row->label();
        // The text's bounding box inside the label's contents, with its alignment, in label
        // coordinates. Adding label->y() moves it into row coordinates, where it must fit the row
        // and centre within 1.5 points of its middle.
        const QRect line = label->fontMetrics().boundingRect(label->contentsRect(), int(label->alignment()),
                                                             label->text());
        EXPECT_GE(label->y() + line.top(), 0) << type;
        EXPECT_LE(label->y() + line.bottom(), row->height()) << type;
        EXPECT_NEAR(label->y() + line.center().y(), row->height() / 2.0, 1.5) << type;
    }
}

TEST_F(EventViewTest, MessagesOfComponentsAndParentAreListedOnceUnderTheirHeaders) {
    // Two instances of Toggle list its outgoing "changed" once; inside Toggle, its screens listen to "toggle".
    auto second = d.off->createComponentInstance();
    second->setName(std::string("Button 2"));
    d.home->addSublayer(second);
    picker->setSelection({d.button, second}, false);
    EXPECT_EQ(topDown(),
              (std::vector<std::string>{"# Messages from Component", "changed", "# Events", "Tap", "Long Press",
                                        "Scroll Begins", "Scroll Released", "Scroll Ends", "Drag Begins", "Drag Ends",
                                        "Touch Begins", "Touch Ends", "Hover Inside", "Hover Outside", "Auto"}));
    EXPECT_EQ(picker->height(), 333 + 5 + 21 + 17 + 7);

    // Selecting dot inside the component lists the messages its parent sends in, under their own
    // header, and offers the add button.
    picker->setSelection({d.dot}, true);
    const auto list = topDown();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], "# Messages from Parent");
    EXPECT_EQ(list[1], "toggle");
    EXPECT_EQ(list[2], "# Events");
    ASSERT_TRUE(picker->newMessageButton());
    // A message row from the parent starts from the screens of the selection, as a component event.
    ASSERT_EQ(picker->customEventViews().size(), 1u);
    // The press starts from d.off, the screen holding the selected dot, not from dot itself, and
    // as a ComponentEvent carrying the message name.
    press(picker->customEventViews()[0]);
    ASSERT_EQ(delegate.started.size(), 1u);
    EXPECT_EQ(delegate.started[0].type, EventType::ComponentEvent);
    EXPECT_EQ(delegate.started[0].message, std::optional<std::string>("toggle"));
    EXPECT_EQ(delegate.started[0].sources, FMLayerList{d.off});
}

TEST_F(EventViewTest, TheAddButtonPicksTheFirstUnusedMessageName) {
    // "Message 1" is used as a trigger and "Message 2" as a sent message. Both count as taken, so
    // the add button proposes the next free number, 3.
    d.toggle->transitions()[0]->setTriggerMessage(std::string("Message 1"));
    d.toggle->transitions()[1]->setSentMessage(std::string("Message 2"));
    picker->setSelection({d.dot}, true);
    ASSERT_TRUE(picker->newMessageButton());
    picker->newMessageButton()->click();
    ASSERT_EQ(delegate.started.size(), 1u);
    EXPECT_EQ(delegate.started[0].type, EventType::ComponentEvent);
    EXPECT_EQ(delegate.started[0].message, std::optional<std::string>("Message 3"));
    EXPECT_EQ(delegate.started[0].sources, FMLayerList{d.off});
}

TEST(EventStripTest, HeightsAndAnswersOfTheStrip) {
    WithCanvasApplication app;
    auto d = EditDocument::make();
    // Toggle's screens listen to "toggle"; Toggle sends "changed" out.
    struct Case {
        bool toParent;
        int show;
        int height, rows;
        bool add;
    };
    // show 0 gives a bare strip 54 high with no rows. show 1 gives one row. show 2 toward the
    // parent gives one row and an add button at the same height, so the button does not change the
    // height here.
    for (const Case& c : std::vector<Case>{
             {false, 0, 54, 0, false}, {false, 1, 73 + 21 + 5, 1, false}, {true, 2, 73 + 21 + 5, 1, true}}) {
        EventStrip strip;
        // Only the width matters here: setInstance sets the height, which the test then checks.
        strip.resize(230, 200);
        strip.setInstance(d.button, c.toParent, c.show);
        EXPECT_EQ(strip.height(), c.height) << c.show;
        EXPECT_EQ(strip.rows().size(), size_t(c.rows)) << c.show;
        EXPECT_EQ(strip.newMessageButton() != nullptr, c.add) << c.show;
        // "Select Artboard..." answers the enter choice even with no message listed.
        QPushButton* select = strip.selectArtboardButton();
        // Asking what lies under a point also highlights it: the select button is pressed down
        // when the point is over it.
        EXPECT_EQ(strip.messageAtLocation(select->geometry().center()), KEnterContents);
        EXPECT_TRUE(select->isDown());
        if (c.add) EXPECT_EQ(strip.messageAtLocation(strip.newMessageButton()->geometry().center()), KCreateNewMessage);
        if (c.rows) {
            ConnectionView* row = strip.rows()[0];
            // Hovering a row makes it the active connection view and releases the select button's
            // down state, so only one choice is highlighted at a time.
            const MessageChoice choice = strip.messageAtLocation(row->geometry().center());
            // Toward the parent the strip lists what the component sends out ("changed");
            // otherwise it lists what its screens listen to ("toggle").
            EXPECT_EQ(choice, MessageChoice::message(c.toParent ? "changed" : "toggle"));
            EXPECT_EQ(ConnectionView::activeConnectionView(), row);
            EXPECT_FALSE(select->isDown());
            strip.clearHighlight();
            EXPECT_EQ(ConnectionView::activeConnectionView(), nullptr);
        }
        // A point over no control answers the default-constructed choice.
        EXPECT_EQ(strip.messageAtLocation({2, 2}), MessageChoice());
    }
    // A message that carries a special choice's tag is a message all the same.
    EXPECT_NE(MessageChoice::message("__FablemarkCreateNewMessage"), KCreateNewMessage);
    EXPECT_NE(MessageChoice::message("__FabelmarkEnterContents"), KEnterContents);
    EXPECT_NE(KEnterContents, KCreateNewMessage);
}

TEST(LineViewTest, ProgressPieLabelAndArrowhead) {
    WithCanvasApplication app;
    // A quarter runs clockwise from the top: it covers the upper right of the circle only.
    struct Case {
        double progress;
        bool upperRight, lowerRight, lowerLeft, upperLeft;
    };
    // Progress 0.5 covers the right half, progress above 1 still fills the whole circle, and 0
    // covers none of it.
    for (const Case& c : std::vector<Case>{{0.25, true, false, false, false},
                                           {0.5, true, true, false, false},
                                           {1.5, true, true, true, true},
                                           {0, false, false, false, false}}) {
        const QPainterPath pie = progressPie(c.progress);
        EXPECT_EQ(pie.contains(QPointF(14, 6)), c.upperRight) << c.progress;
        EXPECT_EQ(pie.contains(QPointF(14, 14)), c.lowerRight) << c.progress;
        EXPECT_EQ(pie.contains(QPointF(6, 14)), c.lowerLeft) << c.progress;
        EXPECT_EQ(pie.contains(QPointF(6, 6)), c.upperLeft) << c.progress;
    }
    LineView line;
    line.resize(400, 300);
    // A negative progress hides the pie.
    line.setProgress(-1);
    EXPECT_FALSE(line.progressShown());
    line.setEndText(std::string("Tap"));
    line.setEnd({10.5, 40.4});
    // The end (10.5, 40.4) rounds to (11, 40), and the text field sits 5 to the right of it and 21
    // above it.
    EXPECT_EQ(line.displayTextField()->pos(), QPoint(11 + 5, 40 - 21));
    EXPECT_FALSE(line.displayTextField()->isHidden());
    // Clearing the text hides the field while the end stays set.
    line.setEndText(std::nullopt);
    EXPECT_TRUE(line.displayTextField()->isHidden());

    // The arrowhead's tip lies 2 points beyond the end, along the line.
    EXPECT_NEAR(createPathBetweenPoints({0, 0}, {100, 0}).boundingRect().right(), 102, 1e-9);
    // Along a vertical line, the head's tip reaches 2 past the end and its left side lies 3 to the
    // left of the line.
    const QRectF down = createPathBetweenPoints({0, 0}, {0, 100}).boundingRect();
    EXPECT_NEAR(down.bottom(), 102, 1e-9);
    EXPECT_NEAR(down.left(), -3, 1e-9);
}

}  // namespace
}  // namespace fm::testing
