#pragma once
// Conversion of a Figma page's node tree into screens and layers: for every node the flatten level (how much of
// it becomes native layer properties and how much a bitmap), the render requests for the bitmaps, with equal
// requests sharing one job, and local rendering of the jobs that can be drawn here.
//
// Runs on the import's own queue and touches only the free-standing layers it makes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "importers/FigmaRender.h"
#include "model/FMLayer.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"

namespace fm {

// Flatten levels: what stays native. 0 everything; 7 shadow and children; 15 children; 31 nothing.
struct FlattenDecision {
    int level = 0;
    std::optional<std::string> reason;
    bool operator==(const FlattenDecision&) const = default;
};
FlattenDecision rasterizeTypeForLayer(const Value& node);

// Offsets of the importable frames, keyed by the identity of the frame's node (its dictionary).
using ShiftTable = std::unordered_map<const void*, CGPoint>;
inline const void* nodeIdentity(const Value& node) { return &node.asDictionary(); }

// The page's frames in order (also from sections, nested ones included), each with its offset in `shifts`.
std::vector<Value> extractFrames(const Value& page, ShiftTable& shifts, CGPoint offset = {0, 0});
// The node, or a node inside it, is selected.
bool shouldImportFrame(const Value& node, const std::set<std::string>& selectedIDs);

// Render jobs by render key (compared by deep equality), in the order they were made.
class RenderJobTable {
public:
    RenderJobPtr find(const Value& key) const;
    void add(const Value& key, const RenderJobPtr& job);
    const std::vector<RenderJobPtr>& jobs() const { return order_; }
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

private:
    std::unordered_map<Value, RenderJobPtr, ValueHash> map_;
    std::vector<RenderJobPtr> order_;
};

// The render key of a node (see the implementation); nodes with children get a key of their own.
Value renderKeyForNode(const Value& node, double worldAngleDegrees);
// The process-wide "force unique" counter's next value (first 1).
uint64_t nextForceUniqueValue();

// Converts sibling nodes; none for a node list that is not a non-empty array, or when a frame at the top has no
// offset in `shifts` (the caller's error, reported as a failed import). The top call (no ancestors) makes
// screens, deeper calls layers.
std::optional<FMLayerList> parseLayers(RenderJobTable& localJobs, RenderJobTable& remoteJobs, const Value& nodes,
                                       const std::string& fileKey, const std::vector<Value>& ancestors,
                                       const ShiftTable& shifts, double importScale,
                                       const CGAffineTransform& parentTransform);

}  // namespace fm
