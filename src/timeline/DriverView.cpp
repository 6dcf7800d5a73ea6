/*
 * Draws the driver editor and handles its input. The options are grouped by input: each group has
 * a header row (layer, property, ruler ticks and a value marker), one row per driver with its
 * keyframes, and an add row, all under a title bar. drivers() builds the option list on demand and
 * caches it in drivers_ until invalidateDriverChache clears it; notifications, KVO on the editor's
 * selection and current screen, and the screen's links trigger that. drawRows, driverOptionAtY and
 * selectKeyframesInRect each walk the same row layout, so a change to one must be made in all
 * three. Presses are dispatched by x column, and scrubs and keyframe drags run DriverScrub or
 * KeyframeDrag inside a mouse-tracking loop.
 */
#include "timeline/DriverView.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "editing/EditNotifications.h"
#include "editing/FMEditController.h"
#include "model/FMImage.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/Palette.h"
#include "platform/ui/VirtualKeys.h"
#include "timeline/DriverScrub.h"

namespace fm {

namespace {

// Height of every row and of the title bar.
constexpr double kRow = 21;
// Width of the left name column; the timeline starts at this x.
constexpr double kLeft = 250;
// The keyframe add/remove button's x, and the left edge of the remove-driver button's hit area.
constexpr double kKeyframeButtonX = 235;
constexpr double kRemoveDriverWidth = 20;
// Presses left of this x act on the row's layer; presses between it and kLeft hit the keyframe
// button.
constexpr double kButtonColumn = 225;
// A scrolled view keeps this much of the last rows in sight.
constexpr double kScrollSlack = 73.5;

// Empty when the layer or its name is missing.
QString layerName(const FMLayerPtr& layer) {
    return layer && layer->name() ? QString::fromStdString(*layer->name()) : QString();
}

QString propertyName(int64_t property) { return QString::fromStdString(stringForValueType(property)); }

// A soft shadow: black at alpha 0.15 fading to nothing across the rect towards `angle` (0: +x, 90: +y),
// multiplied onto what is below.
void drawShadow(QPainter& painter, const QRectF& rect, double angle) {
    painter.save();
    // Angles 0 and 180 both give a left-to-right gradient; any other angle runs from top to
    // bottom.
    const bool across = std::fmod(angle, 180.0) == 0;
    QLinearGradient gradient(rect.topLeft(), across ? rect.topRight() : rect.bottomLeft());
    gradient.setColorAt(0, QColor::fromRgbF(0, 0, 0, 0.15));
    gradient.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0));
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.fillRect(rect, gradient);
    painter.restore();
}

// The keyframe glyphs (18 x 16): a diamond, filled blue when selected; the current one gets a ring.
void drawKeyframeGlyph(QPainter& painter, QPointF topLeft, bool selected) {
    QPainterPath diamond;
    // The diamond is centred at (9, 8) in its box, with a half-diagonal of 6.
    const double cx = topLeft.x() + 9, cy = topLeft.y() + 8;
    diamond.moveTo(cx, cy - 6);
    diamond.lineTo(cx + 6, cy);
    diamond.lineTo(cx, cy + 6);
    diamond.lineTo(cx - 6, cy);
    diamond.closeSubpath();
    painter.fillPath(diamond, selected ? QColor(15, 135, 255) : whiteLevel(0.55));
    painter.strokePath(diamond, QPen(whiteLevel(0.2), 1));
}

void drawActiveKeyframeGlyph(QPainter& painter, QPointF topLeft) {
    painter.save();
    painter.setPen(QPen(QColor(255, 200, 0), 1.5));
    painter.setBrush(Qt::NoBrush);
    // The ring shares the diamond's centre, 1.5 beyond its tips.
    painter.drawEllipse(QPointF(topLeft.x() + 9, topLeft.y() + 8), 7.5, 7.5);
    painter.restore();
}

// A 13 x 13 round button with a plus (add) or a minus.
void drawKeyframeButtonGlyph(QPainter& painter, QPointF topLeft, bool add, const QColor& colour) {
    painter.save();
    painter.setPen(QPen(colour, 1));
    painter.setBrush(Qt::NoBrush);
    const QPointF c = topLeft + QPointF(6.5, 6.5);
    painter.drawEllipse(c, 6, 6);
    painter.drawLine(c - QPointF(3, 0), c + QPointF(3, 0));
    if (add) painter.drawLine(c - QPointF(0, 3), c + QPointF(0, 3));
    painter.restore();
}

void drawCloseGlyph(QPainter& painter, const QRectF& rect, const QColor& colour) {
    painter.save();
    painter.setPen(QPen(colour, 1.5));
    painter.drawLine(rect.topLeft(), rect.bottomRight());
    painter.drawLine(rect.topRight(), rect.bottomLeft());
    painter.restore();
}

}  // namespace

QColor headerColor() {
    // Computed once per process; an invalid colour means the palette's Base colour is used
    // instead.
    static const QColor colour = isMojaveOrLater() ? QColor() : QColor::fromRgbF(0.929, 0.929, 0.929, 1);
    // The control background follows the appearance, so it is read each time.
    return colour.isValid() ? colour : QPalette().color(QPalette::Base);
}

