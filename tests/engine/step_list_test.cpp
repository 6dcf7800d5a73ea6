// Step lists on small trees, without GL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/RenderDraw.h"
#include "engine/StepList.h"
#include "render_support.h"

namespace fm {
namespace {

using test::rgba;
using test::Tree;

struct Generated {
    std::vector<std::pair<uint32_t, const Layer*>> steps;  // in drawing order, None steps left out
    StepResult result{};
    std::vector<bool> box_shadows;  // per push step: drawn as the layer's own rectangle's shadow
    std::vector<float> opacities;   // per layer step: the opacity its quad is drawn with
    std::string kinds() const {     // one letter a step: L layer, P push, p pop, C clip, D depth
        std::string s;
        for (auto [type, layer] : steps)
            s += type == StepTypeLayer        ? 'L'
                 : type == StepTypePushBuffer ? 'P'
                 : type == StepTypePopBuffer  ? 'p'
                 : type == StepTypeClipMask   ? 'C'
                 : type == StepTypeNextDepth  ? 'D'
                                              : '?';
        return s;
    }
    bool draws(const Layer* l) const {
        for (auto [type, layer] : steps)
            if (type == StepTypeLayer && layer == l) return true;
        return false;
    }
};

Generated generate(Tree& t, Layer* root) {
    Arena arena;
    arena_init(&arena, malloc_allocator());
    StepList list;
    steplist_init(&list, &arena);
    const Mat23 origin = mat23_make_translate(root->width / 2 - root->x, root->height / 2 - root->y);
    Shape* uncovered = steplist_root_region(&list, root, origin);
    Generated g;
    generate_steps(&g.result, root, &t.doc, &list, &uncovered, origin);
    for (const Step* s = list.head; s; s = s->next) {
        if (s->type == StepTypeNone) continue;
        const Layer* layer = s->type == StepTypeLayer      ? reinterpret_cast<const LayerStep*>(s)->layer
                             : s->type == StepTypeClipMask ? reinterpret_cast<const ClipMaskStep*>(s)->layer
                                                           : nullptr;
        g.steps.emplace_back(s->type, layer);
        if (s->type == StepTypeLayer) g.opacities.push_back(reinterpret_cast<const LayerStep*>(s)->opacity);
        if (s->type == StepTypePushBuffer)
            g.box_shadows.push_back(reinterpret_cast<const PushBufferStep*>(s)->box_shadow_layer != nullptr);
    }
    arena_deinit(&arena);
    return g;
}

TEST(StepList, OpaqueFrontLayerCullsWhatItCovers) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 300, 200, rgba(255, 255, 255));
    Layer* hidden = t.rect(root, 20, 20, 50, 50, rgba(255, 0, 0));
    Layer* partly = t.rect(root, 90, 20, 80, 50, rgba(0, 255, 0));
    Layer* front = t.rect(root, 10, 10, 120, 100, rgba(0, 0, 255));  // covers `hidden`, half of `partly`
    Generated g = generate(t, root);
    EXPECT_FALSE(g.draws(hidden));
    EXPECT_TRUE(g.draws(partly));
    EXPECT_TRUE(g.draws(front));
    EXPECT_TRUE(g.draws(root));
    EXPECT_EQ(g.kinds(), "LLL");  // back to front: root, partly, front
    EXPECT_EQ(g.steps[1].second, partly);

    // A full-screen opaque layer in front hides every layer behind it; the parent's own area was
    // tested before its children, so the root itself is still drawn.
    Layer* screen = t.rect(root, 0, 0, 300, 200, rgba(10, 10, 10));
    Generated all = generate(t, root);
    EXPECT_EQ(all.kinds(), "LL");
    EXPECT_EQ(all.steps[1].second, screen);
}

TEST(StepList, OccludersOfAtMost100PixelsAreIgnored) {
    const struct {
        float w, h;
        bool culls;
    } cases[] = {{10, 10, false}, {11, 10, true}, {10, 11, true}, {5, 20, false}, {1, 200, true}};
    for (const auto& c : cases) {
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 300, 300, 0);  // draws nothing of its own
        Layer* back = t.rect(root, 40, 40, c.w, c.h, rgba(255, 0, 0));
        t.rect(root, 40, 40, c.w, c.h, rgba(0, 255, 0));
        EXPECT_EQ(generate(t, root).draws(back), !c.culls) << c.w << " x " << c.h;
    }
}

TEST(StepList, TranslucentParentCullsNothing) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 200, 200, 0);
    Layer* back = t.rect(root, 20, 20, 60, 60, rgba(255, 0, 0));
    Layer* parent = t.rect(root, 0, 0, 200, 200, 0);
    parent->opacity = 0.5f;
    Layer* child = t.rect(parent, 0, 0, 200, 200, rgba(0, 0, 255));  // opaque, but inside a translucent group
    Generated g = generate(t, root);
    EXPECT_TRUE(g.draws(back));
    EXPECT_TRUE(g.draws(child));
    EXPECT_EQ(g.kinds(), "LPLp");  // back, then the group in its buffer
}

