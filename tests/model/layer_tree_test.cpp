// Layer tree walks, transforms between layer spaces, conversions, hit testing and index paths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"

namespace fm {
namespace {

// The size is set before the position, and a layer with a parent is attached through addSublayer.
// The tests build their trees in call order, so later calls become later siblings: in IndexPaths,
// b gets index 1 after a.
FMLayerPtr layerAt(const std::string& name, CGPoint position, CGSize size, FMLayerPtr parent = nullptr) {
    auto l = std::make_shared<FMLayer>();
    l->initWithName(name);
    l->setSize(size);
    l->setPosition(position);
    if (parent) parent->addSublayer(l);
    return l;
}

// Compares each coordinate on its own against an absolute tolerance, so a point may be off by up
// to eps in x and in y. The `what` label tells the failing checks apart.
void expectPointNear(CGPoint a, CGPoint b, const char* what, double eps = 1e-9) {
    EXPECT_NEAR(a.x, b.x, eps) << what;
    EXPECT_NEAR(a.y, b.y, eps) << what;
}

TEST(LayerTree, SuperPictureTransform) {
    // Size 40x20 with scale 2 and content offset (5, 0): the shown content's anchor is (20+5, 10)
    // = (25, 10). The content origin (5, 0) lies (-20, -10) from it, which scale 2 doubles to
    // (-40, -20), ending at (60, 30).
    auto l = layerAt("l", {100, 50}, {40, 20});
    l->setScale(2);
    l->setContentOffset({5, 0});
    // The anchor of the shown content lands on the position; a content point moves by scale and offset.
    CGAffineTransform t = l->toSuperPictureTransform();
    expectPointNear(CGPointApplyAffineTransform({25, 10}, t), {100, 50}, "anchor");
    expectPointNear(CGPointApplyAffineTransform({5, 0}, t), {60, 30}, "content origin");
    // Without the offset, the anchor is (20, 10), so content point (25, 10) lies (5, 0) from it.
    // Scale 2 makes that (10, 0), which lands at (110, 50).
    expectPointNear(CGPointApplyAffineTransform({25, 10}, l->toSuperPictureTransformWithoutContentOffset()), {110, 50},
                    "without content offset");
    // The inverse maps the position back to the content anchor, offset included.
    expectPointNear(CGPointApplyAffineTransform({100, 50}, l->fromSuperPictureTransform()), {25, 10}, "inverse");

    // 90 degrees uses pi in single precision, so the cosine term is not exactly 0.
    l->setAngle(90);
    l->setScale(1);
    t = l->toSuperPictureTransform();
    EXPECT_NE(t.a, 0.0);
    // 3.1415927410125732 is π rounded to float and widened to double. Half of it is slightly above
    // π/2, so its cosine is about -4.37e-8 rather than 0, as the next check pins.
    EXPECT_NEAR(t.a, std::cos(3.1415927410125732 / 2), 1e-15);
    EXPECT_NEAR(t.a, -4.371139e-8, 1e-13);
    // b is the sine term. With a 90-degree angle it is 1, so the x axis turns onto +y, which is
    // downwards on screen.
    EXPECT_NEAR(t.b, 1.0, 1e-15);
    // A point right of the anchor ends below the position (y grows downwards).
    expectPointNear(CGPointApplyAffineTransform({35, 10}, t), {100, 60}, "rotated", 1e-6);
}

// root holds mid, and mid holds leaf. other is mid's sibling under root, so leaf and other are
// cousins. Angles and a scale make each hop a different, non-trivial transform.
TEST(LayerTree, TransformsBetweenLayers) {
    auto root = layerAt("root", {200, 100}, {400, 200});
    root->setAngle(30);
    auto mid = layerAt("mid", {50, 60}, {100, 80}, root);
    mid->setScale(1.5);
    mid->setAngle(-10);
    auto leaf = layerAt("leaf", {10, 20}, {10, 10}, mid);
    auto other = layerAt("other", {300, 150}, {20, 20}, root);

    const CGPoint p{3, 4};
    // To world is the chain of parent transforms.
    CGPoint manual = CGPointApplyAffineTransform(
        CGPointApplyAffineTransform(CGPointApplyAffineTransform(p, leaf->toSuperPictureTransform()),
                                    mid->toSuperPictureTransform()),
        root->toSuperPictureTransform());
    // nullptr stands for world space on either side of FMconvertPoint.
    expectPointNear(FMconvertPoint(leaf.get(), nullptr, p), manual, "leaf to world");
    expectPointNear(FMconvertPoint(nullptr, leaf.get(), manual), p, "world to leaf", 1e-9);
    // fromWorldTransform and converting from world space must give the same point.
    expectPointNear(CGPointApplyAffineTransform(p, fromWorldTransform(leaf.get())),
                    FMconvertPoint(nullptr, leaf.get(), p), "fromWorld");

    // The pairs cover parent↔child, cousins both ways, world↔root, a layer to itself, world to
    // world and a two-level hop. This way each route shape is compared with the world detour.
    struct Case {
        const FMLayer* src;
        const FMLayer* dst;
    } cases[] = {{leaf.get(), mid.get()},   {mid.get(), leaf.get()}, {leaf.get(), other.get()},
                 {other.get(), leaf.get()}, {root.get(), nullptr},   {nullptr, root.get()},
                 {leaf.get(), leaf.get()},  {nullptr, nullptr},      {leaf.get(), root.get()}};
    for (const auto& k : cases) {
        // Every route agrees with going through world space.
        CGPoint viaWorld = FMconvertPoint(nullptr, k.dst, FMconvertPoint(k.src, nullptr, p));
        expectPointNear(FMconvertPoint(k.src, k.dst, p), viaWorld, "route", 1e-9);
    }
    // These one-step and identity routes must match the layer's own transforms exactly, not just
    // within a tolerance, so no extra rounding may enter them.
    EXPECT_EQ(transformFromSrcToDst(leaf.get(), leaf.get()), CGAffineTransformIdentity);
    EXPECT_EQ(transformFromSrcToDst(mid.get(), leaf.get()), leaf->fromSuperPictureTransform());
    EXPECT_EQ(transformFromSrcToDst(leaf.get(), mid.get()), leaf->toSuperPictureTransform());
    EXPECT_EQ(toWorldTransform(nullptr), CGAffineTransformIdentity);

    // Rects map to their bounding boxes.
    auto square = layerAt("square", {0, 0}, {10, 10});
    square->setAngle(45);
    // A 10x10 square turned 45 degrees has a diagonal of 10·√2 ≈ 14.142, and its axis-aligned box
    // has that width.
    CGRect box = convertRect(square.get(), nullptr, square->bounds());
    EXPECT_NEAR(box.size.width, 10 * std::sqrt(2.0), 1e-5);
    // The anchor is at the centre and the position is (0, 0), so the box is centred on 0.
    EXPECT_NEAR(CGRectGetMidX(box), 0, 1e-9);
    // extents() is the layer's bounds converted to world space.
    EXPECT_EQ(square->extents(), box);
}

TEST(LayerTree, ExtentsAndLayerAtLocation) {
    auto parent = layerAt("parent", {100, 100}, {100, 100});
    auto child = layerAt("child", {25, 25}, {10, 20}, parent);
    // With centred anchors, the child's frame in its parent starts at 25-5 = 20, 25-10 = 15. The
    // parent's world origin is 100-50 = 50, which gives (70, 65) in the world.
    EXPECT_EQ(child->extentsInSuperLayer(), CGRectMake(20, 15, 10, 20));
    EXPECT_EQ(child->extents(), CGRectMake(70, 65, 10, 20));
    EXPECT_EQ(child->extentsInLayer(child.get()), CGRectMake(0, 0, 10, 20));
    EXPECT_EQ(parent->extents(), CGRectMake(50, 50, 100, 100));

    EXPECT_EQ(extentsForLayers({}), CGRectZero);
    // far covers (295, 295, 10, 10). Its union with child's (70, 65, 10, 20) runs from 70 to 305
    // wide (235) and from 65 to 305 high (240). An empty list gives CGRectZero rather than a null
    // rect.
    EXPECT_EQ(extentsForLayers({child, layerAt("far", {300, 300}, {10, 10})}), CGRectMake(70, 65, 235, 240));

    // a spans (0..20, 0..20) and b spans (10..30, 10..30). (15, 15) lies in both, so list order
    // decides the hit; (5, 5) lies in a only.
    auto a = layerAt("a", {10, 10}, {20, 20});
    auto b = layerAt("b", {20, 20}, {20, 20});
    EXPECT_EQ(layerAtLocation({a, b}, {15, 15}), b);  // the later one of overlapping layers
    EXPECT_EQ(layerAtLocation({b, a}, {15, 15}), a);
    EXPECT_EQ(layerAtLocation({a, b}, {5, 5}), a);
    EXPECT_EQ(layerAtLocation({a, b}, {100, 100}), nullptr);
    EXPECT_EQ(layerAtLocation({}, {0, 0}), nullptr);
}

TEST(LayerTree, RoundedHitTesting) {
    auto l = layerAt("l", {50, 25}, {100, 50});  // world rect (0, 0, 100, 50)
    l->setRadius(100);                           // limited to half the smaller side
    // 25 is half of the smaller side, 50.
    EXPECT_EQ(l->visibleRadius(), 25);
    struct Case {
        CGPoint world;
        bool inside;
    } rounded[] = {{{1, 1}, false}, {{25, 25}, true},  {{8, 8}, true},    {{7, 7}, false},
                   {{50, 0}, true}, {{99, 49}, false}, {{100, 25}, true}, {{101, 25}, false}};
    // Corners are circles of radius 25 centred at (25, 25) and (75, 25). (8, 8) is 17·√2 ≈ 24.04
    // from its centre, so it is inside. (7, 7) is 18·√2 ≈ 25.46 away, so it is outside. (99, 49)
    // is about 33.9 from (75, 25), so it is outside too. Straight edges still count up to x = 100.
    for (const auto& k : rounded)
        EXPECT_EQ(l->containsPoint(k.world, nullptr), k.inside) << k.world.x << "," << k.world.y;

    l->setRadius(0);  // plain rect, edges included
    EXPECT_TRUE(l->containsPoint({0, 0}, nullptr));
    EXPECT_TRUE(l->containsPoint({100, 50}, nullptr));
    // 0.01 past the right edge is already outside.
    EXPECT_FALSE(l->containsPoint({100.01, 50}, nullptr));

    // The point is converted from the given layer's space; a scrolled layer tests its shown part.
    auto child = layerAt("child", {10, 10}, {4, 4}, l);
    EXPECT_TRUE(l->containsPoint({10, 10}, child.get()));  // child's (10, 10) is world (18, 18)
    EXPECT_FALSE(l->containsPoint({200, 10}, child.get()));
    // After scrolling by 1000, the frame in the world is unchanged. Only the content coordinates
    // shift.
    l->setContentOffset({1000, 0});
    EXPECT_TRUE(l->containsPoint({10, 10}, nullptr));
    // Given in l's own content space, (1010, 10) lies 1010-1000 = 10 into the shown part, which is
    // world x 10, so the point is inside.
    EXPECT_TRUE(l->containsPoint({1010, 10}, l.get()));

    // A zero width limits the radius to 0, and an 8x8 layer limits it to 4. A radius below the
    // limit is kept as given.
    struct RadiusCase {
        float radius;
        CGSize size;
        double visible;
    } radii[] = {{10, {100, 50}, 10}, {100, {100, 50}, 25}, {5, {0, 50}, 0}, {5, {8, 8}, 4}};
    for (const auto& k : radii) {
        auto r = layerAt("r", {0, 0}, k.size);
        r->setRadius(k.radius);
        EXPECT_EQ(r->visibleRadius(), k.visible);
    }
}

// positionForLocation returns the position that puts the normalized anchor of a 45x45 layer on the
// location. With anchor (0, 0) the top-left sits on the location, so the position is 22.5 further
// on. With anchor (1, 1) it is 22.5 back.
TEST(LayerTree, PlacingByAnchor) {
    auto l = layerAt("l", {0, 0}, {45, 45});
    struct Case {
        CGPoint location, anchor;
        bool pixelAlign;
        CGPoint expected;
    } cases[] = {
        {{10.2, 10.2}, {0.5, 0.5}, true, {10.5, 10.5}},  // origin -12.3 rounds to -12
        {{10.2, 10.2}, {0.5, 0.5}, false, {10.2, 10.2}},
        {{0, 0}, {0, 0}, false, {22.5, 22.5}},
        {{0, 0}, {1, 1}, false, {-22.5, -22.5}},
        {{-10, 0.2}, {0.5, 0.5}, true, {-10.5, 0.5}},  // origin -32.5 rounds away from zero to -33
    };
    for (const auto& k : cases) {
        CGPoint p = l->positionForLocation(k.location, k.anchor, k.pixelAlign);
        expectPointNear(p, k.expected, "positionForLocation", 1e-12);
    }
    // positionAnchor applies the same placement to the layer. The origin 0 is already whole, so
    // the position is 22.5.
    l->positionAnchor({0, 0}, {0, 0}, true);
    EXPECT_EQ(l->position(), (CGPoint{22.5, 22.5}));

    // The anchor itself converts to the position exactly, even for a rotated, scaled layer.
    auto parent = layerAt("parent", {7, 7}, {200, 200});
    auto r = layerAt("r", {33.3, 44.4}, {10, 30}, parent);
    r->setAngle(37);
    r->setScale(1.7);
    r->setAnchorPoint({0.2, 0.9});
    // Compared with EXPECT_EQ, so converting the layer's own anchor must return the stored
    // position with no rounding drift.
    EXPECT_EQ(r->convertNormalizedPositionToParent({0.2, 0.9}), (CGPoint{33.3, 44.4}));
    // The normalized (0.5, 0.5) of a 10x30 layer is (5, 15) in its own space.
    expectPointNear(r->convertNormalizedPositionToParent({0.5, 0.5}), FMconvertPoint(r.get(), parent.get(), {5, 15}),
                    "other point");
    expectPointNear(r->positionInWorld(), FMconvertPoint(parent.get(), nullptr, {33.3, 44.4}), "in world", 1e-9);
}

TEST(LayerTree, WorldAngleScaleAndReparenting) {
    // a, b and c hang under a screen, so parentRepresentingAScreen can be checked after b moves.
    auto screen = std::make_shared<FMScreen>("S", CGSize{500, 500});
    auto a = layerAt("a", {100, 100}, {200, 200}, screen);
    a->setAngle(30);
    auto b = layerAt("b", {50, 50}, {100, 100}, a);
    b->setAngle(15);
    auto c = layerAt("c", {300, 300}, {100, 100}, screen);
    c->setAngle(-20);
    // World angle is the sum down the chain: 30 + 15 = 45.
    EXPECT_DOUBLE_EQ(b->angleInWorld(), 45);
    b->setAngleInWorld(90);
    // Setting a world angle of 90 under a parent turned 30 leaves 90-30 = 60 locally.
    EXPECT_DOUBLE_EQ(b->angle(), 60);
    expectPointNear(b->positionInScreen(), b->positionInWorld(), "screen at origin");

    // Moving to another parent keeps the world position and angle (parents not scaled).
    CGPoint worldBefore = b->positionInWorld();
    double angleBefore = b->angleInWorld();
    // c is turned -20, so keeping the world angle means b's own angle must change, and its
    // position is recomputed in c's space.
    b->setParentMaintainingWorldPosition(c);
    EXPECT_EQ(b->superPicture(), c);
    // b was a's only sublayer, so a must be empty, and b must no longer be listed there.
    EXPECT_EQ(a->countOfSublayers(), 0u);
    expectPointNear(b->positionInWorld(), worldBefore, "world position", 1e-9);
    EXPECT_NEAR(b->angleInWorld(), angleBefore, 1e-12);
    EXPECT_EQ(b->parentRepresentingAScreen(), screen);

    // Scale in world multiplies; a vanishing parent scale counts as 1.
    a->setScale(2);
    auto d = layerAt("d", {0, 0}, {1, 1}, a);
    d->setScale(3);
    // World scale is a's 2 times d's 3.
    EXPECT_EQ(d->scaleInWorld(), 6);
    d->setScaleInWorld(1);
    // Setting a world scale of 1 under a parent scaled 2 leaves 1/2 locally.
    EXPECT_EQ(d->scale(), 0.5);
    a->setScale(0.01);
    auto e = layerAt("e", {0, 0}, {1, 1}, d);
    d->setScale(0.01);  // a's 0.01 times d's 0.01 is below 0.001
    EXPECT_EQ(e->superScaleInWorld(), 1);
    // A layer with no parent has a super scale of 1.
    EXPECT_EQ(std::make_shared<FMLayer>()->superScaleInWorld(), 1);

    // The first of the layer and its ancestors that is an instance or a root.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{10, 10});
    component->addScreen(state);
    auto instance = layerAt("instance", {0, 0}, {1, 1}, screen);
    // Giving a layer a component screen makes it an instance, so it answers for itself.
    instance->setComponentScreen(state);
    EXPECT_EQ(instance->parentRepresentingAScreen(), instance);
    // e climbs through d and a, none an instance, up to the screen.
    EXPECT_EQ(e->parentRepresentingAScreen(), screen);
}

TEST(LayerTree, ReparentingToAParentThatRefusesTheLayerChangesNothing) {
    auto screen = std::make_shared<FMScreen>("Screen", CGSize{320, 480});
    auto a = layerAt("a", {100, 100}, {80, 80}, screen);
    auto child = layerAt("child", {10, 10}, {20, 20}, a);
    auto grandchild = layerAt("grandchild", {5, 5}, {4, 4}, child);
    auto text = FMLayer::textLayer();
    screen->addSublayer(text);
    // The component with the state screen is set up so that a can hold an instance of it. inState
    // is then a layer inside what a shows.
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{50, 50});
    component->addScreen(state);
    auto inState = layerAt("in state", {1, 1}, {2, 2}, state);
    auto instance = state->createComponentInstance();
    a->addSublayer(instance);

