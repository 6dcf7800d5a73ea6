#pragma once
// Key-value observation for model objects. The mechanism is a per-object observer registry: an object
// announces its own changes with willChange/didChange (there is no key-value coding), and reports the current
// value of an observable key through valueForKey so that old/new values and dotted key paths work.
//
// - Options: New 1, Old 2, Initial 4 (one notice from inside addObserver), Prior 8 (a notice before the
//   change as well as after it).
// - Change kinds: Setting 1, Insertion 2, Removal 3, Replacement 4; indexed changes carry the indexes.
// - Dependent keys: keyPathsForValuesAffectingKey names key paths whose changes also announce the key.
// - Dotted key paths ("picture.componentScreen.sublayers"): the observation follows the related objects and
//   moves when a middle object changes, firing one notice for the path.
// - Notices run synchronously on the changing thread. Observers are held weakly; a gone observer is skipped.
// - addObserver / removeObserver are safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace fm {

class Observable;

enum KVOOptions : unsigned {
    KVOOptionNew = 1,
    KVOOptionOld = 2,
    KVOOptionInitial = 4,
    KVOOptionPrior = 8,
};

enum class KVOChangeKind : int { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };

struct KVOChange {
    KVOChangeKind kind = KVOChangeKind::Setting;
    bool hasOld = false;  // asked for and sent (a nil old value arrives as null, not absent)
    bool hasNew = false;
    Value oldValue;
    Value newValue;
    std::vector<size_t> indexes;  // for insertion, removal and replacement
    bool isPrior = false;
    // The platform's change dictionary: "kind", "old", "new", "indexes", "notificationIsPrior".
    Value::Dictionary asDictionary() const;
};

class KVOObserver {
public:
    virtual ~KVOObserver() = default;
    virtual void observeValueForKeyPath(const std::string& keyPath, Observable* object, const KVOChange& change,
                                        void* context) = 0;
};

// An observer made from a function, for code that does not want a class of its own. Held by the caller (the
// registration keeps it only weakly).
class KVOFunctionObserver : public KVOObserver {
public:
    using Function =
        std::function<void(const std::string& keyPath, Observable* object, const KVOChange& change, void* context)>;
    explicit KVOFunctionObserver(Function function) : function_(std::move(function)) {}
    static std::shared_ptr<KVOFunctionObserver> make(Function function) {
        return std::make_shared<KVOFunctionObserver>(std::move(function));
    }
    void observeValueForKeyPath(const std::string& keyPath, Observable* object, const KVOChange& change,
                                void* context) override {
        if (function_) function_(keyPath, object, change, context);
    }

private:
    Function function_;
};

class Observable : public Object {
public:
    Observable();
    ~Observable() override;

    // The observer is held weakly. The same observer may register a key path several times (with different
    // contexts); each registration gets its own notices and is removed by a matching remove call.
    void addObserver(const std::shared_ptr<KVOObserver>& observer, const std::string& keyPath, unsigned options,
                     void* context = nullptr);
    // Removes the most recent matching registration; with context == nullptr any context matches.
    // Answers whether one was removed (removing an unknown registration does nothing).
    bool removeObserver(KVOObserver* observer, const std::string& keyPath, void* context = nullptr);
    bool removeObserver(KVOObserver* observer, const std::string& keyPath, void* context, bool matchContext);
    // Observation of every key this object announces, in one registration where following many keys would
    // take one per key (the canvas follows every layer of a document this way). A notice comes at each did,
    // with the announced key as key path, the kind and the indexes, and no values; dependent keys and paths
    // are not followed. As for key paths, the observers notified are fixed by the will, a did without its
    // will notifies nobody, and a gone observer is skipped and dropped. These notices come after those of the
    // key-path registrations of the same change. Held weakly; each registration gets its own notices.
    void addObserverForAllKeys(const std::shared_ptr<KVOObserver>& observer, void* context = nullptr);
    // Removes the most recent registration of the observer with this context; answers whether there was one.
    bool removeObserverForAllKeys(KVOObserver* observer, void* context = nullptr);

    // Number of registrations on this object (all key paths and all-keys registrations, or one key path), for
    // tests. A registration whose observer has gone is dropped when its next notice finds the observer gone.
    size_t observationCount() const;
    size_t observationCount(const std::string& keyPath) const;
    // Number of key listeners on this object: one for each key that some registration (on this object, or on
    // another object whose key path or dependent keys lead here) currently watches, and one for each
    // all-keys registration. Zero once every observation that involves this object has been removed.
    size_t listenerCount() const;

    // Announcing changes. Pairs nest; every will has its did (a did without its will notifies nobody). The
    // observers to notify are fixed by the will: one added in between gets no notice for that change.
    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);
    void willChange(KVOChangeKind kind, const std::vector<size_t>& indexes, const std::string& key);
    void didChange(KVOChangeKind kind, const std::vector<size_t>& indexes, const std::string& key);

    // The current value of an observable key (objects as Value(ObjectPtr)); null for unknown keys.
    virtual Value valueForKey(const std::string& key) const;
    // Key paths whose changes also announce `key` (dependent keys). Default: none.
    virtual std::vector<std::string> keyPathsForValuesAffectingKey(const std::string& key) const;

    // The value at a dotted key path, following objects; null when a link is missing.
    Value valueForKeyPath(const std::string& keyPath) const;

protected:
    // Called at every did (before any observer hears of it), whether or not anyone observes: for state the
    // object derives from its own changes. Default: nothing.
    virtual void changeAnnounced() {}

private:
    struct Registry;
    std::unique_ptr<Registry> registry_;
    friend struct ObservationAccess;
};

}  // namespace fm
