/*
 * Builds the widgets for wiring events on the canvas. `OutletVC` is a picker with one
 * `ConnectionView` row per built-in event type, plus rows for the messages that selected component
 * instances send and that their screens listen to. `EventStrip` lists the messages of one
 * component instance. `LineView` draws the connection being dragged, with an arrowhead, an
 * optional label at its end and a progress pie. Each row reports clicks to its delegate. Only one
 * row across all pickers and strips is highlighted at a time, kept in a static `QPointer` that
 * hovering, clicking and the strips' hit tests all set through `setActiveConnectionView`.
 */
#include "canvas/ConnectionViews.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <cmath>
#include <set>

#include "canvas/CanvasColours.h"
#include "model/FMEvent.h"
#include "model/FMScreen.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/graphics/TKGeometry.h"
#include "platform/ui/Helpers.h"

namespace fm {

namespace {

// Fixed rows sit 21 apart in the picker's table, for example 39 and 60 or 93 and 114.
constexpr int kRowHeight = 21;
constexpr int kPickerWidth = 194;
constexpr int kPickerHeight = 255;
// Headers first sit at 318, which is directly above the topmost fixed row (Tap at 297 plus 21) in
// the picker's upward y.
constexpr int kHeadersY = 318;
constexpr int kHeaderHeight = 15;

// Shared by every picker and strip. Because it is a `QPointer`, a deleted row reads as null here
// instead of dangling.
QPointer<ConnectionView>& activeRow() {
    static QPointer<ConnectionView> row;
    return row;
}

// The picker and the strips are laid out in points one pixel each: their labels' 11 points are 11 pixels (11
// typographic points would be 15 at the usual 96 dots an inch, and "Messages from Parent" would reach under its
// add button, the row labels out of their rows).
QFont systemFont11() {
    // A pixel size, not a point size, so the text stays 11 pixels whatever the screen's dots per
    // inch.
    QFont font = QApplication::font();
    font.setPixelSize(11);
    return font;
}

// White on a dark appearance and black otherwise, with the given alpha.
QColor labelColour(const QWidget* of, double alpha) {
    QColor c = isDark(of) ? QColor(255, 255, 255) : QColor(0, 0, 0);
    c.setAlphaF(alpha);
    return c;
}

// Each value once, in the order of first appearance.
void appendUnique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The messages that a component's events send out of it (events without destination).
std::vector<std::string> sentMessagesOf(const FMPrototypePtr& component) {
    std::vector<std::string> out;
    if (!component) return out;
    for (const auto& event : component->transitions())
        if (event && !event->destination() && event->sentMessage()) appendUnique(out, *event->sentMessage());
    return out;
}

// The messages that a prototype's screens listen to (events from a screen with a trigger message).
std::vector<std::string> screenTriggerMessagesOf(const FMPrototypePtr& prototype) {
    std::vector<std::string> out;
    if (!prototype) return out;
    for (const auto& event : prototype->transitions()) {
        if (!event || !event->triggerMessage()) continue;
        // A source without a super picture is treated as a screen.
        auto source = event->source();
        if (source && !source->superPicture()) appendUnique(out, *event->triggerMessage());
    }
    return out;
}

// Null when the layer is null or has no screen.
FMPrototypePtr prototypeOfScreenOf(const FMLayerPtr& layer) {
    auto screen = layer ? layer->screen() : nullptr;
    return screen ? screen->prototype() : nullptr;
}

}  // namespace

const QColor& connectorBlue() {
    // Built once, on first use.
    static const QColor colour = QColor::fromRgbF(0.184f, 0.592f, 1.0f, 1.0f);
    return colour;
}

QColor selectedRowColor(const QWidget* appearanceOf) {
    return isDark(appearanceOf) ? QColor(10, 95, 255) : QColor(0, 99, 225);
}

// ---- ConnectionView ------------------------------------------------------------------------------------------------

ConnectionView::ConnectionView(QWidget* parent) : QWidget(parent) {
    // The label lets mouse events through, so presses and hovers reach the row's own handlers.
    label_ = new QLabel(this);
    label_->setFont(systemFont11());
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    label_->setAutoFillBackground(false);
    label_->setWordWrap(false);
    // Its one line hangs from the label's top, 4 points down: centred in the row, as the message badge is.
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMouseTracking(true);
    updateLabelColour();
}

ConnectionView::~ConnectionView() = default;

void ConnectionView::setTitle(const std::optional<std::string>& title) {
    // A missing title becomes the empty string.
    title_ = title.value_or(std::string());
    label_->setText(QString::fromStdString(title_));
    update();
}

void ConnectionView::setEnabled(bool enabled) {
    enabled_ = enabled;
    // Disabling the highlighted row clears the highlight, so a disabled row never stays
    // highlighted.
    if (!enabled && activeRow() == this) setActiveConnectionView(nullptr);
    updateLabelColour();
}

void ConnectionView::resizeEvent(QResizeEvent*) {
    // From x 25 to the right edge, 4 points down, the row's height.
    label_->setGeometry(25, 4, std::max(0, width() - 25), height());
}

// The old row is cleared first, and only an enabled row can become active. Both the old and the
// new row refresh their label colour, including a disabled row that was refused.
void ConnectionView::setActiveConnectionView(ConnectionView* row) {
    QPointer<ConnectionView> old = activeRow();
    activeRow() = nullptr;
    if (row && row->enabled_) activeRow() = row;
    if (old) old->updateLabelColour();
    if (row) row->updateLabelColour();
}

ConnectionView* ConnectionView::activeConnectionView() { return activeRow(); }

// Only message rows have a badge. It is the title's advance in the label font, starting at x 25,
// widened 4 on each side and inset 2 at top and bottom. A 40-wide title in a 21-high row gives
// QRectF(21, 2, 48, 17).
QRectF ConnectionView::badgeRect() const {
    if (!message_) return {};
    const double fitting = QFontMetricsF(label_->font()).horizontalAdvance(QString::fromStdString(title_));
    return QRectF(25, 0, fitting, height()).adjusted(-4, 2, 4, -2);
}

void ConnectionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A row counts as active only while it is enabled.
    const bool active = activeRow() == this && enabled_;
    if (active) painter.fillRect(rect(), selectedRowColor(this));
    if (message_) {
        QPainterPath badge;
        badge.addRoundedRect(badgeRect(), 2, 2);
        painter.fillPath(badge, active ? QColor::fromRgbF(0, 17 / 255.0, 110 / 255.0, 0.3)
                                       : namedColour("ComponentEventBG", this));
    }
}

