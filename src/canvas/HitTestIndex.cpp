/*
 * Builds and caches, per root layer, a flat tree of hit-test nodes whose reach rectangles bound,
 * in the parent's coordinates, where a point could land on a layer or anything below it. treeFor
 * hands back a cached tree when nothing has changed since it was last checked, or when the root's
 * and every shown component screen's subtree revisions still match; otherwise it builds the tree
 * again. The builder fills nodes depth-first: a plain layer's children take a contiguous run of
 * slots in the same tree, while a component instance points into its component screen's own tree
 * and records that screen as a dependency. rootNode sweeps out trees whose roots are gone.
 */
#include "canvas/HitTestIndex.h"

#include <algorithm>

#include "model/FMScreen.h"

namespace fm {

namespace {

// Relative padding of a layer's rectangle in its own coordinates (the containment test rounds to single
// precision: some 1e-7 of the coordinates' size) and of a reach taken into the parent (double rounding).
constexpr double kLocalPadding = 1e-4;
constexpr double kParentPadding = 1e-9;

bool finite(const CGRect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

// Grows the rectangle on every side by `relative` times (1 + its largest coordinate's magnitude).
CGRect padded(const CGRect& rect, double relative) {
    // Standardizing first makes negative sizes safe. Example: origin (10,20), size 30×40 and
    // relative 1e-4 give largest 60 and e 0.0061, so origin (9.9939,19.9939) and size
    // 30.0122×40.0122.
    const CGRect s = CGRectStandardize(rect);
    const double largest = std::max({std::fabs(s.origin.x), std::fabs(s.origin.y), std::fabs(s.origin.x + s.size.width),
                                     std::fabs(s.origin.y + s.size.height)});
    const double e = relative * (1 + largest);
    return {{s.origin.x - e, s.origin.y - e}, {s.size.width + 2 * e, s.size.height + 2 * e}};
}

}  // namespace

class HitTestTreeBuilder {
public:
    HitTestTreeBuilder(HitTestIndex& index, HitTestTree& tree) : index_(index), tree_(tree) {}
    bool tooDeep = false;

    // Fills the entry at `i` for `layer`, which the search reaches with a point converted from `parent`.
    void fill(size_t i, const FMLayerPtr& layer, const FMLayer* parent, int depth) {
        if (!layer) return;  // the entry stays null: nothing is found there
        if (depth > kMaximumLayerTreeDepth) {
            tooDeep = true;
            return;
        }
        const bool root = i == 0;
        // Below a hidden layer nothing is searched; the root is kept whole for the instances that show it.
        if (layer->hidden() && !root) return;
        HitNode node;
        CGRect below = CGRectNull;
        bool belowUnbounded = false;
        // An instance reuses its component screen's tree: its children are the range of that
        // tree's root node, and its reach below is that tree's childrenReach.
        if (auto component = layer->componentScreen()) {
            const auto shown = index_.treeFor(component);
            if (shown && !shown->nodes.empty()) {
                node.childTree = shown.get();
                node.first = shown->nodes[0].first;
                node.count = shown->nodes[0].count;
                below = shown->childrenReach;
                belowUnbounded = shown->childrenUnbounded;
                depend(component, shown);
            } else {
                // No tree is at hand, as for a component being built further up this same chain,
                // so the search must never skip this node.
                belowUnbounded = true;
            }
        } else {
            const size_t count = layer->countOfSublayers();
            const size_t first = tree_.nodes.size();
            // Slots are reserved before recursing, so grandchildren append after them and this run
            // stays contiguous. The resize can reallocate, which is why `kid` is read only after
            // its fill returns.
            tree_.nodes.resize(first + count);
            node.childTree = &tree_;
            node.first = static_cast<uint32_t>(first);
            node.count = static_cast<uint32_t>(count);
            for (size_t k = 0; k < count && !tooDeep; ++k) {
                fill(first + k, layer->objectInSublayersAtIndex(k), layer.get(), depth + 1);
                const HitNode& kid = tree_.nodes[first + k];
                if (kid.unbounded)
                    belowUnbounded = true;
                else
                    below = CGRectUnion(below, kid.reach);
            }
        }
        // Instances that show this tree take its children's reach from here.
        if (root) {
            tree_.childrenReach = below;
            tree_.childrenUnbounded = belowUnbounded;
        }
        if (!layer->hidden()) {
            const CGRect own = padded(layer->bounds(), kLocalPadding);
            bool unbounded = !finite(own);
            CGRect local = own;
            // A masking layer clips its children, so only its own bounds count; otherwise the
            // children's reach widens it, and any unbounded child makes it unbounded.
            if (!unbounded && !layer->masksToBounds()) {
                unbounded = belowUnbounded;
                local = CGRectUnion(own, below);
            }
            node.unbounded = unbounded || !intoParent(local, *layer, parent, node.reach);
        }
        tree_.nodes[i] = node;
    }

private:
    // The local reach in the coordinates the search converts from; false when that is no plain mapping.
    static bool intoParent(const CGRect& local, const FMLayer& layer, const FMLayer* parent, CGRect& out) {
        // A point converted from a different parent, such as the root's null parent, cannot be
        // bounded by this transform.
        if (layer.superPicture().get() != parent) return false;
        const CGAffineTransform t = layer.toSuperPictureTransform();
        const double det = t.a * t.d - t.b * t.c;
        // A singular or non-finite transform cannot map points back, so the reach is treated as
        // unbounded.
        if (det == 0 || !std::isfinite(det) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) return false;
        out = padded(CGRectApplyAffineTransform(local, t), kParentPadding);
        return finite(out);
    }

