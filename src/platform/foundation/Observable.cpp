#include "platform/foundation/Observable.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

// How observation works here.
//
// Every registration (an Observance) watches its key path through a small tree of PathNodes. A node watches
// one key on one object: it sits in that object's listener list, it owns one node per key path the object
// says affects the key (dependent keys), and, when the path goes on, one child node on the object the key
// currently leads to. Announcements travel up the tree to the observance, which computes old and new values
// on the observed object and calls the observer. When the key of a node with a child changes, the child is
// rebuilt on the new middle object before the observance hears of the change, so the path follows it.
//
// Locks: each object's registry has a mutex that guards its lists; each observance has a mutex that guards
// its pending changes and the shape of its tree. Neither is held while calling into model code or observers.
// A (sub)tree is built unpublished and then, under the observance's mutex, attached and entered in its
// objects' listener lists in one step, the same step that detaches what it replaces. Because the middle
// values were read before the listeners were in place, every attach is followed by a fresh read of each
// middle value (settle): a change that came before the listeners is caught by that read, one that comes
// after finds the listeners and moves the path itself.

namespace fm {

namespace {

struct Observance;
struct PathNode;

// A possibly weak reference to an observed object. Objects reached through a key path are always held by a
// shared_ptr somewhere and are referenced weakly; the observed object of a registration may not be (it can
// live on the stack in tests, or register during its own construction), and it outlives its registrations
// because its destructor removes them.
struct ObjRef {
    Observable* obj = nullptr;
    std::weak_ptr<const Object> guard;
    bool guarded = false;

    struct Pin {
        std::shared_ptr<const Object> keep;
        Observable* obj = nullptr;
        explicit operator bool() const { return obj != nullptr; }
    };
    Pin pin() const {
        if (!guarded) return {nullptr, obj};
        auto keep = guard.lock();
        return {keep, keep ? obj : nullptr};
    }
    bool expired() const { return guarded && guard.expired(); }
};

enum class Role { Main, Dependent, Child };

struct PathNode : std::enable_shared_from_this<PathNode> {
    ObjRef target;
    std::string key;   // the key this node watches on target
    std::string rest;  // the remainder of the path after key; empty for the last key
    Role role = Role::Main;
    std::weak_ptr<PathNode> parent;
    std::weak_ptr<Observance> owner;
    std::atomic<bool> active{true};
    // The tree below this node, guarded by the owner's mutex.
    std::vector<std::shared_ptr<PathNode>> dependents;
    std::shared_ptr<PathNode> child;
    const Object* childObject = nullptr;
};

struct Observance : std::enable_shared_from_this<Observance> {
    std::weak_ptr<KVOObserver> observer;
    KVOObserver* observerId = nullptr;
    std::string keyPath;
    unsigned options = 0;
    void* context = nullptr;
    Observable* object = nullptr;  // the observed object
    std::atomic<bool> active{true};

    std::mutex mutex;
    std::shared_ptr<PathNode> main;
    struct Pending {
        const PathNode* origin;
        std::thread::id thread;
        bool hasOld;
        Value old;
    };
    std::vector<Pending> pending;
};

// A registration for every key of one object: no tree, only the observer.
struct AllKeysObservance {
    std::weak_ptr<KVOObserver> observer;
    KVOObserver* observerId = nullptr;
    void* context = nullptr;
    std::atomic<bool> active{true};
};

// Changes announced by will and not yet by did, per thread: the listeners the did will notify.
struct PendingChange {
    std::thread::id thread;
    std::string key;
    std::vector<std::shared_ptr<PathNode>> listeners;
    std::vector<std::shared_ptr<AllKeysObservance>> allKeys;
};

constexpr int kMaxDepth = 32;  // key path components plus dependent-key levels

void splitPath(const std::string& path, std::string& first, std::string& rest) {
    size_t dot = path.find('.');
    if (dot == std::string::npos) {
        first = path;
        rest.clear();
    } else {
        first = path.substr(0, dot);
        rest = path.substr(dot + 1);
    }
}

ObjRef refTo(const ObjectPtr& object) {
    ObjRef ref;
    if (auto o = std::dynamic_pointer_cast<Observable>(object)) {
        ref.obj = o.get();
        ref.guard = o;
        ref.guarded = true;
    }
    return ref;
}

}  // namespace

struct Observable::Registry {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Observance>> observances;
    std::vector<std::shared_ptr<PathNode>> listeners;
    std::vector<std::shared_ptr<AllKeysObservance>> allKeys;
    std::vector<PendingChange> pending;
    std::atomic<size_t> listenerCount{0};
    std::atomic<size_t> allKeysCount{0};
    std::atomic<size_t> pendingCount{0};
};

struct ObservationAccess {
    static Observable::Registry& registry(Observable& o) { return *o.registry_; }

