// The canvas's event arrows, its event button, the link drag and the events it makes.
#include "canvas/CanvasLinking.h"

#include <QApplication>
#include <QCursor>
#include <QGraphicsDropShadowEffect>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_set>

#include "canvas/CanvasColours.h"
#include "canvas/CanvasOverlays.h"
#include "canvas/FMCanvasEditorView.h"
#include "canvas/FMEventView.h"
#include "editing/EditNotifications.h"
#include "model/FMEvent.h"
#include "model/PropertyIds.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/ui/EventTracker.h"
#include "platform/ui/Palette.h"
#include "platform/ui/Popover.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

// Stands for "the pointer has moved more than 4 points since the last press". Once pressPoint
// holds it, a LeftMouseUp is treated as a drop. A release near the press point is skipped, so a
// link can be made by dragging or by clicking, moving and clicking again.
constexpr CGPoint kMovedSentinel{-55555, -55555};
// The dwell countdown in Periodic ticks. The tracker is started at 1/60 s a tick, so 30 ticks over
// a component instance is about half a second before its strip opens.
constexpr int kDwellTicks = 30;
// The line's progress shows only over the last 25 ticks. Ticks 30 to 26 show 0, tick 25 shows 1 -
// 24/25 = 0.04, and tick 2 shows 1 - 1/25 = 0.96. Tick 1 opens the popover.
constexpr int kDwellProgressTicks = 25;
// Seconds for the pulse border to grow from 0 to full width, and again to shrink back.
constexpr double kPulseDuration = 0.6;

// Answers null for an event with no destination layer, or a destination that reports no screen.
FMScreenPtr destinationScreenOf(const FMEvent& event) {
    const FMLayerPtr destination = event.destination();
    return destination ? destination->screen() : nullptr;
}

// The component an entry of a component stack entered (the instance's component prototype).
FMPrototypePtr componentOfEntry(const EditorStatePtr& entry) {
    const FMLayerPtr instance = entry ? entry->component() : nullptr;
    const auto screen = instance ? instance->componentScreen() : nullptr;
    return screen ? screen->prototype() : nullptr;
}

// Unlike componentOfEntry, this is the screen that holds the instance, which is the level the
// stack entry was entered from.
FMScreenPtr screenOfEntry(const EditorStatePtr& entry) {
    const FMLayerPtr instance = entry ? entry->component() : nullptr;
    return instance ? instance->screen() : nullptr;
}

// The localized "Message 1", passed through uniqueString against every name in `used`.
std::string newMessageName(const std::set<std::string>& used) { return uniqueString(localized("Message 1"), used); }

}  // namespace

// ---- Arrow order and levels ----------------------------------------------------------------------------------------

std::vector<ArrowPlacement> arrowPlacements(const FMPrototype& prototype, const FMScreenPtr& currentScreen) {
    // A screen's index in this list is its column. The arrow levels are packed over the gaps
    // between neighbouring columns.
    const std::vector<FMScreenPtr> screens = prototype.screens();
    std::vector<FMEventPtr> events = prototype.transitions();
    // Null transitions are dropped before counting, so `t` is the number of real events.
    events.erase(std::remove(events.begin(), events.end(), nullptr), events.end());
    std::vector<ArrowPlacement> out;
    // Without events or screens no placement is made, and updateEvents then removes every arrow.
    if (events.empty() || screens.empty()) return out;

    const size_t n = screens.size(), t = events.size();
    // Answers nullopt for a null screen or one this prototype does not list.
    auto indexOf = [&](const FMScreenPtr& screen) -> std::optional<size_t> {
        if (!screen) return std::nullopt;
        auto it = std::find(screens.begin(), screens.end(), screen);
        if (it == screens.end()) return std::nullopt;
        return static_cast<size_t>(it - screens.begin());
    };
    struct Span {
        FMEventPtr event;
        size_t first, last;
        bool open;  // no destination, or one on its own source screen
        bool touchesCurrent;
    };
    std::vector<Span> spans;
    spans.reserve(t);
    for (const auto& event : events) {
        const FMScreenPtr source = event->sourceArtboard();
        const FMScreenPtr destination = destinationScreenOf(*event);
        // A source off the list counts as column 0. A destination off the list, or none at all,
        // falls back to the source's column, giving a one-column span.
        const size_t a = indexOf(source).value_or(0);
        const size_t b = indexOf(destination).value_or(a);
        // An open span also occupies the gap after its last column, so a self-link or a dangling
        // link keeps a cell of its own.
        const bool open = !event->destination() || destination == source;
        const bool touches = currentScreen && (source == currentScreen || destination == currentScreen);
        // first <= last whatever the direction, so A→C and C→A cover the same gaps.
        spans.push_back({event, std::min(a, b), std::max(a, b), open, touches});
    }
    // Narrowest first; a strict order, stable among equal widths.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& x, const Span& y) { return x.last - x.first < y.last - y.first; });
    // Events touching the current screen move to the front and take the lowest free levels first.
    // The stable partition keeps the narrowest-first order inside each group.
    std::stable_partition(spans.begin(), spans.end(), [](const Span& s) { return s.touchesCurrent; });

    // The level grid: row j holds one cell per gap between screens; a taken cell is 1.
    std::vector<uint8_t> grid((n + 1) * t * 2, 0);
    // Row `level` starts at 1 + level * (n + 1), and cell i is the gap after column i.
    auto cell = [&](size_t level, size_t i) -> uint8_t& { return grid[1 + level * (n + 1) + i]; };
    out.reserve(t);
    for (const auto& span : spans) {
        // A closed span covers gaps first to last-1. With screens A,B,C,D, an event B→D covers
        // gaps 1 and 2, so h = 3. An open span on C covers gap 2, since h = min(4, 3) = 3.
        const size_t h = span.open ? std::min(n, span.last + 1) : span.last;
        size_t level = 0;
        // Takes the lowest level whose cells from first to h-1 are all free. A span covering no
        // cells (h == first) takes level 0.
        for (; level < t; ++level) {
            bool free = true;
            for (size_t i = span.first; i < h && free; ++i) free = cell(level, i) == 0;
            if (free) break;
        }
        for (size_t i = span.first; i < h; ++i) cell(level, i) = 1;
        // Placements come out in the sorted order, not in the prototype's transition order.
        out.push_back({span.event, static_cast<int64_t>(level)});
    }
    return out;
}

