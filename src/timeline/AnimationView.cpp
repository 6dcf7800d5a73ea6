/*
 * Draws and edits the animation timeline of one event: a header with time ticks, then one row per
 * animated property of each matched layer, then rows for layers that are identical or unmatched
 * between the artboards. The rows come from a PropertyCache that is built lazily from the event
 * and dropped whenever the animation, the optional properties or the observed screens change.
 * probeY, keyframeAtPoint and keyframesInRect walk the rows in the same order that drawing uses. A
 * left click selects layers or toggles freezing in the left column; on the right it selects
 * keyframes, drags them with snapping inside an undo group, or opens the curve popover. Qt events
 * are turned into UIEvent values for these handlers, and hovering moves a one-pixel preview
 * marker.
 */
#include "timeline/AnimationView.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <map>

#include "editing/EditNotifications.h"
#include "model/FMAnimationCurve.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/foundation/Observable.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UndoManager.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/Palette.h"
#include "platform/ui/VirtualKeys.h"
#include "timeline/DriverView.h"  // headerColor, drawTextWithFadedTruncation

namespace fm {

namespace {

// Left-column clicks at or right of this x toggle freezing instead of selecting layers (see
// mouseDown).
constexpr double kFreezeColumn = 224;  // kLeftColumnWidth - 26
// A click within 5 points of a bar's start or end x counts as hitting that keyframe; box selection
// widens by the same amount.
constexpr double kKeyframeHitDistance = 5;
// The mouse must travel more than 3 points before a drag starts moving keyframes.
constexpr double kDragThreshold = 3;
// Points per second of timeline; setTimelineScale clamps the scale into this range.
constexpr double kMinimumScale = 1;
constexpr double kMaximumScale = 600;
// Upper bound for timelineOffset_; setTimelineOffset applies no lower bound.
constexpr double kMaximumOffset = 45;
// A spring curve draws a fixed 0.3-second bar whatever its duration: at scale 100 that is 30
// points.
constexpr double kSpringBarSeconds = 0.3;
// Holding the modifiers in this mask makes clicks and box selections add to the keyframe selection
// instead of replacing it.
constexpr unsigned kAddToSelectionMask = ModifierFlagShift | ModifierFlagCommand;  // 0x120000
// Key shared by cancelAndPerform and cancelPreviousPerformRequests, so a pending edited
// notification can be replaced or dropped.
const char* const kPostEditedSelector = "postAnimationEditedNotification";

const QColor& barColor() {
    static const QColor colour = QColor::fromRgbF(0.059f, 0.529f, 1.0f, 1.0f);
    return colour;
}

// An 11-point copy of the view's font, used for the bar labels.
QFont smallFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(11);
    return font;
}

// Text drawn with its top at `topLeft`.
void drawTextAt(QPainter& painter, const QString& text, CGPoint topLeft, const QColor& colour) {
    // drawText takes a baseline point, so the ascent is added to put the text's top at topLeft.
    QFontMetricsF metrics(painter.font());
    painter.setPen(colour);
    painter.drawText(QPointF(topLeft.x, topLeft.y + metrics.ascent()), text);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// An 18 × 17 diamond: orange with a dark orange edge when selected, white with a grey edge
// otherwise.
QImage makeKeyframeImage(bool selected) {
    QImage image(18, 17, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath diamond;
    diamond.moveTo(9, 2.5);
    diamond.lineTo(15, 8.5);
    diamond.lineTo(9, 14.5);
    diamond.lineTo(3, 8.5);
    diamond.closeSubpath();
    p.fillPath(diamond, selected ? QColor(255, 159, 10) : QColor(255, 255, 255));
    p.setPen(QPen(selected ? QColor(178, 100, 0) : QColor(60, 60, 60), 1));
    p.drawPath(diamond);
    return image;
}

// Any name other than DriverIconSmall draws the freeze mark, blue only for FreezeOn.
QImage makeIcon(const std::string& name) {
    QImage image(15, 15, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (name == "DriverIconSmall") {
        p.setPen(QPen(QColor(255, 149, 0), 1.5));
        p.drawEllipse(QRectF(2, 2, 11, 11));
        p.drawLine(QPointF(4, 11), QPointF(11, 4));
    } else {
        const bool on = name == "FreezeOn";
        p.setPen(QPen(on ? QColor(2, 103, 255) : QColor(160, 160, 160), 1.5));
        for (int i = 0; i < 3; ++i) {
            const double a = i * M_PI / 3;
            p.drawLine(QPointF(7.5 + 5.5 * std::cos(a), 7.5 + 5.5 * std::sin(a)),
                       QPointF(7.5 - 5.5 * std::cos(a), 7.5 - 5.5 * std::sin(a)));
        }
    }
    return image;
}

}  // namespace

// ---- Shared drawing helpers ------------------------------------------------------------------------------------

TextAttributes dictionaryWithAlign(int alignment) { return {alignment, labelColor()}; }

void drawTextInRect(QPainter& painter, const QString& text, const QRectF& rect, const TextAttributes& attributes) {
    QFontMetricsF metrics(painter.font());
    // Overlong text is cut in the middle with an ellipsis; a negative width counts as 0.
    const QString shown = metrics.elidedText(text, Qt::ElideMiddle, std::max(0.0, rect.width()));
    // Alignment code 1 is right, 2 is centred and any other value is left.
    Qt::Alignment align = attributes.alignment == 1   ? Qt::AlignRight
                          : attributes.alignment == 2 ? Qt::AlignHCenter
                                                      : Qt::AlignLeft;
    painter.setPen(attributes.foreground);
    painter.drawText(rect, int(align | Qt::AlignTop | Qt::TextSingleLine), shown);
}

const QImage& timelineImage(const std::string& name) {
    // Built once on first use; every image is drawn in code, so no resource files are read.
    static const std::map<std::string, QImage> images = {
        {"Keyframe", makeKeyframeImage(false)},
        {"SelectedKeyframe", makeKeyframeImage(true)},
        {"FreezeOn", makeIcon("FreezeOn")},
        {"FreezeOff", makeIcon("FreezeOff")},
        {"DriverIconSmall", makeIcon("DriverIconSmall")},
    };
    // Unknown names get this null image instead of failing.
    static const QImage none;
    auto it = images.find(name);
    return it == images.end() ? none : it->second;
}

// ---- Life cycle ------------------------------------------------------------------------------------------------

AnimationView::AnimationView(QWidget* parent)
    : RulerView(parent), hover_([this] { return editor_ ? editor_->currentScreen() : nullptr; }) {
    // Both observers capture this; the destructor removes their tokens before the view goes away.
    auto& center = NotificationCenter::defaultCenter();
    animationChangedToken_ = center.addObserver(AnimationChangedNotification, nullptr,
                                                [this](const Notification& n) { animationChanged(n); });
    optionalsChangedToken_ = center.addObserver(OptionalsChangedNotification, nullptr,
                                                [this](const Notification&) { invalidatePropertyCache(); });
    // A red child widget marks the hover preview time; it ignores mouse events so clicks still
    // reach this view.
    previewTimeLayer_ = new QWidget(this);
    previewTimeLayer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    previewTimeLayer_->setAutoFillBackground(true);
    QPalette red = previewTimeLayer_->palette();
    red.setColor(QPalette::Window, Qt::red);
    previewTimeLayer_->setPalette(red);
    previewTimeLayer_->hide();
    // Mouse tracking delivers moves with no button pressed, which mouseMoveEvent forwards to
    // mouseMoved for hover previews.
    setMouseTracking(true);
}

AnimationView::~AnimationView() {
    // Pending delayed calls, such as advice redraws and edited posts, are cancelled first so that
    // none runs after the view is destroyed.
    cancelAll(this);
    auto& center = NotificationCenter::defaultCenter();
    center.removeObserver(animationChangedToken_);
    center.removeObserver(optionalsChangedToken_);
    stopObservingScreens();
    closeCurvePopoverIfOpen();
    // Passing null removes the selection observer from the current editor.
    setEditor(nullptr);
}

void AnimationView::setEditor(const FMEditControllerPtr& editor) {
    // The same observer object is kept across editors and moved from the old one to the new one.
    if (editor_ && selectionObserver_) editor_->removeObserver(selectionObserver_.get(), "selection");
    editor_ = editor;
    if (!editor_) return;
    // Created once, on the first non-null editor.
    if (!selectionObserver_)
        selectionObserver_ = KVOFunctionObserver::make(
            [this](const std::string&, Observable*, const KVOChange&, void*) { update(); });
    editor_->addObserver(selectionObserver_, "selection", 0);
}

void AnimationView::setEvent(const FMEventPtr& event) {
    // The old event's preview and screen observers are stopped before it is replaced; the cache is
    // then dropped, the new screens are observed and the scroll position returns to the top left.
    stopPreviewing();
    stopObservingScreens();
    event_ = event;
    invalidatePropertyCache();
    observeScreensOfEvent();
    setBoundsOrigin({0, 0});
}

void AnimationView::observeScreensOfEvent() {
    if (!event_) return;
    auto& center = NotificationCenter::defaultCenter();
    auto invalidate = [this](const Notification&) { invalidatePropertyCache(); };
    // The destination and the source artboard are each observed only when present, and every token
    // is kept for stopObservingScreens.
    if (auto destination = event_->destination())
        screenTokens_.push_back(center.addObserver(ScreenAffectedNotification, destination.get(), invalidate));
    if (auto artboard = event_->sourceArtboard())
        screenTokens_.push_back(center.addObserver(ScreenAffectedNotification, artboard.get(), invalidate));
}

void AnimationView::stopObservingScreens() {
    for (auto token : screenTokens_) NotificationCenter::defaultCenter().removeObserver(token);
    screenTokens_.clear();
}

void AnimationView::animationChanged(const Notification& notification) {
    // Only notifications whose object is this view's editor count; with no editor set all of them
    // are ignored.
    if (!editor_ || notification.object != editor_.get()) return;
    update();
    stopPreviewing();
}

void AnimationView::invalidatePropertyCache() {
    // Only dropped: the next propertyCache() call rebuilds it from the current event.
    propertyCache_.reset();
    stopPreviewing();
    update();
}

const PropertyCache& AnimationView::propertyCache() {
    if (!propertyCache_) {
        // rowCount_ reads 0 while the build runs and takes the cache's count once it is done.
        rowCount_ = 0;
        propertyCache_ = std::make_unique<PropertyCache>(buildPropertyCache(event_.get()));
        rowCount_ = propertyCache_->rowCount;
    }
    return *propertyCache_;
}

void AnimationView::setTimelineOffset(double offset) {
    // Only capped from above, then the preview marker is moved to match the new offset.
    timelineOffset_ = std::min(offset, kMaximumOffset);
    update();
    updatePreviewTimePosition();
}

void AnimationView::setTimelineScale(double scale) {
    // A scale of 1000 becomes 600 and one of 0.5 becomes 1.
    timelineScale_ = std::clamp(scale, kMinimumScale, kMaximumScale);
    update();
    updatePreviewTimePosition();
}

void AnimationView::boundsDidChange() {
    RulerView::boundsDidChange();
    updatePreviewTimePosition();
}

double AnimationView::widthForKeyframe(const FMAnimationInfo& info) const {
    auto curve = info.curve();
    if (curve && curve->type() == AnimationType::Spring) return kSpringBarSeconds * timelineScale_;
    // A 0.5-second visible duration at scale 100 gives a bar 50 points wide.
    return info.visibleDuration() * timelineScale_;
}

bool AnimationView::layerSelected(const FMLayerPtr& layer) const {
    if (!editor_ || !layer) return false;
    // Layers are compared by pointer with each selected item.
    for (const auto& selected : editor_->selection())
        if (selected == layer) return true;
    return false;
}

// ---- Drawing ---------------------------------------------------------------------------------------------------

void AnimationView::paintEvent(QPaintEvent*) {
    // A hidden view paints nothing.
    if (isHidden()) return;
    QPainter painter(this);
    // Drawing works in bounds coordinates; the transform maps a scrolled origin onto the widget.
    painter.setTransform(boundsToWidgetTransform());
    // The whole bounds is always passed as the dirty rect.
    drawRect(painter, bounds());
}

void AnimationView::showEvent(QShowEvent* event) {
    RulerView::showEvent(event);
    update();
}

QColor AnimationView::rowColor(double y) const {
    // Stripes alternate every kRowHeight by the parity of the integer row index; dark mode uses
    // darker greys.
    const bool odd = (static_cast<long>(y) / kRowHeight) % 2 != 0;
    const double white = isDark(this) ? (odd ? 0.12 : 0.11) : (odd ? 0.97 : 0.99);
    return QColor::fromRgbF(white, white, white, 1);
}

void AnimationView::drawRect(QPainter& painter, const CGRect& dirtyRect) {
    const CGRect b = bounds();
    const double top = b.origin.y;
    // y = kRowHeight is row 1, so the background and the left column take the odd-row grey.
    const QColor leftColumn = rowColor(kRowHeight);
    painter.fillRect(QRectF(dirtyRect.origin.x, dirtyRect.origin.y, dirtyRect.size.width, dirtyRect.size.height),
                     leftColumn);
    painter.fillRect(QRectF(0, top, kLeftColumnWidth, b.size.height), leftColumn);

    QString advice;
    bool adviceGiven = false;
    if (event_) {
        auto destination = event_->destination();
        auto destinationScreen = destination ? destination->screen() : nullptr;
        // A destination without a screen means the message goes to the parent; a destination
        // screen that is the source artboard itself means a message to a component. Either case
        // shows advice instead of rows.
        if (!destinationScreen) {
            advice = qs(localized("This event sends a message to the component's parent"));
            adviceGiven = true;
        } else if (destinationScreen == event_->sourceArtboard()) {
            advice = qs(format(localized("This is event sends a message to the \"%@\" component"),
                               destination->name().value_or("")));
            adviceGiven = true;
        }
    }
    bool drewRows = false;
    // Rows are drawn when any of the four cache lists is non-empty.
    if (event_ && !adviceGiven) {
        const PropertyCache& cache = propertyCache();
        if (!cache.entries.empty() || !cache.identicalLayers.empty() || !cache.unmatchedDestinationLayers.empty() ||
            !cache.unmatchedSourceLayers.empty()) {
            // Rows start under the header row, and y carries on from the property rows into the
            // layer rows.
            double y = kRowHeight;
            drawPropertyRows(painter, y);
            drawLayerRows(painter, y);
            drewRows = true;
        }
    }
    if (!drewRows) {
        // Advice from the editor's state is used only when the event gave none and no rows were
        // drawn.
        if (!adviceGiven) advice = adviceForCurrentState();
        if (!advice.isEmpty()) drawAdvice(painter, advice);
    }

    // The header is drawn after the rows so that it covers them at the scrolled top.
    drawHeader(painter);
    painter.save();
    // Multiply blending darkens what lies beneath with 3-point shadows right of the left column
    // and under the header.
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    QColor shadow = QColor::fromRgbF(0, 0, 0, 0.15);
    QColor clear = QColor::fromRgbF(0, 0, 0, 0);
    QLinearGradient columnShadow(kLeftColumnWidth, 0, kLeftColumnWidth + 3, 0);
    columnShadow.setColorAt(0, shadow);
    columnShadow.setColorAt(1, clear);
    painter.fillRect(QRectF(kLeftColumnWidth, top, 3, b.size.height), columnShadow);
    QLinearGradient headerShadow(0, top + kRowHeight, 0, top + kRowHeight + 3);
    headerShadow.setColorAt(0, shadow);
    headerShadow.setColorAt(1, clear);
    painter.fillRect(QRectF(0, top + kRowHeight, b.size.width, 3), headerShadow);
    painter.restore();
}

// The checks run in order and the first match wins: an empty screen, then a single artboard, then
// no transitions, then no event.
QString AnimationView::adviceForCurrentState() const {
    auto screen = editor_ ? editor_->currentScreen() : nullptr;
    if (!screen) return {};
    if (screen->countOfSublayers() == 0)
        return qs(localized("Add a layer or drag in an image to have something to animate"));
    auto prototype = screen->prototype();
    if (prototype && prototype->countOfScreens() == 1)
        return qs(localized("An animation requires two artboards. Select current artboard and duplicate it (Cmd + D)"));
    if (prototype && prototype->countOfTransitions() == 0)
        return qs(localized("Select a layer, click the lightning button, and click \"Tap\" to add a transition."));
    if (!event_) return qs(localized("Select a transition arrow to animate"));
    return {};
}

void AnimationView::drawAdvice(QPainter& painter, const QString& advice) {
    drawTextAt(painter, advice, {255, 24}, labelColor(this));
    // Every draw of advice schedules schedualedDraw for 2 seconds later, replacing any request
    // still pending.
    cancelAndPerform(
        this, "schedualedDraw", [this] { schedualedDraw(); }, 2);
}

void AnimationView::drawPropertyRows(QPainter& painter, double& y) {
    const CGRect b = bounds();
    const double top = b.origin.y, bottom = b.origin.y + b.size.height, width = b.size.width;
    const QColor leftColumn = rowColor(kRowHeight);
    QFontMetricsF metrics(painter.font());
    // Each entry is a group of consecutive rows, one per property; y advances for every row, even
    // those off screen, so later rows keep their places.
    for (const PropertyCacheEntry& entry : propertyCache().entries) {
        const FMLayerPtr& d = entry.layer;
        const double groupTop = y;
        const bool selected = layerSelected(d) || layerSelected(entry.sourceLayer);
        const double groupHeight = double(entry.properties.size()) * kRowHeight;
        if (selected) painter.fillRect(QRectF(0, y, kLeftColumnWidth, groupHeight), selectedRowColor());
        const QColor nameColour = selected ? QColor(Qt::white) : labelColor(this);
        bool nameDrawn = false;
        for (int64_t id : entry.properties) {
            // Only rows that overlap the visible bounds are drawn.
            if (top <= y + kRowHeight && bottom > y) {
                painter.fillRect(QRectF(kLeftColumnWidth, y, width - kLeftColumnWidth, kRowHeight), rowColor(y));
                const QString propertyName = qs(stringForValueType(id));
                if (!nameDrawn) {
                    // The layer name is drawn once per group, at the group's top, and its width
                    // leaves room for the right-aligned property name: 228 minus that name's
                    // width.
                    const double room = 228 - metrics.horizontalAdvance(propertyName);
                    drawTextWithFadedTruncation(painter, qs(d->name().value_or("")),
                                                selected ? selectedRowColor() : leftColumn, nameColour,
                                                QRectF(3, groupTop + 2, room, kRowHeight));
                    nameDrawn = true;
                }
                // The property name is right-aligned in a 228-point box, next to the icon at x
                // 234.
                drawTextInRect(painter, propertyName, QRectF(3, y + 2, 228, kRowHeight), {1, nameColour});
                const bool frozen = d->isPropertyFrozen(id);
                if (frozen) {
                    drawTextAt(painter, qs(localized("Frozen")), {254, y + 2}, QColor::fromRgbF(0.008f, 0.404f, 1.0f));
                } else if (id == PropertyId::ComponentArtboard) {
                    drawTextAt(painter, qs(localized("Enter Component To Edit Internal Animations")), {254, y + 2},
                               grayColor());
                } else if (propertyHasNoKeyframes(id)) {
                    drawTextAt(painter, qs(localized("Not Animatable")), {254, y + 2}, grayColor());
                } else {
                    drawBar(painter, d, id, y);
                }
                // Icon priority: driven first, then frozen, then not frozen.
                const char* icon = isDrivenProperty(d, id) ? "DriverIconSmall" : frozen ? "FreezeOn" : "FreezeOff";
                painter.drawImage(QRectF(234, y + 2, 15, 15), timelineImage(icon));
            }
            y += kRowHeight;
        }
        // A one-point grid line closes each layer group.
        painter.fillRect(QRectF(0, y - 1, width, 1), gridColor(this));
    }
}

void AnimationView::drawBar(QPainter& painter, const FMLayerPtr& layer, int64_t property, double y) {
    const double width = bounds().size.width;
    auto info = layer->animationInfoForProperty(property);
    painter.save();
    // Everything drawn for the bar is clipped to the row's part right of the left column.
    painter.setClipRect(QRectF(kLeftColumnWidth, y, width - kLeftColumnWidth, kRowHeight), Qt::IntersectClip);
    const double w = widthForKeyframe(*info);
    const double s = xForTime(*this, info->delay());
    const double x0 = std::floor(s);
    // The start is floored and the end ceiled to whole pixels: s = 100.4 and w = 50 give x0 = 100
    // and x1 = 151. Bars 2 points wide or less collapse to x0.
    const double x1 = w <= 2 ? x0 : std::ceil(s + w);
    // normalized() flips the negative width that a collapsed bar (x1 == x0) would give.
    painter.fillRect(QRectF(x0 + 1, y + 4, x1 - x0 - 1, 13).normalized(), barColor());

    const bool spring = info->curve() && info->curve()->type() == AnimationType::Spring;
    // Springs fade out over 10 points instead of showing an end keyframe, matching
    // keyframeAtPoint, which never selects a spring's end.
    if (spring) {
        QLinearGradient fade(x1, 0, x1 + 10, 0);
        fade.setColorAt(0, barColor());
        QColor clear = barColor();
        clear.setAlphaF(0);
        fade.setColorAt(1, clear);
        painter.fillRect(QRectF(x1, y + 4, 10, 13), fade);
    } else {
        const bool endSelected = selectedKeyframes_.containsLayer(layer, property, 1);
        painter.drawImage(QPointF(x1 - 9, w <= 2 ? y : y + 2),
                          timelineImage(endSelected ? "SelectedKeyframe" : "Keyframe"));
    }
    const bool startSelected = selectedKeyframes_.containsLayer(layer, property, 0);
    painter.drawImage(QPointF(x0 - 9, w <= 2 ? y + 4 : y + 2),
                      timelineImage(startSelected ? "SelectedKeyframe" : "Keyframe"));

    painter.setFont(smallFont(font()));
    const QColor tick = namedColor("TickColor", this);
    // The delay label is right-aligned to end 8 points left of the bar's start.
    drawTextInRect(painter, QString::asprintf("%.2fs", info->delay()), QRectF(x0 - 208, y + 3, 200, kRowHeight),
                   {1, tick});
    drawTextAt(painter, QString::asprintf("%.2fs", info->visibleDuration()), {x1 + 10, y + 3}, tick);

    const double left = std::max(x0, double(kLeftColumnWidth)) + 8;
    // The room is the visible part of the bar minus 16 points of padding: a bar from x 300 to 400
    // in a 1000-wide view gives room 84, with the label starting at 308.
    const double room = x1 - std::max(x0, double(kLeftColumnWidth)) - std::max(x1 - width, 0.0) - 16;
    if (room > 5) {
        QString label = qs(info->curve() ? info->curve()->displayName() : std::string()) + QString::fromUtf8(" \u25BE");
        // A curve name that does not fit falls back to the triangle alone.
        if (QFontMetricsF(painter.font()).horizontalAdvance(label) > room) label = QString::fromUtf8("\u25BE");
        drawTextInRect(painter, label, QRectF(left, y + 3, room, kRowHeight), {2, Qt::white});
    }
    painter.restore();
}

void AnimationView::drawLayerRows(QPainter& painter, double& y) {
    const CGRect b = bounds();
    const double top = b.origin.y, bottom = b.origin.y + b.size.height, width = b.size.width;
    const PropertyCache& cache = propertyCache();
    auto drawList = [&](const FMLayerList& layers, bool identical) {
        for (const FMLayerPtr& layer : layers) {
            if (top <= y + kRowHeight && bottom > y) {
                QColor text = labelColor(this);
                if (layerSelected(layer)) {
                    painter.fillRect(QRectF(0, y, kLeftColumnWidth, kRowHeight), selectedRowColor());
                    text = selectedTextColor(this);
                }
                painter.fillRect(QRectF(kLeftColumnWidth, y, width - kLeftColumnWidth, kRowHeight), rowColor(y));
                painter.fillRect(QRectF(0, y - 1, width, 1), gridColor(this));
                // Identical layers without a super picture stand for the artboards themselves.
                const QString name = identical && !layer->superPicture() ? qs(localized("The Artboards"))
                                                                         : qs(layer->name().value_or(""));
                drawTextInRect(painter, name, QRectF(3, y + 2, 246, kRowHeight), {0, text});
                const QString note = identical
                                         ? qs(localized("Properties are identical, change a property to animate."))
                                         : qs(format(localized("Animate by naming a layer on both artboards \"%@\""),
                                                     layer->name().value_or("")));
                drawTextAt(painter, note, {254, y + 2}, grayColor());
            }
            y += kRowHeight;
        }
    };
    // This list order must match the order probeY walks.
    drawList(cache.identicalLayers, true);
    drawList(cache.unmatchedDestinationLayers, false);
    drawList(cache.unmatchedSourceLayers, false);
}

void AnimationView::drawHeader(QPainter& painter) {
    const CGRect b = bounds();
    const double top = b.origin.y;
    painter.fillRect(QRectF(0, top, b.size.width, kRowHeight), headerColor());
    drawTicks(*this, painter, top, 1, "s");
    auto destination = event_ ? event_->destination() : nullptr;
    if (destination && destination->name()) {
        drawTextInRect(painter, qs(format(localized("Any Artboard to %@"), *destination->name())),
                       QRectF(0, top + 3, kLeftColumnWidth, kRowHeight), dictionaryWithAlign(2));
    }
    painter.fillRect(QRectF(0, top + kRowHeight, b.size.width, 1), gridColor(this));
}

// ---- Lookups ---------------------------------------------------------------------------------------------------

void AnimationView::probeY(int y, FMLayerPtr* layer, int64_t* property, FMLayerPtr* sourceLayer) {
    // Nothing is written unless both layer and property are given.
    if (!layer || !property) return;
    // Outputs are cleared first, so a y that hits no row leaves them null and 0.
    layer->reset();
    *property = 0;
    if (sourceLayer) sourceLayer->reset();
    const PropertyCache& cache = propertyCache();
    double y0 = kRowHeight;
    for (const PropertyCacheEntry& entry : cache.entries) {
        // The row index within the group: with y = y0 + 2.5 × kRowHeight, r = 2 picks the group's
        // third property.
        const double r = std::floor((y - y0) / kRowHeight);
        const double n = double(entry.properties.size());
        if (r >= 0 && r < n) {
            *layer = entry.layer;
            *property = entry.properties[size_t(r)];
            if (sourceLayer) *sourceLayer = entry.sourceLayer;
            return;
        }
        y0 += n * kRowHeight;
    }
    // Past the property groups, layer rows are counted straight through the three lists;
    // sourceLayer stays null for them.
    double k = std::floor((y - y0) / kRowHeight);
    if (k < 0) return;
    for (const FMLayerList* list :
         {&cache.identicalLayers, &cache.unmatchedDestinationLayers, &cache.unmatchedSourceLayers}) {
        if (k < double(list->size())) {
            *layer = (*list)[size_t(k)];
            return;
        }
        k -= double(list->size());
    }
}

std::unique_ptr<AnimationKeyframeContainer> AnimationView::keyframeAtPoint(CGPoint point, const FMLayerPtr& layer,
                                                                           int64_t property) {
    auto found = std::make_unique<AnimationKeyframeContainer>();
    // An empty container means nothing was hit; frozen or unanimatable properties never hit.
    if (!layer || propertyHasNoKeyframes(property) || layer->isPropertyFrozen(property)) return found;
    auto info = layer->animationInfoForProperty(property);
    const bool spring = info->curve() && info->curve()->type() == AnimationType::Spring;
    const double a = xForTime(*this, info->delay());
    const double c = a + widthForKeyframe(*info) + 0.01;
    const double x = point.x;
    const bool nearStart = std::fabs(x - a) < kKeyframeHitDistance;
    const bool nearEnd = std::fabs(x - c) < kKeyframeHitDistance;
    // The start is tested first, so when both ends are within 5 points, as on a short bar, the
    // start wins.
    if (nearStart) {
        found->selectLayer(layer, property, AnimationSelectionType::Start);
    } else if (nearEnd) {
        if (!spring) found->selectLayer(layer, property, AnimationSelectionType::End);
    } else if (a < x && x < c) {
        found->selectLayer(layer, property, AnimationSelectionType::Start);
        if (!spring) found->selectLayer(layer, property, AnimationSelectionType::End);
    }
    return found;
}

std::unique_ptr<AnimationKeyframeContainer> AnimationView::keyframesInRect(CGRect rect) {
    auto found = std::make_unique<AnimationKeyframeContainer>();
    const CGRect r = CGRectStandardize(rect);
    // The rect is widened by 5 points horizontally; a row counts vertically when its centre, y +
    // 10, lies inside.
    const double minX = r.origin.x - kKeyframeHitDistance, maxX = r.origin.x + r.size.width + kKeyframeHitDistance;
    const double minY = r.origin.y, maxY = r.origin.y + r.size.height;
    double y = kRowHeight;
    for (const PropertyCacheEntry& entry : propertyCache().entries) {
        for (int64_t id : entry.properties) {
            // Rows are walked top down, so the walk stops at the first row below the rect.
            if (y > maxY) return found;
            const double centre = y + 10;
            const FMLayerPtr& layer = entry.layer;
            if (centre >= minY && centre <= maxY && !propertyHasNoKeyframes(id) && !layer->isPropertyFrozen(id)) {
                auto info = layer->animationInfoForProperty(id);
                const double start = xForTime(*this, info->delay());
                if (start >= minX && start <= maxX) found->selectLayer(layer, id, AnimationSelectionType::Start);
                const bool spring = info->curve() && info->curve()->type() == AnimationType::Spring;
                const double end = start + widthForKeyframe(*info);
                if (!spring && end >= minX && end <= maxX) found->selectLayer(layer, id, AnimationSelectionType::End);
            }
            y += kRowHeight;
        }
    }
    return found;
}

bool AnimationView::addKeyframes(const AnimationKeyframeContainer& keyframes) {
    // select reports whether the selection changed; the modifiers decide whether the keyframes are
    // added or replace the selection.
    const bool changed = selectedKeyframes_.select(keyframes, modifierPressed(kAddToSelectionMask));
    update();
    return changed;
}

// ---- Snapping and dragging -------------------------------------------------------------------------------------

std::vector<double> AnimationView::snappableKeyframeTimes() {
    return fm::snappableKeyframeTimes(propertyCache().entries, selectedKeyframes_);
}

double AnimationView::snapTimeForTime(double t, const std::vector<double>& times) const {
    return fm::snapTimeForTime(t, times, timelineScale_);
}

bool AnimationView::dragKeyframeAtX(double x0) {
    // Without a keyframe to move (a Shift-click just deselected it) the loop still runs to the mouse-up.
    SelectionItemPtr representative = editor_ ? selectedKeyframes_.nearestToTime(timeForX(*this, x0)) : nullptr;
    // Snap targets are computed once before the drag and reused for every event.
    const std::vector<double> targets = snappableKeyframeTimes();
    auto undo = editor_ ? editor_->undoManager() : nullptr;
    bool started = false;
    double grabOffset = 0;

    constexpr EventMask kMask = 0x2444;  // mouse up, dragged, key down, application-defined
    trackMouseDrag(
        kMask,
        [&](const UIEvent& event) {
            const double x = convertPointFromView(event.locationInWindow, nullptr).x;
            if (!started) {
                // Nothing starts until the mouse has moved more than kDragThreshold from the
                // press.
                if (!representative || std::fabs(x - x0) <= kDragThreshold) return;
                if (undo) undo->beginUndoGrouping();
                selectedKeyframes_.prepareUndo(*editor_);
                for (const auto& item : selectedKeyframes_.contents()) {
                    auto* a = dynamic_cast<AnimationSelection*>(item.get());
                    if (!a || a->type() == AnimationSelectionType::WholeBar) continue;
                    auto info = a->info();
                    // Selected ends whose curve is NoAnimation get a Default curve with duration 0
                    // inside the undo group before anything moves.
                    if (!info->curve() || info->curve()->type() != AnimationType::NoAnimation) continue;
                    info->setDuration(0);
                    info->setCurve(FMAnimationCurve::curveWithType(AnimationType::Default));
                    a->setInfo(info);
                }
                keyframeBeingDragged_ = representative;
                // The grab offset keeps the keyframe's position relative to the mouse: a keyframe
                // at 1.0 s grabbed at 1.1 s gives 0.1, so the mouse at 1.6 s aims it at 1.5 s
                // before snapping.
                grabOffset = timeForX(*this, x) - representative->time();
                started = true;  // this event moves nothing yet
                return;
            }
            const double t = snapTimeForTime(timeForX(*this, x) - grabOffset, targets);
            selectedKeyframes_.moveRepresentative(*representative, t);
            update();
        },
        [] { NSBeep(); });
    // The undo group is closed only when the drag opened one.
    if (started && undo) {
        undo->setOriginalActionName(localized("Move Keyframe"));
        undo->endUndoGrouping();
    }
    update();
    // Cleared only after the tracking loop ends, so the dragged keyframe stays known through the
    // final redraw.
    keyframeBeingDragged_.reset();
    return started;
}

// ---- Curve changes ---------------------------------------------------------------------------------------------

void AnimationView::applyChangedInfo(const FMAnimationInfo& info) {
    // The undo state is recorded before the curve changes.
    if (editor_) selectedKeyframes_.prepareUndo(*editor_);
    // The bars get a curve of their own: the popover goes on editing its info's curve in place, and a bar's
    // curve must not change before the next report (whose undo registers the curve as it stands).
    selectedKeyframes_.setCurve(*info.copy());
    update();
    // The post is delayed 0.01 s and re-armed on every report, so a quick run of popover changes
    // sends one notification.
    cancelAndPerform(
        this, kPostEditedSelector, [this] { postAnimationEditedNotification(); }, 0.01);
}

void AnimationView::postAnimationEditedNotification() {
    stopPreviewing();
    // A direct post cancels any delayed one, so the same edit is not announced twice.
    cancelPreviousPerformRequests(this, kPostEditedSelector);
    if (!event_) return;
    NotificationCenter::defaultCenter().post(FMAnimationEditedNotification, editor_,
                                             Value::Dictionary{{"event", Value(event_)}});
}

// ---- Mouse -----------------------------------------------------------------------------------------------------

void AnimationView::mouseDown(const UIEvent& event) {
    // Remembered so that a click which only closes the popover does not reopen it below.
    const bool popoverWasOpen = closeCurvePopoverIfOpen();
    previewTimeLayer_->hide();
    // With the space bar held the click starts an interactive zoom instead.
    if (VirtualKeys::isKeyCodeHeld(kSpaceBarCode)) {
        handleInteractiveZoom();
        return;
    }
    const CGPoint p = convertPointFromView(event.locationInWindow, nullptr);
    // Clicks on the header row are ignored.
    if (p.y <= bounds().origin.y + kRowHeight) return;
    FMLayerPtr layer, source;
    int64_t property = 0;
    probeY(static_cast<int>(std::floor(p.y)), &layer, &property, &source);

    if (p.x < kLeftColumnWidth) {
        if (!layer || !editor_) return;
        // The left part of the column, or any row without a source layer, selects; the freeze area
        // toggles freezing unless the property is driven.
        if (p.x < kFreezeColumn || !source) {
            // A matched row selects its layer on both artboards.
            editor_->setSelection(source ? FMLayerList{layer, source} : FMLayerList{layer});
        } else if (!isDrivenProperty(layer, property)) {
            editor_->setLayerPropertyFrozen(layer, property, !layer->isPropertyFrozen(property));
            // Freezing is announced at once rather than through the delayed post.
            postAnimationEditedNotification();
        }
        return;
    }

    auto hit = keyframeAtPoint(p, layer, property);
    if (!hit->hasContents()) {
        // No keyframe was hit: a box selection runs, and without the modifiers the old selection
        // is cleared first.
        const CGRect swept = boxSelect({static_cast<double>(kRowHeight), static_cast<double>(kLeftColumnWidth), 0, 0});
        if (!modifierPressed(kAddToSelectionMask)) selectedKeyframes_.deselectAll();
        addKeyframes(*keyframesInRect(swept));
        return;
    }
    const bool changed = addKeyframes(*hit);
    const bool moved = dragKeyframeAtX(p.x);
    if (moved) {
        postAnimationEditedNotification();
        // After a drag the hover preview gets a dead zone at the mouse position.
        hover_.setDeadZone(mouseLocationOutsideOfEventStream());
    }
    auto* first = dynamic_cast<AnimationSelection*>(hit->contents().front().get());
    const bool hitWholeBar = first && first->type() == AnimationSelectionType::WholeBar;
    // The popover opens only when nothing moved, and either the click left the selection unchanged
    // with no popover open before, or it replaced the selection with a whole bar.
    if (!moved && ((!changed && !popoverWasOpen) || (changed && !modifierPressed(kAddToSelectionMask) && hitWholeBar)))
        showCurvePopover(event, selectedKeyframes_.representativeInfo());
}

void AnimationView::mouseMoved(const UIEvent&) {
    PreviewControl* player = preview();
    // No hover previews while the preview control is recording.
    if (player && player->isRecording()) return;
    if (!event_) {
        stopPreviewing();
        return;
    }
    const CGPoint p = mouseLocationOutsideOfEventStream();
    FMLayerPtr layer;
    int64_t property = 0;
    probeY(static_cast<int>(std::floor(p.y)), &layer, &property);
    if (editor_) editor_->setHoveredLayer(layer);
    // The marker moves only when hover_ reports a change.
    if (hover_.mouseMoved(event_, p, timeForX(*this, p.x))) updatePreviewTimePosition();
}

void AnimationView::mouseExited() {
    hover_.mouseExited();
    updatePreviewTimePosition();
}

void AnimationView::stopPreviewing() {
    hover_.stopPreviewing();
    updatePreviewTimePosition();
}

void AnimationView::updatePreviewTimePosition() {
    if (!previewTimeLayer_) return;
    const double t = hover_.previewTime();
    // A negative time means no preview, and the marker is hidden.
    if (t < 0) {
        previewTimeLayer_->hide();
        return;
    }
    // The marker's place in bounds coordinates, in the view's pixels.
    const QPointF at = boundsToWidgetTransform().map(QPointF(std::round(xForTime(*this, t)), bounds().origin.y));
    // The marker is 1 pixel wide and as tall as the view.
    previewTimeLayer_->setGeometry(int(std::lround(at.x())), int(std::lround(at.y())), 1, height());
    previewTimeLayer_->show();
}

void AnimationView::scrollWheel(const UIEvent& event) { scrollView(*this, event); }

void AnimationView::magnifyWithEvent(const UIEvent& event) { magnifyView(*this, event); }

// ---- Qt events -------------------------------------------------------------------------------------------------

UIEvent AnimationView::eventFromQt(QEvent* qtEvent) const {
    UIEvent event;
    event.window = window();
    if (auto* mouse = dynamic_cast<QMouseEvent*>(qtEvent)) {
        // The event position made relative to the window, as the handlers expect.
        const QPointF inWindow = QPointF(mapTo(window(), QPoint(0, 0))) + mouse->position();
        event.locationInWindow = {inWindow.x(), inWindow.y()};
        event.modifierFlags = modifierFlagsFromQt(mouse->modifiers());
        event.clickCount = qtEvent->type() == QEvent::MouseButtonDblClick ? 2 : 1;
    } else if (auto* wheel = dynamic_cast<QWheelEvent*>(qtEvent)) {
        const QPointF inWindow = QPointF(mapTo(window(), QPoint(0, 0))) + wheel->position();
        event.locationInWindow = {inWindow.x(), inWindow.y()};
        event.modifierFlags = modifierFlagsFromQt(wheel->modifiers());
        event.hasPreciseScrollingDeltas = !wheel->pixelDelta().isNull();
        // Pixel deltas are preferred; otherwise the angle delta is divided by 120, so one wheel
        // notch of 120 counts as 1.
        const QPointF delta = event.hasPreciseScrollingDeltas ? QPointF(wheel->pixelDelta())
                                                              : QPointF(wheel->angleDelta()) / 120.0;
        event.scrollingDeltaX = delta.x();
        event.scrollingDeltaY = delta.y();
    }
    return event;
}

void AnimationView::mousePressEvent(QMouseEvent* event) {
    // Only the left button reaches mouseDown.
    if (event->button() == Qt::LeftButton) mouseDown(eventFromQt(event));
}

void AnimationView::mouseMoveEvent(QMouseEvent* event) {
    // Only moves with no button held count as hovering; drags are read by trackMouseDrag's own
    // loop.
    if (event->buttons() == Qt::NoButton) mouseMoved(eventFromQt(event));
}

void AnimationView::leaveEvent(QEvent*) { mouseExited(); }

void AnimationView::wheelEvent(QWheelEvent* event) { scrollWheel(eventFromQt(event)); }

bool AnimationView::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        // Pinch zooms reach magnifyWithEvent with only the magnification set; other gestures go to
        // RulerView.
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            UIEvent e;
            e.magnification = gesture->value();
            magnifyWithEvent(e);
            return true;
        }
    }
    return RulerView::event(event);
}

}  // namespace fm
