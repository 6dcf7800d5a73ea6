#pragma once
// The views of linking layers to screens: the trigger picker's rows (ConnectionView), the picker itself
// (OutletVC), the strip laid over a component instance or the parent while a link is dragged (EventStrip), and
// the line drawn from the sources to the pointer (LineView). FMEventView.h holds the event button that opens
// the picker; CanvasLinking.cpp runs the drag that uses the strip and the line.
//
// Qt widgets; main thread only.
#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "platform/graphics/Geometry.h"

class QLabel;
class QPushButton;
class QFrame;

namespace fm {

// What a strip row stands for in the place of a message name: a message, "route into the component's screens"
// or "make a new message". The two special choices are values of their own kind, so a message that happens to
// carry the same text as a special choice's tag is still a plain message.
class MessageChoice {
public:
    enum class Kind { None, Message, EnterContents, CreateNewMessage };
    MessageChoice() = default;
    static MessageChoice message(std::string name) { return MessageChoice(Kind::Message, std::move(name)); }
    // A name, or none.
    static MessageChoice fromOptional(const std::optional<std::string>& name) {
        return name ? message(*name) : MessageChoice();
    }

    Kind kind() const { return kind_; }
    bool isNone() const { return kind_ == Kind::None; }
    bool isMessage() const { return kind_ == Kind::Message; }
    // The message name (empty unless a message).
    const std::string& name() const { return name_; }
    // The name of a message, none for anything else.
    std::optional<std::string> messageName() const {
        return isMessage() ? std::optional<std::string>(name_) : std::nullopt;
    }
    bool operator==(const MessageChoice& other) const = default;

private:
    friend struct MessageChoiceConstants;
    MessageChoice(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_ = Kind::None;
    std::string name_;
};

struct MessageChoiceConstants {
    static MessageChoice make(MessageChoice::Kind kind) { return MessageChoice(kind, {}); }
};
// "Select Artboard...": route into the component's screens.
inline const MessageChoice KEnterContents = MessageChoiceConstants::make(MessageChoice::Kind::EnterContents);
// The add button: create a new message.
inline const MessageChoice KCreateNewMessage = MessageChoiceConstants::make(MessageChoice::Kind::CreateNewMessage);

// The blue of links (sRGB 0.184, 0.592, 1.0).
const QColor& connectorBlue();
// The fill of the highlighted row.
QColor selectedRowColor(const QWidget* appearanceOf);

class ConnectionView;

class ConnectionViewDelegate {
public:
    virtual ~ConnectionViewDelegate() = default;
    virtual void connectionViewClicked(ConnectionView& row) = 0;
};

class StartConnectionDelegate {
public:
    virtual ~StartConnectionDelegate() = default;
    virtual void startConnectionSelectionWithEventType(int64_t type, const std::optional<std::string>& triggerMessage,
                                                       const FMLayerList& sourceLayers) = 0;
};

// One row of the picker or the strip: a trigger or a message. One row of the whole process is the active
// (highlighted) one.
class ConnectionView : public QWidget {
public:
    explicit ConnectionView(QWidget* parent = nullptr);
    ~ConnectionView() override;

    const std::string& title() const { return title_; }
    void setTitle(const std::optional<std::string>& title);
    const std::optional<std::string>& message() const { return message_; }
    void setMessage(const std::optional<std::string>& message) { message_ = message; }
    bool isMessageFromParent() const { return isMessageFromParent_; }
    void setIsMessageFromParent(bool fromParent) { isMessageFromParent_ = fromParent; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    ConnectionViewDelegate* delegate() const { return delegate_; }
    void setDelegate(ConnectionViewDelegate* delegate) { delegate_ = delegate; }
    // The built-in event type of a trigger row (−1: none, a message row).
    int64_t eventType() const { return eventType_; }
    void setEventType(int64_t type) { eventType_ = type; }
    QLabel* label() const { return label_; }

    static void setActiveConnectionView(ConnectionView* row);
    static ConnectionView* activeConnectionView();

    // The message badge's rectangle (empty for rows without a message).
    QRectF badgeRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // White on the highlight, else the label colour (faint while disabled).
    void updateLabelColour();

    QLabel* label_ = nullptr;
    std::string title_;
    std::optional<std::string> message_;
    bool isMessageFromParent_ = false;
    bool enabled_ = true;
    int64_t eventType_ = -1;
    ConnectionViewDelegate* delegate_ = nullptr;
};

// The row and header factory shared by the picker and the strip (`popuplabels`). Positions are given in the
// flipped (y down) coordinates of `view`; the picker converts its own.
ConnectionView* makeConnector(QWidget* view, int64_t eventType, int y);
QLabel* makeSectionHeader(QWidget* view, const std::string& text, int y);
// The borderless 19 x 19 add button.
QPushButton* makeAddButton(QWidget* view);

// The trigger picker: twelve built-in trigger rows and, around components, the messages that can be routed into
// or out of one. The view is unflipped in the layout's terms: rows are laid out from the bottom up, and the view
// grows at its top when message rows are added.
class OutletVC : public QWidget, public ConnectionViewDelegate {
public:
    OutletVC();
    ~OutletVC() override;

