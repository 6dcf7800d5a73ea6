/*
 * Keeps a prototype's ordered screens and transitions and its set of component prototypes, and
 * archives all three. Screen and transition mutations go through the indexed insert and remove
 * methods. Those methods keep each object's back-pointer to its prototype and post insertion and
 * removal notifications with the index. Per-thread depth counters make only the outermost
 * prototype of an archive write and read the components. On reading, that outermost prototype also
 * runs hasComponentCycle over the finished graph and refuses cyclic files. FMInstanceTable is a
 * separate insertion-ordered set of weakly held layers, looked up by address.
 */
#include "model/FMPrototype.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "model/FMEvent.h"
#include "model/FMLink.h"
#include "model/FMScreen.h"
#include "model/PropertyIds.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace fm {

namespace {

// Components are written under "symbols" by the outermost prototype of an archive only. Archives are written one
// at a time per thread, so the depth is counted per thread; archives written on different threads (an import
// queue and the main thread) do not disturb each other.
thread_local int tArchivingDepth = 0;
// Prototypes being read on this thread; the outermost one checks the finished graph of components.
thread_local int tDecodingDepth = 0;

// The destructor restores the depth on every exit, early returns included.
struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
};

template <typename T>
Value objectArray(const std::vector<std::shared_ptr<T>>& objects) {
    Value::Array list;
    list.reserve(objects.size());
    for (const auto& object : objects) list.emplace_back(object);
    return Value(std::move(list));
}

// Items that are not of class T are dropped, so the result can be shorter than the list.
template <typename T>
std::vector<std::shared_ptr<T>> objectsOfClass(const Value& list) {
    std::vector<std::shared_ptr<T>> objects;
    objects.reserve(list.size());
    for (const Value& item : list.asArray())
        if (auto object = item.objectAs<T>()) objects.push_back(std::move(object));
    return objects;
}

// Compares by address, not by value.
template <typename T>
bool containsObject(const std::vector<std::shared_ptr<T>>& list, const T* object) {
    return std::any_of(list.begin(), list.end(), [object](const auto& item) { return item.get() == object; });
}

// Whether the components reachable from the prototype contain themselves. The nodes are the prototypes (a
// component screen that belongs to no prototype is a node of its own); a node leads to another when a layer
// tree of one of its screens holds an instance of a screen of the other. Any cycle, a node leading to itself
// included, would make every walk that follows instances into their components endless.
bool hasComponentCycle(const FMPrototype& root) {
    using Node = const void*;
    // Screens of the same prototype share one node, so instances between them form a self-loop and
    // count as a cycle.
    auto nodeOf = [](const FMScreenPtr& screen) -> Node {
        auto prototype = screen->prototype();
        return prototype ? static_cast<Node>(prototype.get()) : static_cast<Node>(screen.get());
    };

    std::unordered_map<Node, std::unordered_set<Node>> edges;
    std::unordered_set<const FMScreen*> queued;
    std::unordered_set<const FMPrototype*> expanded;
    std::vector<std::pair<FMScreenPtr, Node>> work;
    // Each screen is walked once, however many instances lead to it.
    auto queueScreen = [&](const FMScreenPtr& screen, Node node) {
        if (screen && queued.insert(screen.get()).second) work.emplace_back(screen, node);
    };
    // Expands the prototype's own screens and those of its direct components. Deeper components
    // are reached through the instances found in the walk.
    auto queuePrototype = [&](const FMPrototype* prototype) {
        if (!prototype || !expanded.insert(prototype).second) return;
        for (const auto& screen : prototype->screens()) queueScreen(screen, prototype);
        for (const auto& component : prototype->masterComponents()) {
            if (component && expanded.insert(component.get()).second)
                for (const auto& screen : component->screens()) queueScreen(screen, component.get());
        }
    };
    queuePrototype(&root);

    while (!work.empty()) {
        // Plain variables, not a structured binding: clang 14 does not let the lambda below capture those.
        const FMScreenPtr screen = work.back().first;
        const Node node = work.back().second;
        work.pop_back();
        // The children of an instance are not walked; the component's screen is queued and walked
        // on its own instead.
        enumerateLayerTrees({screen}, [&](const FMLayerPtr& layer, int64_t* directive) {
            auto target = layer->componentScreen();
            if (!target) return;
            *directive = LayerTreeDirective::SkipChildren;
            edges[node].insert(nodeOf(target));
            if (auto prototype = target->prototype()) queuePrototype(prototype.get());
            queueScreen(target, nodeOf(target));
        });
    }

    // Depth-first search for a back edge, without recursion (chains of components may be long).
    enum : uint8_t { White = 0, Grey, Black };
    std::unordered_map<Node, uint8_t> colour;
    // colour[start] creates a White entry the first time a node is seen.
    for (const auto& [start, unused] : edges) {
        if (colour[start] != White) continue;
        struct Frame {
            Node node;
            std::vector<Node> next;
            size_t at = 0;
        };
        // The successors are copied into each frame, so the frame's index stays valid whatever the
        // map does.
        auto successors = [&](Node n) {
            auto it = edges.find(n);
            return it == edges.end() ? std::vector<Node>{} : std::vector<Node>(it->second.begin(), it->second.end());
        };
        std::vector<Frame> stack;
        colour[start] = Grey;
        stack.push_back({start, successors(start)});
        while (!stack.empty()) {
            // The frame reference is not used after push_back, which may move the stack.
            Frame& frame = stack.back();
            if (frame.at == frame.next.size()) {
                colour[frame.node] = Black;
                stack.pop_back();
                continue;
            }
            Node next = frame.next[frame.at++];
            uint8_t& c = colour[next];
            if (c == Grey) return true;
            if (c == White) {
                c = Grey;
                stack.push_back({next, successors(next)});
            }
        }
    }
    return false;
}

}  // namespace

