// FMLayer: defaults, setter clamps, change notices, sublayers, style transfer, copying, comparison, access by id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "model/FMAnimationCurve.h"
#include "model/FMAnimationInfo.h"
#include "model/FMImage.h"
#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/net/URL.h"
#include "support/layer_observer.h"
#include "support/media_fixtures.h"
#include "support/thread_stack.h"

namespace fm {
namespace {

using testing::observeLayerKeys;

// Makes a default layer and names it with initWithName, so ordering checks can tell layers apart
// by name.
FMLayerPtr named(const std::string& name) {
    auto l = std::make_shared<FMLayer>();
    l->initWithName(name);
    return l;
}

// Turns a list into its layer names, with "(nil)" for an unset name, so whole orderings compare as
// one vector and a failure prints readable names.
std::vector<std::string> namesOf(const FMLayerList& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l->name().value_or("(nil)"));
    return out;
}

// A plain layer starts at 44 x 44 with its position at the centre (22, 22) and anchor (0.5, 0.5).
// That puts its bounds at origin (0, 0). A text layer differs in name, text, font, fill colour and
// in refusing sublayers.
TEST(LayerModel, NewLayerDefaults) {
    auto l = std::make_shared<FMLayer>();
    EXPECT_EQ(l->name(), std::optional<std::string>("Layer"));
    EXPECT_EQ(l->size(), (CGSize{44, 44}));
    EXPECT_EQ(l->position(), (CGPoint{22, 22}));
    EXPECT_EQ(l->anchorPoint(), (CGPoint{0.5, 0.5}));
    EXPECT_EQ(l->shadowOffset(), (CGSize{0, 2}));
    EXPECT_EQ(l->shadowRadius(), 4);
    EXPECT_EQ(l->opacity(), 1.0f);
    EXPECT_EQ(l->scale(), 1);
    EXPECT_EQ(l->mediaVolume(), 1.0f);
    EXPECT_TRUE(l->forwardUnusedTouches());
    EXPECT_FALSE(l->hidden() || l->locked() || l->masksToBounds() || l->lockAspectRatio() || l->playOnce() ||
                 l->mediaPaused());
    // The OR of the three colours is 0 only when each one is 0, so all three start as fully
    // transparent black.
    EXPECT_EQ(l->backgroundColor() | l->borderColor() | l->shadowColor(), 0u);
    EXPECT_FALSE(l->text() || l->fontFamily() || l->importID() || l->flatten_reason());
    EXPECT_TRUE(l->canHostSubLayers());
    EXPECT_FALSE(l->isComponentInstance());
    EXPECT_EQ(l->bounds(), CGRectMake(0, 0, 44, 44));

    auto t = FMLayer::textLayer();
    EXPECT_EQ(t->name(), std::optional<std::string>("Text"));
    EXPECT_EQ(t->text(), std::optional<std::string>("Type Something"));
    EXPECT_EQ(t->fontSize(), 17);
    EXPECT_EQ(t->fontFamily(), std::optional<std::string>("Helvetica"));
    // Alpha sits in the high byte and red in the low byte, so 0xFF000000 is opaque black: red,
    // green and blue are 0 and alpha is 255.
    EXPECT_EQ(t->backgroundColor(), 0xFF000000u);
    EXPECT_FALSE(t->canHostSubLayers());
}

// Each case runs its action on a fresh default layer and then checks its predicate. Together the
// cases pin the clamps: opacity to [0, 1], a scale floor of 0.001, no negative radius, border or
// size, and NaN becoming 0. They also cover partial setters that keep the other component, ignored
// empty or nil names, and text being accepted only by text layers.
TEST(LayerModel, SetterRules) {
    struct Case {
        const char* what;
        std::function<void(FMLayer&)> act;
        std::function<bool(const FMLayer&)> holds;
    } cases[] = {
        {"opacity above 1", [](FMLayer& l) { l.setOpacity(1.5f); }, [](const FMLayer& l) { return l.opacity() == 1; }},
        {"opacity below 0", [](FMLayer& l) { l.setOpacity(-0.2f); }, [](const FMLayer& l) { return l.opacity() == 0; }},
        {"scale 0", [](FMLayer& l) { l.setScale(0); }, [](const FMLayer& l) { return l.scale() == 0.001; }},
        {"scale negative", [](FMLayer& l) { l.setScale(-4); }, [](const FMLayer& l) { return l.scale() == 0.001; }},
        {"scale small", [](FMLayer& l) { l.setScale(0.002); }, [](const FMLayer& l) { return l.scale() == 0.002; }},
        {"radius negative", [](FMLayer& l) { l.setRadius(-3); }, [](const FMLayer& l) { return l.radius() == 0; }},
        {"border negative", [](FMLayer& l) { l.setBorderWidth(-1); },
         [](const FMLayer& l) { return l.borderWidth() == 0; }},
        {"size negative",
         [](FMLayer& l) {
             // The negative width ends at 0, while the valid height of 5 is kept.
             l.setSize({-3, 5});
         },
         [](const FMLayer& l) {
             return l.size() == CGSize{0, 5};
         }},
        {"size NaN",
         [](FMLayer& l) {
             // A NaN width is stored as 0 rather than kept as NaN.
             l.setSize({std::nan(""), 2});
         },
         [](const FMLayer& l) {
             return l.size() == CGSize{0, 2};
         }},
        {"width keeps height", [](FMLayer& l) { l.setWidth(10); },
         [](const FMLayer& l) {
             // setWidth changes only the width, so the default height of 44 stays.
             return l.size() == CGSize{10, 44};
         }},
        {"x keeps y", [](FMLayer& l) { l.setX(7); },
         [](const FMLayer& l) {
             // setX changes only x, so the default y of 22 stays.
             return l.position() == CGPoint{7, 22};
         }},
        {"empty name ignored", [](FMLayer& l) { l.setName(std::string()); },
         [](const FMLayer& l) { return l.name() == std::optional<std::string>("Layer"); }},
        {"nil name ignored", [](FMLayer& l) { l.setName(std::nullopt); },
         [](const FMLayer& l) { return l.name() == std::optional<std::string>("Layer"); }},
        {"text on a non-text layer", [](FMLayer& l) { l.setText(std::string("x")); },
         [](const FMLayer& l) { return !l.text(); }},
        {"tiny font size change", [](FMLayer& l) { l.setFontSize(0.00005); },
         [](const FMLayer& l) { return l.fontSize() == 0; }},
        {"volume stored as given", [](FMLayer& l) { l.setMediaVolume(1.5f); },
         [](const FMLayer& l) { return l.mediaVolume() == 1.5f; }},
        {"simulator text", [](FMLayer& l) { l._FMSimulatorOnly_setText(std::string("s")); },
         [](const FMLayer& l) { return l.text() == std::optional<std::string>("s") && !l.canHostSubLayers(); }},
    };
    // A fresh layer per case keeps each clamp check independent of the cases before it.
    for (const auto& k : cases) {
        auto l = std::make_shared<FMLayer>();
        k.act(*l);
        EXPECT_TRUE(k.holds(*l)) << k.what;
    }
    // A text layer's text changes, but never to nil.
    auto t = FMLayer::textLayer();
    // On a text layer, setText replaces the text.
    t->setText(std::string("Hello"));
    EXPECT_EQ(t->text(), std::optional<std::string>("Hello"));
    // A nil text is ignored, so the previous "Hello" remains.
    t->setText(std::nullopt);
    EXPECT_EQ(t->text(), std::optional<std::string>("Hello"));

    // Derived flags.
    auto l = std::make_shared<FMLayer>();
    // A border width alone does not make the border visible while the border colour is still 0.
    l->setBorderWidth(1);
    EXPECT_FALSE(l->hasVisibleBorder());
    // 0x01000000 has only the alpha byte set, to 1. That is enough to count as visible, even
    // though red, green and blue are 0.
    l->setBorderColor(0x01000000u);
    EXPECT_TRUE(l->hasVisibleBorder());
    EXPECT_FALSE(l->hasVisibleShadow());
    // The shadow follows the same rule: with the default offset and radius, any non-zero colour
    // with alpha 1 makes it visible.
    l->setShadowColor(0x01000000u);
    EXPECT_TRUE(l->hasVisibleShadow());
    EXPECT_FALSE(l->draggable());
    // Setting the vertical behaviour to Drag is enough to make the layer draggable.
    l->setVerticalBehavior(Behavior::Drag);
    EXPECT_TRUE(l->draggable());
}

TEST(LayerModel, ManualKeysNotifyOnlyOnChange) {
    struct Case {
        const char* key;
        std::function<void(FMLayer&)> same;    // a call with the current value (or a change below the threshold)
        std::function<void(FMLayer&)> change;  // a real change
    } cases[] = {
        {"position",
         [](FMLayer& l) {
             l.setPosition({22, 22});
         },
         [](FMLayer& l) {
             l.setPosition({1, 22});
         }},
        {"anchorPoint",
         [](FMLayer& l) {
             l.setAnchorPoint({0.5, 0.5});
         },
         [](FMLayer& l) {
             l.setAnchorPoint({0, 0});
         }},
        {"shadowOffset",
         [](FMLayer& l) {
             l.setShadowOffset({0, 2});
         },
         [](FMLayer& l) {
             l.setShadowOffset({1, 2});
         }},
        {"shadowRadius", [](FMLayer& l) { l.setShadowRadius(4.0005); }, [](FMLayer& l) { l.setShadowRadius(4.01); }},
        {"fontSize", [](FMLayer& l) { l.setFontSize(0.00005); }, [](FMLayer& l) { l.setFontSize(0.001); }},
        {"fontFamily", [](FMLayer& l) { l.setFontFamily(std::string("Helvetica")); },
         [](FMLayer& l) { l.setFontFamily(std::string("Courier")); }},
        {"textAlignment", [](FMLayer& l) { l.setTextAlignment(0); }, [](FMLayer& l) { l.setTextAlignment(2); }},
        {"backgroundColor", [](FMLayer& l) { l.setBackgroundColor(0); }, [](FMLayer& l) { l.setBackgroundColor(5); }},
        {"borderColor", [](FMLayer& l) { l.setBorderColor(0); }, [](FMLayer& l) { l.setBorderColor(5); }},
        {"shadowColor", [](FMLayer& l) { l.setShadowColor(0); }, [](FMLayer& l) { l.setShadowColor(5); }},
    };
    // Each case starts from a fresh layer.
    for (const auto& k : cases) {
        auto l = std::make_shared<FMLayer>();
        // A plain layer has no font family, so Helvetica is set first to make the fontFamily
        // case's "same" call match the current value. The observer is attached afterwards, so this
        // set is not counted.
        l->setFontFamily(std::string("Helvetica"));
        // The recorder counts notices for this case's key only.
        auto rec = observeLayerKeys(*l, {k.key});
        k.same(*l);
        EXPECT_EQ(rec->count(k.key), 0u) << k.key;
        k.change(*l);
        EXPECT_EQ(rec->count(k.key), 1u) << k.key;
    }
    // A NaN coordinate always counts as a change.
    auto l = std::make_shared<FMLayer>();
    // NaN never compares equal to itself. Setting the same NaN position a second time therefore
    // still counts as a change and sends one notice.
    l->setPosition({std::nan(""), 0});
    auto rec = observeLayerKeys(*l, {"position", "x", "y"});
    l->setPosition({std::nan(""), 0});
    EXPECT_EQ(rec->count("position"), 1u);
    // x and y depend on position.
    EXPECT_GE(rec->count("x"), 1u);
    EXPECT_GE(rec->count("y"), 1u);
}

// These keys notify on every setter call, whether or not the value changes or the setter ignores
// it. Two identical calls must therefore give two notices. For example, setName with an empty
// string keeps "Layer" but is still announced.
TEST(LayerModel, AutomaticKeysNotifyOnEveryCall) {
    struct Case {
        const char* key;
        std::function<void(FMLayer&)> call;  // with the current value, or ignored by the setter
    } cases[] = {
        {"opacity", [](FMLayer& l) { l.setOpacity(1); }},
        {"scale", [](FMLayer& l) { l.setScale(1); }},
        {"angle", [](FMLayer& l) { l.setAngle(0); }},
        {"radius", [](FMLayer& l) { l.setRadius(0); }},
        {"borderWidth", [](FMLayer& l) { l.setBorderWidth(0); }},
        {"size",
         [](FMLayer& l) {
             l.setSize({44, 44});
         }},
        {"name", [](FMLayer& l) { l.setName(std::string()); }},  // ignored, still announced
        {"text", [](FMLayer& l) { l.setText(std::string("t")); }},
        {"hidden", [](FMLayer& l) { l.setHidden(false); }},
        {"locked", [](FMLayer& l) { l.setLocked(false); }},
        {"masksToBounds", [](FMLayer& l) { l.setMasksToBounds(false); }},
        {"forwardUnusedTouches", [](FMLayer& l) { l.setForwardUnusedTouches(true); }},
        {"lockAspectRatio", [](FMLayer& l) { l.setLockAspectRatio(false); }},
        {"contentOffset",
         [](FMLayer& l) {
             l.setContentOffset({0, 0});
         }},
        {"mediaTime", [](FMLayer& l) { l.setMediaTime(0); }},
        {"image", [](FMLayer& l) { l.setImage(nullptr); }},
        {"horizontalBehavior", [](FMLayer& l) { l.setHorizontalBehavior(0); }},
        {"verticalBehavior", [](FMLayer& l) { l.setVerticalBehavior(0); }},
        {"importID", [](FMLayer& l) { l.setImportID(std::nullopt); }},
        {"flatten_reason", [](FMLayer& l) { l.setFlatten_reason(std::nullopt); }},
        {"playOnce", [](FMLayer& l) { l.setPlayOnce(false); }},
        {"mediaPaused", [](FMLayer& l) { l.setMediaPaused(false); }},
        {"mediaVolume", [](FMLayer& l) { l.setMediaVolume(1); }},
    };
    // Each key gets a fresh layer and its own recorder, so both calls are counted for that key
    // alone.
    for (const auto& k : cases) {
        auto l = std::make_shared<FMLayer>();
        auto rec = observeLayerKeys(*l, {k.key});
        k.call(*l);
        k.call(*l);
        EXPECT_EQ(rec->count(k.key), 2u) << k.key;
    }
    // width and height follow size.
    auto l = std::make_shared<FMLayer>();
    // width and height are announced whenever size is set.
    auto rec = observeLayerKeys(*l, {"width", "height"});
    l->setSize({1, 2});
    EXPECT_EQ(rec->count("width"), 1u);
    EXPECT_EQ(rec->count("height"), 1u);
    // After setSize({1, 2}), reading the key "width" gives the width as a double Value.
    EXPECT_EQ(l->valueForKey("width"), Value(1.0));
}

// The insertion index is clamped into the list. With [a, b], 99 appends x at the end, -4 puts it
// first, and 1 puts it between the two. Each insertion sets the new child's superPicture and sends
// exactly one Insertion notice. Removal clears the parent again.
TEST(LayerModel, SublayerInsertionAndOrdering) {
    auto parent = named("P");
    auto a = named("a"), b = named("b");
    parent->addSublayer(a);
    parent->addSublayer(b);
    auto rec = observeLayerKeys(*parent, {"sublayers"});

    struct Case {
        int64_t index;
        std::vector<std::string> expected;
    } cases[] = {{99, {"a", "b", "x"}}, {-4, {"x", "a", "b"}}, {1, {"a", "x", "b"}}};
    for (const auto& k : cases) {
        auto x = named("x");
        // The recorder is cleared so each case counts only its own notice.
        rec->clear();
        parent->insertLayer(x, k.index);
        EXPECT_EQ(namesOf(parent->sublayers()), k.expected) << k.index;
        EXPECT_EQ(x->superPicture(), parent);
        ASSERT_EQ(rec->notices.size(), 1u);
        EXPECT_EQ(rec->notices[0].change.kind, KVOChangeKind::Insertion);
        parent->removeSublayer(x);
        EXPECT_FALSE(x->superPicture());
    }

    // Re-inserting a child reorders it; ordering to its own index answers NO without a notice.
    rec->clear();
    // Ordering a child to the index it already has returns false and sends no notice. This holds
    // for -7 too, because it is clamped to 0.
    EXPECT_FALSE(parent->orderLayer(a, 0));
    EXPECT_FALSE(parent->orderLayer(a, -7));  // clamped to 0, its own index
    EXPECT_TRUE(rec->notices.empty());
    // Inserting a layer that is already a child moves it instead of adding it twice. The index 5
    // is past the end of [a, b], so a ends last: [b, a], with one notice.
    parent->insertLayer(a, 5);
    EXPECT_EQ(namesOf(parent->sublayers()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(rec->count("sublayers"), 1u);
    EXPECT_EQ(a->indexInSuperlayer(), 1);
    // moveBackward moves a one step toward index 0, and moveForward moves it back to index 1.
    a->moveBackward();
    EXPECT_EQ(namesOf(parent->sublayers()), (std::vector<std::string>{"a", "b"}));
    a->moveForward();
    EXPECT_EQ(parent->orderOfPicture(a), 1);
    // A child that is already last cannot move forward, so the call returns false.
    EXPECT_FALSE(parent->orderPictureForward(a));  // already last
    // A layer that is not a child has no order (kFMNotFound) and cannot be ordered.
    EXPECT_EQ(parent->orderOfPicture(named("stranger")), kFMNotFound);
    EXPECT_FALSE(parent->orderLayer(named("stranger"), 0));
    // A layer without a parent reports index 0.
    EXPECT_EQ(named("root")->indexInSuperlayer(), 0);

    // Moving a layer to another parent takes it out of the first.
    auto other = named("O");
    // Adding a to another parent takes it out of the first parent's list and re-points its
    // superPicture.
    other->addSublayer(a);
    EXPECT_EQ(namesOf(parent->sublayers()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(a->superPicture(), other);

    // Removal by index; out of range does nothing.
    rec->clear();
    // Index 5 is out of range for the one-element list, so nothing is removed and no notice is
    // sent.
    parent->removeObjectFromSublayersAtIndex(5);
    EXPECT_TRUE(rec->notices.empty());
    // Removing index 0 takes out b, sends one Removal notice that lists index 0, and clears b's
    // parent.
    parent->removeObjectFromSublayersAtIndex(0);
    ASSERT_EQ(rec->notices.size(), 1u);
    EXPECT_EQ(rec->notices[0].change.kind, KVOChangeKind::Removal);
    EXPECT_EQ(rec->notices[0].change.indexes, (std::vector<size_t>{0}));
    EXPECT_FALSE(b->superPicture());
    // removeFromSuperPicture empties the other parent, which held only a.
    a->removeFromSuperPicture();
    EXPECT_EQ(other->countOfSublayers(), 0u);
}

// Indexes of sublayers (which each sublayer keeps, as far as the list's changes left them known) agree with the
// list after any mix of insertions, removals, reorders and moves between parents, and for layers of another parent.
TEST(LayerModel, SublayerIndexesFollowEveryChangeOfTheList) {
    // The fixed seed 7 makes the 3000-step sequence the same on every run, so a failing step
    // number can be reproduced.
    std::mt19937 rng(7);
    // pick(n) returns a uniform value in [0, n - 1], so n must be at least 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    FMLayerList parents{named("P"), named("Q")};
    FMLayerList layers;
    for (int i = 0; i < 40; ++i) layers.push_back(named("l" + std::to_string(i)));
    for (int step = 0; step < 3000; ++step) {
        // Taking a parent at random, half the time it is not the layer's current parent, so
        // insertions also move layers between parents.
        const FMLayerPtr& parent = parents[pick(2)];
        const FMLayerPtr& layer = layers[pick(layers.size())];
        // pick(45) - 2 gives indexes from -2 to 42. These cover negative indexes and indexes past
        // the end of a list that can hold at most 40 layers.
        const int64_t index = int64_t(pick(45)) - 2;
        // Each of the three edits and the query-only round comes up with probability 1/4.
        switch (pick(4)) {
        case 0: parent->insertLayer(layer, index); break;  // inserts, moves from the other parent, or reorders
        case 1: layer->removeFromSuperPicture(); break;
        case 2: parent->orderLayer(layer, index); break;
        default: break;  // questions only
        }
        // Asked in a random order, of both parents, as the editing operations do.
        for (size_t k = 0; k < 5; ++k) {
            const FMLayerPtr& asked = layers[pick(layers.size())];
            for (const auto& p : parents) {
                // A copy of the list is searched, so the search sees a fixed snapshot.
                const FMLayerList list = p->sublayers();
                const auto at = std::find(list.begin(), list.end(), asked);
                ASSERT_EQ(p->orderOfPicture(asked), at == list.end() ? kFMNotFound : int64_t(at - list.begin()))
                    << "step " << step;
            }
            // When a layer has a parent, its own indexInSuperlayer must agree with the parent's
            // answer.
            if (const auto p = asked->superPicture()) ASSERT_EQ(asked->indexInSuperlayer(), p->orderOfPicture(asked));
        }
    }
}

// Four insertions are refused and leave the tree as it was: a text layer hosting anything, a layer
// inside itself, a null layer, and one that would make a cycle.
TEST(LayerModel, RefusedInsertions) {
    auto text = FMLayer::textLayer();
    text->insertLayer(named("x"), 0);
    EXPECT_EQ(text->countOfSublayers(), 0u);

    auto l = named("l");
    // Adding a layer to itself is refused: it gains no sublayer and no parent.
    l->addSublayer(l);  // logs "Trying to add picture to itself"
    EXPECT_EQ(l->countOfSublayers(), 0u);
    EXPECT_FALSE(l->superPicture());
    // A null sublayer is ignored.
    l->addSublayer(nullptr);
    EXPECT_EQ(l->countOfSublayers(), 0u);

    // A layer never becomes its own descendant: the tree stays a tree.
    auto root = named("root"), mid = named("mid"), leaf = named("leaf");
    root->addSublayer(mid);
    mid->addSublayer(leaf);
    // root is leaf's ancestor, so putting root under leaf would close a loop, and the call is
    // refused.
    leaf->addSublayer(root);
    // mid is root's child, so inserting root under mid is refused for the same reason. The tree
    // stays root → mid → leaf.
    mid->insertLayer(root, 0);
    EXPECT_EQ(leaf->countOfSublayers(), 0u);
    EXPECT_FALSE(root->superPicture());
    EXPECT_EQ(namesOf(mid->sublayers()), (std::vector<std::string>{"leaf"}));
}

// The chain is built from the deepest level up. Each new layer takes the previous top as its only
// sublayer, so root ends as "Level 0", "Level 49999" is the leaf, and held is "Level 25000".
TEST(LayerModel, ADeepTreeIsDestroyedOnASmallStackAndKeepsTheSubtreesHeldElsewhere) {
    // 50,000 layers one inside another (ten times what a document holds), the one at 25,000 held elsewhere.
    constexpr int kDepth = 50000, kHeldAt = 25000;
    FMLayerPtr root, held;
    for (int level = kDepth - 1; level >= 0; --level) {
        auto layer = named("Level " + std::to_string(level));
        if (root) layer->addSublayer(root);
        root = std::move(layer);
        if (level == kHeldAt) held = root;
    }
    // 256 << 10 is 262,144 bytes, about 5 bytes per level for 50,000 levels. Destroying the chain
    // there can only finish if the teardown does not use a stack frame per level.
    ASSERT_TRUE(testing::runOnThreadWithStack(size_t(256) << 10, [&] { root.reset(); }));
    // held's parent, level 24,999, was destroyed, so held is now a root while its own subtree
    // survives.
    EXPECT_FALSE(held->superPicture());
    int depth = 0;
    // The loop walks down single-child links until the leaf, which has no sublayers. Levels 25,000
    // to 49,999 are 25,000 layers joined by 24,999 links, and 50000 - 25000 - 1 = 24999.
    for (FMLayerPtr at = held; at->countOfSublayers() == 1; at = at->sublayers().front()) ++depth;
    EXPECT_EQ(depth, kDepth - kHeldAt - 1);
    // The surviving 25,000-level subtree must also be freed on the small stack.
    ASSERT_TRUE(testing::runOnThreadWithStack(size_t(256) << 10, [&] { held.reset(); }));
}

// Every setter here gets a value that differs from a new layer's default. Style transfer and
// copying can then be checked field by field against defaults.
FMLayerPtr styledLayer() {
    auto l = named("styled");
    l->setPosition({3, 4});
    l->setAnchorPoint({0.25, 0.75});
    l->setScale(2);
    l->setAngle(30);
    l->setOpacity(0.5f);
    l->setMasksToBounds(true);
    l->setSize({10, 20});
    l->setBackgroundColor(1);
    l->setBorderColor(2);
    l->setRadius(3);
    l->setFontFamily(std::string("Courier"));
    l->setFontSize(12);
    l->setTextAlignment(2);
    l->setBorderWidth(1.5);
    l->setShadowColor(3);
    l->setShadowOffset({4, 5});
    l->setShadowRadius(6);
    l->setPlayOnce(true);
    l->setMediaPaused(true);
    l->setMediaVolume(0.25f);
    l->setForwardUnusedTouches(false);
    l->setContentOffset({7, 8});
    l->setMediaTime(9);
    l->setHidden(true);
    l->setLocked(true);
    l->setLockAspectRatio(true);
    l->setHorizontalBehavior(1);
    l->setVerticalBehavior(2);
    // This marks Scale as frozen in the layer's property mask, which the behaviour transfer must
    // carry over.
    l->setProperty(PropertyId::Scale, true);
    // The animation info is stored under key 4, which the behaviour transfer test looks up.
    l->setAnimationInfo(FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(2), 0.1, 0.5), 4);
    l->setImportID(std::string("imp"));
    l->setFlatten_reason(std::string("why"));
    return l;
}

// The external style carries position, anchor, scale, angle, opacity and name. The internal style
// carries size, colours, radius, font, border, shadow, media settings, touch forwarding, content
// offset and media time. Neither one touches the other's fields.
TEST(LayerModel, StyleTransfer) {
    auto src = styledLayer();
    auto ext = std::make_shared<FMLayer>();
    ext->takeExternalStyleFrom(*src);
    EXPECT_EQ(ext->position(), (CGPoint{3, 4}));
    EXPECT_EQ(ext->anchorPoint(), (CGPoint{0.25, 0.75}));
    EXPECT_EQ(ext->scale(), 2);
    EXPECT_EQ(ext->angle(), 30);
    EXPECT_EQ(ext->opacity(), 0.5f);
    EXPECT_EQ(ext->name(), src->name());
    EXPECT_EQ(ext->size(), (CGSize{44, 44}));  // internal style untouched
    EXPECT_FALSE(ext->hidden());

    auto in = std::make_shared<FMLayer>();
    in->takeInternalStyleFrom(*src);
    EXPECT_TRUE(in->masksToBounds());
    EXPECT_EQ(in->size(), (CGSize{10, 20}));
    EXPECT_EQ(in->backgroundColor(), 1u);
    EXPECT_EQ(in->borderColor(), 2u);
    EXPECT_EQ(in->radius(), 3.0f);
    EXPECT_EQ(in->fontFamily(), std::optional<std::string>("Courier"));
    EXPECT_EQ(in->fontSize(), 12);
    EXPECT_EQ(in->textAlignment(), 2);
    EXPECT_EQ(in->borderWidth(), 1.5);
    EXPECT_EQ(in->shadowColor(), 3u);
    EXPECT_EQ(in->shadowOffset(), (CGSize{4, 5}));
    EXPECT_EQ(in->shadowRadius(), 6);
    EXPECT_TRUE(in->playOnce() && in->mediaPaused());
    EXPECT_EQ(in->mediaVolume(), 0.25f);
    EXPECT_FALSE(in->forwardUnusedTouches());
    EXPECT_EQ(in->contentOffset(), (CGPoint{7, 8}));
    EXPECT_EQ(in->mediaTime(), 9);
    EXPECT_EQ(in->position(), (CGPoint{22, 22}));  // external style untouched
    // Text is copied as it is, nil included (a text layer may stop being one this way).
    auto text = FMLayer::textLayer();
    auto rec = observeLayerKeys(*text, {"text"});
    text->takeInternalStyleFrom(*src);
    EXPECT_FALSE(text->text());
    EXPECT_EQ(rec->count("text"), 1u);

    auto beh = std::make_shared<FMLayer>();
    // The behaviour transfer covers the flags, both behaviours, the content offset, the frozen
    // mask and the animation info. It does not include mediaPaused.
    beh->takeBehaviorFrom(src.get());
    EXPECT_TRUE(beh->hidden() && beh->locked() && beh->masksToBounds() && beh->lockAspectRatio() && beh->playOnce());
    EXPECT_EQ(beh->horizontalBehavior(), 1);
    EXPECT_EQ(beh->verticalBehavior(), 2);
    EXPECT_EQ(beh->contentOffset(), (CGPoint{7, 8}));
    EXPECT_TRUE(beh->isPropertyFrozen(PropertyId::Scale));
    ASSERT_EQ(beh->animationInfo().size(), 1u);
    // The copied animation info is a different object that compares equal to the source's, so the
    // two layers do not share it.
    EXPECT_NE(beh->animationInfo().at(4), src->animationInfo().at(4));  // a deep copy
    EXPECT_TRUE(beh->animationInfo().at(4)->isEqual(*src->animationInfo().at(4)));
    EXPECT_FALSE(beh->mediaPaused());
    // A null source leaves every field as it was.
    beh->takeBehaviorFrom(nullptr);  // nothing
    EXPECT_TRUE(beh->hidden());
}

// A copy rebuilds the whole tree from new objects, each child parented to its new copy. importID
// and flatten_reason are not carried over, and the source tree keeps its own links.
TEST(LayerModel, CopyIsDeepAndComparable) {
    auto src = styledLayer();
    auto child = named("child");
    auto grandchild = named("grandchild");
    child->addSublayer(grandchild);
    src->addSublayer(child);
    src->addSublayer(named("second"));

    FMLayerPtr copy = src->copy();
    EXPECT_NE(copy, src);
    // The comparison must succeed in both directions between the copy and its source.
    EXPECT_TRUE(src->isApproximatlyEqualToLayerHierarchy(*copy));
    EXPECT_TRUE(copy->isApproximatlyEqualToLayerHierarchy(*src));
    ASSERT_EQ(copy->countOfSublayers(), 2u);
    EXPECT_NE(copy->sublayers()[0], child);
    EXPECT_EQ(copy->sublayers()[0]->superPicture(), copy);
    EXPECT_EQ(copy->sublayers()[0]->sublayers()[0]->name(), std::optional<std::string>("grandchild"));
    EXPECT_FALSE(copy->importID());
    EXPECT_FALSE(copy->flatten_reason());
    EXPECT_TRUE(copy->hidden() && copy->lockAspectRatio());
    EXPECT_EQ(copy->mediaVolume(), 0.25f);
    EXPECT_EQ(child->superPicture(), src);  // the original is untouched
    EXPECT_TRUE(src->isApproximatlyEqualToLayerHierarchy(*src));
}

// Each case changes only b and compares the pair both ways. Visibility, border colour and shadow
// radius are not compared. Geometry, name, radius, transform, opacity, masking, text, font, fill
// and sublayer count are compared.
TEST(LayerModel, ApproximateEqualityComparesItsFieldsOnly) {
    struct Case {
        const char* what;
        std::function<void(FMLayer&)> change;
        bool stillEqual;
    } cases[] = {
        {"hidden", [](FMLayer& l) { l.setHidden(true); }, true},
        {"border colour", [](FMLayer& l) { l.setBorderColor(9); }, true},
        {"shadow", [](FMLayer& l) { l.setShadowRadius(20); }, true},
        {"size",
         [](FMLayer& l) {
             l.setSize({1, 1});
         },
         false},
        {"position",
         [](FMLayer& l) {
             l.setPosition({1, 1});
         },
         false},
        {"content offset",
         [](FMLayer& l) {
             l.setContentOffset({1, 1});
         },
         false},
        {"name", [](FMLayer& l) { l.setName(std::string("other")); }, false},
        {"radius", [](FMLayer& l) { l.setRadius(1); }, false},
        {"scale", [](FMLayer& l) { l.setScale(2); }, false},
        {"angle", [](FMLayer& l) { l.setAngle(1); }, false},
        {"opacity", [](FMLayer& l) { l.setOpacity(0.5f); }, false},
        {"masks", [](FMLayer& l) { l.setMasksToBounds(true); }, false},
        {"text", [](FMLayer& l) { l._FMSimulatorOnly_setText(std::string("t")); }, false},
        {"font size", [](FMLayer& l) { l.setFontSize(3); }, false},
        {"font family", [](FMLayer& l) { l.setFontFamily(std::string("F")); }, false},
        {"fill", [](FMLayer& l) { l.setBackgroundColor(1); }, false},
        {"a sublayer", [](FMLayer& l) { l.addSublayer(std::make_shared<FMLayer>()); }, false},
    };
    for (const auto& k : cases) {
        auto a = std::make_shared<FMLayer>(), b = std::make_shared<FMLayer>();
        k.change(*b);
        // The expected result must hold in both directions, so the comparison is symmetric for
        // these fields.
        EXPECT_EQ(a->isApproximatlyEqualToLayerHierarchy(*b), k.stillEqual) << k.what;
        EXPECT_EQ(b->isApproximatlyEqualToLayerHierarchy(*a), k.stillEqual) << k.what;
    }
    // A screen is not of a plain layer's subclass the other way round.
    auto plain = std::make_shared<FMLayer>();
    // Copying the plain layer's position and anchor point onto the screen removes those two fields
    // as differences. The check is then made from the plain layer's side.
    auto screen = std::make_shared<FMScreen>();
    screen->setPosition(plain->position());
    screen->setAnchorPoint(plain->anchorPoint());
    EXPECT_TRUE(plain->isApproximatlyEqualToLayerHierarchy(*screen));
}

TEST(LayerModel, ValueByPropertyId) {
    struct Case {
        int64_t id;
        double written;
        double readBack;
    } cases[] = {
        {PropertyId::CenterX, 5, 5},
        {PropertyId::Angle, -30, -30},
        {PropertyId::Scale, 0, 0.001},
        {PropertyId::Width, -2, 0},
        {PropertyId::Opacity, 0.1, double(0.1f)},  // single precision
        {PropertyId::HorizontalBehavior, 2.5, 3},
        {PropertyId::HorizontalBehavior, -0.4, 0},
        {PropertyId::HorizontalBehavior, 7, 3},
        {PropertyId::HorizontalBehavior, 1.49, 1},
        {PropertyId::VerticalBehavior, -2.5, 0},
        {PropertyId::VerticalBehavior, 1.5, 2},
        {PropertyId::MaskSublayers, -0.75, 1},
        {PropertyId::MaskSublayers, 0.5, 0},
        {PropertyId::MediaPaused, -0.75, 0},
        {PropertyId::MediaPaused, 0.75, 1},
        {PropertyId::MediaVolume, 1.5, 1},
        {PropertyId::MediaVolume, -2, 0},
        {PropertyId::Radius, -1, 0},
        {PropertyId::FontSize, 13, 13},
        {PropertyId::StrokeWidth, -3, 0},
        {PropertyId::ShadowBlur, 9, 9},
        {PropertyId::MediaTime, 2.5, 2.5},
    };
    // Each case uses a fresh layer, so every read-back reflects only its own write.
    for (const auto& k : cases) {
        auto l = std::make_shared<FMLayer>();
        l->setValue(k.written, k.id);
        EXPECT_EQ(l->valueForProperty(k.id), k.readBack) << "id " << k.id << " <- " << k.written;
    }

    // Pairs keep their other component.
    auto l = std::make_shared<FMLayer>();
    // Writing one component of a pair keeps the other. ScrollX 5 keeps y 2, ShadowY 6 keeps the
    // default x 0, and AnchorY 0.1 keeps the default x 0.5.
    l->setContentOffset({1, 2});
    l->setValue(5, PropertyId::ScrollX);
    l->setValue(6, PropertyId::ShadowY);
    l->setValue(0.1, PropertyId::AnchorY);
    EXPECT_EQ(l->contentOffset(), (CGPoint{5, 2}));
    EXPECT_EQ(l->shadowOffset(), (CGSize{0, 6}));
    EXPECT_EQ(l->anchorPoint(), (CGPoint{0.5, 0.1}));
    EXPECT_EQ(l->valueForProperty(PropertyId::ScrollY), 2);
    EXPECT_EQ(l->valueForProperty(PropertyId::AnchorX), 0.5);

    // Setters through ids announce their keys.
    auto rec = observeLayerKeys(*l, {"opacity", "position"});
    // Writes by id go through the setters and so send the same notices. A CenterY write is
    // announced as position.
    l->setValue(0.5, PropertyId::Opacity);
    l->setValue(1, PropertyId::CenterY);
    EXPECT_EQ(rec->count("opacity"), 1u);
    EXPECT_EQ(rec->count("position"), 1u);

    // Unknown and unreadable ids read 0 with a log line; unsupported writes change nothing.
    for (int64_t id : {0, 8, 13, 30, 31, 35, 38, -1}) {
        ::testing::internal::CaptureStderr();
        // Each of these ids reads 0 and logs "Unrecognized valueForType" with the id to stderr.
        EXPECT_EQ(l->valueForProperty(id), 0.0);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Unrecognized valueForType: " + std::to_string(id)),
                  std::string::npos);
    }
    // A snapshot is taken before the unsupported writes so the layer can be shown to be unchanged
    // afterwards.
    auto before = l->copy();
    for (int64_t id : {0, 30, 31, 35}) {
        ::testing::internal::CaptureStderr();
        // Ids 0, 30, 31 and 35 log "Setting Unsupported property" with the id and store nothing.
        l->setValue(1, id);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("Setting Unsupported property: " + std::to_string(id)),
                  std::string::npos);
    }
    // These ids are written without a checked log line and must leave the compared fields
    // unchanged as well.
    for (int64_t id : {8, 13, 38, -5}) l->setValue(1, id);
    EXPECT_TRUE(l->isApproximatlyEqualToLayerHierarchy(*before));
}

TEST(LayerModel, ComponentInstance) {
    auto component = std::make_shared<FMPrototype>();
    auto state = std::make_shared<FMScreen>("State", CGSize{100, 50});
    component->addScreen(state);
    state->setBorderWidth(2);

    auto instance = std::make_shared<FMLayer>();
    // KVOOptionPrior makes the recorder also see the notices sent before a change.
    auto rec = observeLayerKeys(*instance, {"componentScreen", "size", "width"}, KVOOptionPrior);
    // Joining a component sends one componentScreen notice and one size notice. It takes the
    // screen's 100 x 50 size, locks the aspect ratio and registers the layer among the component's
    // instances.
    instance->setComponentScreen(state);
    EXPECT_EQ(rec->count("componentScreen"), 1u);
    EXPECT_EQ(rec->count("size"), 1u);
    EXPECT_TRUE(instance->isComponentInstance());
    EXPECT_TRUE(instance->lockAspectRatio());
    EXPECT_EQ(instance->size(), (CGSize{100, 50}));
    EXPECT_EQ(instance->valueForProperty(PropertyId::Width), 100);
    EXPECT_TRUE(component->instances().containsObject(instance));

    // The screen's size notices are passed on as the instance's own, prior ones included.
    rec->clear();
    // A size change on the screen reaches the instance as its own size notice, both prior and
    // after, along with its width.
    state->setSize({80, 40});
    EXPECT_EQ(rec->priorCount("size"), 1u);
    EXPECT_EQ(rec->count("size"), 1u);
    EXPECT_EQ(rec->count("width"), 1u);
    EXPECT_EQ(instance->width(), 80);

    // A copy of an instance has no sublayers, the same screen, and is listed as an instance.
    instance->setName(std::string("inst"));
    // The copy shares the screen rather than copying it. It has no sublayers, keeps the name,
    // takes border width 2 from the screen and is registered as an instance too.
    FMLayerPtr copy = instance->copy();
    EXPECT_EQ(copy->componentScreen(), state);
    EXPECT_EQ(copy->countOfSublayers(), 0u);
    EXPECT_EQ(copy->borderWidth(), 2);  // inner style from the component screen
    EXPECT_EQ(copy->name(), std::optional<std::string>("inst"));
    EXPECT_TRUE(component->instances().containsObject(copy));
    EXPECT_NE(copy->description().find(", componentScreen:<"), std::string::npos);

    // Leaving the component unregisters; a dropped instance leaves the table.
    instance->setComponentScreen(nullptr);
    EXPECT_FALSE(component->instances().containsObject(instance));
    EXPECT_EQ(instance->size(), (CGSize{44, 44}));
    rec->clear();
    // Once the layer has left, screen size changes are no longer passed on to it.
    state->setSize({1, 1});
    EXPECT_EQ(rec->count("size"), 0u);
    // Releasing the copy drops it from the instance table. The screen then has no remaining size
    // observers.
    copy.reset();
    EXPECT_EQ(component->instances().count(), 0u);
    EXPECT_EQ(state->observationCount("size"), 0u);
}

TEST(LayerModel, AnimationSettings) {
    auto l = std::make_shared<FMLayer>();
    // With nothing stored, a fallback is returned: the Default curve, duration 0.3 and delay 0. It
    // is not saved into the layer's table.
    auto fallback = l->animationInfoForProperty(PropertyId::Opacity);
    ASSERT_TRUE(fallback && fallback->curve());
    EXPECT_EQ(fallback->curve()->type(), AnimationType::Default);
    EXPECT_EQ(fallback->duration(), 0.3);
    EXPECT_EQ(fallback->delay(), 0);
    EXPECT_TRUE(l->animationInfo().empty());  // not stored

    auto info = FMAnimationInfo::initWithCurve(FMAnimationCurve::curveWithType(1), 0, 1);
    // Stored info is returned as the same object, and setting nullptr removes the entry again.
    l->setAnimationInfo(info, PropertyId::Opacity);
    EXPECT_EQ(l->animationInfoForProperty(PropertyId::Opacity), info);
    l->setAnimationInfo(nullptr, PropertyId::Opacity);
    EXPECT_TRUE(l->animationInfo().empty());
}

// The name is the file name without its extension, with "@2x" or "@3x" removed and percent escapes
// decoded. The size is pixels divided by scale, rounded up: 64 / 3 = 21.33 gives 22 and 46 / 3 =
// 15.33 gives 16. A zero size in the table means the image's own point size. A sound has no
// picture, so its layer is 44 x 44 and grey. Movies and sounds freeze media time.
TEST(LayerModel, LayerWithImage) {
    struct Case {
        std::string file;  // a still of the given pixel size unless it names a movie or sound
        const char* pixels;
        std::string name;
        CGSize size;
        bool grey;
        bool mediaTimeFrozen;
    } cases[] = {
        {"Photo@2x.png", "64x48", "Photo", {32, 24}, false, false},    // scale 2
        {"Icon@3x.png", "64x46", "Icon", {22, 16}, false, false},      // 21.33 x 15.33 rounded up
        {"Both@2x@3x.png", "70x50", "Both@3x", {0, 0}, false, false},  // only @2x goes when present
        {"with space.png", "72x52", "with space", {72, 52}, false, false},
        {"lit%20eral.png", "74x54", "lit eral", {74, 54}, false, false},
        {"clip.mp4", nullptr, "clip", {64, 48}, false, true},
        {"tone.m4a", nullptr, "tone", {44, 44}, true, true},  // no picture: 44 x 44 and grey
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        std::string path;
        // Each case gets its own fixture: a video, a sound, or a still of the given pixel size.
        if (k.file == "clip.mp4")
            path = testing::videoFixture(false, "layer_clip.mp4");
        else if (k.file == "tone.m4a")
            path = testing::audioFixture("layer_tone.m4a");
        else
            path = testing::stillFixture(std::string("layer_still_") + k.pixels + ".png", k.pixels);
        ASSERT_FALSE(path.empty());
        // Give the file the name the case is about.
        std::string named = testing::mediaFixtureDir() + "/" + k.file;
        // The fixture's bytes are written under the case's file name, so the name and scale rules
        // apply to that name.
        ASSERT_TRUE(testing::writeFileBytes(named, testing::readFileBytes(path)));
        auto image = FMImage::imageWithURL(URL::fileURLWithPath(named));
        ASSERT_TRUE(image);
        auto layer = FMLayer::layerWithImage(image);
        CGSize size = k.size.width ? k.size : image->pointSize();
        EXPECT_EQ(layer->name(), std::optional<std::string>(k.name));
        EXPECT_EQ(layer->image(), image);
        EXPECT_TRUE(layer->lockAspectRatio());
        EXPECT_EQ(layer->size(), size);
        // Top left corner at (0, 0), pixel aligned.
        EXPECT_EQ(layer->position(), (CGPoint{size.width / 2, size.height / 2}));
        EXPECT_EQ(layer->extents().origin, (CGPoint{0, 0}));
        // 127 in each colour byte with alpha 255 is the grey used when there is no picture to
        // show.
        EXPECT_EQ(layer->backgroundColor(), k.grey ? makeFMColor(127, 127, 127, 255) : 0u);
        EXPECT_EQ(layer->isPropertyFrozen(PropertyId::MediaTime), k.mediaTimeFrozen);
    }
    // Without an image, the layer keeps the default name and gets the same grey fill as a sound.
    auto none = FMLayer::layerWithImage(nullptr);
    EXPECT_EQ(none->name(), std::optional<std::string>("Layer"));
    EXPECT_EQ(none->backgroundColor(), makeFMColor(127, 127, 127, 255));
}

}  // namespace
}  // namespace fm
