#pragma once
// What addLayers keeps while layers arrive on screens: the names taken there, and the batch of a command that adds
// many layers one call at a time. Internal to the edit controller.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "editing/FMEditController.h"
#include "platform/foundation/Strings.h"

namespace fm {

// The names used on a screen (renameLayerUniquely's dictionary) while layers arrive on it, none of which is in it
// yet, or by a prototype's screens while screens arrive, with what earlier searches for a free name learnt: the
// increments a search stepped over were all taken, and names here are only ever taken, so a later search that meets
// one goes on from where that search ended (n copies of a numbered series find their names in about n steps, not n²).
class ArrivingNames {
public:
    void take(const FMLayerPtr& layer) {
        if (layer && layer->name()) names_[*layer->name()] = layer;
    }
    // A name as taken, whoever has it (an arriving screen's, the empty one of a screen without a name too).
    void takeName(std::string name) { names_.try_emplace(std::move(name)); }
    // The first of the name and its increments that no layer here has.
    std::string freeNameFrom(std::string name) {
        std::vector<std::string> passed;
        while (names_.count(name)) {
            passed.push_back(name);
            auto known = skip_.find(name);
            name = known != skip_.end() ? known->second : increment(name);
        }
        for (auto& taken : passed) skip_[std::move(taken)] = name;
        return name;
    }

private:
    FMLayerNames names_;
    std::unordered_map<std::string, std::string> skip_;
};

// A list in the order of first appearance, each item once.
template <typename T>
struct NotedList {
    std::vector<std::shared_ptr<T>> items;
    std::unordered_set<const T*> members;
    void note(const std::shared_ptr<T>& item) {
        if (item && members.insert(item.get()).second) items.push_back(item);
    }
};

struct FMEditController::LayerBatch {
    std::unordered_map<const FMScreen*, ArrivingNames> names;  // of the target screens, from the first that needs them
    // Each list apart: a screen is often both an affected screen and a changed parent, and is noted in both.
    NotedList<FMPrototype> prototypes;
    NotedList<FMScreen> affected;
    NotedList<FMLayer> changedParents;
    FMLayerList added;  // for one inverse that removes them all
};

}  // namespace fm