// Counts the leading entries of both stacks that entered the same instance. It stops at the first
// null entry or mismatch. For [X, Y] and [X, Z] the answer is 1.
size_t commonLevels(const std::vector<EditorStatePtr>& a, const std::vector<EditorStatePtr>& b) {
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] && b[k] && a[k]->component() == b[k]->component()) ++k;
    return k;
}

// ---- Event creation ------------------------------------------------------------------------------------------------

void createLinkEvents(FMEditController& editor, int64_t type, const FMLayerPtr& target, MessageChoice sentMessage,
                      const std::optional<std::string>& triggerMessage, const std::vector<EditorStatePtr>& newStack,
                      const std::vector<EditorStatePtr>& oldStack, const FMLayerList& sourceLayers) {
    // Nothing is made without source layers, or when there is neither a target nor a message to
    // send.
    if (sourceLayers.empty() || (!target && sentMessage.isNone())) return;

    // The deepest level both ends share.
    size_t common = 0;
    // With either stack empty, common stays 0, the top level.
    if (!oldStack.empty() && !newStack.empty()) {
        const size_t shorter = std::min(oldStack.size(), newStack.size());
        size_t run = 0;
        // run counts the leading levels whose entries were entered from the same screen.
        while (run < shorter) {
            const FMScreenPtr a = screenOfEntry(oldStack[run]), b = screenOfEntry(newStack[run]);
            if (!a || a != b) break;
            ++run;
        }
        // Stacks that differ already at the first parent screen get no events at all, only the log
        // line.
        if (run == 0) {
            logLine("no parent screen in common");
            return;
        }
        // The shared parent screen lies one level above run. If every level of the shorter stack
        // matches and its last entry is also the same component, that component is shared too. For
        // example, with old [X] and new [X, Y] both from S1, common becomes 1.
        common = run - 1;
        if (run == shorter) {
            const FMPrototypePtr a = componentOfEntry(oldStack[run - 1]), b = componentOfEntry(newStack[run - 1]);
            if (a && a == b) common = run;
        }
    }

    // The destination screen; a screen the sources are on (or a component state) is duplicated first.
    FMScreenPtr destination;
    if (auto screen = std::dynamic_pointer_cast<FMScreen>(target)) {
        const FMPrototypePtr owner = screen->prototype();
        // The target is used as a state to be copied when it is its prototype's only screen, when
        // it holds a source, or when it holds an instance on the old stack.
        bool stateTarget = owner && owner->countOfScreens() == 1;
        for (const auto& layer : sourceLayers)
            if (layer && layer->screen() == screen) stateTarget = true;
        for (const auto& entry : oldStack)
            if (screenOfEntry(entry) == screen) stateTarget = true;
        if (stateTarget) {
            // The copy becomes the destination. The original target is left unlinked.
            const FMLayerList copies = editor.duplicateLayers({screen});
            destination = copies.empty() ? nullptr : std::dynamic_pointer_cast<FMScreen>(copies.front());
            // If the duplicate cannot be made, no event is created.
            if (!destination) return;
            for (const auto& layer : sourceLayers) {
                if (!layer) continue;
                // Each source is found in the copy by its index path. Sources with no counterpart
                // there are skipped.
                const FMLayerPtr copy = destination->layerAtIndexPath(layer->indexPath());
                if (!copy) continue;
                std::vector<int64_t> frozen;
                // The copy's properties driven by the event are frozen: centre X/Y on the dragged
                // axes for DragBegins, and ScrollY/ScrollX on the scrollable axes for scroll
                // events. DragEnds freezes nothing.
                if (type == EventType::DragBegins) {
                    if (layer->horizontalBehavior() == Behavior::Drag) frozen.push_back(PropertyId::CenterX);
                    if (layer->verticalBehavior() == Behavior::Drag) frozen.push_back(PropertyId::CenterY);
                } else if (type == EventType::ScrollBegins || type == EventType::ScrollReleased) {
                    if (isScrollableBehavior(layer->verticalBehavior())) frozen.push_back(PropertyId::ScrollY);
                    if (isScrollableBehavior(layer->horizontalBehavior())) frozen.push_back(PropertyId::ScrollX);
                }
                for (int64_t property : frozen) editor.setLayerPropertyFrozen(copy, property, true);
            }
        } else {
            // A target that is a screen but not a state is linked to as it is. A target that is
            // not a screen leaves destination null.
            destination = screen;
        }
    }

    // The new message's name: unused in every prototype the chain passes through.
    std::set<std::string> used;
    // The base prototype's names count only when the chain reaches the top level.
    if (common == 0) addMessagesFromPrototype(used, editor.basePrototype());
    // For each stack, the components entered at levels common and deeper are collected, deepest
    // first, so the name is new in every one of them.
    for (const auto* stack : {&oldStack, &newStack})
        for (size_t level = stack->size(); level-- > common;)
            if (auto component = componentOfEntry((*stack)[level])) addMessagesFromPrototype(used, component);
    // This single name is sent at every hop of the relay chain below.
    const std::string name = newMessageName(used);

    // `source` is a copy per iteration, so replacing it with a new group at 281 affects only this
    // source.
    for (FMLayerPtr source : sourceLayers) {
        if (!source) continue;
        switch (type) {
        case EventType::DragBegins:
        case EventType::DragEnds:
            // Top-level layers (no superPicture) get no drag events and are skipped.
            if (!source->superPicture()) continue;
            // Both axes are set to Drag only when the layer is not already draggable.
            if (!source->draggable()) {
                editor.setValue(double(Behavior::Drag), PropertyId::VerticalBehavior, source);
                editor.setValue(double(Behavior::Drag), PropertyId::HorizontalBehavior, source);
            }
            break;
        case EventType::ScrollBegins:
        case EventType::ScrollReleased:
            if (!source->superPicture()) continue;
            // Instances and leaf layers are wrapped in a new group, which becomes the source. If
            // grouping answers null, the layer itself stays the source.
            if (source->isComponentInstance() || source->countOfSublayers() == 0) {
                if (FMLayerPtr group = editor.groupLayers({source}, CGRectZero)) source = group;
            }
            // Both axes become Scroll only if neither is already scrollable. A layer scrolling on
            // one axis is left as it is.
            if (!isScrollableBehavior(source->verticalBehavior()) &&
                !isScrollableBehavior(source->horizontalBehavior())) {
                editor.setValue(double(Behavior::Scroll), PropertyId::VerticalBehavior, source);
                editor.setValue(double(Behavior::Scroll), PropertyId::HorizontalBehavior, source);
            }
            break;
        default: break;
        }
        // For touch events, forwarding of unused touches is turned off, and an opacity at or below
        // 0 is raised to 0.01.
        if (isTouchEvent(type)) {
            if (source->forwardUnusedTouches()) editor.setForwardUnusedTouches(false, source);
            if (source->opacity() <= 0) editor.setValue(0.01, PropertyId::Opacity, source);
        }

        auto event = std::make_shared<FMEvent>(type);
        event->setSource(source);
        if (type == EventType::ComponentEvent)
            event->setTriggerMessage(triggerMessage && !triggerMessage->empty() ? *triggerMessage : name);
        event->setSentMessage(name);
        // Stores nothing itself. It replaces `event` with a ComponentEvent from `from` that is
        // triggered by the previous event's sent message and sends the same name. The caller adds
        // the previous event first.
        auto relay = [&](const FMLayerPtr& from) {
            auto next = std::make_shared<FMEvent>(EventType::ComponentEvent);
            next->setSentMessage(name);
            next->setTriggerMessage(event->sentMessage());
            next->setSource(from);
            event = next;
        };
        // Out of the source's components, up to the common level.
        for (size_t level = oldStack.size(); level-- > common;) {
            event->setDestination(nullptr);
            editor.addEventReplacingExisting(event);
            relay(oldStack[level]->component());
        }
        // Into the target's components, down from the common level.
        for (size_t level = common; level < newStack.size(); ++level) {
            const FMLayerPtr instance = newStack[level]->component();
            event->setDestination(instance);
            editor.addEventReplacingExisting(event);
            relay(instance ? instance->componentScreen() : nullptr);
        }

        // After the relays, `from` is the source of the last hop, or the original source when no
        // hop was made.
        const FMLayerPtr from = event->source();
        if (destination) {
            // An event leading to a screen sends nothing. It only navigates.
            event->setSentMessage(std::nullopt);
            // A top-level source carrying a trigger message means the chain arrived inside a
            // component. That event is not added. In its place, every other state of the
            // component's prototype gets a ComponentEvent on that trigger leading to the
            // destination.
            if (from && !from->superPicture() && event->triggerMessage()) {
                // A message arriving at a component leads there from each of its other states.
                const auto state = std::dynamic_pointer_cast<FMScreen>(from);
                const FMPrototypePtr owner = state ? state->prototype() : nullptr;
                for (const auto& screen : owner ? owner->screens() : std::vector<FMScreenPtr>{}) {
                    if (screen == destination) continue;
                    auto arrival = std::make_shared<FMEvent>(EventType::ComponentEvent);
                    arrival->setSource(screen);
                    arrival->setTriggerMessage(event->triggerMessage());
                    arrival->setDestination(destination);
                    editor.addEventReplacingExisting(arrival);
                }
            } else {
                // Otherwise the final hop leads straight to the destination screen.
                event->setDestination(destination);
                editor.addEventReplacingExisting(event);
            }
        } else {
            // With no destination screen, "create new message" picks a name unused in the target
            // instance's component prototype. Without an instance target, it uses the prototype of
            // the source's screen. This name is separate from `name` above.
            if (sentMessage == KCreateNewMessage) {
                std::set<std::string> taken;
                if (target && target->isComponentInstance())
                    addMessagesFromPrototype(taken, target->componentScreen()->prototype());
                else if (auto screen = from ? from->screen() : nullptr)
                    addMessagesFromPrototype(taken, screen->prototype());
                sentMessage = MessageChoice::message(newMessageName(taken));
            }
            // The final hop goes to the target (an instance or null) with the chosen message. A
            // none choice passes along whatever messageName() answers for it.
            event->setDestination(target);
            event->setSentMessage(sentMessage.messageName());
            editor.addEventReplacingExisting(event);
        }
    }
}

