/*
 * Lets an observer watch key paths on observed objects, with each notice routed to a block, an
 * action or the observer's own observeValueForKeyPath. Each controller keeps one entry per
 * observed object address, and each entry maps a key path to one _FMObservationInfo. Registration
 * goes through one process-wide dispatcher, which is itself the registered observer and passes the
 * info's address as the context. When a notice arrives, the dispatcher looks that context up in
 * its weak table, then checks the info's controller state and observer before calling back.
 * Controller methods gather their work under state_->lock and call the dispatcher only after
 * releasing it.
 */
#include "platform/foundation/FMObservationController.h"

#include <cstdio>

namespace fm {

namespace {

std::string addressText(const void* p) {
    char buf[32];
    // snprintf truncates instead of overrunning if the text were ever longer than the buffer.
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Joins the names of the set bits in table order with '|', for example New|Old gives
// "NSKeyValueObservingOptionNew|NSKeyValueObservingOptionOld". Bits not in the table are ignored,
// and zero gives an empty string.
std::string optionsText(unsigned options) {
    static const std::pair<unsigned, const char*> names[] = {
        {KVOOptionNew, "NSKeyValueObservingOptionNew"},
        {KVOOptionOld, "NSKeyValueObservingOptionOld"},
        {KVOOptionInitial, "NSKeyValueObservingOptionInitial"},
        {KVOOptionPrior, "NSKeyValueObservingOptionPrior"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(options & bit)) continue;
        if (!out.empty()) out += '|';
        out += name;
    }
    return out;
}

// Strong reference to an observed object while it is being unregistered (null when it has gone).
std::shared_ptr<Observable> pinEntry(const detail::FMObservationControllerState::Entry& entry) {
    // With retainObserved the strong pointer is used; otherwise the weak one is locked. A null
    // result makes the dispatcher skip removeObserver.
    return entry.strong ? entry.strong : entry.weak.lock();
}

// The order follows unordered_map iteration, so it is unspecified.
std::vector<std::shared_ptr<_FMObservationInfo>> infosOf(const detail::FMObservationControllerState::Entry& entry) {
    std::vector<std::shared_ptr<_FMObservationInfo>> out;
    out.reserve(entry.infos.size());
    for (const auto& [keyPath, info] : entry.infos) out.push_back(info);
    return out;
}

}  // namespace

// Optional parts appear only when they are set, so a bare info shows just its address and key
// path.
std::string _FMObservationInfo::description() const {
    std::string s = "<_FMObservationInfo:" + addressText(this) + " keyPath:" + keyPath;
    if (options) s += " options:<" + optionsText(options) + ">";
    if (action) s += " action";
    if (context) s += " context:" + addressText(context);
    if (block) s += " block";
    return s + ">";
}

// ---- dispatcher ----

struct SharedControllerMaker {
    static _FMObservationSharedController* make() {
        auto* shared = new _FMObservationSharedController();  // lives for the whole process
        // A non-owning handle: observed objects hold observers weakly, and this one never goes away.
        shared->self_ = std::shared_ptr<KVOObserver>(shared, [](KVOObserver*) {});
        return shared;
    }
};

_FMObservationSharedController& _FMObservationSharedController::sharedController() {
    // A function-local static, so it is created once even under concurrent first calls, and it is
    // never destroyed.
    static _FMObservationSharedController* shared = SharedControllerMaker::make();
    return *shared;
}

void _FMObservationSharedController::observe(Observable* object, const std::shared_ptr<_FMObservationInfo>& info) {
    if (!object || !info) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before addObserver, so any notice delivered from inside addObserver already
        // finds the info.
        infos_[info.get()] = info;
    }
    object->addObserver(self_, info->keyPath, info->options, info.get());
    // Made to Registered settles a race with unobserve. If unobserve ran in between, it saw Made
    // and skipped removeObserver. This CAS then fails with Unregistered, and the registration just
    // made is removed here instead.
    uint8_t expected = _FMObservationInfo::Made;
    if (!info->state.compare_exchange_strong(expected, _FMObservationInfo::Registered) &&
        expected == _FMObservationInfo::Unregistered) {
        // Unobserved while it was being registered: undo the registration now.
        object->removeObserver(self_.get(), info->keyPath, info.get(), true);
    }
}

void _FMObservationSharedController::unobserve(Observable* object, const std::shared_ptr<_FMObservationInfo>& info) {
    if (!info) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased first, so notices arriving from now on find nothing and are dropped.
        infos_.erase(info.get());
    }
    // removeObserver runs only when the info was Registered. A Made info is undone by observe's
    // failed CAS, and a null object (already gone) is skipped.
    if (info->state.exchange(_FMObservationInfo::Unregistered) == _FMObservationInfo::Registered && object)
        object->removeObserver(self_.get(), info->keyPath, info.get(), true);
}

