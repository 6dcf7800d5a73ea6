// Tree walks, transforms between layer spaces, conversions, hit testing and index paths.
#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/ThreadStack.h"
#include "platform/graphics/TKGeometry.h"
#include "util/Geometry.h"

namespace fm {

// ---- Walks --------------------------------------------------------------------------------------------------

namespace {
// `components`: the components the walk is inside of; one met again is not entered a second time.
bool walkList(const FMLayerList& list, const LayerTreeVisitor& block, std::vector<const FMPrototype*>& components) {
    const FMLayerList layers = list;  // the visitor may change the tree
    for (const auto& layer : layers) {
        if (!layer) continue;
        // The default is Descend, so a visitor that leaves the directive alone has the walk go on
        // into the layer's sublayers.
        int64_t directive = LayerTreeDirective::Descend;
        block(layer, &directive);
        FMLayerList next;
        const FMPrototype* entered = nullptr;
        // DescendIntoComponent walks the screens of the instance's prototype in place of its
        // sublayers. If that prototype is already on the current path, or the component screen has
        // no prototype, next stays empty and nothing below this layer is visited.
        if (directive == LayerTreeDirective::DescendIntoComponent) {
            if (auto cs = layer->componentScreen()) {
                auto proto = cs->prototype();
                if (proto && std::find(components.begin(), components.end(), proto.get()) == components.end()) {
                    auto screens = proto->screens();
                    next.assign(screens.begin(), screens.end());
                    entered = proto.get();
                }
            } else {
                // A layer without a component screen treats DescendIntoComponent like Descend.
                next = layer->sublayers();
            }
        } else if (directive == LayerTreeDirective::SkipChildren) {
            // Only this layer's children are skipped; the loop goes on with its next sibling.
            continue;
        } else if (directive == LayerTreeDirective::Stop) {
            // The false result is passed up through every level by the check after the recursive
            // call, so one Stop ends the whole walk.
            return false;
        } else {
            next = layer->sublayers();
        }
        // The prototype is pushed before the recursion and popped after it, so `components` holds
        // only the path from the root. The same component can be entered again in a sibling
        // branch; only entering it inside itself is blocked.
        if (entered) components.push_back(entered);
        const bool go = walkList(next, block, components);
        if (entered) components.pop_back();
        if (!go) return false;
    }
    return true;
}

// A component as the checks see it: a prototype, or a screen that belongs to none.
struct ComponentNode {
    FMPrototypePtr prototype;
    FMScreenPtr loneScreen;
    // The key identifies the component for the walked sets. It is null when the node holds neither
    // a prototype nor a screen, and every check treats that as "no component".
    const void* key() const { return prototype ? static_cast<const void*>(prototype.get()) : loneScreen.get(); }
    FMLayerList screens() const {
        // A screen with no prototype is a component of one screen: itself.
        if (!prototype) return loneScreen ? FMLayerList{loneScreen} : FMLayerList{};
        auto list = prototype->screens();
        return FMLayerList(list.begin(), list.end());
    }
};

ComponentNode componentOfScreen(const FMScreenPtr& screen) {
    // A null screen gives an empty node, whose key is null.
    if (!screen) return {};
    if (auto prototype = screen->prototype()) return {prototype, nullptr};
    return {nullptr, screen};
}

using ShownComponent = std::function<ComponentNode(const FMLayerPtr& instance)>;

ShownComponent shownComponent(const FMComponentOfInstance& componentOf) {
    // With a caller's mapping, the instance's component is whatever prototype that mapping names.
    // Without one, it is read from the instance's component screen.
    if (componentOf) return [componentOf](const FMLayerPtr& l) { return ComponentNode{componentOf(l), nullptr}; };
    return [](const FMLayerPtr& l) { return componentOfScreen(l->componentScreen()); };
}

// Whether the screens of `component` hold an instance that `isTarget` picks, however deeply nested in other
// components (each component walked once).
bool componentShows(const ComponentNode& component, const std::function<bool(const FMLayerPtr&)>& isTarget,
                    const ShownComponent& shown) {
    // A keyless component shows nothing.
    if (!component.key()) return false;
    // The start is marked walked at once, so an instance of it inside its own screens is tested by
    // isTarget but never queued again.
    std::unordered_set<const void*> walked{component.key()};
    std::vector<ComponentNode> queue{component};
    bool found = false;
    // The queue is used as a stack, taking components depth first. The loop ends at the first
    // match.
    while (!found && !queue.empty()) {
        const ComponentNode next = queue.back();
        queue.pop_back();
        enumerateLayerTrees(next.screens(), [&](const FMLayerPtr& layer, int64_t* directive) {
            // Ordinary layers keep the default directive, so the walk goes on through their
            // sublayers to reach nested instances.
            if (!layer->isComponentInstance()) return;
            *directive = LayerTreeDirective::SkipChildren;  // an instance's content is its component's
            // The target test comes before the nested component is queued, so a matching instance
            // is found without walking its component.
            if (isTarget(layer)) {
                found = true;
                *directive = LayerTreeDirective::Stop;
                return;
            }
            ComponentNode inner = shown(layer);
            // A component is queued only the first time its key is seen. This bounds the work by
            // the number of distinct components, even when components show each other.
            if (inner.key() && walked.insert(inner.key()).second) queue.push_back(std::move(inner));
        });
    }
    return found;
}

// Whether `component` is `target` or shows an instance of it, however deeply nested.
bool componentContains(const ComponentNode& component, const void* target, const ShownComponent& shown) {
    if (!component.key() || !target) return false;
    // A component counts as containing itself, so inserting a component into itself is refused by
    // the callers.
    if (component.key() == target) return true;
    return componentShows(
        component, [&](const FMLayerPtr& instance) { return shown(instance).key() == target; }, shown);
}

// Whether an instance in the trees (the layers themselves included) shows a component that contains `target`.
bool treesContain(const FMLayerList& layers, const void* target, const ShownComponent& shown) {
    bool found = false;
    enumerateLayerTrees(layers, [&](const FMLayerPtr& layer, int64_t* directive) {
        // A root layer that is itself an instance is checked too, not only instances below it.
        if (!layer->isComponentInstance()) return;
        *directive = LayerTreeDirective::SkipChildren;  // an instance's content is its component's
        if (componentContains(shown(layer), target, shown)) {
            found = true;
            *directive = LayerTreeDirective::Stop;
        }
    });
    return found;
}
}  // namespace

bool enumerateLayerTrees(const FMLayerList& layers, const LayerTreeVisitor& block) {
    // With no visitor nothing is visited, and the walk reports that it ran to the end.
    if (!block) return true;
    std::vector<const FMPrototype*> components;
    return walkList(layers, block, components);
}

bool canInsertPrototype(const FMPrototypePtr& component, const FMPrototypePtr& target,
                        const FMComponentOfInstance& componentOf) {
    // A missing component or target is not refused.
    if (!component || !target) return true;
    // Refuses when the component is the target, or shows an instance of the target at any depth.
    return !componentContains({component, nullptr}, target.get(), shownComponent(componentOf));
}

bool canInsertLayers(const FMLayerList& layers, const FMPrototypePtr& target,
                     const FMComponentOfInstance& componentOf) {
    if (!target) return true;
    const ShownComponent shown = shownComponent(componentOf);
    for (const auto& layer : layers) {
        if (!layer) continue;
        auto screen = layer->screen();
        // Layers that already lie in a screen of the target are passed over without a check.
        if (screen && screen->prototype() == target) continue;
        // One layer whose tree shows a component containing the target refuses the whole set.
        if (treesContain({layer}, target.get(), shown)) return false;
    }
    return true;
}

bool screenMakesComponentContainItself(const FMScreenPtr& screen, const FMPrototypePtr& destination) {
    // Moving a screen within its own prototype is not counted.
    if (!screen || !destination || screen->prototype() == destination) return false;
    // The screen's tree shows the destination, or the destination shows (however deeply) an instance of the
    // screen, which would then show the destination.
    const ShownComponent shown = shownComponent(nullptr);
    return treesContain({screen}, destination.get(), shown) ||
           componentShows(
               {destination, nullptr},
               [&](const FMLayerPtr& instance) { return instance->componentScreen() == screen; }, shown);
}

bool instanceMakesComponentContainItself(const FMScreenPtr& componentScreen, const FMScreenPtr& destination) {
    // A null destination gives a null key, and componentContains then answers false.
    const ComponentNode target = componentOfScreen(destination);
    return componentContains(componentOfScreen(componentScreen), target.key(), shownComponent(nullptr));
}

bool treeMakesComponentContainItself(const FMLayer& tree, const FMScreenPtr& destination) {
    const ComponentNode target = componentOfScreen(destination);
    // A tree already inside the destination's component is not counted.
    if (!target.key() || componentOfScreen(tree.screen()).key() == target.key()) return false;
    return treesContain({tree.self()}, target.key(), shownComponent(nullptr));
}

bool enumerateComponentsInTrees(const FMLayerList& layers, const LayerTreeVisitor& block) {
    return enumerateLayerTrees(layers, [&](const FMLayerPtr& layer, int64_t* directive) {
        // Layers that are not instances are walked through but never shown to the visitor.
        if (!layer->isComponentInstance()) return;
        block(layer, directive);
        // A visitor that leaves Descend has the walk enter the instance's component screens.
        // SkipChildren and Stop set by the visitor are kept as they are.
        if (*directive == LayerTreeDirective::Descend) *directive = LayerTreeDirective::DescendIntoComponent;
    });
}

std::vector<std::shared_ptr<FMScreen>> screensOfLayers(const FMLayerList& layers) {
    std::vector<std::shared_ptr<FMScreen>> result;
    // Screens are compared by pointer. Each screen appears once, in the order its first layer was
    // met.
    std::unordered_set<const FMScreen*> seen;
    for (const auto& layer : layers) {
        if (!layer) continue;
        auto screen = layer->screen();
        if (screen && seen.insert(screen.get()).second) result.push_back(screen);
    }
    return result;
}

size_t layerTreeDepth(const FMLayerList& layers) {
    // Depth first without recursion. A component screen's depth is worked out once; one met again on its own path
    // (a component that contains itself) counts as a leaf.
    struct Frame {
        const FMLayer* layer;
        std::shared_ptr<FMScreen> component;  // the component screen an instance shows
        size_t next = 0;                      // the next sublayer (for an instance: 1 once its screen is counted)
        size_t deepest = 0;                   // the deepest sublayer (or component screen) so far
        bool isComponentScreen = false;
    };
    std::unordered_map<const FMLayer*, size_t> componentDepths;
    std::unordered_set<const FMLayer*> entered;
    std::vector<Frame> stack;
    size_t result = 0;
    auto push = [&](const FMLayer* layer, bool isComponentScreen) {
        // The component screen is read once, when the frame is pushed.
        stack.push_back({layer, layer->componentScreen(), 0, 0, isComponentScreen});
        if (isComponentScreen) entered.insert(layer);
    };
    for (const auto& root : layers) {
        if (!root) continue;
        push(root.get(), false);
        while (!stack.empty()) {
            // The reference is taken again on each turn because push may reallocate the stack.
            // Every branch that pushes ends with continue, before the reference could be used
            // again.
            Frame& frame = stack.back();
            // An instance is measured through its component screen, not its own sublayers. A layer
            // whose component screen is itself is measured as an ordinary layer.
            if (frame.component && frame.component.get() != frame.layer) {
                if (frame.next == 0) {
                    // Setting next to 1 marks the screen as handled. When the loop returns to this
                    // frame it falls through to the depth step.
                    frame.next = 1;
                    const FMLayer* screen = frame.component.get();
                    // When the screen is already on the current path, deepest stays 0 and the
                    // instance counts as a leaf of depth 1.
                    if (auto known = componentDepths.find(screen); known != componentDepths.end())
                        frame.deepest = known->second;
                    else if (!entered.count(screen))
                        push(screen, true);
                    continue;
                }
            } else if (frame.next < frame.layer->sublayerList().size()) {
                const FMLayer* sublayer = frame.layer->sublayerList()[frame.next++].get();
                if (sublayer) push(sublayer, false);
                continue;
            }
            // A leaf has depth 1. For example, a root with one leaf sublayer gets 2, and an
            // instance whose component screen has depth 3 gets 4.
            const size_t depth = frame.deepest + 1;
            if (frame.isComponentScreen) {
                // The screen's depth is stored so later instances of it reuse the number, and it
                // is taken off the current path.
                componentDepths[frame.layer] = depth;
                entered.erase(frame.layer);
            }
            stack.pop_back();
            // The result is the deepest of all roots; an empty list gives 0.
            if (stack.empty())
                result = std::max(result, depth);
            else
                stack.back().deepest = std::max(stack.back().deepest, depth);
        }
    }
    return result;
}

size_t prototypeLayerDepth(const FMPrototype& prototype) {
    FMLayerList trees;
    // The base screens and the master components' screens are measured together as separate roots,
    // and null components are skipped.
    for (const auto& screen : prototype.screens()) trees.push_back(screen);
    for (const auto& component : prototype.masterComponents())
        if (component)
            for (const auto& screen : component->screens()) trees.push_back(screen);
    return layerTreeDepth(trees);
}

size_t layerWalkStackPerLevel() {
    // Reading a document takes the most, about 2.5 KiB a level (the keyed unarchiver's two levels a layer), saving
    // about 1.3 KiB, step lists and drawing about 0.8 KiB; the rest much less.
    constexpr size_t kMeasured = 3072;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer instrumentation enlarges stack frames, so four times the measured amount is
    // budgeted per level.
    return kMeasured * 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return kMeasured * 4;
#else
    return kMeasured;
#endif
#else
    return kMeasured;
#endif
}

size_t admittedLayerDepthForStack(size_t stackBytes) {
    // A stack no larger than the reserve leaves 0 usable bytes, and the clamp then gives the least
    // depth.
    const size_t usable = stackBytes > kLayerWalkStackReserve ? stackBytes - kLayerWalkStackReserve : 0;
    // For example, 3,145,728 usable bytes at 3072 bytes a level give 1024 levels before clamping.
    return std::clamp(usable / layerWalkStackPerLevel(), kLeastLayerDepth, kMostLayerDepth);
}

// Sized for the smallest stack that smallestThreadStackSize reports, so a walk fits on whichever
// thread runs it.
size_t admittedLayerDepth() { return admittedLayerDepthForStack(smallestThreadStackSize()); }

std::string layersNestedTooDeeplyReason(size_t admitted) {
    return format(localized("Its layers are nested more than %@ levels deep."), admitted);
}

std::string layersNestedTooDeeplyHint(size_t depth) {
    // Within the fixed maximum, a larger stack would admit the document. Beyond it no stack limit
    // helps, and the hint says so.
    if (depth <= kMostLayerDepth)
        return localized("A larger stack limit (ulimit -s) lets Fablemark open more deeply nested documents.");
    return format(localized("Fablemark opens no document nested more than %@ levels deep, whatever the stack limit."),
                  kMostLayerDepth);
}

namespace {

// The levels of the document's screens, worked out once a query: a screen of the base prototype is level 1; a
// component screen level 1 as well (it is a tree of its own) or one below the deepest instance showing it.
class DocumentLevels {
public:
    explicit DocumentLevels(const FMPrototype* base) : base_(base) {
        // With no base, the set of document prototypes stays empty and every tree top gets level
        // 1. levelOf then returns the number of ancestors plus 1.
        if (!base) return;
        // The document's prototypes are the base and its master components.
        prototypes_.insert(base);
        for (const auto& component : base->masterComponents())
            if (component) prototypes_.insert(component.get());
    }

