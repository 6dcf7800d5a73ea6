#pragma once
// FMPrototype: the root of a document and of every component. An ordered list of screens (the first is the
// entry screen), an ordered list of transitions (FMEvent), an ordered set of components (each itself an
// FMPrototype whose screens are the component's states), a weak table of the live instance layers of a
// component, and the document's cursor choice.
//
// A prototype owns its screens, transitions and components; each screen's `prototype` and each event's
// `prototype` refer back weakly. Main thread only (an importer may build a free-standing prototype on its own
// queue before handing it over).
//
// Observable keys: "screens" and "transitions" (indexed insertion / removal notices from the indexed accessors,
// a setting notice from setScreens), "prefersMouseCursor" (every call).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/FMLayer.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Observable.h"

namespace fm {

class FMScreen;
class FMEvent;
class FMPrototype;

using FMScreenPtr = std::shared_ptr<FMScreen>;
using FMEventPtr = std::shared_ptr<FMEvent>;
using FMPrototypePtr = std::shared_ptr<FMPrototype>;

// A weak table of layers compared by identity (the component's instance layers). Layers enter and leave it
// as they become or stop being instances of the component; a layer that is gone is never answered. Members are
// answered in the order they entered.
class FMInstanceTable {
public:
    void addObject(const FMLayerPtr& layer);
    // Removal by address works from a layer's destructor too, when no shared pointer to it is left.
    void removeObject(const FMLayer* layer);
    void removeObject(const FMLayerPtr& layer) { removeObject(layer.get()); }
    bool containsObject(const FMLayer* layer) const;
    bool containsObject(const FMLayerPtr& layer) const { return containsObject(layer.get()); }
    // The live members, in order of entry.
    FMLayerList allObjects() const;
    // The number of live members.
    size_t count() const;

private:
    struct Entry {
        const FMLayer* address;
        std::weak_ptr<FMLayer> layer;
    };
    std::list<Entry> order_;
    std::unordered_map<const FMLayer*, std::list<Entry>::iterator> index_;
};

class FMPrototype : public Observable, public Coding, public FMLayerHost {
public:
    // The archive format this build writes; an archive whose "version" is this + 1 or more is refused.
    static constexpr int64_t kArchiveVersion = 15;

    FMPrototype();
    ~FMPrototype() override;

    std::string className() const override { return "FMPrototype"; }
    std::string description() const override;

    // ---- Screens -------------------------------------------------------------------------------------------
    // The first screen, or null.
    FMScreenPtr entryScreen() const;
    std::vector<FMScreenPtr> screens() const { return screens_; }
    // The list itself, for a look without a copy; changes with the prototype.
    const std::vector<FMScreenPtr>& screenList() const { return screens_; }
    // Whether `screen` is one of its screens.
    bool containsScreen(const FMScreen* screen) const;
    // Replaces the list (one setting notice for "screens"); the screens' `prototype` references are not
    // touched. A null element logs "Cannot set screens to array that contains non screen: %@" and changes
    // nothing.
    void setScreens(const std::vector<FMScreenPtr>& screens);
    size_t countOfScreens() const { return screens_.size(); }
    FMScreenPtr objectInScreensAtIndex(size_t index) const;
    // Indexed accessors of "screens". Inserting takes the screen away from another prototype first; the index
    // is clamped to the list.
    void insertObjectInScreensAtIndex(const FMScreenPtr& screen, size_t index);
    void removeObjectFromScreensAtIndex(size_t index);
    void addScreen(const FMScreenPtr& screen);
    // A screen already in the list is moved; the index is clamped to 0..count (negative means 0).
    void addScreen(const FMScreenPtr& screen, int64_t index);
    // NO for null or a screen that is not in the list.
    bool removeScreen(const FMScreenPtr& screen);

    // ---- Transitions ---------------------------------------------------------------------------------------
    std::vector<FMEventPtr> transitions() const { return transitions_; }
    size_t countOfTransitions() const { return transitions_.size(); }
    FMEventPtr objectInTransitionsAtIndex(size_t index) const;
    // Indexed accessors of "transitions": inserting sets the event's `prototype`, removing clears it.
    void insertObjectInTransitionsAtIndex(const FMEventPtr& event, size_t index);
    void removeObjectFromTransitionsAtIndex(size_t index);
    // NO (nothing changed) for null, an index outside 0..count or an event already in the list.
    bool addTransition(const FMEventPtr& event, int64_t index);
    // NO for null or an event that is not in the list.
    bool removeTransition(const FMEventPtr& event);

