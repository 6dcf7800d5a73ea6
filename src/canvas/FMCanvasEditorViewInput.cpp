// The canvas's hit testing, pointer, cursor, keyboard and context menu.
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>
#include <vector>

#include "canvas/CanvasColours.h"
#include "canvas/CanvasHitTesting.h"
#include "canvas/FMCanvasEditorView.h"
#include "canvas/HitTestIndex.h"
#include "editing/LayerEditing.h"
#include "platform/dispatch/DelayedCall.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Cursors.h"
#include "platform/ui/Helpers.h"
#include "platform/ui/VirtualKeys.h"

namespace fm {

namespace {

// Digit-entry state for keyDown's opacity shortcut: -1 means no digit is pending, 0–9 is a first
// digit typed within the last 0.4 s, and 100 means two digits were just combined. Every scheduled
// reset sets it back to -1.
int g_lastDigit = -1;
// One hook shared by every canvas view, built on first use. setCancelPopoverCloseHook replaces it,
// and mouseDown calls it only when a click left the selection different from before.
std::function<void()>& cancelPopoverCloseHook() {
    static std::function<void()> hook;
    return hook;
}

// A linear search that compares shared pointers, so it matches the same layer object and not an
// equal-looking one.
bool contains(const FMLayerList& list, const FMLayerPtr& layer) {
    return std::find(list.begin(), list.end(), layer) != list.end();
}

// Any nonzero alpha counts, so a nearly transparent background still makes a layer count as
// drawing.
bool visibleAlpha(FMColor c) { return FMColorAlpha(c) != 0; }

// The transform from a layer to the world: its own transform to its parent, then its ancestors' (`above`: their
// transforms to their parents, the top one first), multiplied in the order toWorldTransform uses.
CGAffineTransform worldTransform(const FMLayer& layer, const std::vector<CGAffineTransform>& above) {
    // CGAffineTransformConcat(t, a) applies t first, so walking `above` from its end gives the
    // nearest parent first. For example, above = {top A, parent B} yields own·B·A, which maps to
    // the parent, then the grandparent, then the world.
    CGAffineTransform t = layer.toSuperPictureTransform();
    for (auto it = above.rbegin(); it != above.rend(); ++it) t = CGAffineTransformConcat(t, *it);
    return t;
}

// The ancestors' transforms to their parents, the top one first.
std::vector<CGAffineTransform> transformsAbove(const FMLayer& layer) {
    // The walk gathers the nearest parent first, and the reverse puts the top ancestor first, as
    // worldTransform expects. The layer's own transform is not included.
    std::vector<CGAffineTransform> above;
    for (auto p = layer.superPicture(); p; p = p->superPicture()) above.push_back(p->toSuperPictureTransform());
    std::reverse(above.begin(), above.end());
    return above;
}

// `above` holds the transforms of first's ancestors (see worldTransform); it is handed down the tree, so that no
// layer walks up to the world again.
CGRect overflowExtentsAt(const FMLayer& first, const CGAffineTransform& t, std::vector<CGAffineTransform>& above,
                         int depth) {
    // Subtrees past the depth cap add a null rectangle, and CGRectUnion ignores a null rectangle.
    if (depth > kMaximumLayerTreeDepth) return CGRectNull;
    // A layer with zero opacity, that is hidden or that has zero scale contributes nothing, and
    // neither do its children.
    if (first.opacity() <= 0 || first.hidden() || first.scale() == 0) return CGRectNull;
    const FMLayer* layer = &first;
    CGAffineTransform transform = t;
    std::vector<CGAffineTransform> componentAbove;
    std::vector<CGAffineTransform>* layerAbove = &above;
    // A component instance is measured by its component screen's tree. The transform maps the
    // instance to the world and then through t, after first shifting by minus the component's
    // normalized (0,0) point, so that component coordinates land in the instance's place. The
    // ancestor chain then switches to the component's own.
    if (auto component = first.componentScreen()) {
        const CGPoint origin = component->convertNormalizedPosition({0, 0}, nullptr);
        transform = CGAffineTransformConcat(worldTransform(first, above), t);
        transform = CGAffineTransformTranslate(transform, -origin.x, -origin.y);
        layer = component.get();
        componentAbove = transformsAbove(*layer);
        layerAbove = &componentAbove;
    }
    // Screens always count as drawing, even when empty, so a screen's bounds are always part of
    // its extents.
    const bool visible = visibleAlpha(layer->backgroundColor()) || layer->image() ||
                         dynamic_cast<const FMScreen*>(&first) != nullptr || layer->hasVisibleBorder();
    // The layer's bounds go to the world through its ancestor chain, then through `transform`,
    // which is either t or the component-adjusted transform.
    const CGAffineTransform toCanvas = CGAffineTransformConcat(worldTransform(*layer, *layerAbove), transform);
    const CGRect own = CGRectApplyAffineTransform(layer->bounds(), toCanvas);
    // A layer that draws nothing, such as an empty group, adds only what its children reach.
    CGRect result = visible ? own : CGRectNull;
    // Children are skipped only when the layer both clips and draws, because then its own
    // rectangle already bounds them. A clipping layer that draws nothing still visits its
    // children, and they are then clipped to its rectangle.
    if (!(layer->masksToBounds() && visible)) {
        CGRect children = CGRectNull;
        // The push and the matching pop leave `above` as it was on entry. This matters because the
        // same vector is handed to every sibling in turn. The children get the unchanged
        // `transform`, since their world part comes from the chain.
        layerAbove->push_back(layer->toSuperPictureTransform());
        for (const auto& sub : layer->sublayers())
            if (sub) children = CGRectUnion(children, overflowExtentsAt(*sub, transform, *layerAbove, depth + 1));
        layerAbove->pop_back();
        // The children are cut to the layer's rectangle even when the layer itself draws nothing.
        // If they lie wholly outside it, the intersection is null and only `result` remains.
        if (layer->masksToBounds()) children = CGRectIntersection(children, own);
        result = CGRectUnion(result, children);
    }
    return result;
}

// With an index entry for the layer, children whose reach does not hold the point are not visited (they could
// answer nothing and flag nothing); every other step is the same.
FMLayerPtr selectableAt(const FMLayerPtr& layer, CGPoint point, const FMLayerList& selection, bool* lockSkipped,
                        int depth, const HitNode* node) {
    // The point must already be in this layer's coordinates. Callers convert it at every level.
    if (!layer || layer->hidden() || depth > kMaximumLayerTreeDepth) return nullptr;
    const bool inside = layer->containsPoint(point, layer.get());
    if (layer->masksToBounds() && !inside) return nullptr;
    // A locked layer's children are searched only when some selected item descends from it. This
    // lets a selection made inside a locked group still be clicked.
    bool searchChildren = !layer->locked();
    for (const auto& item : selection)
        if (item && isDesendentOfLayer(*item, layer.get())) searchChildren = true;
    if (searchChildren) {
        const auto component = layer->componentScreen();
        // For a component instance, the children come from the component screen, but any hit among
        // them answers the instance itself. A click therefore never returns a layer inside a
        // component.
        const FMLayer* parent = component ? static_cast<const FMLayer*>(component.get()) : layer.get();
        const size_t count = parent->countOfSublayers();
        // Index entries are read by the same index as the sublayers. Without an index, every child
        // is visited.
        const HitNode* entries = node ? node->children(count) : nullptr;
        // The loop runs from back to front, so the last and topmost sublayer wins. The `i-- > 0`
        // form stops at zero without unsigned wraparound, and a count of 0 runs no pass.
        for (size_t i = count; i-- > 0;) {
            const HitNode* entry = entries ? &entries[i] : nullptr;
            if (entry && !entry->mayContain(point)) continue;
            const FMLayerPtr child = parent->objectInSublayersAtIndex(i);
            const CGPoint inChild = FMconvertPoint(parent, child.get(), point);
            if (auto found = selectableAt(child, inChild, selection, lockSkipped, depth + 1, entry))
                return component ? layer : found;
        }
    }
    // This is reached only when no child answered, so a child's hit always beats the layer's own
    // area.
    if (!inside) return nullptr;
    // A locked layer still answers if it is already selected.
    if (!layer->locked() || contains(selection, layer)) return layer;
    // The flag only records that a locked layer blocked the answer. updateCursorAndHoveredLayer
    // shows the padlock cursor for it.
    if (lockSkipped) *lockSkipped = true;
    return nullptr;
}

// The walk is depth-first: at each level the last sibling comes first, and each layer is followed
// by its own hits. The point goes unconverted to every level, and containsPoint gets a null
// reference. Hidden layers drop their whole subtree, but neither locking nor masksToBounds limits
// the walk.
void layersUnderPointInto(const FMLayerList& layers, CGPoint point, FMLayerList& out, int depth) {
    if (depth > kMaximumLayerTreeDepth) return;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        const FMLayerPtr& layer = *it;
        if (!layer || layer->hidden()) continue;
        if (layer->containsPoint(point, nullptr)) out.push_back(layer);
        layersUnderPointInto(layer->sublayers(), point, out, depth + 1);
    }
}

// The cursor artwork: a small two-headed arrow along the direction, a padlock, a turning arrow.
QImage cursorImage(const std::string& name) {
    // A 20×20 transparent image. Each path is stroked twice, a 4 px white line under a 2 px black
    // one, so the shape stays readable on both dark and light canvases.
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen outline(Qt::white, 4, Qt::SolidLine, Qt::RoundCap);
    QPen line(Qt::black, 2, Qt::SolidLine, Qt::RoundCap);
    auto stroke = [&](const QPainterPath& path) {
        p.strokePath(path, outline);
        p.strokePath(path, line);
    };
    QPainterPath path;
    // The padlock is a 10×8 body with a half-ellipse shackle rising from (6,9).
    if (name == "LockedLayerCursor") {
        path.addRect(4, 9, 10, 8);
        path.moveTo(6, 9);
        path.arcTo(6, 3, 6, 10, 180, -180);
    } else if (name == "RotateCursor") {
        path.arcMoveTo(4, 4, 12, 12, 200);
        path.arcTo(4, 4, 12, 12, 200, -250);
        path.lineTo(15, 6);
    } else {
        // Any unlisted name gets this vertical line. The sine is negated because image y grows
        // downward. For example, ResizeNE at 45° gives d ≈ (4.95, −4.95), a 14 px line from lower
        // left (5.05, 14.95) to upper right (14.95, 5.05).
        double angle = 90;  // ResizeV
        if (name == "ResizeH")
            angle = 0;
        else if (name == "ResizeSE")
            angle = -45;
        else if (name == "ResizeNE")
            angle = 45;
        const double r = angle * kPi / 180;
        const QPointF c(10, 10), d(std::cos(r) * 7, -std::sin(r) * 7);
        path.moveTo(c - d);
        path.lineTo(c + d);
    }
    stroke(path);
    return image;
}

}  // namespace