// The text is clipped to rect. A fade-colour gradient is then laid over the last 20 points, from
// clear to opaque, so cut-off text fades into the row. Example: for width 100 the gradient starts
// at 0.8. Below 20 points it starts at 0 and covers the whole width. Only one line's height is
// covered.
void drawTextWithFadedTruncation(QPainter& painter, const QString& text, const QColor& fadeColor,
                                 const QColor& textColor, const QRectF& rect) {
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setPen(textColor);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    painter.restore();
    const double w = rect.width();
    // With no width there is nothing to fade, and the division below would be by zero.
    if (w <= 0) return;
    const double h = QFontMetricsF(painter.font()).height();
    QLinearGradient gradient(rect.left(), 0, rect.right(), 0);
    QColor clear = fadeColor, opaque = fadeColor;
    clear.setAlphaF(0);
    opaque.setAlphaF(1);
    gradient.setColorAt(std::max(0.0, (w - 20) / w), clear);
    gradient.setColorAt(1.0, opaque);
    painter.fillRect(QRectF(rect.left(), rect.top(), w, h), gradient);
}

// Expects inputs sorted ascending and returns one placement per keyframe, in order, because
// callers index it alongside the keyframes. Keyframes within 2 / scale of a cluster's first one
// are drawn at its input, 2 up; that first one moves 2 down. Example, scale 10 (threshold 0.2),
// inputs 1.0, 1.1, 1.5: the result is {1.0, +2}, {1.0, -2}, {1.5, 0}.
std::vector<KeyframePlacement> placeKeyframes(const std::vector<FMKeyframePtr>& keyframes, double scale) {
    std::vector<KeyframePlacement> out;
    const double close = 2 / scale;
    double last = NAN;
    for (size_t i = 0; i < keyframes.size(); ++i) {
        const double input = keyframes[i]->input();
        if (!std::isnan(last) && std::fabs(input - last) < close) {
            out.push_back({last, -2});
            continue;
        }
        last = input;
        const bool nextClose = i + 1 < keyframes.size() && std::fabs(keyframes[i + 1]->input() - last) < close;
        out.push_back({last, nextClose ? 2 : 0});
    }
    return out;
}

QString driverValueLabel(double value, double scale) {
    // At this zoom, steps are fine enough to show two decimals.
    if (scale > 15) return QString::asprintf("%.2f", value);
    // The whole part, truncated towards zero (also beyond the int range, where a cast would overflow).
    if (!std::isfinite(value)) return QString::number(value);
    // Adding 0.0 turns -0 into +0. Example: -0.4 shows "0" and -3.7 shows "-3".
    return QString::number(std::trunc(value) + 0.0, 'f', 0);
}

// ---- Observation ----------------------------------------------------------------------------------------------

struct DriverView::Observer : KVOObserver {
    explicit Observer(DriverView* view) : view(view) {}
    // Forwards only while view is set; the destructor clears it so late notifications do nothing.
    void observeValueForKeyPath(const std::string& keyPath, Observable*, const KVOChange&, void*) override {
        if (view) view->observed(keyPath);
    }
    DriverView* view;
};

// Mouse tracking supplies move events for hover highlighting. The QPointer makes callbacks that
// arrive after destruction do nothing.
DriverView::DriverView(QWidget* parent) : RulerView(parent), observer_(std::make_shared<Observer>(this)) {
    setMouseTracking(true);
    auto& center = NotificationCenter::defaultCenter();
    QPointer<DriverView> self(this);
    tokens_.push_back(center.addObserver(ScreenAffectedNotification, nullptr, [self](const Notification& n) {
        if (self) self->screenAffected(n);
    }));
    for (const char* name : {FMLayerListChangedNotification, OptionalsChangedNotification})
        tokens_.push_back(center.addObserver(name, nullptr, [self](const Notification&) {
            if (self) self->invalidateDriverChache();
        }));
}

// The tokens are removed and the KVO registrations dropped before the observer is detached.
DriverView::~DriverView() {
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    setEditor(nullptr);
    setScreen(nullptr);
    observer_->view = nullptr;
}

void DriverView::setEditor(const std::shared_ptr<FMEditController>& editor) {
    // The old editor's registrations go before the pointer is replaced, so they are never left
    // behind.
    if (editor_) {
        editor_->removeObserver(observer_.get(), "selection");
        editor_->removeObserver(observer_.get(), "currentScreen");
    }
    editor_ = editor;
    if (editor_) {
        editor_->addObserver(observer_, "selection", 0);
        editor_->addObserver(observer_, "currentScreen", KVOOptionInitial);
    } else {
        // With no editor, the screen and its links observation are dropped as well.
        setScreen(nullptr);
    }
}

// Moves the links observation from the old screen to the new one and clears the cached options.
void DriverView::setScreen(const std::shared_ptr<FMScreen>& screen) {
    if (screen_) screen_->removeObserver(observer_.get(), "links");
    screen_ = screen;
    invalidateDriverChache();
    if (screen_) screen_->addObserver(observer_, "links", 0);
}

void DriverView::observed(const std::string& keyPath) {
    // Any observed key path rebuilds the options, including a selection change.
    if (keyPath == "currentScreen" && editor_) setScreen(editor_->currentScreen());
    invalidateDriverChache();
}