void ConnectionView::updateLabelColour() {
    // Labels are 85% opaque when enabled and 26% when disabled; the active row's label is white.
    QColor text = labelColour(this, enabled_ ? 0.85 : 0.26);
    if (activeRow() == this && enabled_) text = Qt::white;
    QPalette palette = label_->palette();
    palette.setColor(QPalette::WindowText, text);
    label_->setPalette(palette);
    update();
}

void ConnectionView::mousePressEvent(QMouseEvent* event) {
    // The press is accepted even on a disabled row, so it never reaches the widgets beneath.
    event->accept();
    if (!enabled_) return;
    setActiveConnectionView(this);
    // The delegate may rebuild the picker, which deletes this row, or may move the highlight. The
    // guard keeps the row from being touched after deletion, and the highlight is cleared only if
    // it is still on this row.
    QPointer<ConnectionView> self = this;
    if (delegate_) delegate_->connectionViewClicked(*this);
    if (self && activeRow() == self) setActiveConnectionView(nullptr);
}

// Hovering highlights the row; `setActiveConnectionView` refuses a disabled row.
void ConnectionView::enterEvent(QEnterEvent*) { setActiveConnectionView(this); }

void ConnectionView::leaveEvent(QEvent*) {
    if (activeRow() == this) setActiveConnectionView(nullptr);
}

// ---- Row and header factory ----------------------------------------------------------------------------------------