// ---- Free functions ----------------------------------------------------------------------------------------------

CGRect overflowExtents(const FMLayer& layer, const CGAffineTransform& transform) {
    // The layer's own ancestor chain is built once here, and overflowExtentsAt then extends it
    // downward instead of walking up again.
    std::vector<CGAffineTransform> above = transformsAbove(layer);
    return overflowExtentsAt(layer, transform, above, 0);
}

// Each inset is the gap between the screen's extents and the area its content reaches, so an inset
// is negative on a side where content goes past the extents. With extents (0,0,100,100) and
// overflow from x −10 to 110, left and right are both −10. Nothing visible gives zero insets.
NSEdgeInsets edgeInsetsForScreen(const FMScreen& screen) {
    const CGRect e = screen.extents();
    const CGRect o = overflowExtents(screen, CGAffineTransformIdentity);
    if (CGRectIsNull(o)) return {};
    return NSEdgeInsetsMake(CGRectGetMinY(o) - CGRectGetMinY(e), CGRectGetMinX(o) - CGRectGetMinX(e),
                            CGRectGetMaxY(e) - CGRectGetMaxY(o), CGRectGetMaxX(e) - CGRectGetMaxX(o));
}

FMLayerPtr selectableLayerAtPoint(const FMLayerPtr& layer, CGPoint point, const FMLayerList& selection,
                                  bool* outLockSkipped, const HitNode* index) {
    return selectableAt(layer, point, selection, outLockSkipped, 0, index);
}

FMLayerList layersUnderPoint(const FMLayerList& layers, CGPoint point) {
    FMLayerList out;
    layersUnderPointInto(layers, point, out, 0);
    return out;
}

// fmod keeps the sign, so negative angles are lifted into [0,360). An infinite input becomes NaN
// and is then treated as 0.
std::string imageNameForAngle(double degrees) {
    double a = std::fmod(degrees, 360);
    if (a < 0) a += 360;
    if (!std::isfinite(a)) a = 0;
    static const char* const names[] = {"ResizeV", "ResizeSE", "ResizeH", "ResizeNE"};
    // The four names cover 45° sectors centred on 0, 45, 90 and 135, and the `% 4` repeats them
    // every 180°. For example, 100° gives (77.5/45)+1 = 2.72, which is index 2, ResizeH. 200°
    // gives 4.94, which is 4 % 4 = 0, ResizeV.
    if (a < 22.5 || a >= 337.5) return names[0];
    return names[static_cast<int>((a - 22.5) / 45 + 1) % 4];
}