// The error used when a component contains itself.
Error componentCycleError() {
    return Error(errors::kFablemarkDomain, -1, localized("File Cannot be read"),
                 localized("File has a component that contains itself"), localized("The file is corrupt."));
}

// ---- FMInstanceTable ---------------------------------------------------------------------------------------------

void FMInstanceTable::addObject(const FMLayerPtr& layer) {
    // index_ maps each address to its entry in order_. List iterators stay valid when other
    // entries are erased, which keeps the map consistent.
    if (!layer) return;
    auto it = index_.find(layer.get());
    if (it != index_.end()) {
        it->second->layer = layer;  // the same address may hold a new layer once the old one is gone
        return;
    }
    order_.push_back({layer.get(), layer});
    index_.emplace(layer.get(), std::prev(order_.end()));
}

void FMInstanceTable::removeObject(const FMLayer* layer) {
    auto it = index_.find(layer);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
}

// An address whose layer has expired counts as absent, although its entry stays until
// removeObject.
bool FMInstanceTable::containsObject(const FMLayer* layer) const {
    auto it = index_.find(layer);
    return it != index_.end() && !it->second->layer.expired();
}

// Live layers in insertion order; a re-added address keeps its first position.
FMLayerList FMInstanceTable::allObjects() const {
    FMLayerList list;
    list.reserve(order_.size());
    for (const auto& entry : order_)
        if (auto layer = entry.layer.lock()) list.push_back(std::move(layer));
    return list;
}

// Only live layers are counted, so this can differ from the number of entries.
size_t FMInstanceTable::count() const {
    size_t n = 0;
    for (const auto& entry : order_)
        if (!entry.layer.expired()) ++n;
    return n;
}

// ---- FMPrototype -------------------------------------------------------------------------------------------------

FMPrototype::FMPrototype() = default;
FMPrototype::~FMPrototype() = default;

FMPrototypePtr FMPrototype::self() const {
    return std::static_pointer_cast<FMPrototype>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

// Example: "<FMPrototype: 0x1234> 3 screens".
std::string FMPrototype::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    return "<FMPrototype: " + std::string(buf) + "> " + std::to_string(screens_.size()) + " screens";
}

// The first screen is the entry screen; null when there are none.
FMScreenPtr FMPrototype::entryScreen() const { return screens_.empty() ? nullptr : screens_.front(); }

FMScreenPtr FMPrototype::objectInScreensAtIndex(size_t index) const {
    return index < screens_.size() ? screens_[index] : nullptr;
}

bool FMPrototype::containsScreen(const FMScreen* screen) const { return screen && containsObject(screens_, screen); }