void _FMObservationSharedController::unobserve(Observable* object,
                                               const std::vector<std::shared_ptr<_FMObservationInfo>>& infos) {
    // Same steps as the single-info form, but with one lock for all erasures. The elements are
    // dereferenced, so they must be non-null.
    if (infos.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& info : infos) infos_.erase(info.get());
    }
    for (const auto& info : infos)
        if (info->state.exchange(_FMObservationInfo::Unregistered) == _FMObservationInfo::Registered && object)
            object->removeObserver(self_.get(), info->keyPath, info.get(), true);
}

void _FMObservationSharedController::observeValueForKeyPath(const std::string& keyPath, Observable* object,
                                                            const KVOChange& change, void* context) {
    std::shared_ptr<_FMObservationInfo> info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The context is only compared as an address and is never dereferenced until the weak lock
        // succeeds. A destroyed info therefore gives null here.
        auto it = infos_.find(static_cast<const _FMObservationInfo*>(context));
        if (it != infos_.end()) info = it->second.lock();
    }
    if (!info) return;
    auto controller = info->controller.lock();
    // alive is cleared at the start of the controller's destructor, so notices during teardown are
    // dropped.
    if (!controller || !controller->alive.load()) return;
    std::shared_ptr<void> keepObserver;
    void* observer = controller->observer;
    if (controller->observerTracked) {
        // A tracked observer is held for the whole call, so it cannot be destroyed mid-callback;
        // once it is gone, the notice is dropped.
        keepObserver = controller->observerWeak.lock();
        if (!keepObserver) return;
    }
    if (!observer) return;

    // Precedence is block, then action, then the observer's own KVO method with the info's
    // context. Only the block's dictionary gets the key path added.
    if (info->block) {
        Value::Dictionary dict = change.asDictionary();
        if (!keyPath.empty()) dict.set(FMObservationNotificationKeyPathKey, keyPath);
        info->block(observer, object, dict);
    } else if (info->action) {
        info->action(observer, change.asDictionary(), object);
    } else if (controller->kvoObserver) {
        controller->kvoObserver->observeValueForKeyPath(keyPath, object, change, info->context);
    }
}

size_t _FMObservationSharedController::infoCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return infos_.size();
}

std::string _FMObservationSharedController::description() const {
    std::vector<std::shared_ptr<_FMObservationInfo>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Live infos are copied under the lock and formatted outside it.
        for (const auto& [p, weak] : infos_)
            if (auto info = weak.lock()) live.push_back(info);
    }
    std::string s = "<_FMObservationSharedController:" + addressText(this) + " contexts:{";
    for (size_t i = 0; i < live.size(); ++i) s += (i ? ", " : "") + live[i]->description();
    return s + "}>";
}

// ---- controller ----

FMObservationController::FMObservationController(void* observer, KVOObserver* kvo, bool retainObserved)
    : state_(std::make_shared<detail::FMObservationControllerState>()) {
    state_->observer = observer;
    state_->kvoObserver = kvo;
    state_->retainObserved = retainObserved;
}

FMObservationController::~FMObservationController() {
    // Cleared before unobserveAll, so dispatches already in flight stop delivering at once.
    state_->alive.store(false);
    unobserveAll();
}

// Builds the info first, then finds or creates the object's entry under the lock. The dispatcher
// calls happen after the lock is released.
void FMObservationController::addInfo(const std::shared_ptr<Observable>& object, const std::string& keyPath,
                                      unsigned options, FMObservationNotificationBlock block, void* context,
                                      std::function<void(void*, const Value::Dictionary&, Observable*)> action) {
    if (!object || keyPath.empty()) return;
    auto info = std::make_shared<_FMObservationInfo>();
    info->controller = state_;
    info->keyPath = keyPath;
    info->options = options;
    info->block = std::move(block);
    info->context = context;
    info->action = std::move(action);

    std::vector<std::shared_ptr<_FMObservationInfo>> staleInfos;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        auto it = state_->objectInfosMap.find(object.get());
        // Example: object A is held weakly and destroyed, then B is allocated at A's address. A's
        // entry has an expired weak pointer, so its infos are retired and a fresh entry is made
        // for B. With retainObserved, strong is set, so an entry is never stale.
        if (it != state_->objectInfosMap.end() && !it->second.strong && it->second.weak.expired()) {
            // A weakly held object that has gone, whose address is now another object's.
            staleInfos = infosOf(it->second);
            state_->objectInfosMap.erase(it);
            it = state_->objectInfosMap.end();
        }
        if (it == state_->objectInfosMap.end()) {
            detail::FMObservationControllerState::Entry entry;
            if (state_->retainObserved) entry.strong = object;
            entry.weak = object;
            it = state_->objectInfosMap.emplace(object.get(), std::move(entry)).first;
        }
        // A repeated key path returns here, and the new info is discarded without ever being
        // registered.
        if (it->second.infos.count(keyPath)) return;  // the first registration stays
        it->second.infos.emplace(keyPath, info);
    }
    // The null object means only the dispatcher table is cleared and the state set to
    // Unregistered, since the old object is gone.
    _FMObservationSharedController::sharedController().unobserve(nullptr, staleInfos);
    _FMObservationSharedController::sharedController().observe(object.get(), info);
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object, const std::string& keyPath,
                                      unsigned options, FMObservationNotificationBlock block) {
    // An empty block registers nothing.
    if (!block) return;
    addInfo(object, keyPath, options, std::move(block), nullptr, nullptr);
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object,
                                      const std::vector<std::string>& keyPaths, unsigned options,
                                      FMObservationNotificationBlock block) {
    if (!block) return;
    for (const auto& keyPath : keyPaths) addInfo(object, keyPath, options, block, nullptr, nullptr);
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object, const std::string& keyPath,
                                      unsigned options, FMObservationAction action) {
    if (!action) return;
    addInfo(object, keyPath, options, nullptr, nullptr,
            [action = std::move(action)](void*, const Value::Dictionary& change, Observable* o) { action(change, o); });
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object,
                                      const std::vector<std::string>& keyPaths, unsigned options,
                                      FMObservationAction action) {
    if (!action) return;
    // Each key path goes through the single-key overload, which takes its own copy of the action.
    for (const auto& keyPath : keyPaths) observe(object, keyPath, options, action);
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object, const std::string& keyPath,
                                      unsigned options, void* context) {
    // The context may be null. Delivery then relies on kvoObserver, and nothing is delivered when
    // it is unset.
    addInfo(object, keyPath, options, nullptr, context, nullptr);
}