// ---- Hit testing ---------------------------------------------------------------------------------------------------

FMLayerPtr FMCanvasEditorView::layerAt(CGPoint point, int selectionDepth, bool preferRotate, int* outTool,
                                       bool* outLockSkipped) {
    // Tool codes, as mouseDown uses them: 0 is box selection, 1 is move, 2 is resize and 3 is
    // rotate. The local storage lets callers pass a null outTool.
    int toolStorage = 0;
    int& tool = outTool ? *outTool : toolStorage;
    tool = 0;
    if (!editor_ || !prototype_) return nullptr;
    FMLayerList selection = editor_->selection();
    // The handle radius is 9 view points turned into canvas units, so at zoom 2 a handle catches
    // clicks within 4.5 units.
    const double radius = 9 / zoomScale();

    // Handles are checked first, walking sortLayers' order backwards. The strict `<` keeps the
    // first item found on ties. The first selected item containing the point is also remembered as
    // a fallback.
    const FMLayerList sorted = sortLayers(selection);
    double nearest = std::numeric_limits<double>::infinity();
    FMLayerPtr nearestItem, containing;
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        const FMLayerPtr& item = *it;
        const CGPoint handle = item->convertNormalizedPosition(nearestHandleToLocation(*item, point), nullptr);
        const double d = std::hypot(handle.x - point.x, handle.y - point.y);
        if (d < nearest) {
            nearest = d;
            nearestItem = item;
        }
        if (!containing && item->containsPoint(point, nullptr)) containing = item;
    }
    if (nearestItem && nearest <= radius) {
        // Rotate is offered only when asked for and only for an item with a parent. Items without
        // a parent always get resize.
        tool = preferRotate && nearestItem->superPicture() ? 3 : 2;
        return nearestItem;
    }

    FMLayerPtr candidate;
    const auto screens = prototype_->screens();
    // Screens are searched front to back until one answers. A screen whose root index entry cannot
    // hold the point is skipped, and a screen without an entry is always searched.
    for (auto it = screens.rbegin(); it != screens.rend() && !candidate; ++it) {
        const HitNode* entry = hitTestIndex_.rootNode(*it);
        if (entry && !entry->mayContain(point)) continue;
        const CGPoint inScreen = FMconvertPoint(nullptr, it->get(), point);
        candidate = selectableLayerAtPoint(*it, inScreen, selection, outLockSkipped, entry);
    }
    // The loop climbs from the deepest hit, never going above a child of a parentless layer. Depth
    // 2 keeps the deepest hit. Depth 0 climbs until the parent holds a selected descendant. Depth
    // 1 stops at the first layer that is selected or has a selected parent. Example with screen S
    // > group G > rect R: a click on R with nothing selected answers G, and a double-click with G
    // selected answers R.
    while (candidate) {
        const FMLayerPtr parent = candidate->superPicture();
        if (!parent || !parent->superPicture()) break;
        if (selectionDepth == 2) break;
        if (selectionDepth == 0) {
            bool inside = false;
            for (const auto& s : selection)
                if (s && s != parent && isDesendentOfLayer(*s, parent.get())) inside = true;
            if (inside) break;
        }
        if (selectionDepth == 1 && (contains(selection, candidate) || contains(selection, parent))) break;
        candidate = parent;
    }
    // When no layer is hit, the fallbacks are a selected item under the point, then the screen
    // whose padded extents hold it. A screen's own background gives tool 0, which is box
    // selection.
    FMLayerPtr answer = candidate ? candidate : containing;
    if (!answer) answer = screenAtPoint(point);
    tool = answer && answer->superPicture() ? 1 : 0;
    if (answer) return answer;

    // The last fallback is a band 20 view pixels tall, as wide as the screen and ending at its
    // minimum y. The band height is scaled by the ratio of bounds width to frame width; for
    // example, 20 px at a bounds/frame ratio of 0.5 is 10 units. Locked screens here only set the
    // lock flag.
    const CGRect f = frame();
    const double strip = f.size.width > 0 ? 20 * bounds().size.width / f.size.width : 20;
    for (auto it = screens.rbegin(); it != screens.rend(); ++it) {
        const CGRect r = (*it)->extents();
        if (!CGRectContainsPoint({{CGRectGetMinX(r), CGRectGetMinY(r) - strip}, {CGRectGetWidth(r), strip}}, point))
            continue;
        if (!(*it)->locked()) {
            tool = 1;
            return *it;
        }
        if (outLockSkipped) *outLockSkipped = true;
    }
    return nullptr;
}

FMScreenPtr FMCanvasEditorView::screenAtPoint(CGPoint point) {
    if (!prototype_) return nullptr;
    for (const auto& screen : prototype_->screens()) {
        CGRect r = screen->extents();
        // Extents are grown or shrunk by the cached insets when there are any, so content
        // overflowing a screen still counts as that screen.
        if (auto insets = cachedEdgeInsets(screen.get())) r = CGRectApplyInsets(r, *insets);
        if (CGRectContainsPoint(r, point)) return screen;
        // The loop stops at the first screen whose left edge lies right of the point, so no screen
        // listed after it is tested.
        if (CGRectGetMinX(r) > point.x) return nullptr;
    }
    return nullptr;
}

FMScreenPtr FMCanvasEditorView::screenNearestPoint(CGPoint point) {
    if (!prototype_) return nullptr;
    FMScreenPtr best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto& screen : prototype_->screens()) {
        CGRect r = screen->extents();
        if (auto insets = cachedEdgeInsets(screen.get())) r = CGRectApplyInsets(r, *insets);
        // The point is clamped into each padded rectangle to find that rectangle's nearest point.
        // std::max keeps the upper bound at least the lower one, as std::clamp requires, even for
        // a rectangle with negative width. Distances are squared, since only their order matters.
        const double x = std::clamp(point.x, CGRectGetMinX(r), std::max(CGRectGetMinX(r), CGRectGetMaxX(r)));
        const double y = std::clamp(point.y, CGRectGetMinY(r), std::max(CGRectGetMinY(r), CGRectGetMaxY(r)));
        const double d = (x - point.x) * (x - point.x) + (y - point.y) * (y - point.y);
        // A point inside a screen returns that screen at once. An empty screen list leaves `best`
        // null.
        if (d == 0) return screen;
        if (d < bestDistance) {
            bestDistance = d;
            best = screen;
        }
    }
    return best;
}