    struct Case {
        const char* what;
        FMLayerPtr layer, parent;
    } cases[] = {
        {"its own child", a, child},
        {"its own grandchild", a, grandchild},
        {"itself", a, a},
        {"a text layer", a, text},
        {"a layer of the component it shows", a, inState},
    };
    // Each case records the parent, sibling list and position first. A refused move must leave all
    // three, and the links among a, child and grandchild, exactly as they were.
    for (const Case& c : cases) {
        auto parentBefore = c.layer->superPicture();
        auto siblingsBefore = parentBefore->sublayers();
        CGPoint position = c.layer->position();
        c.layer->setParentMaintainingWorldPosition(c.parent);
        EXPECT_EQ(c.layer->superPicture(), parentBefore) << c.what;
        EXPECT_EQ(parentBefore->sublayers(), siblingsBefore) << c.what;
        EXPECT_EQ(c.layer->position(), position) << c.what;
        EXPECT_EQ(child->superPicture(), a) << c.what;
        EXPECT_EQ(grandchild->superPicture(), child) << c.what;
    }
}

// A root's first index entry comes from its x position, so 120.7 gives 121. Deeper entries are
// sibling indices: b is the second child (1), and b0 the first of b (0).
TEST(LayerTree, IndexPaths) {
    auto screen = layerAt("screen", {120.7, 0}, {10, 10});
    auto a = layerAt("a", {0, 0}, {1, 1}, screen);
    auto b = layerAt("b", {0, 0}, {1, 1}, screen);
    auto b0 = layerAt("b0", {0, 0}, {1, 1}, b);
    EXPECT_EQ(screen->indexPath(), (FMIndexPath{121}));
    EXPECT_EQ(b0->indexPath(), (FMIndexPath{121, 1, 0}));
    EXPECT_EQ(layerAt("r", {-0.5, 0}, {1, 1})->indexPath(), (FMIndexPath{1}));
    EXPECT_EQ(layerAt("r", {-1.5, 0}, {1, 1})->indexPath(), (FMIndexPath{0}));
    EXPECT_EQ(layerAt("r", {std::nan(""), 0}, {1, 1})->indexPath(), (FMIndexPath{1}));
    EXPECT_EQ(layerAt("r", {1e300, 0}, {1, 1})->indexPath().size(), 1u);  // saturates, no overflow

    struct Case {
        FMIndexPath path;
        FMLayerPtr expected;
    } cases[] = {
        {{}, nullptr},     {{999}, screen},    {{5, 0}, a},          {{5, 1, 0}, b0},
        {{5, 2}, nullptr}, {{5, -1}, nullptr}, {{5, 1, 1}, nullptr}, {{5, 0, 0}, nullptr},
    };
    for (const auto& k : cases) EXPECT_EQ(screen->layerAtIndexPath(k.path), k.expected);

    // Depth order: earlier screens first, children before their parents.
    auto later = layerAt("later", {300, 0}, {10, 10});
    // depthCompare gives -1, 0 or 1. Siblings compare by index, and a descendant comes before its
    // ancestor. Roots compare by x: 120.7 before 300.
    struct Order {
        FMLayerPtr x, y;
        int expected;
    } orders[] = {{a, b, -1},          {b, a, 1},      {b0, b, -1}, {b, b0, 1},
                  {screen, later, -1}, {later, b0, 1}, {a, a, 0},   {screen, a, 1}};
    for (const auto& k : orders)
        EXPECT_EQ(k.x->depthCompare(*k.y), k.expected) << k.x->name().value() << " vs " << k.y->name().value();
}

// A small forest: S1 [a [a1, a2], inst (instance of C's screen), b], S2 [c]; the component C has screen CS [cs1].
struct Forest {
    // cs belongs to the component, not to the roots, so a walk can reach it only through inst.
    std::shared_ptr<FMPrototype> component = std::make_shared<FMPrototype>();
    std::shared_ptr<FMScreen> cs = std::make_shared<FMScreen>("CS", CGSize{10, 10});
    std::shared_ptr<FMScreen> s1 = std::make_shared<FMScreen>("S1", CGSize{10, 10});
    std::shared_ptr<FMScreen> s2 = std::make_shared<FMScreen>("S2", CGSize{10, 10});
    FMLayerPtr a, a1, a2, inst, b, c, cs1;
    // The order of the layerAt calls fixes the sibling order: a, inst, b under S1, and a1 before
    // a2.
    Forest() {
        component->addScreen(cs);
        cs1 = layerAt("cs1", {0, 0}, {1, 1}, cs);
        a = layerAt("a", {0, 0}, {1, 1}, s1);
        a1 = layerAt("a1", {0, 0}, {1, 1}, a);
        a2 = layerAt("a2", {0, 0}, {1, 1}, a);
        inst = layerAt("inst", {0, 0}, {1, 1}, s1);
        inst->setComponentScreen(cs);
        b = layerAt("b", {0, 0}, {1, 1}, s1);
        c = layerAt("c", {0, 0}, {1, 1}, s2);
    }
    // cs is left out, so enumeration shows when a walk enters a component.
    FMLayerList roots() const { return {s1, s2}; }
};

// Directive values as exercised here: 0 and unknown values descend, 1 also enters an instance's
// component, 2 skips the children, and 3 ends the walk with false. The walk is pre-order: a layer
// comes before its children.
TEST(LayerTree, EnumerateDirectives) {
    Forest f;
    struct Case {
        const char* what;
        std::map<std::string, int64_t> directives;  // set for the named layer
        std::string visited;
        bool result;
    } cases[] = {
        {"all descend", {}, "S1 a a1 a2 inst b S2 c", true},
        {"into the component", {{"inst", 1}}, "S1 a a1 a2 inst CS cs1 b S2 c", true},
        {"1 on a plain layer descends", {{"a", 1}}, "S1 a a1 a2 inst b S2 c", true},
        {"skip children", {{"a", 2}}, "S1 a inst b S2 c", true},
        {"skip a root", {{"S1", 2}}, "S1 S2 c", true},
        {"stop", {{"a1", 3}}, "S1 a a1", false},
        {"stop on the last", {{"c", 3}}, "S1 a a1 a2 inst b S2 c", false},
        {"unknown value descends", {{"a", 7}}, "S1 a a1 a2 inst b S2 c", true},
        {"stop inside the component", {{"inst", 1}, {"cs1", 3}}, "S1 a a1 a2 inst CS cs1", false},
    };
    for (const auto& k : cases) {
        std::string visited;
        bool result = enumerateLayerTrees(f.roots(), [&](const FMLayerPtr& layer, int64_t* directive) {
            // The directive starts at 0 on every visit, so a value set for one layer never carries
            // over to the next.
            EXPECT_EQ(*directive, 0);
            visited += (visited.empty() ? "" : " ") + layer->name().value();
            auto it = k.directives.find(layer->name().value());
            if (it != k.directives.end()) *directive = it->second;
        });
        EXPECT_EQ(visited, k.visited) << k.what;
        EXPECT_EQ(result, k.result) << k.what;
    }

    // The walk runs over copies of the lists: the visitor may change the tree.
    std::string visited;
    // b is detached while a is visited, yet it is still reached. The walk uses lists taken before
    // the visitor ran. This changes f, so the component walk below uses a fresh forest.
    enumerateLayerTrees(f.roots(), [&](const FMLayerPtr& layer, int64_t*) {
        visited += layer->name().value() + " ";
        if (layer == f.a) f.b->removeFromSuperPicture();
    });
    EXPECT_EQ(visited, "S1 a a1 a2 inst b S2 c ");

    // Components only: the instance's component is walked unless the block says otherwise.
    Forest g;
    std::string seen;
    // The visitor here sees instances only, not the layers in between. The walk returns true when
    // no visit stops it.
    EXPECT_TRUE(enumerateComponentsInTrees(g.roots(), [&](const FMLayerPtr& layer, int64_t*) {
        seen += layer->name().value() + " ";
    }));
    EXPECT_EQ(seen, "inst ");
    // nested is an instance inside cs, so it can only be found by walking into inst's component.
    auto nested = layerAt("nested", {0, 0}, {1, 1}, g.cs);
    auto other = std::make_shared<FMPrototype>();
    auto os = std::make_shared<FMScreen>("OS", CGSize{1, 1});
    other->addScreen(os);
    nested->setComponentScreen(os);
    seen.clear();
    enumerateComponentsInTrees(g.roots(),
                               [&](const FMLayerPtr& layer, int64_t*) { seen += layer->name().value() + " "; });
    EXPECT_EQ(seen, "inst nested ");
    seen.clear();
    // Directive 2 on inst keeps the walk out of its component, so nested is not reached.
    enumerateComponentsInTrees(g.roots(), [&](const FMLayerPtr& layer, int64_t* d) {
        seen += layer->name().value() + " ";
        *d = 2;
    });
    EXPECT_EQ(seen, "inst ");
}

TEST(LayerTree, ScreensOfAndAffectedByLayers) {
    Forest f;
    auto loose = layerAt("loose", {0, 0}, {1, 1});
    // Screens come in the order their first layer appears: c gives S2, a1 gives S1, cs1 gives CS.
    // The repeats from b and s2 are dropped. loose has no screen and adds nothing.
    auto screens = screensOfLayers({f.c, f.a1, loose, f.b, f.s2, f.cs1});
    ASSERT_EQ(screens.size(), 3u);
    EXPECT_EQ(screens[0], f.s2);
    EXPECT_EQ(screens[1], f.s1);
    EXPECT_EQ(screens[2], f.cs);

    // A change inside a component reaches every screen showing it, through nested components too.
    auto outer = std::make_shared<FMPrototype>();
    auto outerScreen = std::make_shared<FMScreen>("OuterState", CGSize{5, 5});
    outer->addScreen(outerScreen);
    auto innerInstance = layerAt("innerInstance", {0, 0}, {1, 1}, outerScreen);
    innerInstance->setComponentScreen(f.cs);
    auto document = std::make_shared<FMPrototype>();
    auto d1 = std::make_shared<FMScreen>("D1", CGSize{5, 5});
    auto d2 = std::make_shared<FMScreen>("D2", CGSize{5, 5});
    document->addScreen(d1);
    document->addScreen(d2);
    layerAt("outerInstance", {0, 0}, {1, 1}, d1)->setComponentScreen(outerScreen);
    layerAt("unrelated", {0, 0}, {1, 1}, d2);

    // A change in cs1 affects CS itself, S1 through inst, OuterState through innerInstance, and D1
    // through outerInstance, followed transitively.
    auto affected = screensAffectedByLayers({f.cs1, loose});
    std::set<std::string> names;
    for (const auto& s : affected) names.insert(s->name().value());
    EXPECT_EQ(names, (std::set<std::string>{"CS", "S1", "OuterState", "D1"}));
    EXPECT_TRUE(screensAffectedByLayers({}).empty());
    // A layer in no component affects only its own screen.
    EXPECT_EQ(screensAffectedByLayers({f.c}).size(), 1u);
}

// A tree's revision moves with every announced change at or below it, and with nothing outside it: that is what
// caches derived from a tree rely on.
TEST(LayerTreeRevision, MovesWithChangesBelowAndOnlyThose) {
    // The cases run in order on the same layers, and several rely on the one before. The repeated
    // (11, 10) matches the first case, and the later ones expect leaf under other and loose under
    // group.
    auto screen = std::make_shared<FMScreen>("S", CGSize{375, 667});
    auto group = layerAt("group", {50, 50}, {100, 100}, screen);
    auto leaf = layerAt("leaf", {10, 10}, {5, 5}, group);
    auto other = std::make_shared<FMScreen>("O", CGSize{375, 667});
    auto loose = layerAt("loose", {0, 0}, {5, 5});

    struct Case {
        const char* what;
        std::function<void()> change;
        bool screenMoves, groupMoves, otherMoves;
    };
    const std::vector<Case> cases = {
        {"leaf moved",
         [&] {
             leaf->setPosition({11, 10});
         },
         true, true, false},
        {"leaf rotated", [&] { leaf->setAngle(30); }, true, true, false},
        {"leaf hidden", [&] { leaf->setHidden(true); }, true, true, false},
        {"group resized",
         [&] {
             group->setSize({90, 100});
         },
         true, true, false},
        {"same position again (not announced)",
         [&] {
             // leaf is already at (11, 10) from the first case, so nothing is announced and no
             // revision moves.
             leaf->setPosition({11, 10});
         },
         false, false, false},
        {"leaf to the other screen", [&] { other->addSublayer(leaf); }, true, true, true},
        {"leaf changed there", [&] { leaf->setScale(2); }, false, false, true},
        {"loose layer changed",
         [&] {
             loose->setPosition({1, 1});
         },
         false, false, false},
        {"loose layer inserted", [&] { group->addSublayer(loose); }, true, true, false},
        {"screen moved",
         [&] {
             // A change to the screen itself moves the screen's revision but not group's:
             // revisions move on the changed layer and its ancestors, not its descendants.
             screen->setPosition({500, 0});
         },
         true, false, false},
    };
    for (const auto& c : cases) {
        // Revisions are read just before each change. Only whether a value differs afterwards
        // matters, not by how much.
        const uint64_t s = screen->subtreeRevision(), g = group->subtreeRevision();
        const uint64_t o = other->subtreeRevision();
        c.change();
        EXPECT_EQ(screen->subtreeRevision() != s, c.screenMoves) << c.what;
        EXPECT_EQ(group->subtreeRevision() != g, c.groupMoves) << c.what;
        EXPECT_EQ(other->subtreeRevision() != o, c.otherMoves) << c.what;
    }
}

}  // namespace
}  // namespace fm