void DriverView::screenAffected(const Notification& notification) {
    // Only changes to this view's screen repaint, for example each scrub step.
    if (screen_ && notification.object == screen_.get()) update();
}

void DriverView::invalidateDriverChache() {
    drivers_.reset();
    update();
}

// ---- Ruler ----------------------------------------------------------------------------------------------------

void DriverView::setTimelineOffset(double offset) {
    timelineOffset_ = offset;
    update();
}

void DriverView::setTimelineScale(double scale) {
    // NaN is ignored; other values are clamped, so 80 becomes 50.
    if (std::isnan(scale)) return;
    timelineScale_ = std::clamp(scale, 0.01, 50.0);
    update();
}

// Counts options, not drawn rows: header and add rows are not included. The const_cast is there
// because drivers() may build the cache.
int DriverView::rowCount() const { return static_cast<int>(const_cast<DriverView*>(this)->drivers().size()); }

CGRect DriverView::timelineRect() const {
    const CGRect b = bounds();
    return {{kLeft, 0}, {b.size.width - kLeft, b.size.height}};
}

// ---- Options --------------------------------------------------------------------------------------------------

const std::vector<DriverOption>& DriverView::drivers() {
    // A rebuild can change the content height, so the scroll offset is clamped right away. The
    // returned reference stays valid only until the next invalidation.
    if (!drivers_) {
        drivers_ = generateDriverOptions();
        clampScrollOffsetForView(*this);
    }
    return *drivers_;
}

// Links come first, in screen order, followed by candidate inputs that no link uses yet. hasDriver
// looks only at the link entries. Groups are runs of adjacent equal inputs, so a candidate is
// never part of a link's group.
std::vector<DriverOption> DriverView::generateDriverOptions() const {
    std::vector<DriverOption> out;
    if (!screen_) return out;
    for (const auto& link : screen_->links()) out.emplace_back(link);
    const size_t driverCount = out.size();
    auto hasDriver = [&](const FMLayerPtr& layer, int64_t property) {
        return std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(driverCount),
                           [&](const DriverOption& o) { return o.layer == layer && o.property == property; });
    };
    enumerateLayerTrees(screen_->sublayers(), [&](const FMLayerPtr& layer, int64_t* directive) {
        const bool instance = layer->isComponentInstance();
        // A component instance offers only CenterX/CenterY, and its children are not visited.
        if (instance) *directive = LayerTreeDirective::SkipChildren;
        auto offer = [&](int64_t property) {
            if (!hasDriver(layer, property)) out.emplace_back(layer, property);
        };
        if (layer->horizontalBehavior() == Behavior::Drag) offer(PropertyId::CenterX);
        if (layer->verticalBehavior() == Behavior::Drag) offer(PropertyId::CenterY);
        if (!instance) {
            if (isScrollableBehavior(layer->horizontalBehavior())) offer(PropertyId::ScrollX);
            if (isScrollableBehavior(layer->verticalBehavior())) offer(PropertyId::ScrollY);
        }
    });
    return out;
}

const std::vector<int64_t>& DriverView::driverableProperties() {
    using namespace PropertyId;
    // This order is the order of the create-driver menu.
    static const std::vector<int64_t> properties = {CenterX, CenterY,    Width,       Height,      Scale,       Angle,
                                                    Radius,  Opacity,    FillColor,   StrokeWidth, StrokeColor, ShadowX,
                                                    ShadowY, ShadowBlur, ShadowColor, MediaTime,   MediaVolume};
    return properties;
}

// A union of several sources: screen-level properties for a screen, size and style properties for
// a layer with a component screen, and MediaTime/MediaVolume unless the image is video or audio.
// It also adds every property the layer feeds as an input and every property already driven on it,
// taken from the options and from its own screen's links. A null layer gives an empty set.
std::set<int64_t> DriverView::undrivablePropertiesOfLayer(const FMLayerPtr& layer) {
    using namespace PropertyId;
    std::set<int64_t> out;
    if (!layer) return out;
    if (dynamic_cast<const FMScreen*>(layer.get()))
        out.insert({CenterX, CenterY, Width, Height, Scale, Angle, Radius, Opacity, ShadowX, ShadowY, ShadowBlur,
                    ShadowColor});
    if (layer->componentScreen())
        out.insert(
            {Width, Height, Radius, FillColor, StrokeWidth, StrokeColor, ShadowX, ShadowY, ShadowBlur, ShadowColor});
    const auto& asset = layer->image();
    if (!asset || (asset->type() != FMImageTypeVideo && asset->type() != FMImageTypeAudio))
        out.insert({MediaTime, MediaVolume});
    for (const auto& option : drivers()) {
        if (option.layer == layer) out.insert(option.property);
        if (auto driver = option.driver(); driver && driver->outputLayer() == layer)
            out.insert(driver->outputProperty());
    }
    if (auto screen = layer->screen())
        for (const auto& link : screen->links())
            if (link->outputLayer() == layer) out.insert(link->outputProperty());
    return out;
}