// Only the tree of the screen under the point is listed, not the trees of screens it overlaps.
FMLayerList FMCanvasEditorView::layersUnderPoint(CGPoint point) {
    FMLayerList roots;
    if (auto screen = screenAtPoint(point)) roots.push_back(screen);
    return fm::layersUnderPoint(roots, point);
}

// An arrow's band depends on its event's source and destination screens' extents, its level and the mapping from
// the canvas to the overlay: the rectangles are kept while no layer changed anywhere, the canvas maps to the
// window and the overlay sits in it as before, and each arrow has the same source, destination and level. Null
// when they cannot be kept (overlay and canvas in different windows, an arrow drawn for another view).
const std::vector<FMCanvasEditorView::ArrowHit>* FMCanvasEditorView::arrowHits() const {
    // The cache is used only when the overlay is a child widget in the canvas's own window.
    // Otherwise the caller tests each arrow directly.
    if (!overlayView_ || overlayView_->isWindow() || overlayView_->window() != window()) return nullptr;
    ArrowHits& hits = arrowHits_;
    const uint64_t revision = FMLayer::latestRevision();
    const QTransform canvasToWindow = toWindowTransform();
    const QPointF overlayInWindow = overlayView_->mapTo(window(), QPointF(0, 0));
    // `same` starts true only if the layer revision, both mappings and the arrow count are
    // unchanged. Once an arrow differs, `same` stays false, so that arrow and every later one get
    // a freshly computed hitRect, while earlier entries are kept.
    bool same = hits.layerRevision == revision && hits.canvasToWindow == canvasToWindow &&
                hits.overlayInWindow == overlayInWindow && hits.arrows.size() == arrows_.size();
    for (size_t i = 0; i < arrows_.size(); ++i) {
        const FMArrow& arrow = *arrows_[i];
        // The cache is emptied before returning null, so a later call cannot trust entries filled
        // only part of the way.
        if (arrow.nativeView() != this || arrow.owningView() != overlayView_) {
            hits.arrows.clear();
            return nullptr;
        }
        const FMEventPtr& event = arrow.event();
        const FMLayer* source = event ? event->source().get() : nullptr;
        const FMLayer* destination = event ? event->destination().get() : nullptr;
        if (same) {
            const ArrowHit& hit = hits.arrows[i];
            same = hit.arrow == &arrow && hit.source == source && hit.destination == destination &&
                   hit.level == arrow.arrowLevel();
        }
        if (same) continue;
        // Resizing keeps the entries already checked and makes index i valid when the list has
        // grown.
        hits.arrows.resize(arrows_.size());
        hits.arrows[i] = {&arrow, source, destination, arrow.arrowLevel(), arrow.hitRect()};
    }
    hits.arrows.resize(arrows_.size());  // none left: no band of a gone arrow stays
    hits.layerRevision = revision;
    hits.canvasToWindow = canvasToWindow;
    hits.overlayInWindow = overlayInWindow;
    return &hits.arrows;
}

std::shared_ptr<FMArrow> FMCanvasEditorView::eventArrowAtPoint(CGPoint pointInCanvas) const {
    if (!overlayView_) return nullptr;
    // The first in the container's order: the current screen's arrows win where arrows overlap.
    const CGPoint p = convertPointToView(pointInCanvas, overlayView_);
    if (const auto* hits = arrowHits()) {
        for (size_t i = 0; i < hits->size(); ++i)
            if (CGRectContainsPoint((*hits)[i].rect, p)) return arrows_[i];
        return nullptr;
    }
    for (const auto& arrow : arrows_)
        if (arrow->isUnderPoint(p)) return arrow;
    return nullptr;
}

// ---- Mouse ---------------------------------------------------------------------------------------------------------

bool FMCanvasEditorView::spaceHeld() const { return VirtualKeys::isKeyCodeHeld(kSpaceBarCode); }