// ---- Arrows --------------------------------------------------------------------------------------------------------

namespace {

// The mode of each arrow: 1 for the current event; with a selection, 2 for events that neither start nor end on the
// current screen; else 0. `apply` answers whether an arrow is given its mode (setMode recolours and redraws it).
void tintArrows(const std::vector<std::shared_ptr<FMArrow>>& arrows, const FMEditControllerPtr& editor,
                const std::function<bool(const FMArrow&, int64_t)>& apply) {
    const FMEventPtr current = editor ? editor->currentEvent() : nullptr;
    const FMScreenPtr screen = editor ? editor->currentScreen() : nullptr;
    const bool selection = editor && editor->countOfSelection() > 0;
    for (const auto& arrow : arrows) {
        const FMEventPtr& event = arrow->event();
        int64_t mode = 0;
        if (event && event == current)
            mode = 1;
        else if (selection && event)
            mode = event->sourceArtboard() == screen || destinationScreenOf(*event) == screen ? 0 : 2;
        // An arrow without an event keeps mode 0.
        if (apply(*arrow, mode)) arrow->setMode(mode);
    }
}

}  // namespace

void FMCanvasEditorView::updateEvents() {
    // Drops any pending deferred call to this method, since the arrows are rebuilt now.
    cancelPreviousPerformRequests(this, "updateEvents");
    // Old arrow objects are reused in order and given new events. New ones are made only when
    // there are more placements than old arrows.
    std::vector<std::shared_ptr<FMArrow>> reuse = std::move(arrows_);
    arrows_.clear();
    size_t next = 0;
    if (prototype_ && overlayView_) {
        std::unordered_set<const FMArrow*> fresh;
        for (const auto& placement : arrowPlacements(*prototype_, editor_ ? editor_->currentScreen() : nullptr)) {
            std::shared_ptr<FMArrow> arrow;
            if (next < reuse.size()) {
                arrow = reuse[next++];
                arrow->setEvent(placement.event);
            } else {
                arrow = std::make_shared<FMArrow>(placement.event);
                // New arrows have no mode yet, so they are marked here to be tinted whatever their
                // default mode.
                fresh.insert(arrow.get());
            }
            arrow->setOwningView(overlayView_);
            arrow->setNativeView(this);
            // Reused arrows are added again as well, so each arrow sits in arrowLayers_.
            arrowLayers_->addSublayer(arrow);
            arrow->setArrowLevel(placement.level);
            arrows_.push_back(arrow);
        }
        // The tint: new arrows and changed modes only (every path is redrawn just below; a change of appearance
        // recolours all arrows through updateArrowTint).
        cancelPreviousPerformRequests(this, "updateArrowTint");
        tintArrows(arrows_, editor_,
                   [&](const FMArrow& arrow, int64_t mode) { return fresh.count(&arrow) > 0 || arrow.mode() != mode; });
        updateOverlayPositioning();
    }
    // Arrows left over are taken off their layer. Without a prototype or overlay, this removes
    // every old arrow.
    for (; next < reuse.size(); ++next) reuse[next]->removeFromSuperlayer();
}