// Walks the layout of drawRows, starting below the title bar at kRow. Example, top 0, one group
// with two drivers: the header is 21 to 42, the drivers 42 to 63 and 63 to 84, the add row 84 to
// 105. So y 70 finds the second driver, y 90 gives create with that option, and y 110 gives
// nothing.
std::optional<DriverOption> DriverView::driverOptionAtY(long y, bool* outIsHeader, bool* outCreate) {
    bool header = false, create = false;
    std::optional<DriverOption> found;
    const double top = bounds().origin.y;
    [&] {
        if (y <= 20) return;
        const auto& list = drivers();
        double edge = kRow;
        const DriverOption* previous = nullptr;
        for (const auto& option : list) {
            if (!previous || !option.sameInput(*previous)) {
                if (previous) {
                    edge += kRow;  // the previous group's add row
                    if (y < edge) {
                        // Rows within two rows of the visible top sit under the floating header,
                        // so a hit there counts as the header.
                        header = y < top + 2 * kRow;
                        create = !header;
                        found = *previous;
                        return;
                    }
                }
                edge += kRow;
                if (y < edge) {
                    header = true;
                    found = option;
                    return;
                }
            }
            if (option.driver()) {
                edge += kRow;
                if (y < edge) {
                    header = y < top + 2 * kRow;  // under the floating header
                    found = option;
                    return;
                }
            }
            previous = &option;
        }
        // The last group's add row is the only one that sets create without the header test.
        if (previous && y < edge + kRow) {
            create = true;
            found = *previous;
        }
    }();
    if (outIsHeader) *outIsHeader = header;
    if (outCreate) *outCreate = create;
    return found;
}

// ---- Drawing --------------------------------------------------------------------------------------------------

QColor DriverView::rowColor(bool flag) const {
    // flag picks the other shade of the alternating stripes.
    if (isDark(this)) return whiteLevel(flag ? 0.11 : 0.12);
    return whiteLevel(flag ? 0.99 : 0.97);
}

bool DriverView::keyframeSelected(const FMKeyframePtr& keyframe) const {
    KeyframeSelectionItem probe(keyframe);
    // Equality is tried both ways, so either item type can recognise the other.
    return std::any_of(selection_.contents().begin(), selection_.contents().end(),
                       [&](const SelectionItemPtr& item) { return item->isEqual(probe) || probe.isEqual(*item); });
}

void DriverView::paintEvent(QPaintEvent* event) {
    if (isHidden()) return;
    QPainter painter(this);
    const QTransform toWidget = boundsToWidgetTransform();
    painter.setTransform(toWidget);
    // Drawing works in bounds coordinates, so the dirty rect is mapped back from widget
    // coordinates.
    const QRectF dirty = toWidget.inverted().mapRect(QRectF(event->rect()));
    const double bottom = drawRect(painter, {{dirty.x(), dirty.y()}, {dirty.width(), dirty.height()}});
    scheduleScrollClamp(bottom);
}

double DriverView::clampedScrollTop(double contentBottom) const {
    const double top = bounds().origin.y;
    // Example: with the content ending at 200, a top of 150 is pulled back to 126.5. With the
    // content ending at 50, the top becomes 0.
    return top > contentBottom - kScrollSlack ? std::max(0.0, contentBottom - kScrollSlack) : top;
}

void DriverView::scheduleScrollClamp(double contentBottom) {
    // Moving the bounds repaints, so the clamp waits until this paint is over.
    if (clampedScrollTop(contentBottom) == bounds().origin.y || clampPending_) return;
    clampPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this, contentBottom] {
            clampPending_ = false;
            const double top = clampedScrollTop(contentBottom);
            if (top != bounds().origin.y) setBoundsOrigin({bounds().origin.x, top});
        },
        Qt::QueuedConnection);
}

double DriverView::drawRect(QPainter& painter, CGRect dirtyRect) {
    const CGRect visible = bounds();
    painter.fillRect(QRectF(dirtyRect.origin.x, dirtyRect.origin.y, dirtyRect.size.width, dirtyRect.size.height),
                     rowColor(true));
    const double y = drawRows(painter, visible);

    // The title bar over everything, at the top of the visible area.
    const double left = visible.origin.x, top = visible.origin.y, width = visible.size.width;
    // Drawn after the rows so that scrolled rows pass under the title bar.
    painter.fillRect(QRectF(left, top, width, kRow), headerColor());
    const std::string screenName = editor_ && editor_->currentScreen() && editor_->currentScreen()->name()
                                       ? *editor_->currentScreen()->name()
                                       : std::string();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(left, top + 4, width, kRow), Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("Drivers on \"%1\"").arg(QString::fromStdString(screenName)));
    drawShadow(painter, QRectF(kLeft, top + kRow, 3, visible.size.height), 0);
    return y;
}

