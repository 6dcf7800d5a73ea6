#pragma once
// Merging an import into the open prototype: layers are matched by import ID and restyled in place, new ones are
// added where the design has them, vanished ones are removed (their children added by the designer move up), all
// through the edit controller's undoable operations, so that one merge is one undo step. Main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "editing/FMEditController.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"

namespace fm {

// Import ID -> layer of the open prototype, in the order the layers were recorded.
class ImportedLayers {
public:
    void record(const std::string& importID, const FMLayerPtr& layer);
    // Takes the entry out; null when there is none.
    FMLayerPtr take(const std::string& importID);
    // What is left, in the order recorded.
    FMLayerList remaining() const;
    size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::string, std::pair<FMLayerPtr, uint64_t>> map_;
    uint64_t counter_ = 0;
};

// A container of the open document or of the update: a prototype (its screens) or a layer (its sublayers).
struct ImportContainer {
    FMPrototypePtr prototype;
    FMLayerPtr layer;
    size_t count() const;
    FMLayerPtr at(size_t index) const;
};

// The merge of `update` into `prototype` (the prototype being edited).
void updatePrototype(FMEditController& editor, const FMPrototypePtr& prototype, const FMPrototypePtr& update);
void updateContainer(FMEditController& editor, const ImportContainer& container, const ImportContainer& counterpart,
                     ImportedLayers& importedLayers, FMLayerNames* layerNames);
void registerUndoStyleForLayer(FMEditController& editor, const FMLayerPtr& layer);
void applyStyleFromLayer(FMEditController& editor, const FMLayerPtr& source, const FMLayerPtr& target);

int64_t indexMatchingImportID(const FMLayerList& layers, const std::optional<std::string>& importID);
// How far the child moved among its siblings between the container and its counterpart; kFMNotFound for a child
// without a counterpart.
uint64_t index_delta(const FMLayerPtr& child, const ImportContainer& container, const ImportContainer& counterpart);

}  // namespace fm