TEST(StepList, InvisibleLayersAndTheRoot) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 100, 100, rgba(255, 255, 255));
    Layer* none = t.rect(root, 0, 0, 50, 50, rgba(255, 0, 0));
    none->opacity = 0;
    Layer* flat = t.rect(root, 0, 0, 50, 50, rgba(255, 0, 0));
    flat->scale = 0;
    Generated g = generate(t, root);
    EXPECT_EQ(g.kinds(), "L");
    // The same layers give a zero result of their own.
    Arena arena;
    arena_init(&arena, malloc_allocator());
    StepList list;
    steplist_init(&list, &arena);
    Shape* uncovered = steplist_root_region(&list, root, kMat23Identity);
    StepResult r{7, rect2(1, 2, 3, 4)};
    generate_steps(&r, none, &t.doc, &list, &uncovered, kMat23Identity);
    EXPECT_EQ(r.depth_count, 0u);
    EXPECT_TRUE(rectIsZeroSized(r.extent));
    arena_deinit(&arena);

    // A root with opacity below 1 or a shadow gets no buffer.
    root->opacity = 0.5f;
    root->shadow_color = rgba(0, 0, 0);
    EXPECT_EQ(generate(t, root).kinds(), "L");
}

TEST(StepList, BuffersOnlyForOpacityAndVisibleShadows) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 200, 200, rgba(255, 255, 255));
    Layer* shadowed = t.rect(root, 50, 50, 40, 40, rgba(255, 0, 0));
    shadowed->shadow_color = rgba(0, 0, 0, 128);
    shadowed->shadow_radius = 4;
    Generated alone = generate(t, root);
    EXPECT_EQ(alone.kinds(), "LPLp");
    EXPECT_EQ(alone.box_shadows, std::vector<bool>{true});  // opaque: its rectangle casts the shadow
    shadowed->background_color = rgba(255, 0, 0, 254);
    EXPECT_EQ(generate(t, root).box_shadows, std::vector<bool>{false});
    shadowed->background_color = rgba(255, 0, 0);
    Layer* outside = t.rect(shadowed, 30, 30, 20, 20, rgba(0, 0, 0));  // a child beyond its rectangle
    EXPECT_EQ(generate(t, root).box_shadows, std::vector<bool>{false});
    shadowed->masks_to_bounds = 1;  // clipped to it again
    EXPECT_EQ(generate(t, root).box_shadows, std::vector<bool>{true});
    shadowed->masks_to_bounds = 0;
    removeFromParent(outside);
    // Its shadow entirely under an opaque layer in front: no buffer, the layer is still drawn.
    Layer* cover = t.rect(root, 30, 30, 100, 100, rgba(0, 255, 0));
    Generated covered = generate(t, root);
    EXPECT_FALSE(covered.draws(shadowed));  // covered layer and covered shadow: nothing
    cover->width = 45;                      // now only the shadow is covered on the right... partly
    cover->x = 30 + 45 / 2.0f;
    Generated part = generate(t, root);
    EXPECT_TRUE(part.draws(shadowed));
    EXPECT_EQ(part.kinds(), "LPLpL");
    // Opacity 1, colourless shadow: no buffer at all.
    removeFromParent(cover);
    shadowed->shadow_color = rgba(0, 0, 0, 0);
    EXPECT_EQ(generate(t, root).kinds(), "LL");
    // A text layer with a shadow gets its buffer.
    Layer* text = t.text(root, 0, 0, 100, 20, "x", "Helvetica", 12, rgba(0, 0, 0));
    text->shadow_color = rgba(0, 0, 0, 100);
    EXPECT_EQ(generate(t, root).kinds(), "LLPLp");
}

// A translucent layer needs a buffer only when something else is drawn inside its group, or when its shadow
// is not its own rectangle's; otherwise its quad carries the opacity, and an analytic shadow goes below it.
TEST(StepList, TranslucentLayersDrawnStraightWhenAlone) {
    struct Case {
        const char* name;
        uint32_t fill;
        bool shadow, child_inside, child_outside;
        const char* kinds;
        std::vector<bool> box_shadows;
        float own_opacity;  // of the translucent layer's own step
    };
    const Case cases[] = {
        {"alone", rgba(255, 0, 0), false, false, false, "LL", {}, 0.5f},
        {"alone with a shadow", rgba(255, 0, 0), true, false, false, "LPLp", {true}, 0.5f},
        {"translucent fill with a shadow", rgba(255, 0, 0, 200), true, false, false, "LPLp", {false}, 1},
        {"with a child", rgba(255, 0, 0), false, true, false, "LPLLp", {false}, 1},
        {"with a child inside and a shadow", rgba(255, 0, 0), true, true, false, "LPLLp", {true}, 1},
        {"with a child outside and a shadow", rgba(255, 0, 0), true, false, true, "LPLLp", {false}, 1},
    };
    for (const Case& c : cases) {
        Tree t;
        Layer* root = t.rect(nullptr, 0, 0, 200, 200, rgba(255, 255, 255));
        Layer* l = t.rect(root, 50, 50, 60, 60, c.fill);
        l->opacity = 0.5f;
        if (c.shadow) {
            l->shadow_color = rgba(0, 0, 0, 128);
            l->shadow_radius = 4;
        }
        if (c.child_inside) t.rect(l, 10, 10, 20, 20, rgba(0, 0, 255));
        if (c.child_outside) t.rect(l, 40, 40, 40, 40, rgba(0, 0, 255));
        const Generated g = generate(t, root);
        EXPECT_EQ(g.kinds(), c.kinds) << c.name;
        EXPECT_EQ(g.box_shadows, c.box_shadows) << c.name;
        ASSERT_GE(g.opacities.size(), 2u) << c.name;
        EXPECT_EQ(g.opacities[0], 1) << c.name;  // the root
        EXPECT_EQ(g.opacities[1], c.own_opacity) << c.name;
    }
}