    static void addListener(Observable& o, const std::shared_ptr<PathNode>& node) {
        auto& r = registry(o);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.listeners.push_back(node);
        r.listenerCount.store(r.listeners.size());
    }

    static void removeListener(Observable& o, const PathNode* node) {
        auto& r = registry(o);
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = std::find_if(r.listeners.begin(), r.listeners.end(),
                               [&](const std::shared_ptr<PathNode>& l) { return l.get() == node; });
        if (it != r.listeners.end()) r.listeners.erase(it);
        r.listenerCount.store(r.listeners.size());
    }

    // Takes an all-keys registration out of the object's list (answers whether it was there) and silences it.
    static bool removeAllKeys(Observable& o, const AllKeysObservance* observance) {
        auto& r = registry(o);
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = std::find_if(r.allKeys.begin(), r.allKeys.end(),
                               [&](const std::shared_ptr<AllKeysObservance>& x) { return x.get() == observance; });
        if (it == r.allKeys.end()) return false;
        (*it)->active.store(false);
        r.allKeys.erase(it);
        r.allKeysCount.store(r.allKeys.size());
        return true;
    }

    static bool removeObservance(Observable& o, const Observance* observance) {
        auto& r = registry(o);
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = std::find_if(r.observances.begin(), r.observances.end(),
                               [&](const std::shared_ptr<Observance>& x) { return x.get() == observance; });
        if (it == r.observances.end()) return false;
        r.observances.erase(it);
        return true;
    }
};

namespace {

// Builds the tree of nodes for `path` on `target` without publishing it: no object lists it yet.
std::shared_ptr<PathNode> buildNode(const ObjRef& target, const std::string& path, Role role,
                                    const std::shared_ptr<PathNode>& parent, const std::shared_ptr<Observance>& owner,
                                    std::vector<std::pair<const Observable*, std::string>>& chain, int depth) {
    auto node = std::make_shared<PathNode>();
    node->target = target;
    splitPath(path, node->key, node->rest);
    node->role = role;
    node->parent = parent;
    node->owner = owner;
    auto pin = target.pin();
    if (!pin || node->key.empty()) return node;
    if (depth >= kMaxDepth) return node;

    // Dependent keys. The chain guards against keys that (directly or through others) depend on themselves.
    chain.emplace_back(pin.obj, node->key);
    for (const std::string& affecting : pin.obj->keyPathsForValuesAffectingKey(node->key)) {
        if (affecting.empty()) continue;
        std::string first, rest;
        splitPath(affecting, first, rest);
        bool cyclic = std::any_of(chain.begin(), chain.end(), [&](const auto& c) {
            return c.first == pin.obj && c.second == first && rest.empty();
        });
        if (cyclic) continue;
        node->dependents.push_back(buildNode(target, affecting, Role::Dependent, node, owner, chain, depth + 1));
    }
    chain.pop_back();

    if (!node->rest.empty()) {
        Value middle = pin.obj->valueForKey(node->key);
        ObjRef childRef = refTo(middle.asObject());
        if (childRef.obj) {
            std::vector<std::pair<const Observable*, std::string>> childChain;
            node->child = buildNode(childRef, node->rest, Role::Child, node, owner, childChain, depth + 1);
            node->childObject = childRef.obj;
        }
    }
    return node;
}

// Enters a built subtree in its objects' listener lists (under the owner's mutex, taken before any object's).
void publishSubtree(const std::shared_ptr<PathNode>& node) {
    if (!node) return;
    if (auto pin = node->target.pin(); pin && !node->key.empty()) ObservationAccess::addListener(*pin.obj, node);
    for (const auto& d : node->dependents) publishSubtree(d);
    publishSubtree(node->child);
}

// Collects a subtree (under the owner's mutex), marking it inactive.
void collectSubtree(const std::shared_ptr<PathNode>& node, std::vector<std::shared_ptr<PathNode>>& out) {
    if (!node) return;
    node->active.store(false);
    out.push_back(node);
    for (const auto& d : node->dependents) collectSubtree(d, out);
    collectSubtree(node->child, out);
}

void unregisterNodes(const std::vector<std::shared_ptr<PathNode>>& nodes) {
    for (const auto& n : nodes) {
        auto pin = n->target.pin();
        if (pin) ObservationAccess::removeListener(*pin.obj, n.get());
    }
}

void teardownObservance(const std::shared_ptr<Observance>& observance) {
    observance->active.store(false);
    std::vector<std::shared_ptr<PathNode>> nodes;
    {
        std::lock_guard<std::mutex> lock(observance->mutex);
        collectSubtree(observance->main, nodes);
        observance->main.reset();
        observance->pending.clear();
    }
    unregisterNodes(nodes);
}

// Moves the child of `node` to the object its key now leads to, reading the key again after each move until
// what it reads is what is attached. Answers the child that stays (null for none).
std::shared_ptr<PathNode> moveChild(PathNode& node, const std::shared_ptr<Observance>& owner) {
    for (;;) {
        ObjectPtr middle;
        if (auto pin = node.target.pin()) middle = pin.obj->valueForKey(node.key).asObject();
        ObjRef childRef = refTo(middle);
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            if (!node.active.load()) return nullptr;
            bool childAlive = node.child && !node.child->target.expired();
            if (node.childObject == childRef.obj && (childAlive || !childRef.obj)) return node.child;
        }
        std::shared_ptr<PathNode> fresh;
        if (childRef.obj) {
            std::vector<std::pair<const Observable*, std::string>> chain;
            fresh = buildNode(childRef, node.rest, Role::Child, node.shared_from_this(), owner, chain, 1);
        }
        std::vector<std::shared_ptr<PathNode>> stale;
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            if (!node.active.load()) return nullptr;
            collectSubtree(node.child, stale);
            node.child = fresh;
            node.childObject = childRef.obj;
            publishSubtree(fresh);
        }
        unregisterNodes(stale);
    }
}