    size_t levelOf(const FMLayer& layer) {
        size_t above = 0;
        const FMLayer* top = &layer;
        // Climbs superPicture links to the top of the tree, counting one per ancestor. For
        // example, a layer two levels below a base screen gives above = 2 and level 1 + 2 = 3.
        for (FMLayerPtr up = layer.superPicture(); up; up = up->superPicture()) {
            ++above;
            top = up.get();
        }
        return above + screenLevel(top);
    }

private:
    // The level of the top of a tree: 1, or below the instances of the document that show it.
    size_t screenLevel(const FMLayer* top) {
        // A top that is not a screen belongs to no prototype and gets level 1.
        const auto* screen = dynamic_cast<const FMScreen*>(top);
        const FMPrototypePtr owner = screen ? screen->prototype() : nullptr;
        // Screens of the base prototype, or of prototypes outside the document, are trees of their
        // own.
        if (!owner || owner.get() == base_ || !prototypes_.count(owner.get())) return 1;
        // The level is memoised per screen for the life of this object, which is one query.
        if (auto known = levels_.find(screen); known != levels_.end()) return known->second;
        // A component that contains itself (never admitted) counts as a tree of its own.
        if (!entered_.insert(screen).second) return 1;
        size_t level = 1;
        // The screen sits one level below the deepest instance in the document that shows it. For
        // example, an instance at level 3 puts the screen at 4. Instances outside the document are
        // ignored, and the call to levelOf recurses through screenLevel.
        for (const auto& instance : owner->instances().allObjects())
            if (instance && instance->componentScreen().get() == screen && inDocument(*instance))
                level = std::max(level, levelOf(*instance) + 1);
        // The screen leaves the current path before its level is stored.
        entered_.erase(screen);
        levels_[screen] = level;
        return level;
    }