double DriverView::drawRows(QPainter& painter, CGRect visible) {
    const double width = visible.size.width, top = visible.origin.y;
    double y = kRow;
    const std::vector<DriverOption> list = drivers();  // a copy: drawing never rebuilds it underneath
    if (list.empty()) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(kLeft, top + 26, width - kLeft, visible.size.height - kRow),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         QStringLiteral("Change any layer's 'horizontal' or 'vertical' properties to create a driver"));
        drawShadow(painter, QRectF(0, kRow, width, 3), 90);
        return y;
    }
    // The add rows' text depends on how many layers are selected.
    const FMLayerList selected = editor_ ? editor_->selection() : FMLayerList{};
    QString addTitle;
    if (selected.size() == 1)
        addTitle = layerName(selected.front());
    else if (selected.size() > 1)
        addTitle = QStringLiteral("%1 Selected Layers").arg(selected.size());
    else
        addTitle = QStringLiteral("Select a Layer to Drive");

    bool flag = true;
    double floatingY = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const DriverOption& option = list[i];
        if (i == 0 || !option.sameInput(list[i - 1])) {
            // The header's slot is reserved here but the header is drawn later, at floatingY.
            // floatingY sticks just under the title bar while the group is scrolled past.
            floatingY = std::max(y, std::floor(top + kRow));
            y += kRow;
            // Striping restarts with each group.
            flag = true;
        }
        QColor colour = rowColor(flag);
        painter.fillRect(QRectF(0, y, width, kRow), colour);
        if (auto driver = option.driver()) {
            drawRowForLink(painter, driver, y, colour);
            y += kRow;
            flag = !flag;
        }
        const bool last = i + 1 == list.size();
        // Only the last option of a group goes on to draw the add row and the header.
        if (!last && list[i + 1].sameInput(option)) continue;

        colour = rowColor(flag);
        painter.fillRect(QRectF(0, y, width, kRow), colour);
        drawLeftColumnWithName(painter, addTitle, QString(), y, colour, !selected.empty());
        if (!selected.empty()) drawKeyframeAddAtY(painter, y, true);
        flag = !flag;
        // Pushes the floating header up as the group's add row reaches it, so it never overlaps
        // the next group.
        floatingY = std::min(floatingY, y + 1);
        drawHeaderForLayer(painter, option.layer, option.property, floatingY);
        y += kRow;
        // The last group's marker line reaches the bottom of the visible area; any other group's
        // ends at its add row.
        drawValueMarker(painter, option, floatingY, last ? top + visible.size.height + 1 : y, visible);
    }
    return y;
}

void DriverView::drawValueMarker(QPainter& painter, const DriverOption& option, double headerY, double endY,
                                 CGRect visible) {
    if (!option.layer) return;
    const double value = option.layer->valueForProperty(option.property);
    // Rounding to a whole x keeps the 1-wide line on a single pixel column.
    const double x = std::round(xForTime(*this, value));
    painter.save();
    painter.setClipRect(QRectF(visible.origin.x + kLeft, visible.origin.y, visible.size.width, visible.size.height),
                        Qt::IntersectClip);
    const bool dark = isDark(this);
    const QColor colour = dark ? whiteLevel(2.0 / 3.0) : whiteLevel(1.0 / 3.0);
    painter.fillRect(QRectF(x, headerY + 1, 1, endY - (headerY + 1)), colour);
    const QString label = driverValueLabel(value, timelineScale_);
    const QFontMetricsF metrics(painter.font());
    const double w = metrics.horizontalAdvance(label), h = metrics.height();
    QPainterPath pill;
    // A 20-high pill centred on the line, with 4 points of padding on each side of the label.
    pill.addRoundedRect(QRectF(x - w / 2 - 4, headerY + 1, w + 8, 20), 2, 2);
    painter.fillPath(pill, colour);
    painter.setPen(dark ? Qt::black : Qt::white);
    painter.drawText(QRectF(x - w / 2 - 4, headerY + (kRow - h) / 2, w + 8, h), Qt::AlignHCenter | Qt::AlignTop, label);
    painter.restore();
}

void DriverView::drawHeaderForLayer(QPainter& painter, const FMLayerPtr& layer, int64_t property, double y) {
    const double width = bounds().size.width;
    const QColor header = headerColor();
    // Covers whatever row is scrolled under the floating position.
    painter.fillRect(QRectF(0, y, width, kRow), header);
    drawLeftColumnWithName(painter, layerName(layer), propertyName(property), y, header, false);
    drawTicks(*this, painter, y, 5, "");
    const QColor grid = palette().color(QPalette::Mid);
    painter.fillRect(QRectF(0, y, width, 1), grid);
    painter.fillRect(QRectF(0, y + kRow, width, 1), grid);
    drawShadow(painter, QRectF(0, y + kRow, width, 3), 90);
}