// Brings the paths below `node` up to date with the objects they lead through.
void settle(PathNode& node) {
    auto owner = node.owner.lock();
    if (!owner || !owner->active.load() || !node.active.load()) return;
    std::vector<std::shared_ptr<PathNode>> below = node.dependents;  // fixed when the node is built
    if (!node.rest.empty()) {
        if (auto child = moveChild(node, owner)) below.push_back(std::move(child));
    }
    for (const auto& n : below) settle(*n);
}

Value valuesAtIndexes(const Value& collection, const std::vector<size_t>& indexes) {
    Value::Array out;
    if (!collection.isArray()) return Value(out);
    for (size_t i : indexes)
        if (i < collection.size()) out.push_back(collection[i]);
    return Value(std::move(out));
}

void pruneGoneObserver(const std::shared_ptr<Observance>& observance) {
    if (!observance->active.exchange(false)) return;
    ObservationAccess::removeObservance(*observance->object, observance.get());
    teardownObservance(observance);
}

void observanceWill(const std::shared_ptr<Observance>& o, const PathNode* origin, KVOChangeKind kind,
                    const std::vector<size_t>& indexes, bool direct) {
    if (!o->active.load()) return;
    auto observer = o->observer.lock();
    if (!observer) {
        pruneGoneObserver(o);
        return;
    }
    KVOChange change;
    change.kind = direct ? kind : KVOChangeKind::Setting;
    if (direct && kind != KVOChangeKind::Setting) change.indexes = indexes;
    if ((o->options & KVOOptionOld) && change.kind != KVOChangeKind::Insertion) {
        change.hasOld = true;
        Value current = o->object->valueForKeyPath(o->keyPath);
        change.oldValue = change.kind == KVOChangeKind::Setting ? current : valuesAtIndexes(current, indexes);
    }
    {
        std::lock_guard<std::mutex> lock(o->mutex);
        o->pending.push_back({origin, std::this_thread::get_id(), change.hasOld, change.oldValue});
    }
    if (o->options & KVOOptionPrior) {
        change.isPrior = true;
        observer->observeValueForKeyPath(o->keyPath, o->object, change, o->context);
    }
}