// Any null entry rejects the whole list after logging. The list is stored as given, without the
// prototype back-pointers or component check used by insertObjectInScreensAtIndex.
void FMPrototype::setScreens(const std::vector<FMScreenPtr>& screens) {
    for (const auto& screen : screens) {
        if (!screen) {
            logLine("Cannot set screens to array that contains non screen: (null)");
            return;
        }
    }
    willChangeValueForKey("screens");
    screens_ = screens;
    didChangeValueForKey("screens");
}

void FMPrototype::insertObjectInScreensAtIndex(const FMScreenPtr& screen, size_t index) {
    if (!screen) return;
    // The check runs before any change, so a refused screen stays with its former owner.
    if (screenMakesComponentContainItself(screen, self())) {
        logLine("Trying to add a component to itself");
        return;
    }
    auto owner = screen->prototype();
    // Detaching from another prototype changes only that prototype's indexes. A screen already in
    // this list is not removed here; addScreen does that first.
    if (owner && owner.get() != this) owner->removeScreen(screen);
    screen->setPrototype(self());
    // An index past the end becomes an append.
    index = std::min(index, screens_.size());
    willChange(KVOChangeKind::Insertion, {index}, "screens");
    screens_.insert(screens_.begin() + static_cast<ptrdiff_t>(index), screen);
    didChange(KVOChangeKind::Insertion, {index}, "screens");
}

void FMPrototype::removeObjectFromScreensAtIndex(size_t index) {
    if (index >= screens_.size()) return;
    // The local copy keeps the screen alive through the notifications.
    FMScreenPtr screen = screens_[index];
    // The back-pointer is cleared only while it still points here.
    if (screen->prototype().get() == this) screen->setPrototype(nullptr);
    willChange(KVOChangeKind::Removal, {index}, "screens");
    screens_.erase(screens_.begin() + static_cast<ptrdiff_t>(index));
    didChange(KVOChangeKind::Removal, {index}, "screens");
}

void FMPrototype::addScreen(const FMScreenPtr& screen) { addScreen(screen, static_cast<int64_t>(screens_.size())); }

// An existing screen is moved: it is removed first, then the index is clamped to the shorter list.
// Example: [A, B, C] with addScreen(A, 3) becomes [B, C], the index clamps to 2, and the result is
// [B, C, A].
void FMPrototype::addScreen(const FMScreenPtr& screen, int64_t index) {
    if (!screen) return;
    auto it = std::find(screens_.begin(), screens_.end(), screen);
    if (it != screens_.end()) removeObjectFromScreensAtIndex(static_cast<size_t>(it - screens_.begin()));
    int64_t count = static_cast<int64_t>(screens_.size());
    index = std::clamp<int64_t>(index, 0, count);
    insertObjectInScreensAtIndex(screen, static_cast<size_t>(index));
}

bool FMPrototype::removeScreen(const FMScreenPtr& screen) {
    if (!screen) return false;
    auto it = std::find(screens_.begin(), screens_.end(), screen);
    if (it == screens_.end()) return false;
    removeObjectFromScreensAtIndex(static_cast<size_t>(it - screens_.begin()));
    return true;
}

// ---- Transitions -------------------------------------------------------------------------------------------------

FMEventPtr FMPrototype::objectInTransitionsAtIndex(size_t index) const {
    return index < transitions_.size() ? transitions_[index] : nullptr;
}

// No duplicate check here; addTransition refuses duplicates.
void FMPrototype::insertObjectInTransitionsAtIndex(const FMEventPtr& event, size_t index) {
    if (!event) return;
    event->setPrototype(self());
    index = std::min(index, transitions_.size());
    willChange(KVOChangeKind::Insertion, {index}, "transitions");
    transitions_.insert(transitions_.begin() + static_cast<ptrdiff_t>(index), event);
    didChange(KVOChangeKind::Insertion, {index}, "transitions");
}

void FMPrototype::removeObjectFromTransitionsAtIndex(size_t index) {
    if (index >= transitions_.size()) return;
    FMEventPtr event = transitions_[index];
    if (event->prototype().get() == this) event->setPrototype(nullptr);
    willChange(KVOChangeKind::Removal, {index}, "transitions");
    transitions_.erase(transitions_.begin() + static_cast<ptrdiff_t>(index));
    didChange(KVOChangeKind::Removal, {index}, "transitions");
}