ConnectionView* makeConnector(QWidget* view, int64_t eventType, int y) {
    // The row spans the whole view's width, at the given Qt y, titled from its event type.
    auto* row = new ConnectionView(view);
    row->setGeometry(0, y, view->width(), kRowHeight);
    row->setTitle(stringForEventType(eventType));
    row->setEventType(eventType);
    row->show();
    return row;
}

// Headers start at x 9, are 15 high and use the half-transparent label colour.
QLabel* makeSectionHeader(QWidget* view, const std::string& text, int y) {
    auto* header = new QLabel(QString::fromStdString(text), view);
    header->setFont(systemFont11());
    header->setGeometry(9, y, view->width(), kHeaderHeight);
    header->setTextInteractionFlags(Qt::NoTextInteraction);
    header->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette palette = header->palette();
    palette.setColor(QPalette::WindowText, labelColour(view, 0.5));
    header->setPalette(palette);
    header->show();
    return header;
}

QPushButton* makeAddButton(QWidget* view) {
    auto* button = new QPushButton(view);
    button->setObjectName("addButton");
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setText("+");
    button->resize(19, 19);
    button->show();
    return button;
}

// ---- OutletVC ------------------------------------------------------------------------------------------------------

OutletVC::OutletVC() {
    // The fixed rows and dividers come from the table, each placed by its y measured upward from
    // the picker's bottom.
    resize(kPickerWidth, kPickerHeight);
    struct Entry {
        int y;
        int64_t type;  // −1: a divider
    };
    // Entries with type −1 are dividers. `dividerAtY` places each one 6 above its entry's y, so 33
    // becomes 39.
    static const Entry rows[] = {
        {6, EventType::Auto},
        {33, -1},
        {39, EventType::HoverOutside},
        {60, EventType::HoverInside},
        {87, -1},
        {93, EventType::TouchEnds},
        {114, EventType::TouchBegins},
        {141, -1},
        {147, EventType::DragEnds},
        {168, EventType::DragBegins},
        {195, -1},
        {201, EventType::ScrollEnds},
        {222, EventType::ScrollReleased},
        {243, EventType::ScrollBegins},
        {270, -1},
        {276, EventType::LongPress},
        {297, EventType::Tap},
    };
    for (const auto& entry : rows) {
        if (entry.type < 0) {
            // A copy, because `dividerAtY` advances its argument and the table is constant.
            int y = entry.y;
            dividerAtY(y);
        } else {
            makeRow(entry.type, entry.y);
        }
    }
    // The three headers are created at 0, then all are placed at `kHeadersY`;
    // `updateAllConnectorsShowNewParentButton` later moves the component and parent headers.
    externalEventsLabel_ = makeSectionHeader(this, localized("Events"), 0);
    componentsEventsLabel_ = makeSectionHeader(this, localized("Messages from Component"), 0);
    parentMessagesLabel_ = makeSectionHeader(this, localized("Messages from Parent"), 0);
    for (auto* header : {externalEventsLabel_, componentsEventsLabel_, parentMessagesLabel_}) place(header, kHeadersY);
    // This does nothing yet: `hasSelection_` stays false until the first `setSelection`.
    updateAllConnectorsShowNewParentButton(false);
}

OutletVC::~OutletVC() = default;

ConnectionView* OutletVC::makeRow(int64_t type, int y) {
    // The row is created at Qt y 0, then `place` records its upward y and moves it.
    ConnectionView* row = makeConnector(this, type, 0);
    row->setDelegate(this);
    connectors_.emplace_back(type, row);
    place(row, y);
    return row;
}

// Each divider is a 1-pixel sunken line starting at x 27 and 20 wider than the picker. It sits at
// y + 6, and the caller's y ends 12 higher.
void OutletVC::dividerAtY(int& y) {
    y += 6;
    auto* box = new QFrame(this);
    box->setFrameShape(QFrame::HLine);
    box->setFrameShadow(QFrame::Sunken);
    box->resize(width() + 20, 1);
    box->move(27, 0);
    box->show();
    place(box, y);
    y += 6;
}

