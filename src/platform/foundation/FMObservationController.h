#pragma once
// FMObservationController: observation of key paths with a block, an action or a raw context, without managing the
// registrations by hand. Each (object, key path) is registered once per controller; every registration ends
// when the controller is destroyed; a notice that arrives after the observer has gone is dropped.
//
// All controllers register through one process-wide dispatcher, _FMObservationSharedController, which is the
// observer actually registered with the observed objects (the registration's context is the _FMObservationInfo).
//
// The observer is either a shared_ptr-owned object (held weakly: once it is gone, notices are dropped) or a
// plain pointer to an object that owns the controller (a view keeping the controller as a member), which is
// taken to live as long as the controller.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Observable.h"
#include "platform/foundation/Value.h"

namespace fm {

// The key of the change dictionary that carries the key path (block variant).
inline constexpr const char* FMObservationNotificationKeyPathKey = "FMObservationNotificationKeyPathKey";

// Block: (observer, observed object, change dictionary with FMObservationNotificationKeyPathKey).
using FMObservationNotificationBlock =
    std::function<void(void* observer, Observable* object, const Value::Dictionary& change)>;
// Action: sent to the observer with (change dictionary, observed object).
using FMObservationAction = std::function<void(const Value::Dictionary& change, Observable* object)>;

namespace detail {
struct FMObservationControllerState;
}

// One observation.
struct _FMObservationInfo {
    enum State : uint8_t { Made = 0, Registered = 1, Unregistered = 2 };
    std::weak_ptr<detail::FMObservationControllerState> controller;
    std::string keyPath;
    unsigned options = 0;
    // The action, bound to the observer when called (the member-function form needs the observer).
    std::function<void(void* observer, const Value::Dictionary& change, Observable* object)> action;
    void* context = nullptr;
    FMObservationNotificationBlock block;
    std::atomic<uint8_t> state{Made};

    // "<_FMObservationInfo:0x… keyPath:… options:<NSKeyValueObservingOptionNew|…> …>"
    std::string description() const;
};

// The process-wide dispatcher.
class _FMObservationSharedController : public KVOObserver {
public:
    static _FMObservationSharedController& sharedController();

    void observe(Observable* object, const std::shared_ptr<_FMObservationInfo>& info);
    void unobserve(Observable* object, const std::shared_ptr<_FMObservationInfo>& info);
    void unobserve(Observable* object, const std::vector<std::shared_ptr<_FMObservationInfo>>& infos);
    void observeValueForKeyPath(const std::string& keyPath, Observable* object, const KVOChange& change,
                                void* context) override;

    // Infos currently registered through the dispatcher (for tests and diagnostics).
    size_t infoCount() const;
    std::string description() const;

private:
    _FMObservationSharedController() = default;
    friend struct SharedControllerMaker;
    std::shared_ptr<KVOObserver> self_;  // the handle registered with observed objects
    mutable std::mutex mutex_;
    std::unordered_map<const _FMObservationInfo*, std::weak_ptr<_FMObservationInfo>> infos_;
};

namespace detail {
// The controller's state, shared with its infos (which reference it weakly) so that a controller can be a
// plain member of its observer.
struct FMObservationControllerState {
    struct Entry {
        std::shared_ptr<Observable> strong;  // when observed objects are retained
        std::weak_ptr<Observable> weak;      // always
        std::unordered_map<std::string, std::shared_ptr<_FMObservationInfo>> infos;  // by key path
    };
    std::mutex lock;
    std::unordered_map<const Observable*, Entry> objectInfosMap;
    bool retainObserved = true;
    std::atomic<bool> alive{true};
    // The observer.
    void* observer = nullptr;
    std::weak_ptr<void> observerWeak;
    bool observerTracked = false;
    KVOObserver* kvoObserver = nullptr;  // the observer, when it can take context notices
};
}  // namespace detail

class FMObservationController {
public:
    template <typename T>
    static std::shared_ptr<FMObservationController> controllerWithObserver(const std::shared_ptr<T>& observer) {
        return std::make_shared<FMObservationController>(observer);
    }
    template <typename T>
    static std::shared_ptr<FMObservationController> controllerWithObserver(T* observer) {
        return std::make_shared<FMObservationController>(observer);
    }

    template <typename T>
    explicit FMObservationController(const std::shared_ptr<T>& observer, bool retainObserved = true)
        : FMObservationController(static_cast<void*>(observer.get()), kvoOf(observer.get()), retainObserved) {
        state_->observerWeak = std::weak_ptr<void>(observer);
        state_->observerTracked = true;
    }
    template <typename T>
    explicit FMObservationController(T* observer, bool retainObserved = true)
        : FMObservationController(static_cast<void*>(observer), kvoOf(observer), retainObserved) {}

    FMObservationController(const FMObservationController&) = delete;
    FMObservationController& operator=(const FMObservationController&) = delete;
    ~FMObservationController();

    // Block variants.
    void observe(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 FMObservationNotificationBlock block);
    void observe(const std::shared_ptr<Observable>& object, const std::vector<std::string>& keyPaths, unsigned options,
                 FMObservationNotificationBlock block);
    // Action variants.
    void observe(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 FMObservationAction action);
    void observe(const std::shared_ptr<Observable>& object, const std::vector<std::string>& keyPaths, unsigned options,
                 FMObservationAction action);
    // Action as a member function of the observer's class: (observer->*method)(change, object).
    template <typename T>
    void observe(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 void (T::*method)(const Value::Dictionary&, Observable*)) {
        if (!method) return;
        addInfo(object, keyPath, options, nullptr, nullptr,
                [method](void* observer, const Value::Dictionary& change, Observable* o) {
                    (static_cast<T*>(observer)->*method)(change, o);
                });
    }
    // Context variants: the observer's own observeValueForKeyPath is called with the context (the observer
    // must be a KVOObserver; otherwise nothing is delivered).
    void observe(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 void* context);
    void observe(const std::shared_ptr<Observable>& object, const std::vector<std::string>& keyPaths, unsigned options,
                 void* context);
    void observe(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 std::nullptr_t) {
        observe(object, keyPath, options, static_cast<void*>(nullptr));
    }

    void unobserve(const std::shared_ptr<Observable>& object, const std::string& keyPath);
    void unobserve(const std::shared_ptr<Observable>& object);
    void unobserveAll();

    void* observer() const { return state_->observer; }
    // Number of observations (all objects, or one), for tests.
    size_t observationCount() const;
    size_t observationCount(const Observable* object) const;
    std::string description() const;

private:
    FMObservationController(void* observer, KVOObserver* kvo, bool retainObserved);
    template <typename T>
    static KVOObserver* kvoOf(T* observer) {
        if constexpr (std::is_base_of_v<KVOObserver, T>)
            return observer;
        else
            return nullptr;
    }
    void addInfo(const std::shared_ptr<Observable>& object, const std::string& keyPath, unsigned options,
                 FMObservationNotificationBlock block, void* context,
                 std::function<void(void*, const Value::Dictionary&, Observable*)> action);

    std::shared_ptr<detail::FMObservationControllerState> state_;
};

}  // namespace fm