void observanceDid(const std::shared_ptr<Observance>& o, const PathNode* origin, KVOChangeKind kind,
                   const std::vector<size_t>& indexes, bool direct) {
    if (!o->active.load()) return;
    KVOChange change;
    change.kind = direct ? kind : KVOChangeKind::Setting;
    if (direct && kind != KVOChangeKind::Setting) change.indexes = indexes;
    {
        std::lock_guard<std::mutex> lock(o->mutex);
        auto tid = std::this_thread::get_id();
        for (size_t i = o->pending.size(); i-- > 0;) {
            if (o->pending[i].origin == origin && o->pending[i].thread == tid) {
                change.hasOld = o->pending[i].hasOld;
                change.oldValue = std::move(o->pending[i].old);
                o->pending.erase(o->pending.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    auto observer = o->observer.lock();
    if (!observer) {
        pruneGoneObserver(o);
        return;
    }
    if ((o->options & KVOOptionNew) && change.kind != KVOChangeKind::Removal) {
        change.hasNew = true;
        Value current = o->object->valueForKeyPath(o->keyPath);
        change.newValue = change.kind == KVOChangeKind::Setting ? current : valuesAtIndexes(current, indexes);
    }
    observer->observeValueForKeyPath(o->keyPath, o->object, change, o->context);
}

void forwardWill(PathNode& from, const PathNode* origin, KVOChangeKind kind, const std::vector<size_t>& indexes,
                 bool direct) {
    if (!from.active.load()) return;
    if (from.role == Role::Main) {
        if (auto o = from.owner.lock()) observanceWill(o, origin, kind, indexes, direct);
        return;
    }
    auto parent = from.parent.lock();
    if (!parent || !parent->active.load()) return;
    if (from.role == Role::Dependent)
        forwardWill(*parent, origin, KVOChangeKind::Setting, {}, false);
    else
        forwardWill(*parent, origin, kind, indexes, direct);
}

void forwardDid(PathNode& from, const PathNode* origin, KVOChangeKind kind, const std::vector<size_t>& indexes,
                bool direct) {
    if (!from.active.load()) return;
    if (from.role == Role::Main) {
        if (auto o = from.owner.lock()) observanceDid(o, origin, kind, indexes, direct);
        return;
    }
    auto parent = from.parent.lock();
    if (!parent || !parent->active.load()) return;
    if (from.role == Role::Dependent)
        forwardDid(*parent, origin, KVOChangeKind::Setting, {}, false);
    else
        forwardDid(*parent, origin, kind, indexes, direct);
}

// After a change of the key `node` watches: moves the paths below it, and, when the node is a dependent key,
// those of the keys it affects (their paths may now lead elsewhere).
void followChange(PathNode& node) {
    settle(node);
    for (PathNode* n = &node; n->role == Role::Dependent;) {
        auto parent = n->parent.lock();
        if (!parent) break;
        settle(*parent);
        n = parent.get();
    }
}

}  // namespace

Value::Dictionary KVOChange::asDictionary() const {
    Value::Dictionary d;
    d.set("kind", static_cast<int>(kind));
    if (hasNew) d.set("new", newValue);
    if (hasOld) d.set("old", oldValue);
    if (kind != KVOChangeKind::Setting) {
        Value::Array list;
        for (size_t i : indexes) list.emplace_back(static_cast<int64_t>(i));
        d.set("indexes", Value(std::move(list)));
    }
    if (isPrior) d.set("notificationIsPrior", true);
    return d;
}

Observable::Observable() : registry_(std::make_unique<Registry>()) {}

Observable::~Observable() {
    std::vector<std::shared_ptr<Observance>> mine;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        mine.swap(registry_->observances);
        for (const auto& a : registry_->allKeys) a->active.store(false);
        registry_->allKeys.clear();
        registry_->allKeysCount.store(0);
    }
    for (const auto& o : mine) teardownObservance(o);
}

void Observable::addObserver(const std::shared_ptr<KVOObserver>& observer, const std::string& keyPath, unsigned options,
                             void* context) {
    if (!observer || keyPath.empty()) return;
    auto o = std::make_shared<Observance>();
    o->observer = observer;
    o->observerId = observer.get();
    o->keyPath = keyPath;
    o->options = options;
    o->context = context;
    o->object = this;

    ObjRef self;
    self.obj = this;
    self.guard = weak_from_this();
    self.guarded = !self.guard.expired();

    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        registry_->observances.push_back(o);
    }
    std::vector<std::pair<const Observable*, std::string>> chain;
    auto main = buildNode(self, keyPath, Role::Main, nullptr, o, chain, 0);
    {
        std::lock_guard<std::mutex> lock(o->mutex);
        if (!o->active.load()) return;  // removed from another thread while it was being set up
        o->main = main;
        publishSubtree(main);
    }
    settle(*main);

    if (options & KVOOptionInitial) {
        KVOChange change;
        if (options & KVOOptionNew) {
            change.hasNew = true;
            change.newValue = valueForKeyPath(keyPath);
        }
        observer->observeValueForKeyPath(keyPath, this, change, context);
    }
}

bool Observable::removeObserver(KVOObserver* observer, const std::string& keyPath, void* context) {
    return removeObserver(observer, keyPath, context, context != nullptr);
}

bool Observable::removeObserver(KVOObserver* observer, const std::string& keyPath, void* context, bool matchContext) {
    std::shared_ptr<Observance> found;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        auto& list = registry_->observances;
        for (size_t i = list.size(); i-- > 0;) {
            const auto& o = list[i];
            if (o->observerId == observer && o->keyPath == keyPath && (!matchContext || o->context == context)) {
                found = o;
                list.erase(list.begin() + static_cast<ptrdiff_t>(i));
                break;
            }
        }
    }
    if (!found) return false;
    teardownObservance(found);
    return true;
}