// Records a child's upward y, or replaces it if the child is already recorded, then lays out every
// recorded child again.
void OutletVC::place(QWidget* child, int y) {
    for (auto& [widget, at] : placed_)
        if (widget == child) {
            at = y;
            relayout();
            return;
        }
    placed_.emplace_back(child, y);
    relayout();
}

// A child that was never placed reads 0.
int OutletVC::layoutY(const QWidget* child) const {
    for (const auto& [widget, at] : placed_)
        if (widget == child) return at;
    return 0;
}

// For example, at height 325 the 21-high Tap row placed at 297 moves to Qt y 325 − 297 − 21 = 7.
void OutletVC::relayout() {
    // Upward y to Qt's downward y: every child keeps its distance from the bottom edge.
    for (const auto& [widget, at] : placed_)
        if (widget) widget->move(widget->x(), height() - at - widget->height());
}

// Fixed rows follow the picker's width. A new height moves every child, because positions are
// measured from the bottom.
void OutletVC::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (const auto& [type, row] : connectors_)
        if (row) row->resize(width(), row->height());
    relayout();
}

ConnectionView* OutletVC::connectorForType(int64_t type) const {
    for (const auto& [t, row] : connectors_)
        if (t == type) return row;
    return nullptr;
}

// The first call turns on the row updates, which the constructor skipped.
void OutletVC::setSelection(const FMLayerList& selection, bool showNewParentMessageButton) {
    selection_ = selection;
    hasSelection_ = true;
    updateAllConnectorsShowNewParentButton(showNewParentMessageButton);
}