void DriverView::drawRowForLink(QPainter& painter, const FMLinkPtr& link, double y, const QColor& rowColour) {
    const double width = bounds().size.width;
    const FMLayerPtr output = link->outputLayer();
    const FMLayerList selected = editor_ ? editor_->selection() : FMLayerList{};
    const bool isSelected = output && std::find(selected.begin(), selected.end(), output) != selected.end();
    drawLeftColumnWithName(painter, layerName(output), propertyName(link->outputProperty()), y, rowColour, isSelected);
    drawCloseGlyph(painter, QRectF(4, y + 5, 9, 9), palette().color(QPalette::WindowText));

    painter.save();
    painter.setClipRect(QRectF(kLeft, y, width, kRow), Qt::IntersectClip);
    // A sorted copy: placeKeyframes and the bar ends need ascending inputs, and the stable sort
    // keeps the order of equal inputs.
    std::vector<FMKeyframePtr> keyframes = link->keyframes();
    std::stable_sort(keyframes.begin(), keyframes.end(),
                     [](const FMKeyframePtr& a, const FMKeyframePtr& b) { return a->input() < b->input(); });
    bool anyCurrent = false;
    double barLeft = 0, barRight = 0;
    if (!keyframes.empty()) {
        barLeft = xForTime(*this, keyframes.front()->input());
        barRight = xForTime(*this, keyframes.back()->input());
        // The bar spans the first to the last keyframe.
        painter.fillRect(QRectF(barLeft, y + 9, barRight - barLeft, 3), QColor::fromRgbF(0.059, 0.529, 1.0, 1));
    }
    const auto placements = placeKeyframes(keyframes, timelineScale_);
    for (size_t i = 0; i < keyframes.size(); ++i) {
        const double x = xForTime(*this, placements[i].input);
        const QPointF at(std::round(x - 9), y + placements[i].rowOffset + 2);
        drawKeyframeGlyph(painter, at, keyframeSelected(keyframes[i]));
        // A keyframe the driver can update gets a ring, and the row's button then shows minus
        // instead of plus.
        if (link->canUpdateKeyframe(keyframes[i])) {
            drawActiveKeyframeGlyph(painter, at);
            anyCurrent = true;
        }
    }
    if (!keyframes.empty()) {
        painter.setPen(isDark(this) ? Qt::white : Qt::black);
        // The arrows show that the bar runs past the left edge of the timeline or past the right
        // edge of the view.
        if (barLeft <= kLeft)
            painter.drawText(QPointF(252, y + 3 + painter.fontMetrics().ascent()), QStringLiteral("◀︎"));
        if (barRight >= width)
            painter.drawText(QPointF(width - 12, y + 3 + painter.fontMetrics().ascent()), QStringLiteral("▶︎"));
    }
    painter.restore();
    drawKeyframeAddAtY(painter, y, !anyCurrent);
}

void DriverView::drawLeftColumnWithName(QPainter& painter, const QString& name, const QString& property, double y,
                                        const QColor& rowColour, bool selected) {
    QColor text = palette().color(QPalette::WindowText);
    QColor fade = rowColour;
    if (selected) {
        painter.fillRect(QRectF(0, y, kLeft, kRow), selectedRowColor());
        text = palette().color(QPalette::HighlightedText);
        fade = selectedRowColor();
    }
    painter.setPen(text);
    painter.drawText(QRectF(18, y + 3, 215, kRow), Qt::AlignRight | Qt::AlignTop, property);
    const double propertyWidth = property.isEmpty() ? 0 : QFontMetricsF(painter.font()).horizontalAdvance(property);
    drawTextWithFadedTruncation(painter, name, fade, text, QRectF(18, y + 3, 215 - propertyWidth, kRow));
}

void DriverView::drawKeyframeAddAtY(QPainter& painter, double y, bool add) {
    drawKeyframeButtonGlyph(painter, QPointF(kKeyframeButtonX, y + 4), add, palette().color(QPalette::WindowText));
}

// ---- Interaction ----------------------------------------------------------------------------------------------

void DriverView::mousePressEvent(QMouseEvent* event) {
    // Other buttons get the base handling; the press point is mapped into bounds coordinates.
    if (event->button() != Qt::LeftButton) return RulerView::mousePressEvent(event);
    const QPointF p = boundsToWidgetTransform().inverted().map(event->position());
    mouseDown({p.x(), p.y()}, modifierFlagsFromQt(event->modifiers()));
}

void DriverView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = boundsToWidgetTransform().inverted().map(event->position());
    mouseMoved({p.x(), p.y()});
}

void DriverView::leaveEvent(QEvent*) { mouseExited(); }

void DriverView::showEvent(QShowEvent*) { update(); }

void DriverView::wheelEvent(QWheelEvent* event) {
    UIEvent e;
    e.type = UIEventType::ScrollWheel;
    e.modifierFlags = modifierFlagsFromQt(event->modifiers());
    e.hasPreciseScrollingDeltas = !event->pixelDelta().isNull();
    // Without pixel deltas, the angle delta is divided by 120, the usual step per wheel notch.
    const QPointF delta = e.hasPreciseScrollingDeltas ? QPointF(event->pixelDelta())
                                                      : QPointF(event->angleDelta()) / 120.0;
    e.scrollingDeltaX = delta.x();
    e.scrollingDeltaY = delta.y();
    scrollView(*this, e);
}

bool DriverView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        // A pinch magnifies the timeline; other native gestures go to the base class.
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            UIEvent e;
            e.type = UIEventType::Magnify;
            e.magnification = gesture->value();
            magnifyView(*this, e);
            return true;
        }
    }
    return RulerView::event(event);
}