void Observable::addObserverForAllKeys(const std::shared_ptr<KVOObserver>& observer, void* context) {
    if (!observer) return;
    auto a = std::make_shared<AllKeysObservance>();
    a->observer = observer;
    a->observerId = observer.get();
    a->context = context;
    std::lock_guard<std::mutex> lock(registry_->mutex);
    registry_->allKeys.push_back(std::move(a));
    registry_->allKeysCount.store(registry_->allKeys.size());
}

bool Observable::removeObserverForAllKeys(KVOObserver* observer, void* context) {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    auto& list = registry_->allKeys;
    for (size_t i = list.size(); i-- > 0;) {
        if (list[i]->observerId == observer && list[i]->context == context) {
            list[i]->active.store(false);
            list.erase(list.begin() + static_cast<ptrdiff_t>(i));
            registry_->allKeysCount.store(list.size());
            return true;
        }
    }
    return false;
}

size_t Observable::observationCount() const {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    return registry_->observances.size() + registry_->allKeys.size();
}

size_t Observable::observationCount(const std::string& keyPath) const {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    return static_cast<size_t>(
        std::count_if(registry_->observances.begin(), registry_->observances.end(),
                      [&](const std::shared_ptr<Observance>& o) { return o->keyPath == keyPath; }));
}

size_t Observable::listenerCount() const {
    std::lock_guard<std::mutex> lock(registry_->mutex);
    return registry_->listeners.size() + registry_->allKeys.size();
}