    // ---- Components ----------------------------------------------------------------------------------------
    // The components, in order (empty when there are none).
    std::vector<FMPrototypePtr> masterComponents() const { return symbols_; }
    // Adds a component; one already present changes nothing.
    void addComponent(const FMPrototypePtr& component);
    // Every component that was in the component set at any archiving (kept alive for the prototype's life).
    std::vector<FMPrototypePtr> all_symbols_ever_used() const { return allSymbolsEverUsed_; }
    // The components that the screens' layer trees use, also through other components, in order of first
    // encounter (depth first).
    std::vector<FMPrototypePtr> usedComponents() const;
    // For a component: its live instance layers.
    FMInstanceTable& instances() { return instances_; }
    const FMInstanceTable& instances() const { return instances_; }

    bool prefersMouseCursor() const { return prefersMouseCursor_; }
    void setPrefersMouseCursor(bool prefers);

    // ---- FMLayerHost: the screens ---------------------------------------------------------------------------
    // Only screens are accepted (addScreen); anything else is ignored.
    void insertLayer(const FMLayerPtr& layer, int64_t index) override;
    FMLayerList sublayers() const override;
    size_t countOfSublayers() const override { return screens_.size(); }

    // Same object, or as many screens (pairwise approximately equal layer hierarchies, links included) and as
    // many transitions (pairwise approximately equal events).
    bool isEqualToPrototype(const FMPrototypePtr& other) const;

    // ---- Observation ---------------------------------------------------------------------------------------
    Value valueForKey(const std::string& key) const override;

    // ---- Archiving -----------------------------------------------------------------------------------------
    std::vector<std::string> archiveClassChain() const override { return {"FMPrototype", "NSObject"}; }
    // The outermost prototype of an archive also writes the components it uses (and only those) under
    // "symbols"; components dropped this way stay alive in all_symbols_ever_used.
    void encodeWithCoder(KeyedArchiver& coder) const override;
    // Refuses an archive of a newer format, and a document whose components contain themselves (a read error
    // of the document domain, code -1). Transitions that leave the prototype are dropped.
    bool initWithCoder(KeyedUnarchiver& coder) override;
    static void registerArchiveClass();

    FMPrototypePtr self() const;

private:
    std::vector<FMScreenPtr> screens_;
    std::vector<FMEventPtr> transitions_;
    mutable std::vector<FMPrototypePtr> symbols_;
    mutable std::vector<FMPrototypePtr> allSymbolsEverUsed_;
    bool prefersMouseCursor_ = false;
    FMInstanceTable instances_;
};

// ---- Components inside components ----------------------------------------------------------------------------
// A component must never show an instance of itself, directly or through other components: every walk that
// follows instances into their components would be endless. Reading refuses such documents; these checks refuse
// the edits that would make one. Each component is walked once, so they end even on a graph that holds a cycle.

// What an instance layer shows, for the checks below; by default the prototype of its component screen.
using FMComponentOfInstance = std::function<FMPrototypePtr(const FMLayerPtr& instance)>;
// Whether the component may be put into `target`: it is not `target` and shows no instance of `target`, however
// deeply nested.
bool canInsertPrototype(const FMPrototypePtr& component, const FMPrototypePtr& target,
                        const FMComponentOfInstance& componentOf = nullptr);
// Whether the layer trees may be put on `target`'s screens: no component instance in them (the layers themselves
// included) shows a component that cannot go into `target`. Layers already on a screen of `target` are not
// checked.
bool canInsertLayers(const FMLayerList& layers, const FMPrototypePtr& target,
                     const FMComponentOfInstance& componentOf = nullptr);

// How deeply the prototype's screens and its components' screens nest (layerTreeDepth).
size_t prototypeLayerDepth(const FMPrototype& prototype);

// Adds to `messages` the trigger and sent messages of every transition of the prototype (nil ones skipped).
void addMessagesFromPrototype(std::set<std::string>& messages, const FMPrototypePtr& prototype);

// The read error of a document whose components contain themselves (domain "com.tarnwick.fablemark.error",
// code -1).
Error componentCycleError();

}  // namespace fm