// Scroll and drag rows need some selected layer that has a super picture; the other rows need any
// selected layer. An empty selection disables every row.
void OutletVC::updateAllConnectorsShowNewParentButton(bool plus) {
    if (!hasSelection_) return;
    const bool anyLayer = !selection_.empty();
    bool anyNonScreen = false;
    for (const auto& layer : selection_)
        if (layer && layer->superPicture()) anyNonScreen = true;
    for (const auto& [type, row] : connectors_) {
        if (!row) continue;
        const bool needsNonScreen = type == EventType::ScrollBegins || type == EventType::ScrollReleased ||
                                    type == EventType::ScrollEnds || type == EventType::DragBegins ||
                                    type == EventType::DragEnds;
        row->setEnabled(needsNonScreen ? anyNonScreen : anyLayer);
    }

    // Component messages: what the components of selected instances send out, each component once.
    std::vector<std::string> componentMessages;
    // Each component prototype is read once, however many of its instances are selected, and
    // `appendUnique` merges the messages of different components.
    std::vector<const FMPrototype*> visited;
    for (const auto& layer : selection_) {
        if (!layer || !layer->isComponentInstance()) continue;
        auto component = layer->componentScreen()->prototype();
        if (!component || std::find(visited.begin(), visited.end(), component.get()) != visited.end()) continue;
        visited.push_back(component.get());
        for (const auto& m : sentMessagesOf(component)) appendUnique(componentMessages, m);
    }
    // Parent messages: what the screens of the first selected layer's prototype listen to.
    const std::vector<std::string> parentMessages = selection_.empty()
                                                        ? std::vector<std::string>{}
                                                        : screenTriggerMessagesOf(prototypeOfScreenOf(selection_[0]));

    // `c` shows the component section. `w` shows the parent section, either when the prototype's
    // screens listen to messages or when the add button is wanted.
    const bool c = !componentMessages.empty();
    const bool w = plus || !parentMessages.empty();
    // The "Events" header shows whenever either message section does.
    externalEventsLabel_->setHidden(!(c || w));
    componentsEventsLabel_->setHidden(!c);
    parentMessagesLabel_->setHidden(!w);

    // Message rows are rebuilt on every call. Each is dropped from `placed_` and loses the
    // highlight while it still exists, before it is deleted.
    for (const auto& row : customEventViews_) {
        if (!row) continue;
        placed_.erase(std::remove_if(placed_.begin(), placed_.end(), [&](const auto& p) { return p.first == row; }),
                      placed_.end());
        if (ConnectionView::activeConnectionView() == row) ConnectionView::setActiveConnectionView(nullptr);
        delete row.data();
    }
    customEventViews_.clear();

    // Message rows stack upward from the top of the "Events" header. With two component messages
    // and an empty parent section with a plus, the rows go at 338 and 359 and the component header
    // at 382. The add button goes at 402, the parent header at 404, and the final y is 419, so the
    // picker becomes 426 high.
    int y = layoutY(externalEventsLabel_) + ((c || w) ? kHeaderHeight : 0);
    auto addMessageRows = [&](const std::vector<std::string>& messages, bool fromParent) {
        y += 5;
        for (const auto& message : messages) {
            auto* row = new ConnectionView(this);
            row->resize(width(), kRowHeight);
            row->setMessage(message);
            row->setTitle(message);
            row->setIsMessageFromParent(fromParent);
            row->setDelegate(this);
            row->show();
            place(row, y);
            customEventViews_.emplace_back(row);
            y += kRowHeight;
        }
    };
    if (c) {
        addMessageRows(componentMessages, false);
        place(componentsEventsLabel_, y + 2);
        y += kHeaderHeight + 2;
    }
    // The old add button is removed on every call; a new one is made only when the parent section
    // shows and `plus` is set.
    if (newMessageButton_) {
        placed_.erase(std::remove_if(placed_.begin(), placed_.end(),
                                     [&](const auto& p) { return p.first == newMessageButton_.data(); }),
                      placed_.end());
        delete newMessageButton_.data();
    }
    if (w) {
        addMessageRows(parentMessages, true);
        place(parentMessagesLabel_, y + 2);
        if (plus) {
            newMessageButton_ = makeAddButton(this);
            // The x is set here; `place` then sets its y.
            newMessageButton_->move(width() - 25, 0);
            QObject::connect(newMessageButton_, &QPushButton::clicked, this, [this] { newMessageFromParentClicked(); });
            place(newMessageButton_, y);
        }
        y = layoutY(parentMessagesLabel_) + kHeaderHeight;
    }
    // The picker ends 7 above the last header. Layout runs from the bottom, so the fixed rows keep
    // their places as it grows.
    resize(width(), y + 7);
    relayout();
}

// Message rows map to `ComponentEvent`; a null row or one not in `connectors_` falls back to
// `Tap`.
int64_t OutletVC::eventTypeForConnector(const ConnectionView* row) const {
    if (!row) return EventType::Tap;
    if (row->message()) return EventType::ComponentEvent;
    for (const auto& [type, r] : connectors_)
        if (r == row) return type;
    return EventType::Tap;
}

void OutletVC::connectionViewClicked(ConnectionView& row) {
    // A parent message is sent to a screen, so the connection starts from the screens of the
    // selected layers rather than from the layers.
    FMLayerList sources = selection_;
    if (row.message() && row.isMessageFromParent()) {
        const auto screens = screensOfLayers(selection_);
        sources.assign(screens.begin(), screens.end());
    }
    if (delegate_)
        delegate_->startConnectionSelectionWithEventType(eventTypeForConnector(&row), row.message(), sources);
}

// The new message's name starts from the localized "Message 1" and is made unique against the
// messages used in the first screen's prototype. It then starts a connection from the selected
// layers' screens.
void OutletVC::newMessageFromParentClicked() {
    const auto screens = screensOfLayers(selection_);
    const FMLayerList sources(screens.begin(), screens.end());
    std::set<std::string> used;
    if (!screens.empty()) addMessagesFromPrototype(used, screens.front()->prototype());
    const std::string name = uniqueString(localized("Message 1"), used);
    if (delegate_) delegate_->startConnectionSelectionWithEventType(EventType::ComponentEvent, name, sources);
}

// ---- EventStrip ----------------------------------------------------------------------------------------------------