void Observable::willChangeValueForKey(const std::string& key) { willChange(KVOChangeKind::Setting, {}, key); }

void Observable::didChangeValueForKey(const std::string& key) { didChange(KVOChangeKind::Setting, {}, key); }

void Observable::willChange(KVOChangeKind kind, const std::vector<size_t>& indexes, const std::string& key) {
    Registry& r = *registry_;
    if (r.listenerCount.load() == 0 && r.allKeysCount.load() == 0) return;
    std::vector<std::shared_ptr<PathNode>> snapshot;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& l : r.listeners)
            if (l->key == key && l->active.load()) snapshot.push_back(l);
        if (snapshot.empty() && r.allKeys.empty()) return;
        r.pending.push_back({std::this_thread::get_id(), key, snapshot, r.allKeys});
        r.pendingCount.store(r.pending.size());
    }
    for (const auto& node : snapshot)
        if (node->active.load()) forwardWill(*node, node.get(), kind, indexes, node->rest.empty());
}

void Observable::didChange(KVOChangeKind kind, const std::vector<size_t>& indexes, const std::string& key) {
    changeAnnounced();
    Registry& r = *registry_;
    if (r.pendingCount.load() == 0 && r.listenerCount.load() == 0) return;
    // The listeners the will fixed are notified. Paths move for every listener present now, also for one
    // registered since the will: its registration may have read the middle object before the change.
    std::vector<std::shared_ptr<PathNode>> snapshot;
    std::vector<std::shared_ptr<AllKeysObservance>> allKeys;
    std::vector<std::shared_ptr<PathNode>> present;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto tid = std::this_thread::get_id();
        for (size_t i = r.pending.size(); i-- > 0;) {
            if (r.pending[i].thread == tid && r.pending[i].key == key) {
                snapshot = std::move(r.pending[i].listeners);
                allKeys = std::move(r.pending[i].allKeys);
                r.pending.erase(r.pending.begin() + static_cast<ptrdiff_t>(i));
                r.pendingCount.store(r.pending.size());
                break;
            }
        }
        for (const auto& l : r.listeners)
            if (l->key == key && l->active.load()) present.push_back(l);
    }
    for (const auto& node : present) followChange(*node);
    for (const auto& node : snapshot)
        if (node->active.load()) forwardDid(*node, node.get(), kind, indexes, node->rest.empty());
    if (allKeys.empty()) return;
    KVOChange change;
    change.kind = kind;
    if (kind != KVOChangeKind::Setting) change.indexes = indexes;
    for (const auto& a : allKeys) {
        if (!a->active.load()) continue;
        auto observer = a->observer.lock();
        if (!observer) {
            ObservationAccess::removeAllKeys(*this, a.get());
            continue;
        }
        observer->observeValueForKeyPath(key, this, change, a->context);
    }
}

Value Observable::valueForKey(const std::string&) const { return Value(); }

std::vector<std::string> Observable::keyPathsForValuesAffectingKey(const std::string&) const { return {}; }

Value Observable::valueForKeyPath(const std::string& keyPath) const {
    size_t dot = keyPath.find('.');
    if (dot == std::string::npos) return valueForKey(keyPath);
    Value middle = valueForKey(keyPath.substr(0, dot));
    auto next = std::dynamic_pointer_cast<Observable>(middle.asObject());
    if (!next) return Value();
    return next->valueForKeyPath(keyPath.substr(dot + 1));
}

}  // namespace fm