// Checks run in a fixed order: the zoom key, then space for interactive zoom, then event arrows,
// and only then layers.
void FMCanvasEditorView::mouseDown(const UIEvent& event) {
    if (!editor_) return;
    const uint16_t zKey = VirtualKeys::keyCodeForCharacter(std::string("z"));
    const FMLayerList before = editor_->selection();
    justSelectedEvent_ = false;
    const CGPoint point = convertPointFromView(event.locationInWindow, nullptr);
    const unsigned flags = event.modifierFlags;
    const bool option = flags & ModifierFlagOption, command = flags & ModifierFlagCommand;
    const bool shift = flags & ModifierFlagShift;

    // Holding z makes a click zoom in about the point, and adding Option zooms out.
    if (VirtualKeys::isKeyCodeHeld(zKey)) {
        setZoomScale(zoomScale() * (option ? zoomOutRatio() : zoomInRatio()), point);
        return;
    }
    if (spaceHeld()) {
        handleInteractiveZoom();
        return;
    }
    // Option+Command clicks skip arrows, so a layer lying under an arrow can still be reached and
    // dragged.
    if (auto arrow = eventArrowAtPoint(point); arrow && !(option && command)) {
        const FMEventPtr e = arrow->event();
        const CGPoint inOverlay = convertPointToView(point, overlayView_);
        positionOverlayIfNeeded();  // the labels stand where they show
        // The label code is 0 when the click is off both labels, 2 for the destination message,
        // and any other nonzero value for the trigger.
        const int label = arrow->messageTypeAtPoint(inOverlay);
        if (label != 0) {
            editor_->setCurrentEvent(e);
            auto* field = new QLineEdit(overlayView_);
            field->setObjectName(label == 2 ? "destinationMessageField" : "trigger");
            field->setFrame(true);
            field->setAlignment(Qt::AlignCenter);
            field->setFont(QFont("Helvetica", 12));
            removeAllHandles();
            const auto& message = label == 2 ? e->sentMessage() : e->triggerMessage();
            field->setText(QString::fromStdString(message.value_or(std::string())));
            const CGRect r = label == 2 ? arrow->destMessageRectInOverlay() : arrow->sourceMessageRectInOverlay();
            // The field is centred on the label rectangle, 2 px above its middle. It is at least
            // 60 px wide plus 24 px of room; for example, a 40 px size hint gives 84 px.
            double width = std::max(60.0, static_cast<double>(field->sizeHint().width()));
            width += 24;
            const double height = field->sizeHint().height();
            const CGRect placed = CGRectIntegral(
                {{CGRectGetMidX(r) - width / 2, CGRectGetMidY(r) - 2 - height / 2}, {width, height}});
            field->setGeometry(static_cast<int>(placed.origin.x), static_cast<int>(placed.origin.y),
                               static_cast<int>(placed.size.width), static_cast<int>(placed.size.height));
            field->show();
            field->setFocus();
            field->selectAll();
            textEditor_->setArrowBeingEdited(arrow);
            connectMessageField(field);  // its end of editing (CanvasTextEditing.cpp)
        } else if (e == editor_->currentEvent()) {
            editor_->setCurrentEvent(nullptr);
        } else {
            editor_->setSelection({});
            editor_->setCurrentEvent(e);
            justSelectedEvent_ = true;
        }
        return;
    }

    // Command asks layerAt for the deepest layer and for rotate handles. A double-click asks for
    // one level below the selection, and a single click asks for the selection's level.
    const int depth = command ? 2 : (event.clickCount >= 2 ? 1 : 0);
    int tool = 0;
    FMLayerPtr a = layerAt(point, depth, command, &tool, nullptr);
    FMLayerList selection = editor_->selection();
    // Option+Command over an unselected layer drags the first selected layer instead. Tool 0 is
    // raised to move so that the drag does not become a box selection.
    if (option && command && a && !contains(selection, a)) {
        a = selection.empty() ? nullptr : selection.front();
        if (tool == 0) tool = 1;
    }
    // A double-click on a selected layer that editLayer accepts ends here. For a component
    // instance, the point is mapped through the instance into its component screen, and the layer
    // found there is selected, or the component screen itself if none is found.
    if (event.clickCount >= 2 && a && contains(selection, a) && editLayer(a)) {
        if (a->isComponentInstance()) {
            const CGPoint inInstance = FMconvertPoint(nullptr, a.get(), point);
            const auto component = a->componentScreen();
            const CGPoint there = FMconvertPoint(component.get(), nullptr, inInstance);
            int ignored = 0;
            FMLayerPtr inside = layerAt(there, 0, false, &ignored, nullptr);
            editor_->setSelection({inside ? inside : FMLayerPtr(component)});
        }
        return;
    }
    // This is taken from the selection as it was before the click. A shift-click on an already
    // selected layer that does not turn into a successful drag then deselects it.
    const bool wasSelected = a && contains(before, a);
    editor_->setHoveredLayer(a);
    if (a) {
        editor_->setCurrentScreen(a->screen());
        if (!contains(editor_->selection(), a)) {
            if (shift)
                editor_->selectLayers({a});
            else
                editor_->setSelection({a});
        }
    } else {
        editor_->setSelection({});
    }
    // While the drag runs, setCursor only records the cursor and does not apply it. The hover
    // border and event view are hidden until the drag ends.
    cursorRectsEnabled_ = false;
    hideEventView();
    hoverBorder_->setPicture(nullptr);
    bool result = false;
    // boxSelectLayers returns false for a click smaller than its 5-unit threshold, and in that
    // case no cursor refresh follows.
    if (tool == 0) {
        result = boxSelectLayers();
    } else {
        std::unique_ptr<EditManager> manager;
        if (tool == 1)
            manager = std::make_unique<MoveEditManager>(editor_, this);
        else if (tool == 2)
            manager = std::make_unique<ResizeEditManager>(editor_, this);
        else
            manager = std::make_unique<FMRotateEditManager>(editor_, this);
        manager->setSnapLayerOwner(this);
        result = manager->overseeEdit(point);
    }
    updateEventView();
    if (result)
        updateCursorAndHoveredLayer();
    else if (wasSelected && shift)
        editor_->deselectLayers({a});
    cursorRectsEnabled_ = true;
    // The hook fires only when the click actually changed the selection.
    if (editor_->selection() != before && cancelPopoverCloseHook()) cancelPopoverCloseHook()();
}

void FMCanvasEditorView::setCancelPopoverCloseHook(std::function<void()> hook) {
    cancelPopoverCloseHook() = std::move(hook);
}

// This exposes the digit-entry state kept by keyDown.
int FMCanvasEditorView::lastDigit() { return g_lastDigit; }

void FMCanvasEditorView::mouseUp(const UIEvent&) { updateCursorAndHoveredLayer(); }
void FMCanvasEditorView::mouseMoved(const UIEvent&) { updateCursorAndHoveredLayer(); }
void FMCanvasEditorView::mouseExited() {
    if (editor_) editor_->setHoveredLayer(nullptr);
}

bool FMCanvasEditorView::acceptsFirstMouse(const UIEvent& event) const {
    // A first click on an arrow in an inactive window only activates the window and does not act
    // on the arrow.
    return !eventArrowAtPoint(convertPointFromView(event.locationInWindow, nullptr));
}

bool FMCanvasEditorView::resignFirstResponder() {
    // Losing first responder disarms the Delete key for an arrow that was just clicked.
    justSelectedEvent_ = false;
    return true;
}

bool FMCanvasEditorView::boxSelectLayers() {
    const CGRect r = boxSelect(NSEdgeInsets{});
    // A box 5 units or smaller on either side counts as a plain click, selects nothing, and
    // returns false.
    if (CGRectGetWidth(r) <= 5 || CGRectGetHeight(r) <= 5 || !prototype_ || !editor_) return false;
    FMLayerList collected;
    for (const auto& screen : prototype_->screens()) {
        // A screen is skipped for missing the box only when it has cached insets. Screens without
        // cached insets go on to the tests below.
        if (auto insets = cachedEdgeInsets(screen.get()))
            if (!CGRectIntersectsRect(CGRectApplyInsets(screen->extents(), *insets), r)) continue;
        const FMLayerList subs = screen->sublayers();
        // An empty screen is selected itself. Otherwise only its direct sublayers that are visible
        // and unlocked are collected, never deeper layers.
        if (subs.empty()) {
            if (CGRectIntersectsRect(screen->extents(), r)) collected.push_back(screen);
            continue;
        }
        for (const auto& sub : subs)
            if (!sub->hidden() && !sub->locked() && CGRectIntersectsRect(sub->extents(), r)) collected.push_back(sub);
    }
    // Shift adds the boxed layers to the selection, and without Shift they replace it.
    if (modifierPressed(ModifierFlagShift))
        editor_->selectLayers(collected);
    else
        editor_->setSelection(collected);
    return true;
}

// ---- Cursor and hover ----------------------------------------------------------------------------------------------

void FMCanvasEditorView::setCursor(const QCursor& cursor, const std::string& name) {
    // The cursor and its name are stored even while cursor rects are off. Only applying them to
    // the widget waits.
    currentCursor_ = cursor;
    currentCursorName_ = name;
    if (cursorRectsEnabled_) QWidget::setCursor(cursor);
}