void FMCanvasEditorView::updateArrowTint() {
    cancelPreviousPerformRequests(this, "updateArrowTint");
    // Every arrow is given its mode, changed or not.
    tintArrows(arrows_, editor_, [](const FMArrow&, int64_t) { return true; });
}

// ---- The event button ----------------------------------------------------------------------------------------------

CanvasLinking::CanvasLinking(LinkingCanvas& canvas) : canvas_(canvas) {
    actionExtentsObserver_ = std::make_unique<ExtentsObserver>();
    eventView_ = new FMEventView();
    // A 19 by 19 button, hidden until updateEventView finds a selection.
    eventView_->setGeometry(0, 0, 19, 19);
    eventView_->hide();
}

CanvasLinking::~CanvasLinking() {
    // The observer is detached from this delegate and its layer before the button is deleted.
    actionExtentsObserver_->setDelegate(nullptr);
    actionExtentsObserver_->setLayer(nullptr);
    delete eventView_.data();
}

FMEventView* CanvasLinking::eventView() const { return eventView_; }

void CanvasLinking::addEventViewOverOverlay() {
    QWidget* overlay = canvas_.overlayView();
    // Without the button or an overlay, nothing is reparented.
    if (!eventView_ || !overlay) return;
    // The overlay lets every click through to the canvas, its children included: the button sits just above it.
    QWidget* parent = overlay->parentWidget() ? overlay->parentWidget() : overlay;
    eventView_->setParent(parent);
    eventView_->raise();
    // Shows or hides the button at once for the current selection.
    updateEventView();
}

// When the observed layer's geometry changes, the button follows it.
void FMCanvasEditorView::geometryChangedInExtentsObserver(ExtentsObserver&) { updateEventViewPosition(); }

void CanvasLinking::hideEventView() {
    if (eventView_) eventView_->setHidden(true);
    // Stops observing, so geometry changes no longer move the button.
    actionExtentsObserver_->setLayer(nullptr);
}

// The button follows the last selected layer. The observer is pointed at that layer so its
// geometry changes move the button.
void CanvasLinking::updateEventView() {
    const FMEditControllerPtr& editor = canvas_.editor();
    if (!editor || editor->selection().empty() || !eventView_) {
        hideEventView();
        return;
    }
    eventView_->setEditor(editor);
    // The observer now reports on that layer.
    actionExtentsObserver_->setLayer(editor->selection().back());
    eventView_->setHidden(false);
    eventView_->raise();
}

void CanvasLinking::updateEventViewPosition() {
    if (!eventView_) return;
    const FMEditControllerPtr& editor = canvas_.editor();
    const View& view = canvas_.canvasView();
    // `q` is the last selected layer, or null when nothing is selected.
    const FMLayerPtr q = editor && !editor->selection().empty() ? editor->selection().back() : nullptr;
    const double bw = eventView_->width(), bh = eventView_->height();
    CGRect visible = CGRectNull;
    // The layer's extents are clipped to the view widened by 10 + bw on each side and bh above and
    // below. A layer just off screen still keeps the button in reach.
    if (q) visible = CGRectIntersection(q->extents(), CGRectInset(view.bounds(), -(10 + bw), -bh));
    // With nothing visible, the button is parked at (-1000, -1000) instead of being hidden.
    if (!q || CGRectIsNull(visible) || visible == CGRectZero) {
        eventView_->move(-1000, -1000);
        return;
    }
    const double theta = q->angleInWorld() * kPi / 180;
    // The distance from the centre to the rotated box's edge along the horizontal. For 100 by 40
    // unrotated, that is min(50, 40/0 = inf) = 50. At 90° it is min(huge, 20) = 20. The 0.001
    // floors keep a zero size from giving 0/0.
    const double reach = std::min(std::max(0.001, std::fabs(q->width())) / (2 * std::fabs(std::cos(theta))),
                                  std::max(0.001, std::fabs(q->height())) / (2 * std::fabs(std::sin(theta)))) *
                         q->scaleInWorld();
    const CGPoint centre = q->convertNormalizedPosition({0.5, 0.5}, nullptr);
    // That distance right of the layer's centre, at the middle height of its visible part, in the
    // button's parent's coordinates.
    const CGPoint p = view.convertPointToView({centre.x + reach, CGRectGetMidY(visible)}, eventView_->parentWidget());
    // 8 points right of the edge, vertically centred on it, rounded to whole points.
    const CGPoint origin = CGPointIntegral({p.x + 8, p.y - bh / 2});
    // A non-finite origin leaves the button where it was.
    if (std::isfinite(origin.x) && std::isfinite(origin.y))
        eventView_->move(static_cast<int>(origin.x), static_cast<int>(origin.y));
}