bool FMPrototype::addTransition(const FMEventPtr& event, int64_t index) {
    // The valid indexes run from 0 to the count inclusive. Out-of-range indexes are refused rather
    // than clamped, unlike addScreen.
    if (!event || index < 0 || index > static_cast<int64_t>(transitions_.size())) return false;
    if (containsObject(transitions_, event.get())) return false;
    insertObjectInTransitionsAtIndex(event, static_cast<size_t>(index));
    return true;
}

bool FMPrototype::removeTransition(const FMEventPtr& event) {
    if (!event) return false;
    auto it = std::find(transitions_.begin(), transitions_.end(), event);
    if (it == transitions_.end()) return false;
    removeObjectFromTransitionsAtIndex(static_cast<size_t>(it - transitions_.begin()));
    return true;
}

// ---- Components --------------------------------------------------------------------------------------------------

void FMPrototype::addComponent(const FMPrototypePtr& component) {
    // A prototype is never a component of itself.
    if (!component || component.get() == this || containsObject(symbols_, component.get())) return;
    symbols_.push_back(component);
}

// Walks the layer trees of this prototype's screens. Each instance whose component screen belongs
// to another prototype adds that prototype once, in first-seen order. Descending only on first
// sight collects nested components without walking a repeated component again. Component screens
// with no prototype are ignored.
std::vector<FMPrototypePtr> FMPrototype::usedComponents() const {
    std::vector<FMPrototypePtr> used;
    std::unordered_set<const FMPrototype*> seen;
    FMLayerList roots(screens_.begin(), screens_.end());
    enumerateLayerTrees(roots, [&](const FMLayerPtr& layer, int64_t* directive) {
        auto screen = layer->componentScreen();
        if (!screen) return;
        auto component = screen->prototype();
        if (!component || component.get() == this) return;
        if (seen.insert(component.get()).second) {
            used.push_back(component);
            *directive = LayerTreeDirective::DescendIntoComponent;
        }
    });
    return used;
}

void FMPrototype::setPrefersMouseCursor(bool prefers) {
    willChangeValueForKey("prefersMouseCursor");
    prefersMouseCursor_ = prefers;
    didChangeValueForKey("prefersMouseCursor");
}

// ---- FMLayerHost -------------------------------------------------------------------------------------------------

void FMPrototype::insertLayer(const FMLayerPtr& layer, int64_t index) {
    // Layers that are not screens are ignored.
    if (auto screen = std::dynamic_pointer_cast<FMScreen>(layer)) addScreen(screen, index);
}

FMLayerList FMPrototype::sublayers() const { return FMLayerList(screens_.begin(), screens_.end()); }

// Screens and transitions are compared pairwise in order. Components and prefersMouseCursor are
// not compared.
bool FMPrototype::isEqualToPrototype(const FMPrototypePtr& other) const {
    if (other.get() == this) return true;
    if (!other) return false;
    if (other->screens_.size() != screens_.size()) return false;
    for (size_t i = 0; i < screens_.size(); ++i)
        if (!screens_[i]->isApproximatlyEqualToLayerHierarchy(*other->screens_[i])) return false;
    if (other->transitions_.size() != transitions_.size()) return false;
    for (size_t i = 0; i < transitions_.size(); ++i)
        if (!transitions_[i]->isApproximatlyEqualToEvent(other->transitions_[i])) return false;
    return true;
}

Value FMPrototype::valueForKey(const std::string& key) const {
    if (key == "screens") return objectArray(screens_);
    if (key == "transitions") return objectArray(transitions_);
    if (key == "prefersMouseCursor") return Value(prefersMouseCursor_);
    if (key == "entryScreen") return Value(entryScreen());
    if (key == "masterComponents") return objectArray(symbols_);
    return Observable::valueForKey(key);
}

// Trigger and sent messages of every transition are merged into the set, so duplicates collapse.
void addMessagesFromPrototype(std::set<std::string>& messages, const FMPrototypePtr& prototype) {
    if (!prototype) return;
    for (const auto& event : prototype->transitions()) {
        if (event->triggerMessage()) messages.insert(*event->triggerMessage());
        if (event->sentMessage()) messages.insert(*event->sentMessage());
    }
}