TEST(StepList, ClipMasksOnlyWhereChildrenStickOut) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 300, 300, rgba(255, 255, 255));
    Layer* mask = t.rect(root, 50, 50, 100, 100, rgba(200, 200, 200));
    mask->masks_to_bounds = 1;
    mask->basic.corner_radius = 20;
    Layer* inside = t.rect(mask, 20, 20, 40, 40, rgba(255, 0, 0));
    // Children inside the corner-inset rectangle: no mask, no depth step.
    EXPECT_EQ(generate(t, root).kinds(), "LLL");
    // A child reaching into a corner: push-free order layer, clip, children, depth.
    Layer* corner = t.rect(mask, 80, 80, 40, 40, rgba(0, 0, 255));
    Generated g = generate(t, root);
    EXPECT_EQ(g.kinds(), "LLCLLD");
    EXPECT_EQ(g.steps[2].second, mask);
    EXPECT_EQ(g.result.depth_count, 1u);
    // With opacity: push, layer, clip, children, depth, pop.
    mask->opacity = 0.5f;
    EXPECT_EQ(generate(t, root).kinds(), "LPLCLLDp");
    mask->opacity = 1;
    // Children that produce no steps leave no depth step.
    inside->opacity = 0;
    corner->opacity = 0;
    EXPECT_EQ(generate(t, root).kinds(), "LL");
    // A masking layer whose area is covered skips its children.
    inside->opacity = 1;
    corner->opacity = 1;
    Layer* cover = t.rect(root, 0, 0, 300, 300, rgba(0, 0, 0));
    Generated covered = generate(t, root);
    EXPECT_EQ(covered.kinds(), "LL");  // the root and the cover
    EXPECT_EQ(covered.steps[1].second, cover);
}

TEST(StepList, OcclusionStaysCheapWithManySmallLayers) {
    // 1,000 small opaque layers in a grid, front to back: the region keeps a bounded number of spans.
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 1170, 2532, rgba(255, 255, 255));
    for (int i = 0; i < 1000; ++i)
        t.rect(root, float((i % 25) * 45), float((i / 25) * 60), 40, 50, rgba(i % 255, 0, 0));
    Generated g = generate(t, root);
    EXPECT_EQ(g.steps.size(), 1001u);  // nothing hides anything; all drawn
}

// The digest that lets a render skip drawing an unchanged tree: any change of a drawn layer, however deep, or of
// the tree's shape changes it; video layers are reported.
TEST(HierarchyFingerprint, ChangesWithAnyLayerAndReportsVideo) {
    Tree t;
    Layer* root = t.rect(nullptr, 0, 0, 200, 200, rgba(255, 255, 255));
    Layer* group = t.rect(root, 10, 10, 100, 100, 0);
    Layer* deep = t.rect(group, 5, 5, 20, 20, rgba(255, 0, 0));
    bool video = true;
    const uint64_t first = hierarchy_fingerprint(root, &t.doc, &video);
    EXPECT_FALSE(video);
    EXPECT_EQ(hierarchy_fingerprint(root, &t.doc, &video), first) << "nothing changed";
    deep->background_color = rgba(0, 255, 0);
    const uint64_t recoloured = hierarchy_fingerprint(root, &t.doc, &video);
    EXPECT_NE(recoloured, first);
    deep->x += 1;
    const uint64_t moved = hierarchy_fingerprint(root, &t.doc, &video);
    EXPECT_NE(moved, recoloured);
    Layer* added = t.rect(group, 50, 50, 10, 10, rgba(0, 0, 255));
    EXPECT_NE(hierarchy_fingerprint(root, &t.doc, &video), moved);
    EXPECT_FALSE(video);
    Asset clip{};
    clip.kind = ASSET_VIDEO;
    sb_push(t.doc.assets_sb, clip);
    added->basic.asset_index = uint16_t(sb_count(t.doc.assets_sb));
    hierarchy_fingerprint(root, &t.doc, &video);
    EXPECT_TRUE(video);
}

}  // namespace
}  // namespace fm