// ---- The link drag -------------------------------------------------------------------------------------------------

struct CanvasLinking::LinkDrag {
    // Spans the window. It is hidden at tear-down and deleted a second later.
    LineView* line = nullptr;
    // Shows the innermost entered instance. It is deleted at tear-down.
    EventStrip* parentStrip = nullptr;
    // Has no parent until the popover first needs it. Once the popover exists, the popover's
    // holder widget owns it.
    EventStrip* instanceStrip = nullptr;
    std::unique_ptr<Popover> popover;  // shows the instance strip; made when first needed
    // One bordered layer per pulsing instance, all under the canvas's root layer.
    std::vector<std::shared_ptr<PresentationLayer>> pulses;
    // Full border width in canvas units, set to 4 / zoom so it looks 4 points wide.
    double pulseWidth = 4;
    // Clock time the current pulses started, which is the phase origin of animatePulses.
    double pulseStart = 0;
};

LineView* CanvasLinking::linkLineView() const { return linkDrag_ ? linkDrag_->line : nullptr; }
EventStrip* CanvasLinking::linkInstanceStrip() const { return linkDrag_ ? linkDrag_->instanceStrip : nullptr; }
EventStrip* CanvasLinking::linkParentStrip() const { return linkDrag_ ? linkDrag_->parentStrip : nullptr; }
Popover* CanvasLinking::linkInstancePopover() const { return linkDrag_ ? linkDrag_->popover.get() : nullptr; }
// With no drag running, a static empty list is answered, so the reference stays valid.
const std::vector<std::shared_ptr<PresentationLayer>>& CanvasLinking::pulseLayers() const {
    static const std::vector<std::shared_ptr<PresentationLayer>> none;
    return linkDrag_ ? linkDrag_->pulses : none;
}

void CanvasLinking::createEventWithType(int64_t type, const FMLayerPtr& target, const MessageChoice& sentMessage,
                                        const std::optional<std::string>& triggerMessage,
                                        const std::vector<EditorStatePtr>& newStack,
                                        const std::vector<EditorStatePtr>& oldStack, const FMLayerList& sourceLayers) {
    // Without an editor, no event is made.
    if (const FMEditControllerPtr& editor = canvas_.editor())
        createLinkEvents(*editor, type, target, sentMessage, triggerMessage, newStack, oldStack, sourceLayers);
}