void DriverView::mouseDown(CGPoint point, unsigned modifiers) {
    if (!editor_) return;
    bool header = false, create = false;
    const std::optional<DriverOption> option = driverOptionAtY(static_cast<long>(point.y), &header, &create);
    const FMLinkPtr driver = option ? option->driver() : nullptr;
    const double t = timeForX(*this, point.x);

    // The remove hit area counts only on a driver row. There is no return, so the next branch
    // still runs for this same press.
    if (point.x < kRemoveDriverWidth && driver && !header && !create) {
        editor_->removeLink(driver);
        invalidateDriverChache();
    }
    // The button column only selects the driver's output layer.
    if (point.x < kButtonColumn) {
        if (driver && !create) {
            if (auto output = driver->outputLayer()) editor_->setSelection({output});
        }
        return;
    }
    if (point.x < kLeft) {
        if (!option || header) return;
        // The add row remembers its input as pending and offers the output properties in a menu.
        if (create) {
            setPendingInput(option->layer, option->property);
            popUpMenu(makeCreateDriverMenu());
        } else if (driver) {
            const FMLayerPtr input = driver->inputLayer(), output = driver->outputLayer();
            if (!input || !output) return;
            const double v = input->valueForProperty(driver->inputProperty());
            const FMKeyframePtr nearest = driver->keyframeNearest(v);
            // The button toggles: it removes the nearest keyframe when the driver can update it,
            // and otherwise adds one. A new keyframe pairs the input's current value with the
            // output's current value.
            if (nearest && driver->canUpdateKeyframe(nearest)) {
                const auto keyframes = driver->keyframes();
                const auto at = std::find(keyframes.begin(), keyframes.end(), nearest) - keyframes.begin();
                editor_->removeKeyframeAtIndex(at, driver);
            } else {
                editor_->addKeyframe(
                    std::make_shared<FMKeyframe>(v, output->valueForProperty(driver->outputProperty())), driver);
            }
        }
        return;
    }

    // Holding z zooms by one step (out with Option); holding space starts interactive zoom.
    if (VirtualKeys::isKeyCodeHeld(VirtualKeys::keyCodeForCharacter(std::string("z")))) {
        setTimelineScale(timelineScale_ * ((modifiers & ModifierFlagOption) ? zoomOutRatio() : zoomInRatio()));
        return;
    }
    if (VirtualKeys::isKeyCodeHeld(kSpaceBarCode)) {
        handleInteractiveZoom();
        return;
    }
    editor_->setHoveredLayer(nullptr);
    if (option && header) {
        // A header scrubs the input itself with a fresh option that has no driver; offset 0 makes
        // the value follow the mouse.
        handleScrubForLink(DriverOption(option->layer, option->property), 0);
        return;
    }
    const FMKeyframePtr nearest = driver ? driver->keyframeNearest(t) : nullptr;
    // Within 10 points of the nearest keyframe, the press selects it (Shift or Command extends the
    // selection) and drags it. An Option-click without a drag deletes it.
    if (nearest && std::fabs(xForTime(*this, nearest->input()) - point.x) < 10) {
        selection_.selectItem(std::make_shared<KeyframeSelectionItem>(nearest),
                              (modifiers & (ModifierFlagShift | ModifierFlagCommand)) != 0);
        update();
        const bool dragged = dragKeyframe(nearest);
        if (!dragged && (modifiers & ModifierFlagOption)) {
            const auto keyframes = driver->keyframes();
            const auto at = std::find(keyframes.begin(), keyframes.end(), nearest) - keyframes.begin();
            if (at < static_cast<std::ptrdiff_t>(keyframes.size())) editor_->removeKeyframeAtIndex(at, driver);
        }
        if (auto output = driver->outputLayer()) editor_->setSelection({output});
        return;
    }
    // Anything else starts a box selection.
    selectKeyframesInRect(boxSelect({kRow, kLeft, 0, 0}), modifiers);
}

void DriverView::popUpMenu(QMenu* menu) {
    // The menu frees itself once closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(QCursor::pos());
}

QMenu* DriverView::makeCreateDriverMenu() {
    auto* menu = new QMenu(QStringLiteral("Animation Curve"), this);
    const FMLayerList selected = editor_ ? editor_->selection() : FMLayerList{};
    // With no selection, nothing is disabled; otherwise the first selected layer decides.
    const std::set<int64_t> undrivable = selected.empty() ? std::set<int64_t>{}
                                                          : undrivablePropertiesOfLayer(selected.front());
    for (int64_t property : driverableProperties()) {
        QAction* item = menu->addAction(propertyName(property));
        item->setData(QVariant::fromValue<qlonglong>(property));
        if (undrivable.count(property)) {
            item->setEnabled(false);
        } else {
            QPointer<DriverView> self(this);
            // Disabled items get no handler; the QPointer guards a view destroyed while the menu
            // is open.
            connect(item, &QAction::triggered, this, [self, property] {
                if (self) self->propertyChanged(property);
            });
        }
    }
    return menu;
}

void DriverView::propertyChanged(int64_t outputProperty) {
    if (!layerForDriver_) return;
    const auto& list = drivers();
    int64_t index = kFMNotFound;
    const DriverOption pending(layerForDriver_, propertyForDriver_);
    // index is the option-list position just past the run of options with the pending input, or
    // kFMNotFound when that input has no option.
    auto first = std::find_if(list.begin(), list.end(), [&](const DriverOption& o) { return o.sameInput(pending); });
    if (first != list.end()) {
        auto end = std::find_if(first, list.end(), [&](const DriverOption& o) { return !o.sameInput(pending); });
        index = end - list.begin();
    }
    createDriverWithLayer(layerForDriver_, propertyForDriver_, outputProperty, index);
}