void FMCanvasEditorView::setCursorNamed(const std::string& name, CGPoint hotSpot) {
    // Never destroyed: no cursor may outlive the application object.
    static auto& cache = *new std::unordered_map<std::string, QCursor>;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, cursorWithImage(cursorImage(name), hotSpot)).first;
    setCursor(it->second, name);
}

void FMCanvasEditorView::updateCursorAndHoveredLayer() {
    // Nothing is done while space is held for panning, nor while the pointer is outside a windowed
    // view.
    if (spaceHeld() || !editor_) return;
    if (hasWindow() && !mouseInBounds()) return;
    const CGPoint point = mouseLocationOutsideOfEventStream();
    // An arrow under the pointer takes priority. Its event's source is hovered and the plain arrow
    // cursor is shown.
    if (auto arrow = eventArrowAtPoint(point)) {
        editor_->setHoveredLayer(arrow->event()->source());
        setCursor(standardCursor(StandardCursor::Arrow), {});
        return;
    }
    const bool command = modifierPressed(ModifierFlagCommand);
    int tool = 0;
    bool lockSkipped = false;
    // The same layerAt rules as a click are used, so the cursor previews what pressing would do.
    FMLayerPtr answer = layerAt(point, command ? 2 : 0, command, &tool, &lockSkipped);
    if (tool == 0 || tool == 1) {
        if (lockSkipped)
            setCursorNamed("LockedLayerCursor", {3, 4});
        else
            setCursor(standardCursor(StandardCursor::Arrow), {});
    } else if (tool == 3) {
        setCursorNamed("RotateCursor", {9, 10});
    } else if (answer) {
        // h is the handle's normalized position. (0.5 − h) points from the handle to the centre,
        // is flipped on axes with negative size, and is measured against the layer's world angle.
        // A top-middle handle (0.5,0) gives atan2(0, 0.5) = 0°, ResizeV. A side handle (0,0.5)
        // gives 90°, ResizeH.
        const CGPoint h = nearestHandleToLocation(*answer, point);
        double dx = 0.5 - h.x, dy = 0.5 - h.y;
        if (answer->width() < 0) dx = -dx;
        if (answer->height() < 0) dy = -dy;
        const double angle = std::atan2(dx, dy) / kFloatPi * 180 - answer->angleInWorld();
        setCursorNamed(imageNameForAngle(angle), {9, 10});
    }
    editor_->setHoveredLayer(answer);
}

// ---- Keyboard ------------------------------------------------------------------------------------------------------

bool FMCanvasEditorView::keyDown(const UIEvent& event) {
    // The return value says whether the key was handled. On false, keyPressEvent ignores the event
    // so that parents receive it.
    if (!editor_) return false;
    const int code = event.keyCode;
    if (code == kEscapeKeyCode) {
        cancelOperation();
        return true;
    }
    // Backspace, or the Delete key of a PC keyboard (forward delete), right after an arrow was clicked.
    if ((code == kDeleteKeyCode || code == kForwardDeleteKeyCode) && justSelectedEvent_ && editor_->currentEvent()) {
        justSelectedEvent_ = false;
        const FMEventPtr event = editor_->currentEvent();  // a copy: removing clears the current event
        editor_->removeEvent(event);
        return true;
    }
    if (code == kReturnKeyCode || code == kEnterKeyCode) {
        const FMLayerList selection = editor_->selection();
        // Return or Enter first tries editing the first selected layer. Otherwise it selects the
        // last sublayer of the last selected item that has sublayers. Either way the key is
        // consumed.
        if (!selection.empty() && editLayer(selection.front())) return true;
        for (auto it = selection.rbegin(); it != selection.rend(); ++it)
            if ((*it)->countOfSublayers() > 0) {
                editor_->setSelection({(*it)->sublayers().back()});
                break;
            }
        return true;
    }
    if (code == kTabKeyCode) {
        editor_->selectNextLayerReverse(event.modifierFlags & ModifierFlagShift);
        return true;
    }
    if (code == kSpaceBarCode) {
        // Only the first press clears hover and shows the open hand, while auto-repeats are
        // swallowed. Releasing the key restores the cursor through keyUp.
        if (!event.isARepeat) {
            editor_->setHoveredLayer(nullptr);
            QWidget::setCursor(Qt::OpenHandCursor);
        }
        return true;
    }
    // Text that is a substring of the digit string counts; the empty check keeps an empty text
    // out. Examples: "5" alone sets 0.5, and "0" alone sets 1.0. "7" then "5" within 0.4 s sets
    // 0.7 and then (70+5)/100 = 0.75. A third digit right after sets 1.0 and starts over without a
    // new timer.
    if (!event.characters.empty() && std::string_view("0123456789").find(event.characters) != std::string::npos) {
        const int d = event.characters[0] - '0';
        double opacity;
        bool scheduleReset = true;
        if (g_lastDigit > 9) {
            g_lastDigit = -1;
            opacity = 1.0;
            scheduleReset = false;
        } else if (g_lastDigit < 0) {
            opacity = d == 0 ? 1.0 : d / 10.0;
            g_lastDigit = d;
        } else {
            opacity = (10 * g_lastDigit + d) / 100.0;
            g_lastDigit = 100;
        }
        // Each digit schedules its own reset to -1 after 0.4 s on the main queue.
        if (scheduleReset) mainQueue().after(0.4, [] { g_lastDigit = -1; });
        for (const auto& layer : editor_->selection()) editor_->setValue(opacity, PropertyId::Opacity, layer);
        return true;
    }
    // Other keys go up the responder chain (the window's keyboard moves); the zoom key "z" stops here.
    return code == VirtualKeys::keyCodeForCharacter(std::string("z"));
}

void FMCanvasEditorView::keyUp(const UIEvent& event) {
    if (event.keyCode == kSpaceBarCode) updateCursorAndHoveredLayer();
}

void FMCanvasEditorView::flagsChanged(const UIEvent&) { updateCursorAndHoveredLayer(); }

void FMCanvasEditorView::cancelOperation() {
    if (!editor_) return;
    // With nothing selected, Escape leaves the current component. Otherwise it selects the parents
    // of the selected items, each once, in selection order. Items without a parent drop out, so
    // the selection can become empty.
    const FMLayerList selection = editor_->selection();
    if (selection.empty()) {
        editor_->popComponent();
        return;
    }
    FMLayerList parents;
    for (const auto& item : selection) {
        auto parent = item->superPicture();
        if (parent && !contains(parents, parent)) parents.push_back(parent);
    }
    editor_->setSelection(parents);
}

// ---- Context menu --------------------------------------------------------------------------------------------------