    // Whether the layer lies in a screen of the document (not in a tree that was taken out of it, kept for undo).
    bool inDocument(const FMLayer& layer) const {
        const FMScreenPtr screen = layer.screen();
        const FMPrototypePtr owner = screen ? screen->prototype() : nullptr;
        // Besides belonging to a document prototype, the screen must still be listed by that
        // prototype. A screen taken out of it fails containsScreen.
        return owner && prototypes_.count(owner.get()) && owner->containsScreen(screen.get());
    }

    const FMPrototype* base_;
    std::unordered_set<const FMPrototype*> prototypes_;
    std::unordered_map<const FMLayer*, size_t> levels_;
    std::unordered_set<const FMLayer*> entered_;
};

}  // namespace

size_t layerLevelInDocument(const FMLayer& layer, const FMPrototype* base) {
    return DocumentLevels(base).levelOf(layer);
}

bool layerIsInDocument(const FMLayer& layer, const FMPrototype* base) {
    const FMScreenPtr screen = layer.screen();
    const FMPrototypePtr owner = screen ? screen->prototype() : nullptr;
    // A layer with no screen, a screen with no prototype, or a screen its prototype no longer
    // lists is not in the document.
    if (!base || !owner || !owner->containsScreen(screen.get())) return false;
    if (owner.get() == base) return true;
    const auto components = base->masterComponents();
    // Prototypes are compared as shared pointers, that is, by identity.
    return std::any_of(components.begin(), components.end(), [&owner](const auto& c) { return c == owner; });
}

namespace {
void collectAffectedScreens(const FMLayerList& layers, std::unordered_set<std::shared_ptr<FMScreen>>& result,
                            std::unordered_set<const FMPrototype*>& visited) {
    for (const auto& layer : layers) {
        if (!layer) continue;
        auto screen = layer->screen();
        if (!screen) continue;
        // Every layer adds its own screen. Then the screens holding instances that show that
        // screen are added, and so on upward.
        result.insert(screen);
        auto proto = screen->prototype();
        // A prototype is followed once per call, for the first of its screens met. This also ends
        // cycles of components that show each other.
        if (!proto || !visited.insert(proto.get()).second) continue;
        FMLayerList showing;
        for (const auto& instance : proto->instances().allObjects())
            if (instance->componentScreen() == screen) showing.push_back(instance);
        collectAffectedScreens(showing, result, visited);
    }
}
}  // namespace

std::unordered_set<std::shared_ptr<FMScreen>> screensAffectedByLayers(const FMLayerList& layers) {
    std::unordered_set<std::shared_ptr<FMScreen>> result;
    std::unordered_set<const FMPrototype*> visited;
    collectAffectedScreens(layers, result, visited);
    return result;
}

CGRect extentsForLayers(const FMLayerList& layers) {
    // The null rect is the identity for union, so the first extents are taken as they are.
    CGRect result = CGRectNull;
    bool any = false;
    for (const auto& layer : layers) {
        if (!layer) continue;
        result = CGRectUnion(result, layer->extents());
        any = true;
    }
    // A list with no non-null layer gives the zero rect, not the null rect.
    return any ? result : CGRectZero;
}

FMLayerPtr layerAtLocation(const FMLayerList& layers, CGPoint point) {
    // The list is searched from the end, so the last listed layer whose extents hold the point is
    // the one returned.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        if (*it && CGRectContainsPoint((*it)->extents(), point)) return *it;
    return nullptr;
}

// ---- Transforms ---------------------------------------------------------------------------------------------

CGAffineTransform FMLayer::toSuperPictureTransformWithoutContentOffset() const {
    CGSize s = size();
    CGPoint a = anchorPoint();
    CGPoint p = position();
    double sc = scale();
    // Built so that the anchor point inside the layer lands on position. For example, with size
    // 100x50, anchor (0.5, 0.5), position (200, 100), no turn and scale 1, local (50, 25) maps to
    // (200, 100) and local (0, 0) maps to (150, 75).
    CGAffineTransform t = CGAffineTransformMakeTranslation(p.x, p.y);
    // Degrees to radians with the single-precision value of pi, as the rest of the system does.
    // Most layers are not turned: a turn by 0 would leave the translation as it is, without a sine and cosine.
    if (const double turn = angle(); turn != 0) t = CGAffineTransformRotate(t, turn * kFloatPi / 180);
    // Scale is applied after the turn, around the anchor, with the same factor on both axes.
    t = CGAffineTransformScale(t, sc, sc);
    return CGAffineTransformTranslate(t, -a.x * s.width, -a.y * s.height);
}

CGAffineTransform FMLayer::toSuperPictureTransform() const {
    CGPoint o = contentOffset();
    // Content is shifted by the offset, so the content point at the offset appears where the
    // layer's origin would.
    return CGAffineTransformTranslate(toSuperPictureTransformWithoutContentOffset(), -o.x, -o.y);
}

CGAffineTransform FMLayer::fromSuperPictureTransform() const {
    return CGAffineTransformInvert(toSuperPictureTransform());
}

CGAffineTransform toWorldTransform(const FMLayer* layer) {
    if (!layer) return CGAffineTransformIdentity;
    CGAffineTransform t = layer->toSuperPictureTransform();
    // Concat applies t first, then the parent's transform. The result maps layer space through
    // each ancestor up to the root's super space, which serves as world space; a null layer stands
    // for world space.
    for (auto p = layer->superPicture(); p; p = p->superPicture())
        t = CGAffineTransformConcat(t, p->toSuperPictureTransform());
    return t;
}

CGAffineTransform fromWorldTransform(const FMLayer* layer) { return CGAffineTransformInvert(toWorldTransform(layer)); }

CGAffineTransform transformFromSrcToDst(const FMLayer* src, const FMLayer* dst) {
    // A null layer on either side stands for world space.
    if (src == dst) return CGAffineTransformIdentity;
    // The parent and child cases use one layer's transform directly and skip both walks to the
    // root.
    if (dst && dst->superPicture().get() == src) return dst->fromSuperPictureTransform();
    if (src && src->superPicture().get() == dst) return src->toSuperPictureTransform();
    // The general case maps from src into world space, then from world space into dst.
    return CGAffineTransformConcat(toWorldTransform(src), CGAffineTransformInvert(toWorldTransform(dst)));
}

CGPoint FMconvertPoint(const FMLayer* from, const FMLayer* to, CGPoint point) {
    return CGPointApplyAffineTransform(point, transformFromSrcToDst(from, to));
}

CGRect convertRect(const FMLayer* from, const FMLayer* to, CGRect rect) {
    // The rect's transformed corners are enclosed in an axis-aligned rect, so a turned rect comes
    // back larger than it is.
    return CGRectApplyAffineTransform(rect, transformFromSrcToDst(from, to));
}

// ---- Extents and hit testing --------------------------------------------------------------------------------

CGRect FMLayer::extentsInLayer(const FMLayer* other) const {
    // Bounds are in the layer's own space; a null other gives the extents in world space.
    return CGRectApplyAffineTransform(bounds(), transformFromSrcToDst(this, other));
}

CGRect FMLayer::extentsInSuperLayer() const { return extentsInLayer(superPicture().get()); }

bool FMLayer::containsPoint(CGPoint point, const FMLayer* picture) const {
    // The point, given in picture's space, is brought into this layer's space and tested against
    // its bounds with the corner radius. A point in a cut-off corner misses.
    CGPoint p = FMconvertPoint(picture, this, point);
    CGRect b = bounds();
    Rect2 r = rect2(float(b.origin.x), float(b.origin.y), float(b.size.width), float(b.size.height));
    return roundedRectContainsPoint(r, vec2(float(p.x), float(p.y)), radius());
}

double FMLayer::visibleRadius() const {
    return roundedRectVisibleRadius(radius(), Size2{float(width()), float(height())});
}

// ---- Placing and converting ---------------------------------------------------------------------------------

CGPoint FMLayer::positionForLocation(CGPoint location, CGPoint anchor, bool pixelAlign) const {
    CGSize s = size();
    CGPoint a = anchorPoint();
    // Moves from the given normalized anchor to the layer's own anchor point. For example, with
    // size 100x50, anchorPoint (0.5, 0.5), location (10, 10) and anchor (0, 0), the result is (60,
    // 35), which puts the layer's (0, 0) corner at the location.
    CGPoint result{location.x + (a.x - anchor.x) * s.width, location.y + (a.y - anchor.y) * s.height};
    // The origin (position minus the anchor offset) is made integral, not the position itself, so
    // the layer's edges land on whole coordinates.
    if (pixelAlign) {
        CGPoint anchorOffset = CGPointMultiplySize(a, s);
        CGPoint origin = CGPointIntegral({result.x - anchorOffset.x, result.y - anchorOffset.y});
        result = CGPointAddPoint(origin, anchorOffset);
    }
    return result;
}

void FMLayer::positionAnchor(CGPoint anchor, CGPoint at, bool pixelAlign) {
    setPosition(positionForLocation(at, anchor, pixelAlign));
}

CGPoint FMLayer::convertNormalizedPosition(CGPoint p, const FMLayer* toPicture) const {
    CGSize s = size();
    CGPoint o = contentOffset();
    // The content offset is added here because toSuperPictureTransform subtracts it. The point is
    // therefore taken relative to the layer's frame, whatever its content offset.
    return FMconvertPoint(this, toPicture, {p.x * s.width + o.x, p.y * s.height + o.y});
}

CGPoint FMLayer::convertNormalizedPositionToParent(CGPoint p) const {
    // The anchor point maps exactly to position, so the transform is skipped for it.
    if (p == anchorPoint()) return position();
    return convertNormalizedPosition(p, superPicture().get());
}

CGPoint FMLayer::positionInWorld() const { return convertNormalizedPosition(anchorPoint(), nullptr); }

CGPoint FMLayer::positionInScreen() const {
    auto s = screen();
    return convertNormalizedPosition(anchorPoint(), s.get());
}

double FMLayer::angleInWorld() const {
    double a = angle();
    // Turns add up along the ancestors; their scales and positions do not change the sum.
    for (auto p = superPicture(); p; p = p->superPicture()) a += p->angle();
    return a;
}

void FMLayer::setAngleInWorld(double degrees) {
    auto parent = superPicture();
    // For example, a parent turned 30 degrees in the world and a wanted 90 degrees give a local
    // angle of 60.
    setAngle(degrees - (parent ? parent->angleInWorld() : 0));
}

double FMLayer::superScaleInWorld() const {
    auto parent = superPicture();
    if (!parent) return 1;
    double s = parent->scaleInWorld();
    // A world scale under 0.001 in size counts as 1, so setScaleInWorld never divides by almost
    // zero.
    return std::fabs(s) < 0.001 ? 1 : s;
}

double FMLayer::scaleInWorld() const { return scale() * superScaleInWorld(); }

void FMLayer::setScaleInWorld(double s) { setScale(s / superScaleInWorld()); }

void FMLayer::setParentMaintainingWorldPosition(const FMLayerPtr& newParent) {
    FMLayerPtr keep = self();  // stays alive while it is between parents
    // A parent that refuses the layer (the layer itself, one of its descendants, a text layer, a component the
    // layer shows) changes nothing: the layer stays where it is, and with it its subtree.
    if (newParent && !newParent->canAddSublayer(keep)) {
        logLine("Cannot move a layer under a parent that cannot hold it");
        return;
    }
    // The old parent is read before removal, because its transform is needed to convert the
    // position.
    FMLayerPtr oldParent = superPicture();
    removeFromSuperPicture();
    // The position moves from the old parent's space to the new one's. A null parent on either
    // side means world space, so a layer moved under no parent keeps its world position, detached.
    setPosition(FMconvertPoint(oldParent.get(), newParent.get(), position()));
    double oldWorld = oldParent ? oldParent->angleInWorld() : 0;
    double newWorld = newParent ? newParent->angleInWorld() : 0;
    // Keeps the world angle: the local angle changes by the old parent's world angle minus the new
    // one's.
    setAngle(angle() + oldWorld - newWorld);
    if (newParent) newParent->addSublayer(keep);
}

FMLayerPtr FMLayer::parentRepresentingAScreen() const {
    FMLayerPtr layer = self();
    // Climbs until a component instance is met (the layer itself included). With none on the way,
    // the top of the tree is returned.
    while (layer && !layer->isComponentInstance()) {
        auto parent = layer->superPicture();
        if (!parent) break;
        layer = parent;
    }
    return layer;
}

// ---- Index paths --------------------------------------------------------------------------------------------

namespace {
// The integer part of x plus 1; values beyond the integer range saturate (NaN reads 0).
int64_t rootIndexFromX(double x) {
    double t = std::trunc(x);
    // A NaN x gives index 1, as 0 would.
    if (std::isnan(t)) return 1;
    // Values past about 9.2e18 saturate rather than overflow the conversion to int64.
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min() + 1;
    // For example, x = 3.7 gives 4, and x = -0.5 truncates to 0 and gives 1.
    return int64_t(t) + 1;
}
}  // namespace

FMIndexPath FMLayer::indexPath() const {
    FMIndexPath reversed;
    const FMLayer* layer = this;
    FMLayerPtr hold;  // keeps the current ancestor alive while it is used
    // Collects each layer's position in its parent from the leaf up, then reverses. A root with x
    // = 0, a child at index 2 and a grandchild at index 0 give [1, 2, 0].
    for (auto parent = layer->superPicture(); parent; parent = layer->superPicture()) {
        reversed.push_back(parent->indexOfSublayer(layer));
        hold = parent;
        layer = hold.get();
    }
    // The root's entry comes from its x coordinate, not from a place in any list.
    reversed.push_back(rootIndexFromX(layer->x()));
    return FMIndexPath(reversed.rbegin(), reversed.rend());
}

FMLayerPtr FMLayer::layerAtIndexPath(const FMIndexPath& path) const {
    if (path.empty()) return nullptr;
    FMLayerPtr layer = self();
    if (!layer) return nullptr;
    // Starts at 1: the first entry names the root, is not checked, and this layer stands in for
    // it. An index out of range at any step gives null.
    for (size_t i = 1; i < path.size(); ++i) {
        int64_t index = path[i];
        if (index < 0 || uint64_t(index) >= layer->countOfSublayers()) return nullptr;
        layer = layer->objectInSublayersAtIndex(size_t(index));
    }
    return layer;
}

int FMLayer::depthCompare(const FMLayer& other) const { return compareIndexPaths(indexPath(), other.indexPath()); }

int compareIndexPaths(const FMIndexPath& a, const FMIndexPath& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The first differing index decides.
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // When one path is a prefix of the other, the longer one (the descendant) sorts first. For
    // example, [1, 2, 0] against [1, 2] gives -1.
    return a.size() < b.size() ? 1 : -1;
}

}  // namespace fm