    const FMLayerList& selection() const { return selection_; }
    void setSelection(const FMLayerList& selection, bool showNewParentMessageButton);
    void updateAllConnectorsShowNewParentButton(bool plus);
    StartConnectionDelegate* delegate() const { return delegate_; }
    void setDelegate(StartConnectionDelegate* delegate) { delegate_ = delegate; }

    void connectionViewClicked(ConnectionView& row) override;
    int64_t eventTypeForConnector(const ConnectionView* row) const;
    void newMessageFromParentClicked();

    // The built-in rows (by event type), the headers, the message rows and the add button.
    ConnectionView* connectorForType(int64_t type) const;
    const std::vector<QPointer<ConnectionView>>& customEventViews() const { return customEventViews_; }
    QLabel* externalEventsLabel() const { return externalEventsLabel_; }
    QLabel* componentsEventsLabel() const { return componentsEventsLabel_; }
    QLabel* parentMessagesLabel() const { return parentMessagesLabel_; }
    QPushButton* newMessageButton() const { return newMessageButton_; }
    // The y of a child in the layout's upward coordinates (its bottom edge from the view's bottom).
    int layoutY(const QWidget* child) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ConnectionView* makeRow(int64_t type, int y);
    void dividerAtY(int& y);
    void place(QWidget* child, int y);
    void relayout();

    FMLayerList selection_;
    bool hasSelection_ = false;
    StartConnectionDelegate* delegate_ = nullptr;
    std::vector<std::pair<int64_t, QPointer<ConnectionView>>> connectors_;
    QLabel* externalEventsLabel_ = nullptr;
    QLabel* componentsEventsLabel_ = nullptr;
    QLabel* parentMessagesLabel_ = nullptr;
    std::vector<QPointer<ConnectionView>> customEventViews_;
    QPointer<QPushButton> newMessageButton_;
    // Each child's y in the upward coordinates.
    std::vector<std::pair<QPointer<QWidget>, int>> placed_;
};

// The panel laid over a component instance (or the parent) while a link is dragged: "Select Artboard...", the
// messages the component accepts (or sends to its parent) and the add button. Flipped: y grows downwards.
class EventStrip : public QWidget {
public:
    explicit EventStrip(QWidget* parent = nullptr);

    const FMLayerPtr& instance() const { return instance_; }
    bool routesToParent() const { return routesToParent_; }
    // Show level 0: only "Select Artboard..."; 1: also the messages; 2: also the add button.
    void setInstance(const FMLayerPtr& instance, bool routesToParent, int show);
    // A point in the strip's coordinates; highlights what lies there and answers what it stands for.
    MessageChoice messageAtLocation(QPoint point);
    void clearHighlight();
    void handlePan() {}

    QPushButton* selectArtboardButton() const { return selectArtboardButton_; }
    QPushButton* newMessageButton() const { return newMessageButton_; }
    std::vector<ConnectionView*> rows() const;

private:
    FMLayerPtr instance_;
    bool routesToParent_ = false;
    QPointer<QPushButton> selectArtboardButton_;
    QPointer<QPushButton> newMessageButton_;
};

// The line from the drag's start to the pointer, with a label at its end and a circular progress marker.
class LineView : public QWidget {
public:
    explicit LineView(QWidget* parent = nullptr);

    CGPoint start() const { return start_; }
    void setStart(CGPoint start);
    CGPoint end() const { return end_; }
    void setEnd(CGPoint end);
    const std::optional<std::string>& endText() const { return endText_; }
    void setEndText(const std::optional<std::string>& text);
    double progress() const { return progress_; }
    void setProgress(double progress);
    // The line is drawn transparent (the drag ended).
    void setTransparent(bool transparent);
    bool isTransparent() const { return transparent_; }

    QLabel* displayTextField() const { return displayTextField_; }
    // The marker's pie in marker coordinates (20 x 20, y down); empty while hidden.
    QPainterPath progressPath() const;
    bool progressShown() const { return progress_ > 0; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CGPoint start_{}, end_{};
    std::optional<std::string> endText_;
    double progress_ = 0;
    bool transparent_ = false;
    QLabel* displayTextField_ = nullptr;
};

// The line from start to end with a closed arrowhead at the end.
QPainterPath createPathBetweenPoints(CGPoint start, CGPoint end);
// The pie of a progress marker: from the centre (10, 10), radius 9, from the top clockwise by 2π × progress.
QPainterPath progressPie(double progress);

}  // namespace fm