QMenu* FMCanvasEditorView::menuForPoint(CGPoint point) {
    if (!editor_) return nullptr;
    auto* menu = new QMenu(QString::fromStdString(localized("Canvas")), this);
    // The Select Layer submenu lists every layer under the point in layersUnderPoint's order.
    // Locked layers get a 12 px padlock icon, and the others get a blank one of the same size.
    const FMLayerList layers = layersUnderPoint(point);
    if (!layers.empty()) {
        auto* select = new QMenu(QString::fromStdString(localized("Select Layer")), menu);
        select->setObjectName("FMSelectMenu");
        select->setWindowTitle(QString::fromStdString(localized("Layer Select")));
        QImage blank(12, 12, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);
        for (const auto& layer : layers) {
            QImage image = blank;
            if (layer->locked()) image = cursorImage("LockedLayerCursor").scaled(12, 12);
            auto* action = select->addAction(QIcon(QPixmap::fromImage(image)),
                                             QString::fromStdString(layer->name().value_or(std::string())));
            // Actions hold weak references, so a layer removed while the menu is open makes its
            // action do nothing.
            std::weak_ptr<FMLayer> weak = layer;
            QObject::connect(action, &QAction::triggered, this, [this, weak] {
                if (auto l = weak.lock()) editor_->setSelection({l});
            });
            // Hovering an entry outlines that layer's extents, and hiding the submenu clears the
            // outline.
            QObject::connect(action, &QAction::hovered, this, [this, weak] { highlightLayer(weak.lock()); });
        }
        QObject::connect(select, &QMenu::aboutToHide, this, [this] { highlightLayer(nullptr); });
        menu->addMenu(select);
    }
    if (auto screen = screenAtPoint(point)) {
        if (!menu->isEmpty()) menu->addSeparator();
        // The screen is stored as the hovered layer, and both artboard actions read the hovered
        // layer when triggered instead of capturing the screen. Delete is offered only when the
        // prototype has more than one screen.
        editor_->setHoveredLayer(screen);
        QObject::connect(menu->addAction(QString::fromStdString(localized("Duplicate Artboard"))), &QAction::triggered,
                         this, [this] {
                             const FMLayerPtr hovered = editor_->hoveredLayer();
                             if (!hovered || !hovered->screen()) return;
                             const FMLayerList copies = editor_->duplicateLayers({hovered->screen()});
                             editor_->setSelection(copies);
                         });
        if (auto owner = screen->prototype(); owner && owner->countOfScreens() > 1)
            QObject::connect(menu->addAction(QString::fromStdString(localized("Delete Artboard"))), &QAction::triggered,
                             this, [this] {
                                 const FMLayerPtr hovered = editor_->hoveredLayer();
                                 if (hovered && hovered->screen()) editor_->removeScreen(hovered->screen());
                             });
    }
    if (auto arrow = eventArrowAtPoint(point)) {
        const FMEventPtr event = arrow->event();
        // The arrow's event becomes current as soon as the menu is built, before any action is
        // chosen.
        editor_->setCurrentEvent(event);
        if (!menu->isEmpty()) menu->addSeparator();
        auto selectItem = [this](const FMLayerPtr& item) {
            std::weak_ptr<FMLayer> weak = item;
            return [this, weak] {
                if (auto l = weak.lock()) editor_->setSelection({l});
            };
        };
        if (event->source())
            QObject::connect(menu->addAction(QString::fromStdString(localized("Select Event Source"))),
                             &QAction::triggered, this, selectItem(event->source()));
        if (event->destination())
            QObject::connect(menu->addAction(QString::fromStdString(localized("Select Event Destination"))),
                             &QAction::triggered, this, selectItem(event->destination()));
        std::weak_ptr<FMEvent> weakEvent = event;
        QObject::connect(menu->addAction(QString::fromStdString(localized("Delete Event"))), &QAction::triggered, this,
                         [this, weakEvent] {
                             if (auto e = weakEvent.lock()) editor_->removeEvent(e);
                         });
    }
    // A menu with no entries is deleted and null is returned, so rightMouseDown shows nothing.
    if (menu->isEmpty()) {
        delete menu;
        return nullptr;
    }
    return menu;
}

void FMCanvasEditorView::rightMouseDown(const UIEvent& event) {
    QMenu* menu = menuForPoint(convertPointFromView(event.locationInWindow, nullptr));
    if (!menu) return;
    // The menu deletes itself after closing. The click point is converted to window coordinates
    // and then to global coordinates for the popup.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const CGPoint local = convertPointToView(convertPointFromView(event.locationInWindow, nullptr), window());
    menu->popup(window()->mapToGlobal(QPoint(static_cast<int>(local.x), static_cast<int>(local.y))));
}

// ---- Highlight and selection borders -------------------------------------------------------------------------------

void FMCanvasEditorView::highlightLayer(const FMLayerPtr& layer) {
    // The highlight is created once, as a 20% opaque blue layer on the root layer. A null layer
    // hides it with a zero frame.
    if (!artboardHighlight_) {
        artboardHighlight_ = std::make_shared<PresentationLayer>();
        artboardHighlight_->setBackgroundColor(namedColour("systemBlue", this));
        artboardHighlight_->setOpacity(0.2f);
        rootLayer_->addSublayer(artboardHighlight_);
    }
    artboardHighlight_->setFrame(layer ? layer->extents() : CGRectZero);
    artboardHighlight_->setHidden(!layer);
}

std::vector<std::shared_ptr<FMBorder>> FMCanvasEditorView::removeAllHandles() {
    // Moving the handles out leaves selectionHandles_ empty. The removed borders are returned so
    // that updateSelectionHandles can reuse them.
    auto old = std::move(selectionHandles_);
    selectionHandles_.clear();
    // From the last added: each leaves the end of the overlay's list.
    for (auto it = old.rbegin(); it != old.rend(); ++it) (*it)->removeFromSuperlayer();
    return old;
}

void FMCanvasEditorView::updateSelectionHandles() {
    if (!overlayView_) return;
    // Borders are reused in order and new ones are made only when the selection outgrows them.
    // Leftover borders get a null picture and stay detached.
    auto reuse = removeAllHandles();
    size_t next = 0;
    const FMLayerList selection = editor_ ? editor_->selection() : FMLayerList{};
    const NativeViewConversionScope conversion(this, overlayView_);
    for (const auto& item : selection) {
        std::shared_ptr<FMBorder> border;
        if (next < reuse.size()) {
            border = reuse[next++];
        } else {
            border = std::make_shared<FMBorder>(true);
            border->setNativeView(this, false);  // boundsDidChange places them
        }
        border->setOwningView(overlayView_);
        overlayView_->rootLayer()->addSublayer(border);
        border->setPicture(item);
        selectionHandles_.push_back(border);
    }
    for (; next < reuse.size(); ++next) reuse[next]->setPicture(nullptr);
}