// Runs its own event loop and returns only after tear-down. The call blocks for the whole drag.
void CanvasLinking::handleDragWithType(int64_t type, const std::optional<std::string>& triggerMessage,
                                       const FMLayerList& sourceLayers) {
    // The canvas's own edit controller, read where it is used.
    const FMEditControllerPtr& editor = canvas_.editor();
    View& view = canvas_.canvasView();
    // Refused without an editor, with an empty selection, while another link drag runs (linkDrag_
    // is set), or without a window.
    if (!editor || editor->selection().empty() || linkDrag_ || !view.hasWindow()) return;
    QWidget* win = view.window();
    EventTracker& tracker = EventTracker::shared();
    EventTracker::Session session;
    // The tracker's pointer in window coordinates, read fresh at each call.
    auto mouseInWindow = [&] { return convertPointFromScreenToWindow(win, tracker.pointerLocation()); };
    auto globalPointer = [&] {
        const CGPoint p = tracker.pointerLocation();
        // The pointer in global coordinates, rounded to whole pixels for the widgets'
        // mapFromGlobal.
        return QPointF(p.x, p.y).toPoint();
    };

    // Set-up.
    CGPoint pressPoint = mouseInWindow();
    const FMLayerList sources = sourceLayers;
    // The layer the line starts from. Its screen is where the dwell looks for instances (see the
    // move branch). It becomes null when the line starts from the parent strip.
    FMLayerPtr lastSource = sources.empty() ? nullptr : sources.back();
    // The stack at the start. Every level comparison in the loop is made against it.
    const std::vector<EditorStatePtr> oldStack = editor->componentStack();
    // Where the pointer last counted as having moved. Resetting it to (0, 0) makes the next move
    // count at once.
    CGPoint lastPoint{0, 0};
    int dwell = 0;
    // Stays true unless an event is made. Then the event button's popup is reopened at the end.
    bool reopenPicker = true;

    // Set before anything else, so a nested call is refused and the accessors see the drag.
    linkDrag_.reset(new LinkDrag());
    LinkDrag& drag = *linkDrag_;
    // The line lies over the whole window and lets the mouse through (no window of its own above the desktop).
    drag.line = new LineView(win);
    drag.line->setGeometry(win->rect());
    drag.line->show();
    drag.line->raise();
    // Periodic events are restarted with a delay of 0.1 s and a period of 1/60 s. They drive the
    // dwell, the strip panning, autopanning and the pulses.
    tracker.stopPeriodicEvents();
    tracker.startPeriodicEvents(0.1, 1.0 / 60);

    // The back button stays hidden during the drag. updateBackButton restores it at the end.
    if (QPushButton* backButton = canvas_.backButton()) backButton->hide();
    CGPoint startPoint{0, 0};
    QWidget* startView = &view;
    if (eventView_) {
        const QRectF b = QRectF(eventView_->rect());
        // The line starts 15 points left of the button's centre, in canvas coordinates. Without a
        // button it starts at the canvas origin.
        startPoint = view.convertPointFromView({b.center().x() - 15, b.center().y()}, eventView_);
    }

    QPushButton* back = canvas_.backButton();
    // The parent strip goes in the back button's container, or in the window when there is no back
    // button.
    QWidget* stripHost = back && back->parentWidget() ? back->parentWidget() : win;
    drag.parentStrip = new EventStrip(stripHost);
    drag.parentStrip->setObjectName("parentStrip");
    drag.parentStrip->resize(230, 1111);
    // Framed as a panel over the canvas: a border of black at 0.2, corners of 4, the control background colour
    // (of the window's appearance) and a shadow of 0.3 three points below, outside its bounds.
    drag.parentStrip->setStyleSheet(QString("#parentStrip { background: %1; border: 1px solid rgba(0, 0, 0, 51); "
                                            "border-radius: 4px; }")
                                        .arg(controlBackgroundColor(win).name()));
    auto* shadow = new QGraphicsDropShadowEffect(drag.parentStrip);
    shadow->setColor(QColor(0, 0, 0, 77));
    shadow->setOffset(0, 3);
    shadow->setBlurRadius(6);
    drag.parentStrip->setGraphicsEffect(shadow);
    // Hidden at the top level. Otherwise it shows the innermost instance. The third argument is 2
    // when the current stack is a prefix of the starting one, and 0 when it is not.
    auto updateParentStrip = [&] {
        const std::vector<EditorStatePtr> stack = editor->componentStack();
        if (stack.empty()) {
            drag.parentStrip->hide();
            return;
        }
        drag.parentStrip->setInstance(stack.back()->component(), true,
                                      stack.size() == commonLevels(oldStack, stack) ? 2 : 0);
        // 20 points in from the container's top-left corner (the design's y-up origin, its height less the
        // strip's and 20, is that corner seen from below), where a child stays while the container resizes.
        drag.parentStrip->move(20, 20);
        drag.parentStrip->show();
        drag.parentStrip->raise();
    };
    updateParentStrip();

    auto removePulses = [&] {
        for (const auto& pulse : drag.pulses) pulse->removeFromSuperlayer();
        drag.pulses.clear();
    };
    // Pulses each visible instance in the roots' trees. Instances nested inside an instance are
    // not visited, and a hidden instance hides its whole subtree from this.
    auto pulseInstancesOf = [&](const FMLayerList& roots) {
        drag.pulseWidth = 4 / view.zoomScale();
        drag.pulseStart = clock().now();
        enumerateLayerTrees(roots, [&](const FMLayerPtr& layer, int64_t* directive) {
            if (!layer->isComponentInstance()) return;
            *directive = LayerTreeDirective::SkipChildren;
            if (layer->hidden()) return;
            auto pulse = std::make_shared<PresentationLayer>();
            pulse->setBorderColor(connectorBlue());
            pulse->setAnchorPoint(layer->anchorPoint());
            const double scale = layer->scaleInWorld();
            // Bounds in world size, placed at the layer's anchor in world coordinates and rotated
            // by its world angle. The border starts at 0, and animatePulses widens it.
            pulse->setBounds({{0, 0}, {layer->width() * scale, layer->height() * scale}});
            pulse->setPosition(layer->convertNormalizedPosition(layer->anchorPoint(), nullptr));
            pulse->setTransform(CGAffineTransformMakeRotation(layer->angleInWorld() * kPi / 180));
            pulse->setBorderWidth(0);
            canvas_.rootLayer()->addSublayer(pulse);
            drag.pulses.push_back(pulse);
        });
    };
    auto animatePulses = [&] {
        // From 0 to the full width and back in 0.6 s each way.
        const double phase = std::fmod((clock().now() - drag.pulseStart) / kPulseDuration, 2.0);
        const double width = drag.pulseWidth * (phase <= 1 ? phase : 2 - phase);
        for (const auto& pulse : drag.pulses) pulse->setBorderWidth(width);
    };

    canvas_.highlightLayer(nullptr);
    // At the start, only instances on the source's own screen pulse.
    if (lastSource && lastSource->screen()) pulseInstancesOf({lastSource->screen()});
    // Cursor rects stay off while the cursor is blanked. Both are restored at tear-down.
    canvas_.setCursorRectsEnabled(false);
    // A component event is labelled with its trigger message. Other events are labelled with their
    // type's name.
    drag.line->setEndText(type == EventType::ComponentEvent ? triggerMessage.value_or(std::string())
                                                            : stringForEventType(type));
    drag.instanceStrip = new EventStrip();
    drag.instanceStrip->setObjectName("instanceStrip");
    drag.instanceStrip->resize(230, 200);
    if (eventView_) eventView_->closePopover();
    if (AttachedPreviewHost* host = canvas_.attachedPreviewHost()) host->setAttachedPreviewHidden(true);
    // The pointer is hidden. The line's end marks it until restoreOverrideCursor at tear-down.
    QApplication::setOverrideCursor(Qt::BlankCursor);

    auto popoverShown = [&] { return drag.popover && drag.popover->isShown(); };
    auto closePopover = [&] {
        if (drag.popover) drag.popover->close();
    };
    auto inWidget = [&](QWidget* widget) {
        // True only for a visible widget whose own rectangle holds the global pointer.
        return widget && widget->isVisible() && widget->rect().contains(widget->mapFromGlobal(globalPointer()));
    };
    // The instance strip counts only while its popover is shown.
    auto inInstanceStrip = [&] { return popoverShown() && inWidget(drag.instanceStrip); };
    auto inCanvas = [&] { return CGRectContainsPoint(view.bounds(), view.mouseLocationOutsideOfEventStream()); };
    auto screenUnder = [&](CGPoint p) -> FMLayerPtr {
        // The screen of whatever layer is hit, or null over empty canvas.
        const FMLayerPtr hit = canvas_.layerAt(p, 2, false, nullptr, nullptr);
        return hit ? FMLayerPtr(hit->screen()) : nullptr;
    };
    // Where the pointer was when the popover opened. Moving more than 20 points from it, outside
    // the strip, closes the popover.
    CGPoint popoverAnchor{0, 0};

    constexpr EventMask kMask = eventMaskFromType(UIEventType::LeftMouseDown) |
                                eventMaskFromType(UIEventType::LeftMouseUp) |
                                eventMaskFromType(UIEventType::MouseMoved) |
                                eventMaskFromType(UIEventType::LeftMouseDragged) |
                                eventMaskFromType(UIEventType::KeyDown) |
                                eventMaskFromType(UIEventType::AppKitDefined) |
                                eventMaskFromType(UIEventType::Periodic) | eventMaskFromType(UIEventType::ScrollWheel) |
                                eventMaskFromType(UIEventType::Magnify);

    // The last event taken. Tear-down discards queued events up to it so they do not reach the app
    // afterwards.
    std::optional<UIEvent> last;
    bool running = true;
    while (running) {
        // startView may be the canvas or the parent strip, so the start is converted each pass.
        // Scrolling or zooming moves it too.
        drag.line->setStart(convertPointToWindow(startView, startPoint));
        drag.line->setEnd(mouseInWindow());
        animatePulses();
        std::optional<UIEvent> event = tracker.next(kMask, RunLoopMode::Default);
        // The loop ends without marking the line transparent and without creating an event.
        if (!event) break;  // no event will come again
        last = event;
        const CGPoint mouse = mouseInWindow();
        // The first move past 4 points from the press marks pressPoint as moved. It stays so until
        // the next press.
        if (!(pressPoint == kMovedSentinel) && std::hypot(mouse.x - pressPoint.x, mouse.y - pressPoint.y) > 4)
            pressPoint = kMovedSentinel;

        switch (event->type) {
        case UIEventType::ScrollWheel:
        // Scrolling and zooming go to the app, so the canvas can move under the line mid-drag.
        case UIEventType::Magnify: tracker.sendToApp(*event); continue;
        case UIEventType::KeyDown:
            // Escape ends the drag without an event. reopenPicker is still true.
            if (event->keyCode == kEscapeKeyCode) {
                drag.line->setTransparent(true);
                running = false;
            }
            continue;
        case UIEventType::AppKitDefined:
            if (event->subtype == kApplicationDeactivatedEventType) {
                drag.line->setTransparent(true);
                running = false;
            }
            continue;
        case UIEventType::LeftMouseUp:
        case UIEventType::LeftMouseDown: {
            // A release before the pointer has moved is ignored. Any press, or a release after
            // moving, goes on to choose.
            if (event->type == UIEventType::LeftMouseUp && !(pressPoint == kMovedSentinel)) continue;
            if (event->type == UIEventType::LeftMouseDown) pressPoint = mouse;
            MessageChoice message;
            FMLayerPtr chosen;
            bool fromInstanceStrip = false;
            // The instance strip wins over the parent strip, and the parent strip wins over the
            // canvas. A press on the canvas chooses the screen under the pointer.
            if (inInstanceStrip()) {
                message = drag.instanceStrip->messageAtLocation(drag.instanceStrip->mapFromGlobal(globalPointer()));
                chosen = drag.instanceStrip->instance();
                fromInstanceStrip = true;
            } else if (inWidget(drag.parentStrip)) {
                message = drag.parentStrip->messageAtLocation(drag.parentStrip->mapFromGlobal(globalPointer()));
            } else if (inCanvas()) {
                chosen = screenUnder(view.mouseLocationOutsideOfEventStream());
            }
            // "Enter contents" changes levels instead of ending the drag. From the instance strip
            // it enters that instance; from the parent strip it pops one level.
            if (message == KEnterContents) {
                closePopover();
                if (fromInstanceStrip)
                    canvas_.editLayer(chosen);
                else
                    editor->popComponent();
                if (QPushButton* backButton = canvas_.backButton()) backButton->hide();
                updateParentStrip();
                removePulses();
                const std::vector<EditorStatePtr> now = editor->componentStack();
                const size_t g = commonLevels(oldStack, now);
                FMLayerPtr from;
                // Back at the start's level, the line starts from the last source layer again.
                if (g == oldStack.size() && g == now.size()) {
                    from = sources.empty() ? nullptr : sources.back();
                } else if (g < now.size()) {
                    startView = drag.parentStrip;
                    startPoint = {static_cast<double>(drag.parentStrip->width()), drag.parentStrip->height() / 2.0};
                    editor->setSelection({});
                    if (auto prototype = editor->prototype()) {
                        FMLayerList screens;
                        for (const auto& screen : prototype->screens()) screens.push_back(screen);
                        pulseInstancesOf(screens);
                    }
                    lastSource = nullptr;
                } else if (g < oldStack.size()) {
                    from = oldStack[g]->component();
                }
                // The start point is the layer's right middle in world coordinates. Its screen's
                // instances pulse and it becomes the selection.
                if (from) {
                    lastSource = from;
                    startView = &view;
                    startPoint = from->convertNormalizedPosition({1.0, 0.5}, nullptr);
                    if (from->screen()) pulseInstancesOf({from->screen()});
                    editor->setSelection({from});
                }
                hideEventView();
                // The next move counts at once and re-evaluates the dwell.
                lastPoint = {0, 0};
                continue;
            }
            // A message from a strip or a screen under the pointer makes the events. The drag ends
            // either way, so a press on empty canvas cancels it.
            if (!message.isNone() || chosen) {
                createEventWithType(type, chosen, message, triggerMessage, editor->componentStack(), oldStack, sources);
                reopenPicker = false;
            }
            // The line only turns transparent here. It is hidden at tear-down and deleted a second
            // later.
            drag.line->setTransparent(true);
            running = false;
            continue;
        }
        case UIEventType::MouseMoved:
        case UIEventType::LeftMouseDragged:
        // Only these three reach the tracking below. Every other event in the mask is ignored.
        case UIEventType::Periodic: break;
        default: continue;
        }

        // Tracking.
        const bool periodic = event->type == UIEventType::Periodic;
        const CGPoint p = view.mouseLocationOutsideOfEventStream();
        // Only real moves clear the highlight. The canvas branch sets it again below.
        if (!periodic) canvas_.highlightLayer(nullptr);
        drag.parentStrip->clearHighlight();
        drag.instanceStrip->clearHighlight();
        // While the popover is shown no dwell counts down. It closes once the pointer is over 20
        // points from where it opened and not over the strip.
        if (popoverShown()) {
            if (std::hypot(mouse.x - popoverAnchor.x, mouse.y - popoverAnchor.y) > 20 && !inInstanceStrip()) {
                closePopover();
                lastPoint = {0, 0};
            }
            dwell = 0;
        }
        if (inInstanceStrip()) {
            // Called for the strip's hover highlight. The answer is unused.
            drag.instanceStrip->messageAtLocation(drag.instanceStrip->mapFromGlobal(globalPointer()));
            drag.line->setProgress(0);
            if (periodic) drag.instanceStrip->handlePan();
        } else if (inWidget(drag.parentStrip)) {
            closePopover();
            // lastPoint is set to the strip's right middle in window coordinates, so coming back
            // to the canvas counts as a move.
            lastPoint = convertPointToWindow(drag.parentStrip, {static_cast<double>(drag.parentStrip->width()),
                                                                drag.parentStrip->height() / 2.0});
            drag.parentStrip->messageAtLocation(drag.parentStrip->mapFromGlobal(globalPointer()));
            drag.line->setProgress(0);
            if (periodic) drag.parentStrip->handlePan();
        } else if (inCanvas()) {
            if (periodic) {
                drag.line->setProgress(0);
                if (dwell > 0) {
                    // `v` is the count before this tick.
                    const int v = dwell--;
                    // The countdown's last tick opens the strip of the topmost instance under the
                    // pointer, taken in layersUnderPoint's order.
                    if (v == 1) {
                        FMLayerPtr instance;
                        for (const auto& layer : canvas_.layersUnderPoint(p))
                            if (layer->isComponentInstance()) {
                                instance = layer;
                                break;
                            }
                        if (instance) {
                            std::vector<EditorStatePtr> entering = editor->componentStack();
                            auto entry = std::make_shared<EditorState>();
                            entry->setComponent(instance);
                            entering.push_back(entry);
                            // `entering` is the current stack plus this instance. For old [A, B],
                            // current [A] and instance B, commonLevels is 2 > 1, so `show` is
                            // false and the third argument is 0.
                            const bool show = editor->componentStack().size() >= commonLevels(oldStack, entering);
                            drag.instanceStrip->setInstance(instance, false, show ? 1 : 0);
                            // 9 points right of the pointer, near the popover's edge.
                            lastPoint = {mouse.x + 9, mouse.y};
                            // Made once per drag. The holder takes the strip, and the popover
                            // shows the holder.
                            if (!drag.popover) {
                                drag.popover = std::make_unique<Popover>();
                                drag.popover->setBehavior(PopoverBehavior::ApplicationDefined);
                                auto* holder = new QWidget();
                                drag.instanceStrip->setParent(holder);
                                drag.instanceStrip->show();
                                drag.popover->setContentWidget(holder);
                            }
                            drag.popover->contentWidget()->setFixedSize(drag.instanceStrip->size());
                            drag.popover->setContentSize(drag.instanceStrip->size());
                            // A popover already open is closed first, so showRelativeToRect
                            // anchors it at the new point.
                            closePopover();
                            const QPointF at = view.boundsToWidgetTransform().map(QPointF(p.x, p.y));
                            // Anchored to a 1 by 1 rectangle at the pointer, opening on its right.
                            drag.popover->showRelativeToRect(QRect(static_cast<int>(std::floor(at.x())),
                                                                   static_cast<int>(std::floor(at.y())), 1, 1),
                                                             &view, RectEdge::MaxX);
                            popoverAnchor = mouse;
                        }
                    } else if (v <= kDwellProgressTicks) {
                        drag.line->setProgress(1 - static_cast<double>(v - 1) / kDwellProgressTicks);
                    }
                }
                // Each periodic tick over the canvas pans it when the pointer is within 40 points
                // of any edge.
                view.autoPanWithPoint(p, NSEdgeInsetsMake(40, 40, 40, 40));
            } else if (std::hypot(mouse.x - lastPoint.x, mouse.y - lastPoint.y) > 4) {
                dwell = 0;
                const FMScreenPtr screen = canvas_.screenAtPoint(p);
                if (screen && (!lastSource || lastSource->screen() == screen)) {
                    // The first visible instance holding the point stops the walk. Instances not
                    // holding it are not searched inside, so instances nested in them never start
                    // a dwell.
                    enumerateLayerTrees({screen}, [&](const FMLayerPtr& layer, int64_t* directive) {
                        if (!layer->isComponentInstance()) return;
                        if (!layer->hidden() && layer->containsPoint(p, nullptr)) {
                            dwell = kDwellTicks;
                            *directive = LayerTreeDirective::Stop;
                        } else {
                            *directive = LayerTreeDirective::SkipChildren;
                        }
                    });
                }
                // Updated only after a counted move, so slow drift adds up until it passes 4
                // points.
                lastPoint = mouse;
            }
            // The screen under the pointer is the target a click would take.
            canvas_.highlightLayer(screenUnder(p));
        }
    }

    // Tear-down.
    if (last) tracker.discardUpTo(*last);
    QApplication::restoreOverrideCursor();
    canvas_.setCursorRectsEnabled(true);
    view.setCursor(canvas_.currentCursor());
    closePopover();
    removePulses();
    // The QPointer reads null if the line is deleted with its window before the delayed call runs.
    QPointer<LineView> line = drag.line;
    mainQueue().after(1.0, [line] { delete line.data(); });
    if (win) {
        win->raise();
        win->activateWindow();
    }
    const std::vector<EditorStatePtr> now = editor->componentStack();
    // When no event was made and the stack is back at or above the start's level, the event
    // button's popup opens again. Otherwise the popup is closed.
    if (reopenPicker && now.size() == commonLevels(oldStack, now)) {
        updateEventView();
        if (eventView_) eventView_->showPopup();
    } else if (eventView_) {
        eventView_->closePopover();
    }
    // Periodic events stop only after the popup logic above.
    tracker.stopPeriodicEvents();
    canvas_.highlightLayer(nullptr);
    delete drag.parentStrip;
    // Once the popover exists, the instance strip is owned through its holder and is not deleted
    // here.
    if (!drag.popover) delete drag.instanceStrip;
    canvas_.updateBackButton();
    if (AttachedPreviewHost* host = canvas_.attachedPreviewHost()) host->setAttachedPreviewHidden(false);
    drag.line->hide();
    // Clears the drag. From here the accessors answer null and a new link drag may start.
    linkDrag_.reset();
}

}  // namespace fm