EventStrip::EventStrip(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground);
    setAutoFillBackground(true);
}

// Counts direct children only.
std::vector<ConnectionView*> EventStrip::rows() const {
    std::vector<ConnectionView*> out;
    for (auto* child : children())
        if (auto* row = dynamic_cast<ConnectionView*>(child)) out.push_back(row);
    return out;
}

// Every child is rebuilt. With `show` 0 there are only the header and the "Select Artboard..."
// button, and the strip is 54 high. Any other value adds the "Send Message" list, and 2 also adds
// its add button.
void EventStrip::setInstance(const FMLayerPtr& instance, bool routesToParent, int show) {
    instance_ = instance;
    routesToParent_ = routesToParent;
    const auto component = instance ? instance->componentScreen() : nullptr;
    const FMPrototypePtr prototype = component ? component->prototype() : nullptr;
    // The highlight is cleared before the children, its row possibly among them, are deleted.
    clearHighlight();
    for (auto* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;

    makeSectionHeader(this, localized(routesToParent ? "Route up to parent" : "Route into component"), 5);
    selectArtboardButton_ = new QPushButton(QString::fromStdString(localized("Select Artboard...")), this);
    selectArtboardButton_->setFocusPolicy(Qt::NoFocus);
    selectArtboardButton_->setGeometry(12, 24, width() - 24, 25);
    selectArtboardButton_->show();
    newMessageButton_ = nullptr;
    if (show == 0) {
        resize(width(), 25 + 29);
        return;
    }
    // A strip that routes up to the parent lists what the component sends out. One that routes
    // into the component lists what its screens listen to.
    const std::vector<std::string> messages = routesToParent ? sentMessagesOf(prototype)
                                                             : screenTriggerMessagesOf(prototype);
    makeSectionHeader(this, localized("Send Message"), 54);
    if (show == 2) {
        newMessageButton_ = makeAddButton(this);
        newMessageButton_->move(width() - 25, 52);
    }
    // Rows start at Qt y 73, below the "Send Message" header at 54. Three messages take 73, 94 and
    // 115, giving a height of 136 + 5 = 141; no messages and no add button give 73.
    int y = 25 + 48;
    for (const auto& message : messages) {
        auto* row = new ConnectionView(this);
        row->setGeometry(0, y, width(), kRowHeight);
        row->setMessage(message);
        row->setTitle(message);
        row->setEventType(EventType::ComponentEvent);
        row->show();
        y += kRowHeight;
    }
    resize(width(), !messages.empty() || show == 2 ? y + 5 : y);
}

MessageChoice EventStrip::messageAtLocation(QPoint point) {
    // The hit climbs to this strip's direct child. Every call resets the highlight and both
    // buttons' pressed look, so only the current hit shows.
    QWidget* hit = childAt(point);
    while (hit && hit->parentWidget() != this) hit = hit->parentWidget();
    clearHighlight();
    for (QPushButton* button : {selectArtboardButton_.data(), newMessageButton_.data()})
        if (button) button->setDown(false);
    // A message row becomes the highlighted row and answers its message; the buttons answer the
    // sentinel choices, and anything else answers an empty choice.
    if (auto* row = dynamic_cast<ConnectionView*>(hit)) {
        ConnectionView::setActiveConnectionView(row);
        return MessageChoice::fromOptional(row->message());
    }
    if (hit && hit == selectArtboardButton_) {
        selectArtboardButton_->setDown(true);
        return KEnterContents;
    }
    if (hit && hit == newMessageButton_) {
        newMessageButton_->setDown(true);
        return KCreateNewMessage;
    }
    return {};
}

void EventStrip::clearHighlight() {
    ConnectionView* active = ConnectionView::activeConnectionView();
    if (active && active->parentWidget() == this) ConnectionView::setActiveConnectionView(nullptr);
}

// ---- LineView ------------------------------------------------------------------------------------------------------

LineView::LineView(QWidget* parent) : QWidget(parent) {
    // The line lets every mouse event through to the views beneath it while a connection is
    // dragged.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void LineView::setStart(CGPoint start) {
    start_ = start;
    update();
}

void LineView::setEnd(CGPoint end) {
    end_ = end;
    // The label sits 5 right of and 21 above the end point, each coordinate rounded half away from
    // zero.
    if (displayTextField_)
        displayTextField_->move(static_cast<int>(roundHalfAway(end.x)) + 5,
                                static_cast<int>(roundHalfAway(end.y)) - 21);
    update();
}

void LineView::setEndText(const std::optional<std::string>& text) {
    endText_ = text;
    // The label is made on first use and positioned at the current end.
    if (!displayTextField_) {
        displayTextField_ = new QLabel(this);
        displayTextField_->setAlignment(Qt::AlignCenter);
        displayTextField_->setStyleSheet(
            "QLabel { color: white; background: rgba(0, 0, 0, 128); border-radius: 2px; }");
        setEnd(end_);
    }
    displayTextField_->setText(QString::fromStdString(text.value_or(std::string())));
    displayTextField_->setHidden(!text);
    const QSize fitting = displayTextField_->sizeHint();
    // The label's fitting width gets 4 extra pixels of padding.
    displayTextField_->resize(fitting.width() + 4, fitting.height());
}

void LineView::setProgress(double progress) {
    progress_ = progress;
    update();
}

void LineView::setTransparent(bool transparent) {
    transparent_ = transparent;
    // The label stays hidden while the line is transparent or has no text.
    if (displayTextField_) displayTextField_->setHidden(transparent || !endText_);
    update();
}

QPainterPath progressPie(double progress) {
    QPainterPath pie;
    // A progress of zero, below zero or NaN draws nothing; above 1 it is clamped. A progress of
    // 0.25 sweeps 90° clockwise from the top, inside a circle of radius 9 centred on (10, 10).
    if (!(progress > 0)) return pie;
    const double sweep = std::min(progress, 1.0) * 360;
    pie.moveTo(10, 10);
    // Qt's angles turn anticlockwise on screen: from the top (90°) a negative sweep runs clockwise.
    pie.arcTo(QRectF(1, 1, 18, 18), 90, -sweep);
    pie.closeSubpath();
    return pie;
}

QPainterPath LineView::progressPath() const { return progressPie(progress_); }

// The arrowhead is a triangle in the line's direction: its tip lies 2 past the end, its back 4
// behind it, 3 to each side. It shares the line's path, so both are stroked together.
QPainterPath createPathBetweenPoints(CGPoint start, CGPoint end) {
    QPainterPath path;
    path.moveTo(start.x, start.y);
    path.lineTo(end.x, end.y);
    const double angle = std::atan2(end.y - start.y, end.x - start.x);
    QTransform t;
    t.translate(end.x, end.y);
    t.rotateRadians(angle);
    path.moveTo(t.map(QPointF(-4, -3)));
    path.lineTo(t.map(QPointF(2, 0)));
    path.lineTo(t.map(QPointF(-4, 3)));
    path.closeSubpath();
    return path;
}

void LineView::paintEvent(QPaintEvent*) {
    if (transparent_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF s(start_.x, start_.y);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // A blue dot of radius 4 over a white one of radius 5 leaves a 1-pixel white ring. The line is
    // likewise stroked white at width 4 beneath blue at width 2.
    painter.drawEllipse(s, 5, 5);
    const QPainterPath path = createPathBetweenPoints(start_, end_);
    painter.strokePath(path, QPen(Qt::white, 4));
    painter.strokePath(path, QPen(connectorBlue(), 2));
    painter.setBrush(connectorBlue());
    painter.drawEllipse(s, 4, 4);
    if (progress_ > 0) {
        // The pie is drawn on a white 20-pixel disc centred on the line's end.
        painter.translate(end_.x - 10, end_.y - 10);
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(0, 0, 20, 20));
        painter.fillPath(progressPath(), connectorBlue());
    }
}

}  // namespace fm