void FMCanvasEditorView::selectionChange(const Value::Dictionary& change) {
    // On the prior notification, the canvas only takes keyboard focus, and only if it is visible
    // in the active window. The refresh below runs on the later notification.
    if (change.get("notificationIsPrior").asBool()) {
        if (isVisible() && window() && window()->isActiveWindow()) setFocus();
        return;
    }
    justSelectedEvent_ = false;
    updateEventView();
    updateSelectionHandles();
    const bool has = editor_ && !editor_->selection().empty();
    // updateEvents is queued only when the selection switches between empty and non-empty, under
    // the name "updateEvents" after 0.001 s.
    if (has != hadSelection_)
        cancelAndPerform(
            this, "updateEvents", [this] { updateEvents(); }, 0.001);
    hadSelection_ = has;
}

// ---- Qt events -----------------------------------------------------------------------------------------------------

UIEvent FMCanvasEditorView::eventFromQt(QEvent* qtEvent) const {
    UIEvent event;
    event.window = window();
    if (auto* mouse = dynamic_cast<QMouseEvent*>(qtEvent)) {
        // mapTo takes an integer point, so the fractional part of the position is added back
        // afterwards. For example, (10.6, 4.2) maps (11, 4) and then adds (−0.4, 0.2).
        const QPointF inWindow = mapTo(window(), mouse->position().toPoint()) +
                                 (mouse->position() - mouse->position().toPoint());
        event.locationInWindow = {inWindow.x(), inWindow.y()};
        event.modifierFlags = modifierFlagsFromQt(mouse->modifiers());
        event.clickCount = qtEvent->type() == QEvent::MouseButtonDblClick ? 2 : 1;
    } else if (auto* wheel = dynamic_cast<QWheelEvent*>(qtEvent)) {
        const QPointF inWindow = mapTo(window(), wheel->position().toPoint());
        event.locationInWindow = {inWindow.x(), inWindow.y()};
        event.modifierFlags = modifierFlagsFromQt(wheel->modifiers());
        // Pixel deltas are used when the device gives them. Otherwise angle deltas are divided by
        // 120, Qt's unit per standard wheel step, to count steps.
        if (!wheel->pixelDelta().isNull()) {
            event.hasPreciseScrollingDeltas = true;
            event.scrollingDeltaX = wheel->pixelDelta().x();
            event.scrollingDeltaY = wheel->pixelDelta().y();
        } else {
            event.scrollingDeltaX = wheel->angleDelta().x() / 120.0;
            event.scrollingDeltaY = wheel->angleDelta().y() / 120.0;
        }
    } else if (auto* key = dynamic_cast<QKeyEvent*>(qtEvent)) {
        event.keyCode = VirtualKeys::keyCodeForKeyEvent(*key);
        event.characters = key->text().toStdString();
        event.isARepeat = key->isAutoRepeat();
        event.modifierFlags = modifierFlagsFromQt(key->modifiers());
        if (key->key() == Qt::Key_Backtab) event.modifierFlags |= ModifierFlagShift;  // the Tab key with Shift
    }
    return event;
}

void FMCanvasEditorView::mousePressEvent(QMouseEvent* event) {
    UIEvent e = eventFromQt(event);
    // Only the left and right buttons act; other buttons are ignored.
    if (event->button() == Qt::RightButton)
        rightMouseDown(e);
    else if (event->button() == Qt::LeftButton)
        mouseDown(e);
}

void FMCanvasEditorView::mouseReleaseEvent(QMouseEvent* event) { mouseUp(eventFromQt(event)); }
void FMCanvasEditorView::mouseMoveEvent(QMouseEvent* event) { mouseMoved(eventFromQt(event)); }
void FMCanvasEditorView::leaveEvent(QEvent*) { mouseExited(); }
void FMCanvasEditorView::wheelEvent(QWheelEvent* event) { scrollWheel(eventFromQt(event)); }
// The context menu event is accepted so that it does nothing more. The menu comes from the
// right-button press instead.
void FMCanvasEditorView::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

// Nothing the canvas paints shows whether it has the keyboard: gaining or losing it repaints nothing (the widget's
// own handlers would repaint the whole canvas).
void FMCanvasEditorView::focusInEvent(QFocusEvent*) {}

// Losing focus disarms the Delete shortcut through resignFirstResponder.
void FMCanvasEditorView::focusOutEvent(QFocusEvent*) { resignFirstResponder(); }

void FMCanvasEditorView::showEvent(QShowEvent* event) {
    View::showEvent(event);
    // Layer scale factors are refreshed whenever the view is shown.
    updateLayerScaleFactors();
}

void FMCanvasEditorView::changeEvent(QEvent* event) {
    View::changeEvent(event);
    // Palette or style changes re-tint the arrows and lay the artboards out again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        updateArrowTint();
        layoutArtboards();
    }
}

bool FMCanvasEditorView::event(QEvent* event) {
    // Tab and Shift+Tab choose the next and the previous layer: they would otherwise move the keyboard on to the next
    // widget before keyPressEvent saw them. Unhandled (no document), they still go up to the parents.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    // Every double-click is consumed, and only a left one reaches mouseDown, with a click count of
    // 2 from eventFromQt.
    if (event->type() == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) mouseDown(eventFromQt(event));
        return true;
    }
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        // A pinch gesture's value is passed as the magnification to magnifyWithEvent.
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            UIEvent e;
            const QPointF inWindow = mapTo(window(), gesture->position().toPoint());
            e.locationInWindow = {inWindow.x(), inWindow.y()};
            e.magnification = gesture->value();
            magnifyWithEvent(e);
            return true;
        }
    }
    return View::event(event);
}

void FMCanvasEditorView::keyPressEvent(QKeyEvent* event) {
    // Pressing a modifier key alone only refreshes the cursor preview and never reaches keyDown.
    switch (event->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta: flagsChanged(eventFromQt(event)); return;
    default: break;
    }
    if (!keyDown(eventFromQt(event))) event->ignore();
}

void FMCanvasEditorView::keyReleaseEvent(QKeyEvent* event) {
    UIEvent e = eventFromQt(event);
    // Only a non-repeating space release reaches keyUp, and every other release is left for the
    // parents.
    if (e.keyCode == kSpaceBarCode && !event->isAutoRepeat())
        keyUp(e);
    else
        event->ignore();
}

}  // namespace fm