    void depend(const std::shared_ptr<FMScreen>& component, const std::shared_ptr<const HitTestTree>& shown) {
        // Each component is recorded once. Its own dependencies are copied in as well, so upToDate
        // checks the whole set without recursing.
        if (!seen_.insert(component.get()).second) return;
        tree_.components.push_back(shown);
        tree_.shown.emplace_back(component, component->subtreeRevision());
        for (const auto& entry : shown->shown)
            if (auto s = entry.first.lock(); s && seen_.insert(s.get()).second) tree_.shown.push_back(entry);
    }

    HitTestIndex& index_;
    HitTestTree& tree_;
    std::unordered_set<const FMLayer*> seen_;
};

bool HitTestIndex::upToDate(const HitTestTree& tree, const FMLayer* root) {
    const auto r = tree.root.lock();
    if (r.get() != root || r->subtreeRevision() != tree.revision) return false;
    for (const auto& [weak, revision] : tree.shown) {
        const auto s = weak.lock();
        if (!s || s->subtreeRevision() != revision) return false;
    }
    return true;
}

std::shared_ptr<HitTestTree> HitTestIndex::build(const FMLayerPtr& root) {
    auto tree = std::make_shared<HitTestTree>();
    tree->root = root;
    tree->revision = root->subtreeRevision();
    // While a root is in `building_`, treeFor answers null for it, which stops a component that
    // shows itself from recursing forever.
    building_.insert(root.get());
    HitTestTreeBuilder builder(*this, *tree);
    tree->nodes.resize(1);
    builder.fill(0, root, nullptr, 0);
    building_.erase(root.get());
    // A tree that is too deep keeps no nodes, so rootNode returns null, and its children are taken
    // as unbounded.
    if (builder.tooDeep) {
        tree->nodes.clear();
        tree->childrenUnbounded = true;
    }
    return tree;
}

std::shared_ptr<const HitTestTree> HitTestIndex::treeFor(const FMLayerPtr& root) {
    const FMLayer* key = root.get();
    // A tree whose check stamp equals the latest revision is current with no walk over revisions.
    const uint64_t latest = FMLayer::latestRevision();
    if (auto it = trees_.find(key); it != trees_.end()) {
        HitTestTree& tree = *it->second;
        if (tree.checkedAt == latest) return it->second;
        if (upToDate(tree, key)) {
            tree.checkedAt = latest;
            return it->second;
        }
    }
    if (building_.count(key)) return nullptr;  // a component that shows itself: not indexed below the instance
    auto tree = build(root);
    tree->checkedAt = latest;
    trees_[key] = tree;
    return tree;
}

const HitNode* HitTestIndex::rootNode(const FMLayerPtr& root) {
    if (!root) return nullptr;
    // Sweeps happen only once the map has doubled since the last sweep, with a floor of 16.
    // Example: sweptAt_ 16 sweeps at 33 entries; if 20 remain, the next sweep comes at 41.
    if (trees_.size() > 2 * sweptAt_) {
        std::erase_if(trees_, [](const auto& entry) { return entry.second->root.expired(); });
        sweptAt_ = std::max<size_t>(trees_.size(), 16);
    }
    const auto tree = treeFor(root);
    return tree && !tree->nodes.empty() ? &tree->nodes[0] : nullptr;
}

}  // namespace fm
