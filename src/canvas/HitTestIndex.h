#pragma once
// What the selectable-layer search may skip. For every layer of a tree the index keeps its reach: a rectangle in
// the coordinates of the layer the search converts from (its parent; the world for a screen) outside which
// neither the layer nor anything the search goes on to test below it (its sublayers' trees, or the component
// screen's layers for an instance) contains a point. Hidden layers reach nothing; a layer that masks to bounds
// reaches its own rectangle. Reaches are padded well beyond the rounding of the containment test, so skipping by
// them never changes an answer; the search still makes every test it makes without the index.
//
// A tree is indexed on first use and kept while its root's subtree revision and those of the component screens
// it shows are unchanged (FMLayer::subtreeRevision); any announced change below the root makes the next use
// rebuild it. Main thread only.
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/FMLayer.h"
#include "platform/graphics/Geometry.h"

namespace fm {

// How deep the canvas's searches of a layer tree go; a tree deeper than this is not indexed.
inline constexpr int kMaximumLayerTreeDepth = 4096;

struct HitTestTree;

struct HitNode {
    CGRect reach = CGRectNull;
    bool unbounded = false;                  // no usable reach: always searched
    const HitTestTree* childTree = nullptr;  // holds the entries of the layers searched below
    uint32_t first = 0, count = 0;           // their place there, in sublayer order

    // Whether the search could find something here for a point in the parent's coordinates. A point that is
    // not finite is never ruled out (the containment test answers yes for NaN).
    bool mayContain(CGPoint p) const {
        if (unbounded || !std::isfinite(p.x) || !std::isfinite(p.y)) return true;
        return p.x >= reach.origin.x && p.x <= reach.origin.x + reach.size.width && p.y >= reach.origin.y &&
               p.y <= reach.origin.y + reach.size.height;
    }
    // The entries of the `count` layers searched below, or null when they are not indexed.
    const HitNode* children(size_t searched) const;
};

struct HitTestTree {
    std::weak_ptr<FMLayer> root;
    uint64_t revision = 0;
    // The component screens shown by instances in the tree (also through other components), with revisions.
    std::vector<std::pair<std::weak_ptr<FMLayer>, uint64_t>> shown;
    std::vector<std::shared_ptr<const HitTestTree>> components;
    std::vector<HitNode> nodes;  // [0] is the root; empty when the tree is not indexed
    // The union of the root's sublayers' reaches (what an instance of this screen shows).
    CGRect childrenReach = CGRectNull;
    bool childrenUnbounded = false;
    uint64_t checkedAt = 0;  // FMLayer::latestRevision() when last found up to date
};

inline const HitNode* HitNode::children(size_t searched) const {
    return childTree && searched == count ? childTree->nodes.data() + first : nullptr;
}

class HitTestIndex {
public:
    // The root's entry, its reach in the world (meaningful for a layer without parent), built or rebuilt as
    // needed; null when the tree is not indexed (deeper than the search goes).
    const HitNode* rootNode(const FMLayerPtr& root);
    void clear() { trees_.clear(); }

private:
    std::shared_ptr<const HitTestTree> treeFor(const FMLayerPtr& root);
    std::shared_ptr<HitTestTree> build(const FMLayerPtr& root);
    static bool upToDate(const HitTestTree& tree, const FMLayer* root);

    std::unordered_map<const FMLayer*, std::shared_ptr<HitTestTree>> trees_;
    std::unordered_set<const FMLayer*> building_;
    size_t sweptAt_ = 16;  // trees of gone roots are dropped when the table grows past twice this
    friend class HitTestTreeBuilder;
};

}  // namespace fm