void DriverView::createDriverWithLayer(const FMLayerPtr& layer, int64_t property, int64_t outputProperty,
                                       int64_t index) {
    if (!editor_) return;
    // Adds one link per selected layer on this view's screen. A layer that cannot take the
    // property beeps and is skipped, and the others are still added.
    for (const auto& output : editor_->selection()) {
        if (!output || output->screen() != screen_) continue;
        if (undrivablePropertiesOfLayer(output).count(outputProperty)) {
            NSBeep();
            continue;
        }
        auto link = std::make_shared<FMLink>();
        link->initWithInputLayer(layer, property, output, outputProperty);
        editor_->addLink(link, editor_->currentScreen(), index);
    }
    invalidateDriverChache();
}

bool DriverView::trackScrub(const std::function<void(double)>& step) {
    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::LeftMouseDragged) |
                                eventMaskFromType(UIEventType::KeyDown);
    static_assert(kMask == 0x444);
    return trackMouseDrag(
        kMask, [&](const UIEvent& event) { step(convertPointFromWindow(this, event.locationInWindow).x); }, NSBeep);
}

bool DriverView::handleScrubForLink(const DriverOption& option, double valueOffset,
                                    std::function<void(double)> scrubbed) {
    if (!editor_ || !option.layer) return false;
    DriverScrub scrub(*editor_, *this, screen_);
    scrub.begin(option, valueOffset, std::move(scrubbed));
    // The first step at the current mouse position applies even if no drag follows.
    scrub.step(mouseLocationOutsideOfEventStream().x);
    trackScrub([&](double x) {
        scrub.markDragged();
        scrub.step(x);
    });
    return scrub.end();
}

bool DriverView::dragKeyframe(const FMKeyframePtr& keyframe) {
    if (!editor_) return false;
    KeyframeDrag drag(*editor_, *this, screen_, selection_);
    // No tracking happens for a keyframe without a driver.
    if (!drag.begin(keyframe, mouseLocationOutsideOfEventStream().x)) return false;
    trackScrub([&](double x) { drag.drag(x); });
    return drag.end();
}

double DriverView::snapValue(double value, const std::vector<FMLinkPtr>& links) const {
    return DriverScrub::snapValue(value, links, timelineScale_);
}

void DriverView::selectKeyframesInRect(CGRect rect, unsigned modifiers) {
    const CGRect b = bounds();
    // The box is clipped to the timeline area below the title bar, and its x range becomes the
    // time range t0 to t1.
    const CGRect area{{b.origin.x + kLeft, b.origin.y + kRow}, {b.size.width - kLeft, b.size.height - kRow}};
    rect = CGRectIntersection(rect, area);
    std::vector<SelectionItemPtr> items;
    if (!CGRectIsNull(rect) && !CGRectIsEmpty(rect)) {
        const double t0 = timeForX(*this, CGRectGetMinX(rect)), t1 = timeForX(*this, CGRectGetMaxX(rect));
        const double minY = CGRectGetMinY(rect), maxY = CGRectGetMaxY(rect);
        double edge = kRow;
        const DriverOption* previous = nullptr;
        // A row counts when its top + 10 lies between minY and maxY; the walk stops at the first
        // row below maxY.
        auto past = [&] { return edge + 10 > maxY; };
        for (const auto& option : drivers()) {
            if (!previous || !option.sameInput(*previous)) {
                if (previous) {
                    if (past()) break;
                    edge += kRow;
                }
                if (past()) break;
                edge += kRow;
            }
            if (auto driver = option.driver()) {
                if (past()) break;
                if (edge + 10 >= minY) {
                    for (const auto& keyframe : driver->keyframes()) {
                        // This relies on the keyframes being sorted by input: the scan stops at
                        // the first one past t1.
                        if (keyframe->input() > t1) break;
                        if (keyframe->input() >= t0) items.push_back(std::make_shared<KeyframeSelectionItem>(keyframe));
                    }
                }
                edge += kRow;
            }
            previous = &option;
        }
    }
    const bool additive = (modifiers & (ModifierFlagShift | ModifierFlagCommand)) != 0;
    // Without Shift or Command the old selection is cleared, and the editor's layer selection is
    // always emptied.
    if (!additive) selection_.deselectAll();
    selection_.select(Selection(std::move(items)), additive);
    if (editor_) editor_->setSelection({});
    update();
}

void DriverView::mouseMoved(CGPoint point) {
    if (!editor_) return;
    bool header = false, create = false;
    const std::optional<DriverOption> option = driverOptionAtY(static_cast<long>(point.y), &header, &create);
    FMLayerPtr hovered;
    // The hovered layer is the input on a header, the first selected layer on an add row, and the
    // output on a driver row.
    if (option && header) {
        hovered = option->layer;
    } else if (option && create) {
        const FMLayerList selected = editor_->selection();
        if (!selected.empty()) hovered = selected.front();
    } else if (option) {
        if (auto driver = option->driver()) hovered = driver->outputLayer();
    }
    editor_->setHoveredLayer(hovered);
}

void DriverView::mouseExited() {
    // Leaving the view clears the hover.
    if (editor_) editor_->setHoveredLayer(nullptr);
}

}  // namespace fm