// ---- Archiving ---------------------------------------------------------------------------------------------------

void FMPrototype::encodeWithCoder(KeyedArchiver& coder) const {
    // Empty screen and transition lists are not written at all.
    coder.encodeInteger(kArchiveVersion, "version");
    if (!screens_.empty()) coder.encodeObject(objectArray(screens_), "screens");
    if (!transitions_.empty()) coder.encodeObject(objectArray(transitions_), "transitions");
    // Under the guard, any prototype encoded through the components array sees a depth of 1 and
    // writes no "symbols" of its own.
    if (tArchivingDepth == 0) {
        DepthGuard guard(tArchivingDepth);
        // Components are recorded in allSymbolsEverUsed_ before symbols_ is narrowed to the ones
        // still reached from the screens.
        for (const auto& component : symbols_)
            if (!containsObject(allSymbolsEverUsed_, component.get())) allSymbolsEverUsed_.push_back(component);
        // Components that nothing uses any more leave the set at every save.
        symbols_ = usedComponents();
        coder.encodeObject(objectArray(symbols_), "symbols");
    }
    coder.encodeBool(prefersMouseCursor_, "prefersMouseCursor");
}

bool FMPrototype::initWithCoder(KeyedUnarchiver& coder) {
    // The outermost prototype being read sees a depth of 1, and nested ones see more.
    DepthGuard guard(tDecodingDepth);
    // Archives of a newer version are refused.
    if (coder.decodeInteger("version") > kArchiveVersion) return false;
    static const std::set<std::string> kScreens{"FMScreen"}, kComponents{"FMPrototype"}, kEvents{"FMEvent"};
    auto me = self();

    prefersMouseCursor_ = coder.decodeBool("prefersMouseCursor");

    screens_.clear();
    for (auto& screen : objectsOfClass<FMScreen>(coder.decodeArrayOfObjectsOfClasses("screens", kScreens))) {
        // Each decoded screen points back here. me is empty only when this prototype is not
        // shared-owned.
        screen->setPrototype(me);
        screens_.push_back(std::move(screen));
    }

    // Only the outermost prototype of an archive writes its components, so only the outermost one reads them;
    // a prototype is never its own component. (Either would make the components own each other.) Nil there reads as
    // no components.
    Value symbols = coder.decodeArrayOfObjectsOfClasses("symbols", kComponents, KeyedUnarchiver::NilValue::ReadsAsNone);
    // Nested prototypes, or a missing or empty list, leave symbols_ as it was. Duplicates and this
    // prototype itself are skipped.
    if (tDecodingDepth == 1 && symbols.isArray() && symbols.size() >= 1) {
        symbols_.clear();
        for (auto& component : objectsOfClass<FMPrototype>(symbols))
            if (component.get() != this && !containsObject(symbols_, component.get())) symbols_.push_back(component);
    }

    // Transitions are read after the screens because the filter below checks against screens_.
    std::vector<FMEventPtr> transitions = objectsOfClass<FMEvent>(
        coder.decodeArrayOfObjectsOfClasses("transitions", kEvents));
    transitions_.clear();
    // Transitions that leave the prototype (their source or destination is on no screen of it) are dropped.
    auto onScreen = [this](const FMScreenPtr& screen) { return screen && containsObject(screens_, screen.get()); };
    for (auto& event : transitions) {
        if (!onScreen(event->sourceArtboard())) continue;
        if (auto destination = event->destination(); destination && !onScreen(destination->screen())) continue;
        event->setPrototype(me);
        transitions_.push_back(std::move(event));
    }

    // A reading error is reported before the graph check runs.
    if (coder.error()) return false;
    // The outermost prototype checks the finished graph: components that contain themselves are refused here
    // rather than sending later walks into endless recursion.
    if (tDecodingDepth == 1 && hasComponentCycle(*this)) {
        coder.failWithError(componentCycleError());
        return false;
    }
    return true;
}

void FMPrototype::registerArchiveClass() {
    // The factory uses make_shared, so self() works inside initWithCoder.
    KeyedUnarchiver::registerClass("FMPrototype", [] { return std::make_shared<FMPrototype>(); });
}

}  // namespace fm