void FMObservationController::observe(const std::shared_ptr<Observable>& object,
                                      const std::vector<std::string>& keyPaths, unsigned options, void* context) {
    for (const auto& keyPath : keyPaths) addInfo(object, keyPath, options, nullptr, context, nullptr);
}

void FMObservationController::unobserve(const std::shared_ptr<Observable>& object, const std::string& keyPath) {
    if (!object) return;
    std::shared_ptr<_FMObservationInfo> info;
    std::shared_ptr<Observable> pinned;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        auto it = state_->objectInfosMap.find(object.get());
        if (it == state_->objectInfosMap.end()) return;
        auto found = it->second.infos.find(keyPath);
        if (found == it->second.infos.end()) return;
        info = found->second;
        it->second.infos.erase(found);
        // The object is pinned before its entry can be erased, so it stays alive until
        // removeObserver has run.
        pinned = pinEntry(it->second);
        // The entry goes when its last key path does, so observationCount(object) falls to 0.
        if (it->second.infos.empty()) state_->objectInfosMap.erase(it);
    }
    _FMObservationSharedController::sharedController().unobserve(pinned.get(), info);
}

void FMObservationController::unobserve(const std::shared_ptr<Observable>& object) {
    if (!object) return;
    std::vector<std::shared_ptr<_FMObservationInfo>> infos;
    std::shared_ptr<Observable> pinned;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        auto it = state_->objectInfosMap.find(object.get());
        if (it == state_->objectInfosMap.end()) return;
        infos = infosOf(it->second);
        pinned = pinEntry(it->second);
        state_->objectInfosMap.erase(it);
    }
    _FMObservationSharedController::sharedController().unobserve(pinned.get(), infos);
}

void FMObservationController::unobserveAll() {
    std::unordered_map<const Observable*, detail::FMObservationControllerState::Entry> copy;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        // The swap empties the map in one step, so removal runs unlocked. Observations added after
        // the swap are not removed by this call.
        copy.swap(state_->objectInfosMap);
    }
    for (const auto& [object, entry] : copy) {
        auto pinned = pinEntry(entry);
        _FMObservationSharedController::sharedController().unobserve(pinned.get(), infosOf(entry));
    }
}

size_t FMObservationController::observationCount() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    size_t n = 0;
    // Counts infos over every entry, for example 2 objects with 3 and 1 key paths gives 4.
    for (const auto& [object, entry] : state_->objectInfosMap) n += entry.infos.size();
    return n;
}

size_t FMObservationController::observationCount(const Observable* object) const {
    std::lock_guard<std::mutex> lock(state_->lock);
    auto it = state_->objectInfosMap.find(object);
    // An object never observed, or fully unobserved, gives 0.
    return it == state_->objectInfosMap.end() ? 0 : it->second.infos.size();
}

std::string FMObservationController::description() const {
    // The header is built before the lock is taken, and each entry's infos follow on its own line.
    std::string s = "<FMObservationController:" + addressText(this) + " observer:<" + addressText(state_->observer) +
                    ">";
    std::lock_guard<std::mutex> lock(state_->lock);
    for (const auto& [object, entry] : state_->objectInfosMap) {
        s += "\n  " + addressText(object) + " -> {";
        bool first = true;
        for (const auto& [keyPath, info] : entry.infos) {
            s += (first ? "" : ", ") + info->description();
            first = false;
        }
        s += "}";
    }
    return s + ">";
}

}  // namespace fm
