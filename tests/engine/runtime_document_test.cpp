/*
 * Checks the runtime document and the layer functions built on it: the fixed layer record layout
 * and its property-to-slot tables, strings, transitions and drivers filed into lookup maps,
 * 1-based asset lookup, clearing and destroying a document, tree editing, transforms, bounds,
 * visibility, opaque rectangles and the debug bitmap font. The fixture initialises a zeroed
 * document in SetUp and destroys it in TearDown. Layers come from the document's own layer pool,
 * so document_remove_all and document_destroy account for them. A test that destroys the document
 * itself must initialise it again before TearDown runs.
 */
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/RuntimeDocument.h"
#include "platform/gl/GLContext.h"
#include "util/StretchyBuffer.h"

namespace fm {
namespace {

// Single-precision pi, used to rotate a matrix by a quarter of a half turn in OpaqueRect.
constexpr float kPi = 3.14159265358979323846f;

// A zeroed, initialised document with helpers to make design layers.
class RuntimeDocumentTest : public ::testing::Test {
protected:
    // Value-initialised so document_init always starts from an all-zero record, the same state
    // DestroyZeroesTheRecord compares against.
    RuntimeDocument doc{};
    void SetUp() override { document_init(&doc); }
    void TearDown() override { document_destroy(&doc); }

    // Takes a record from the document's pool and zeroes it, then sets scale and opacity to 1 so
    // the layer is drawn and its transform can be inverted. Component layers keep zero width and
    // height; BoundsAndExtents relies on that zero size.
    Layer* NewLayer(uint8_t kind = LAYER_BASIC, float w = 100, float h = 50) {
        auto* l = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(l), 0, sizeof *l);
        l->kind = kind;
        l->scale = 1;
        l->opacity = 1;
        if (kind != LAYER_COMPONENT) {
            l->width = w;
            l->height = h;
        }
        return l;
    }
    // The two keyframe buffers are malloc'd but never filled, and the output property is always
    // opacity. document_add_driver keeps these same pointers (checked in
    // DriversAreIndexedByInputAndArtboard), so once a driver is added the document owns them.
    Driver MakeDriver(Layer* input, Layer* output, uint8_t input_field) {
        Driver d{};
        d.input_layer = input;
        d.output_layer = output;
        d.num_keyframes = 2;
        d.input_keyframes = static_cast<float*>(std::malloc(2 * sizeof(float)));
        d.output_values = static_cast<Value32*>(std::malloc(2 * sizeof(Value32)));
        d.input_property_offset = input_field;
        d.output_property_offset = layer_field::opacity;
        return d;
    }
};

// Pins the byte offset of each animatable field, and the slot from 1 to 19 that each field and
// each runtime property index maps to.
TEST(RuntimeRecords, FieldOffsetsSlotsAndDefaults) {
    // The layer record's layout is fixed: fields addressed by byte offset.
    const struct {
        uint8_t offset, expected, slot;
    } fields[] = {
        {layer_field::position_x, 24, 1},
        {layer_field::position_y, 28, 2},
        {layer_field::scale, 32, 3},
        {layer_field::angle, 36, 4},
        {layer_field::opacity, 40, 5},
        {layer_field::width, 68, 6},
        {layer_field::height, 72, 7},
        {layer_field::shadow_radius, 64, 8},
        {layer_field::shadow_color, 80, 9},
        {layer_field::shadow_offset_x, 56, 10},
        {layer_field::shadow_offset_y, 60, 11},
        {layer_field::background_color, 76, 12},
        {layer_field::content_offset_x, 104, 13},
        {layer_field::content_offset_y, 108, 14},
        {layer_field::border_color, 132, 15},
        {layer_field::border_width, 124, 16},
        {layer_field::media_volume, 116, 17},
        {layer_field::corner_radius, 120, 18},
        {layer_field::font_size, 88, 19},
    };
    // Each field must sit at its expected byte offset and map to its own slot.
    for (const auto& f : fields) {
        EXPECT_EQ(f.offset, f.expected);
        EXPECT_EQ(animation_table_offset_for_property_offset(f.offset), f.slot);
    }
    // media_time is a field with no animation slot, so it maps to 255.
    EXPECT_EQ(animation_table_offset_for_property_offset(layer_field::media_time), 255);
    EXPECT_EQ(offsetof(Layer, flags), 44u);
    EXPECT_EQ(offsetof(Layer, name_index), 46u);
    EXPECT_EQ(offsetof(Layer, kind), 48u);
    EXPECT_EQ(offsetof(Layer, component), 56u);

    // Runtime property index -> slot, from the slot table.
    const uint8_t index_of_slot[19] = {0, 1, 4, 5, 8, 2, 3, 13, 14, 15, 16, 9, 6, 7, 10, 11, 18, 12, 17};
    // index_of_slot[slot - 1] is the runtime property index for that slot. For example, slot 3
    // (scale) comes from property index 4.
    for (uint8_t slot = 1; slot <= 19; ++slot)
        EXPECT_EQ(animation_table_offset_for_property(index_of_slot[slot - 1]), slot);
    // One past the last property index has no slot.
    EXPECT_EQ(animation_table_offset_for_property(19), 255);

    // The colour table's entries sum to 3 over all offsets, and border_color is one of the marked
    // entries.
    int colours = 0;
    for (uint8_t v : color_offset_table) colours += v;
    EXPECT_EQ(colours, 3);
    EXPECT_TRUE(color_offset_table[layer_field::border_color]);

    EXPECT_EQ(kDefaultAnimationInfo.kind, ANIMATION_EASE);
    EXPECT_FLOAT_EQ(kDefaultAnimationInfo.duration, 0.3f);
    EXPECT_FLOAT_EQ(kDefaultAnimationInfo.y1, 0.1f);
    EXPECT_EQ(kDefaultAnimationTable.frozen_mask, 0u);
    // Every slot of the default table resolves to the single shared default info, not to a copy of
    // it.
    for (uint8_t slot = 1; slot <= 19; ++slot)
        EXPECT_EQ(animation_table_info(&kDefaultAnimationTable, slot), &kDefaultAnimationInfo);

    // The ability, touchable and media_loops bitfields all live in the one flags word at offset
    // 44, so setting them must produce exactly this word.
    Layer l{};
    l.flags = 0;
    l.horz_ability = ABILITY_PAGE;
    l.vert_ability = ABILITY_DRAG;
    l.touchable = 1;
    l.media_loops = 1;
    EXPECT_EQ(l.flags, 4 | (1 << 3) | LAYER_FLAG_TOUCHABLE | LAYER_FLAG_MEDIA_LOOPS);

    // Behaviour codes 0 to 3 map to the four abilities. Anything past 3, including negatives, maps
    // to ABILITY_NONE.
    const int64_t behaviours[][2] = {{0, ABILITY_NONE}, {1, ABILITY_SCROLL}, {2, ABILITY_PAGE},
                                     {3, ABILITY_DRAG}, {4, ABILITY_NONE},   {-1, ABILITY_NONE}};
    for (const auto& b : behaviours) EXPECT_EQ(ability_for_behavior(b[0]), b[1]);
}

// Initialisation always puts one string at index 0, so the first string added gets index 1.
TEST_F(RuntimeDocumentTest, InitReservesStringZero) {
    ASSERT_EQ(sb_count(doc.strings_sb), 1);
    EXPECT_STREQ(doc.strings_sb[0], "NULL str");
    EXPECT_EQ(doc.layer_pool.item_size, sizeof(Layer));
    EXPECT_EQ(doc.animationTable_pool.item_size, sizeof(AnimationTable));
    EXPECT_EQ(document_add_string(&doc, "Button"), 1);
    EXPECT_STREQ(doc.strings_sb[1], "Button");
}

// Each trigger code files its transition in that trigger's map, or in the hover or message list.
// All transitions are also kept in add order in all_transitions_sb.
TEST_F(RuntimeDocumentTest, TransitionsGoToTheirTriggerMaps) {
    Layer* root = NewLayer();
    Layer* group = NewLayer();
    Layer* button = NewLayer();
    appendChild(root, group);
    appendChild(group, button);

    Transition* first = document_add_transition(&doc, button, root, TRIGGER_TAP, 0);
    Transition* second = document_add_transition(&doc, button, nullptr, TRIGGER_TAP, 0);
    // The tap map holds one transition per source, so the second add replaces the first there. The
    // full list still keeps both.
    EXPECT_EQ(map_get_ptr<Transition>(&doc.layer_to_tap_map, button), second);  // the later one wins
    EXPECT_EQ(sb_count(doc.all_transitions_sb), 2);
    EXPECT_EQ(doc.all_transitions_sb[0], first);
    EXPECT_TRUE(button->touchable);

    // An auto trigger's source is replaced by the layer passed as root, and the transition is
    // filed under that layer, not under button.
    Transition* autoplay = document_add_transition(&doc, button, root, TRIGGER_AUTO, 0);
    EXPECT_EQ(autoplay->source, root);  // keyed by the screen root
    EXPECT_EQ(map_get_ptr<Transition>(&doc.layer_to_auto_map, root), autoplay);
    EXPECT_FALSE(map_contains(&doc.layer_to_auto_map, button));

    // Which triggers make their source touchable, and where each goes.
    const struct {
        int32_t code;
        Map* map;
        bool touchable;
    } triggers[] = {
        {TRIGGER_DRAG_START, &doc.layer_to_drag_start_map, true},
        {TRIGGER_DRAG_END, &doc.layer_to_drag_end_map, true},
        {TRIGGER_SCROLL_START, &doc.layer_to_scroll_start_map, true},
        {TRIGGER_SCROLL_RELEASED, &doc.layer_to_scroll_released_map, true},
        {TRIGGER_SCROLL_END, &doc.layer_to_scroll_end_map, true},
        {TRIGGER_TOUCH_DOWN, &doc.layer_to_touch_down_map, true},
        {TRIGGER_TOUCH_UP, &doc.layer_to_touch_up_map, true},
        {TRIGGER_LONG_PRESS, &doc.layer_to_long_press_map, true},
        {TRIGGER_HOVER_INSIDE, nullptr, false},
        {TRIGGER_HOVER_OUTSIDE, nullptr, false},
        {7, nullptr, false},
    };
    // A fresh source for each trigger keeps earlier map entries from being overwritten.
    for (const auto& t : triggers) {
        Layer* source = NewLayer();
        appendChild(root, source);
        // Every transition keeps its sent message, whichever map it goes to.
        Transition* added = document_add_transition(&doc, source, nullptr, t.code, 3);
        EXPECT_EQ(bool(source->touchable), t.touchable) << t.code;
        if (t.map) {
            EXPECT_EQ(map_get_ptr<Transition>(t.map, source), added) << t.code;
        }
        EXPECT_EQ(added->sent_message, 3u);
    }
    // The two hover codes go to the hover list. Code 7, which matches no named trigger, is kept as
    // a message trigger. The total is 2 taps + 1 auto + 11 from the table = 14.
    EXPECT_EQ(sb_count(doc.hover_transitions_sb), 2);
    ASSERT_EQ(sb_count(doc.message_transitions_sb), 1);
    EXPECT_EQ(doc.message_transitions_sb[0]->trigger_message, 7);
    EXPECT_EQ(sb_count(doc.all_transitions_sb), 3 + 11);
    // A trigger code of 0 fails an assertion, in the forked child that EXPECT_DEATH runs.
    EXPECT_DEATH(document_add_transition(&doc, button, root, 0, 0), "trigger_message != 0");
}

// Drivers are filed under the artboard at the top of their input's tree, and also by input layer:
// scroll-offset inputs go to the scroll map, position inputs to the position map.
TEST_F(RuntimeDocumentTest, DriversAreIndexedByInputAndArtboard) {
    Layer* root = NewLayer();
    Layer* scroller = NewLayer();
    Layer* knob = NewLayer();
    appendChild(root, scroller);
    appendChild(scroller, knob);
    Driver d1 = MakeDriver(scroller, knob, layer_field::content_offset_y);
    Driver d2 = MakeDriver(knob, scroller, layer_field::position_x);
    Driver d3 = MakeDriver(knob, root, layer_field::position_y);
    // The returned pointer is the document's stored copy of the driver, which still holds the
    // caller's keyframe buffers.
    Driver* a = document_add_driver(&doc, &d1);
    Driver* b = document_add_driver(&doc, &d2);
    Driver* c = document_add_driver(&doc, &d3);
    EXPECT_EQ(a->input_keyframes, d1.input_keyframes);
    ASSERT_EQ(sb_count(doc.drivers_sb), 3);

    // All three inputs lie under root, so root's list holds the drivers in add order.
    Driver** by_artboard = map_get_ptr<Driver*>(&doc.artboard_to_driver_sb_map, root);
    ASSERT_EQ(sb_count(by_artboard), 3);
    EXPECT_EQ(by_artboard[2], c);
    Driver** scroll = map_get_ptr<Driver*>(&doc.layer_to_scroll_driver_sb_map, scroller);
    ASSERT_EQ(sb_count(scroll), 1);
    EXPECT_EQ(scroll[0], a);
    // Both knob-input drivers are keyed by knob, in add order.
    Driver** position = map_get_ptr<Driver*>(&doc.layer_to_position_driver_sb_map, knob);
    ASSERT_EQ(sb_count(position), 2);
    EXPECT_EQ(position[0], b);

    // Inside a component's tree the artboard is the component's root, not the outer screen.
    Layer* component_root = NewLayer();
    Layer* instance = NewLayer(LAYER_COMPONENT);
    appendChild(root, instance);
    instance->component = component_root;
    // Even though the component root's parent points at the instance, the driver below is filed
    // under the component root, not under the outer root.
    component_root->parent = instance;  // as in a simulation's runtime tree
    Layer* inner = NewLayer();
    appendChild(component_root, inner);
    Driver d4 = MakeDriver(inner, inner, layer_field::position_x);
    document_add_driver(&doc, &d4);
    EXPECT_EQ(sb_count(map_get_ptr<Driver*>(&doc.artboard_to_driver_sb_map, component_root)), 1);

    // An opacity input is neither a position nor a scroll input, so the add asserts. The add runs
    // in a child process, so the parent never handed the buffers over and frees them here.
    Driver bad = MakeDriver(knob, root, layer_field::opacity);
    EXPECT_DEATH(document_add_driver(&doc, &bad), "position \\|\\| scroll");
    std::free(bad.input_keyframes);
    std::free(bad.output_values);
}

// Asset indices are 1-based: 0 gives null, the count itself is the last valid index, and count + 1
// asserts.
TEST_F(RuntimeDocumentTest, AssetsByIndex) {
    Asset image{};
    image.kind = ASSET_IMAGE;
    Asset video{};
    video.kind = ASSET_VIDEO;
    video.duration = 2;
    sb_push(doc.assets_sb, image);
    sb_push(doc.assets_sb, video);
    EXPECT_EQ(document_get_asset(&doc, 0), nullptr);
    EXPECT_EQ(document_get_asset(&doc, 1), &doc.assets_sb[0]);
    EXPECT_EQ(document_get_asset(&doc, 2)->kind, ASSET_VIDEO);
    EXPECT_DEATH(document_get_asset(&doc, 3), "index <= sb_count");
    Layer* layer = NewLayer();
    // layer_asset reads basic.asset_index, so it accepts only non-null basic layers.
    layer->basic.asset_index = 2;
    EXPECT_EQ(layer_asset(&doc, layer)->duration, 2);
    EXPECT_DEATH(layer_asset(&doc, NewLayer(LAYER_TEXT)), "kind == LAYER_BASIC");
    EXPECT_DEATH(layer_asset(&doc, nullptr), "layer &&");
}

// Fills every kind of content (artboard, extra string, tap and message transitions, driver,
// animation table, font with a heap name), then checks that remove_all clears it all except string
// 0.
TEST_F(RuntimeDocumentTest, RemoveAllEmptiesEverythingButStringZero) {
    Layer* root = NewLayer();
    Layer* child = NewLayer();
    appendChild(root, child);
    sb_push(doc.artboards_sb, root);
    document_add_string(&doc, "name");
    document_add_transition(&doc, child, root, TRIGGER_TAP, 0);
    document_add_transition(&doc, child, root, 4, 0);
    Driver d = MakeDriver(child, root, layer_field::position_x);
    document_add_driver(&doc, &d);
    map_put_ptr(&doc.layer_to_animation_table_map, child,
                static_cast<AnimationTable*>(pool_alloc(&doc.animationTable_pool)));
    Font font{};
    font.name = static_cast<char*>(std::malloc(4));
    std::memcpy(font.name, "abc", 4);
    sb_push(doc.fonts_sb, font);

    document_remove_all(&doc);
    EXPECT_EQ(sb_count(doc.strings_sb), 1);
    EXPECT_STREQ(doc.strings_sb[0], "NULL str");
    EXPECT_EQ(sb_count(doc.all_transitions_sb), 0);
    EXPECT_EQ(sb_count(doc.message_transitions_sb), 0);
    EXPECT_EQ(sb_count(doc.drivers_sb), 0);
    EXPECT_EQ(sb_count(doc.artboards_sb), 0);
    EXPECT_EQ(sb_count(doc.fonts_sb), 0);
    EXPECT_EQ(map_count(&doc.layer_to_tap_map), 0u);
    EXPECT_EQ(map_count(&doc.artboard_to_driver_sb_map), 0u);
    EXPECT_EQ(map_count(&doc.layer_to_animation_table_map), 0u);
    // Allocated counts drop to zero but the arenas are kept, so later allocations reuse the same
    // memory.
    EXPECT_EQ(doc.layer_pool.allocated_count, 0u);
    EXPECT_EQ(doc.transition_pool.allocated_count, 0u);
    EXPECT_NE(doc.layer_pool.arena.first, nullptr);  // pools keep their memory

    // Usable again at once; the sanitizer build sees that nothing leaked.
    Layer* again = NewLayer();
    document_add_transition(&doc, again, nullptr, TRIGGER_TAP, 0);
    EXPECT_EQ(sb_count(doc.all_transitions_sb), 1);
}

// After destroy the record must match an all-zero record byte for byte.
TEST_F(RuntimeDocumentTest, DestroyZeroesTheRecord) {
    document_add_transition(&doc, NewLayer(), nullptr, TRIGGER_TAP, 0);
    document_destroy(&doc);
    const RuntimeDocument zero{};
    EXPECT_EQ(std::memcmp(static_cast<void*>(&doc), &zero, sizeof doc), 0);
    // TearDown destroys the document again, so it needs an initialised one.
    document_init(&doc);  // for TearDown
}

// Children form a doubly linked list between the parent's first_child and last_child. appendChild
// first unlinks the child from any current parent.
TEST_F(RuntimeDocumentTest, AppendChildMovesBetweenParents) {
    Layer* a = NewLayer();
    Layer* b = NewLayer();
    Layer* c1 = NewLayer();
    Layer* c2 = NewLayer();
    Layer* c3 = NewLayer();
    for (Layer* c : {c1, c2, c3}) appendChild(a, c);
    EXPECT_EQ(a->basic.first_child, c1);
    EXPECT_EQ(a->basic.last_child, c3);
    EXPECT_EQ(c2->prev, c1);
    EXPECT_EQ(c2->next, c3);

    // Moving the first child makes c2 the old parent's new head, with no prev.
    appendChild(b, c1);  // the first child moves
    EXPECT_EQ(a->basic.first_child, c2);
    EXPECT_EQ(c2->prev, nullptr);
    appendChild(b, c3);  // the last child moves
    EXPECT_EQ(a->basic.last_child, c2);
    EXPECT_EQ(c2->next, nullptr);
    EXPECT_EQ(b->basic.first_child, c1);
    EXPECT_EQ(b->basic.last_child, c3);
    EXPECT_EQ(c3->prev, c1);
    EXPECT_EQ(c3->parent, b);

    // Removing the only remaining child clears both ends of a's list.
    removeFromParent(c2);
    EXPECT_EQ(a->basic.first_child, nullptr);
    EXPECT_EQ(a->basic.last_child, nullptr);
    EXPECT_EQ(c2->parent, nullptr);

    // A component root's parent is the instance. Removing it clears the instance's component
    // pointer, not a child list.
    Layer* instance = NewLayer(LAYER_COMPONENT);
    Layer* root = NewLayer();
    instance->component = root;
    root->parent = instance;
    removeFromParent(root);
    EXPECT_EQ(instance->component, nullptr);
    EXPECT_EQ(root->parent, nullptr);

    // Only basic layers take children, and putting b under its own child c1 would form a cycle, so
    // both assert.
    EXPECT_DEATH(appendChild(NewLayer(LAYER_TEXT), NewLayer()), "kind == LAYER_BASIC");
    EXPECT_DEATH(appendChild(c1, b), "a != child");  // no cycles
}

TEST_F(RuntimeDocumentTest, TransformsAndConversions) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-200, 200);
    // For 200 random layers of kinds 0 to 2, the to-parent transform followed by the from-parent
    // transform must map points back to themselves within 0.01.
    for (int i = 0; i < 200; ++i) {
        Layer* l = NewLayer(uint8_t(i % 3));
        l->x = u(rng);
        l->y = u(rng);
        l->angle = u(rng);
        // Scale stays at or above 0.1, so the inverse is well conditioned and the round trip stays
        // within tolerance.
        l->scale = 0.1f + std::fabs(u(rng)) / 50;
        if (l->kind != LAYER_COMPONENT) {
            l->width = std::fabs(u(rng));
            l->height = std::fabs(u(rng));
        }
        if (l->kind == LAYER_BASIC) {
            l->basic.content_offset_x = u(rng);
            l->basic.content_offset_y = u(rng);
        }
        Mat23 m = kMat23Identity;
        appendToParentTransform(&m, l);
        appendFromParentTransform(&m, l);
        const Vec2 p{u(rng), u(rng)};
        const Vec2 q = pointApplyTransform(p, m);
        ASSERT_NEAR(q.x, p.x, 1e-2f);
        ASSERT_NEAR(q.y, p.y, 1e-2f);
    }

    // A quarter turn: the layer's x axis points down its parent's y axis.
    Layer* root = NewLayer(LAYER_BASIC, 400, 400);
    root->x = 200;
    root->y = 200;
    Layer* child = NewLayer(LAYER_BASIC, 100, 50);
    child->x = 100;
    child->y = 100;
    child->angle = 90;
    child->basic.content_offset_x = 10;
    appendChild(root, child);
    Vec2 in_root = convertPoint(child, root, Vec2{10, 0});  // the child's top-left corner after scrolling
    EXPECT_NEAR(in_root.x, 100 + 25, 1e-3f);
    EXPECT_NEAR(in_root.y, 100 - 50, 1e-3f);
    Vec2 back = convertPoint(root, child, in_root);
    EXPECT_NEAR(back.x, 10, 1e-3f);
    EXPECT_NEAR(back.y, 0, 1e-3f);
    // A null target means root's parent coordinates. Root is 400 square, centred at (200, 200), so
    // its top-left is the origin and the numbers match those in root.
    Vec2 in_events = convertPoint(child, nullptr, Vec2{10, 0});  // root's parent coordinates
    EXPECT_NEAR(in_events.x, 125, 1e-3f);
    EXPECT_NEAR(in_events.y, 50, 1e-3f);
    Mat23 to_root = kMat23Identity;
    appendToRootTransform(&to_root, child);
    Vec2 via_root = pointApplyTransform(Vec2{10, 0}, to_root);
    EXPECT_NEAR(via_root.x, in_events.x, 1e-3f);

    // A layer scaled to nothing inverts with a scale of 100000.
    Layer* flat = NewLayer(LAYER_TEXT, 0, 0);
    flat->scale = 0;
    Mat23 inverse = kMat23Identity;
    appendFromParentTransform(&inverse, flat);
    EXPECT_FLOAT_EQ(inverse.a, 100000);
    EXPECT_FLOAT_EQ(inverse.d, 100000);
}

TEST_F(RuntimeDocumentTest, BoundsAndExtents) {
    Layer* root = NewLayer(LAYER_BASIC, 100, 100);
    root->x = 50;
    root->y = 50;
    root->basic.content_offset_x = 5;
    // A basic layer's bounds start at its content offset. Text layers ignore any offset, component
    // layers have zero size, and a null layer asserts.
    Rect2 b = layer_bounds_with_scroll(root);
    EXPECT_EQ(b.origin.x, 5);
    EXPECT_EQ(b.size.width, 100);
    Layer* text = NewLayer(LAYER_TEXT, 20, 10);
    EXPECT_EQ(layer_bounds_with_scroll(text).origin.x, 0);
    EXPECT_EQ(layer_bounds_with_scroll(NewLayer(LAYER_COMPONENT)).size.width, 0);
    EXPECT_DEATH(layer_bounds_with_scroll(nullptr), "layer");

    // A child sticking out widens the extents unless the parent masks to bounds.
    Layer* child = NewLayer(LAYER_BASIC, 40, 40);
    child->x = 5 + 120;  // centred 120 points right of the parent's scrolled origin
    child->y = 50;
    appendChild(root, child);
    Rect2 e = recursiveExtents(root, kMat23Identity);
    EXPECT_NEAR(e.origin.x, 0, 1e-4f);
    EXPECT_NEAR(e.size.width, 140, 1e-4f);
    // Masking to bounds stops at the root's own 100 width.
    root->masks_to_bounds = 1;
    EXPECT_NEAR(recursiveExtents(root, kMat23Identity).size.width, 100, 1e-4f);

    // A component layer reports the extents of its component's root.
    Layer* instance = NewLayer(LAYER_COMPONENT);
    instance->x = 1000;
    Layer* component_root = NewLayer(LAYER_BASIC, 30, 20);
    component_root->x = 15;
    component_root->y = 10;
    instance->component = component_root;
    Rect2 ce = recursiveExtents(instance, kMat23Identity);
    EXPECT_NEAR(ce.origin.x, 1000, 1e-3f);
    EXPECT_NEAR(ce.size.width, 30, 1e-3f);
}

TEST_F(RuntimeDocumentTest, Visibility) {
    Layer* top = NewLayer(LAYER_BASIC, 100, 100);
    top->x = 50;
    top->y = 50;
    Layer* group = NewLayer(LAYER_BASIC, 50, 50);
    group->x = 25;
    group->y = 25;
    Layer* leaf = NewLayer(LAYER_BASIC, 10, 10);
    leaf->x = 25;
    leaf->y = 25;
    appendChild(top, group);
    appendChild(group, leaf);

    EXPECT_FALSE(isLayerVisible(nullptr));
    EXPECT_TRUE(isLayerVisible(top));
    EXPECT_TRUE(isLayerVisible(leaf));

    // Opacity at or below about 1/255 (0.0039) hides the layer's subtree: 0.003 hides it, 0.004
    // does not.
    group->opacity = 0.003f;  // below 1/255 on a parent that is not the topmost layer
    EXPECT_FALSE(isLayerVisible(leaf));
    group->opacity = 0.004f;
    EXPECT_TRUE(isLayerVisible(leaf));
    top->opacity = 0;  // the topmost layer's own opacity is not tested
    EXPECT_TRUE(isLayerVisible(leaf));
    top->opacity = 1;
    // A nearly zero scale also hides the leaf.
    leaf->scale = 1e-7f;
    EXPECT_FALSE(isLayerVisible(leaf));
    leaf->scale = 1;

    // Outside a parent that does not mask, but inside the topmost layer: visible.
    leaf->x = 80;
    EXPECT_TRUE(isLayerVisible(leaf));
    group->masks_to_bounds = 1;
    EXPECT_FALSE(isLayerVisible(leaf));
    group->masks_to_bounds = 0;
    // Outside the topmost layer: not visible.
    leaf->x = 200;
    EXPECT_FALSE(isLayerVisible(leaf));
    // Scrolling the group brings it back into view.
    group->basic.content_offset_x = 150;
    EXPECT_TRUE(isLayerVisible(leaf));
}

TEST_F(RuntimeDocumentTest, OpaqueRect) {
    Layer* l = NewLayer(LAYER_BASIC, 100, 50);
    const Mat23 identity = kMat23Identity;
    auto expect = [](Rect2 r, float x, float y, float w, float h) {
        EXPECT_NEAR(r.origin.x, x, 1e-3f);
        EXPECT_NEAR(r.origin.y, y, 1e-3f);
        EXPECT_NEAR(r.size.width, w, 1e-3f);
        EXPECT_NEAR(r.size.height, h, 1e-3f);
    };
    // A fully opaque background at full opacity makes the whole box opaque.
    l->background_color = 0xFF0000FFu;  // opaque red
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 100, 50);
    // Any layer opacity below 1 gives an empty opaque rect.
    l->opacity = 0.99f;
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 0, 0);
    l->opacity = 1;
    // Rounded corners inset every side by r(1 - 1/√2): with r 10 that is 2.9289, so the width is
    // 100 - 5.8579.
    l->basic.corner_radius = 10;
    expect(layer_opaque_rect(&doc, l, identity), 2.9289323f, 2.9289323f, 100 - 5.8578646f, 50 - 5.8578646f);
    l->basic.corner_radius = 0;

    // A translucent fill: a thick opaque border still covers everything.
    l->background_color = 0x800000FFu;
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 0, 0);
    l->basic.border_color = 0xFF000000u;
    l->basic.border_width = 25;
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 100, 50);
    l->basic.border_width = 24;
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 0, 0);

    // Otherwise an image's opaque part.
    Asset image{};
    image.kind = ASSET_IMAGE;
    image.image.opaque_rect = rect2(0.5f, 0, 0.5f, 1);
    sb_push(doc.assets_sb, image);
    l->basic.asset_index = 1;
    l->basic.content_offset_x = 10;
    expect(layer_opaque_rect(&doc, l, identity), 60, 0, 50, 50);
    // An image with an empty opaque rect gives nothing, and the 24-wide border is still too thin
    // to cover the fill.
    doc.assets_sb[0].image.opaque_rect = Rect2{};
    expect(layer_opaque_rect(&doc, l, identity), 0, 0, 0, 0);

    // Rotated by 45 degrees: the largest upright square inside.
    l->background_color = 0xFFFFFFFFu;
    l->width = 100;
    l->height = 100;
    l->basic.content_offset_x = 0;
    Mat23 m = kMat23Identity;
    mat23_rotate(&m, kPi / 4);
    Rect2 r = layer_opaque_rect(&doc, l, m);
    EXPECT_NEAR(r.size.width, 70.71f, 0.01f);
    expect(layer_opaque_rect(&doc, NewLayer(LAYER_TEXT), identity), 0, 0, 0, 0);
}

// Builds the 128-glyph debug font on a current GL context, then checks its metrics, its code point
// trie and its one-channel atlas texture. Removing the document's content must delete that texture
// even with no context current.
TEST_F(RuntimeDocumentTest, AsciiFontAndItsTextureLifetime) {
    pushFablemarkGLContext();
    Font font{};
    create_ascii_font(&font);
    EXPECT_STREQ(font.name, "debug font");
    EXPECT_EQ(font.kind, FONT_BITMAP_ATLAS);
    ASSERT_EQ(font.glyph_count, 128u);
    EXPECT_EQ(font.advances[int{' '}], 6);
    EXPECT_EQ(font.advances[58], 1);
    EXPECT_EQ(font.advances[int{'A'}], 9);
    // Cells are 9 pixels apart with 13 to a row, so glyph 14 is row 1, column 1, at (9, 9).
    EXPECT_EQ(font.glyphs[14].x, 9);  // cells 9 pixels apart, 13 to a row
    EXPECT_EQ(font.glyphs[14].y, 9);
    EXPECT_EQ(font.glyphs[127].x, 9 * (127 % 13));
    EXPECT_EQ(font.glyphs[127].y, 9 * (127 / 13));
    EXPECT_EQ(font.glyphs[65].width, 8);

    // The code point trie maps 'A' to glyph 65.
    const TrieNode* n = &font.trie;
    const uint8_t key[4] = {'A', 0, 0, 0};
    while (n && !(n->item && n->bit == 32)) n = n->bit < 32 ? n->child[(key[n->bit / 8] >> (n->bit & 7)) & 1] : nullptr;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->item->value, 65u);

    // The atlas: 128 x 128, one channel, glyph pixels set, cell gaps clear.
    ASSERT_NE(font.atlas, 0u);
    glBindTexture(GL_TEXTURE_2D, font.atlas);
    GLint w = 0, format = 0, min_filter = 0, mag_filter = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_filter);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(format, GL_R8);
    EXPECT_EQ(min_filter, GL_LINEAR);
    EXPECT_EQ(mag_filter, GL_NEAREST);
    std::vector<uint8_t> pixels(128 * 128);
    // Reads rows back tightly packed, one byte per pixel.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    int lit_a = 0, lit_space = 0, lit_gap = 0;
    const FontGlyph ga = font.glyphs[int{'A'}], gs = font.glyphs[int{' '}];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            lit_a += pixels[size_t((ga.y + y) * 128 + ga.x + x)] == 255;
            lit_space += pixels[size_t((gs.y + y) * 128 + gs.x + x)] != 0;
        }
    // Column 8 lies between the 8-pixel glyph cells, which start 9 apart, so no pixel in it may be
    // set.
    for (int y = 0; y < 128; ++y) lit_gap += pixels[size_t(y * 128 + 8)] != 0;  // column between cells
    EXPECT_GT(lit_a, 8);
    EXPECT_EQ(lit_space, 0);
    EXPECT_EQ(lit_gap, 0);
    // Every printable character shows something; the underscore is a line along the bottom row.
    auto litRows = [&](int g) {
        std::vector<int> rows;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                if (pixels[size_t((font.glyphs[g].y + y) * 128 + font.glyphs[g].x + x)] != 0) {
                    rows.push_back(y);
                    break;
                }
        return rows;
    };
    for (int g = '!'; g <= '~'; ++g) EXPECT_FALSE(litRows(g).empty()) << char(g);
    EXPECT_EQ(litRows('_'), std::vector<int>{7});
    // The atlas name is kept so the texture can be looked up after the font has been handed to the
    // document.
    const GLuint atlas = font.atlas;
    popFablemarkGLContext();

    // Removing the document's content deletes the texture, even with no context current.
    sb_push(doc.fonts_sb, font);
    EXPECT_FALSE(activeContextAvaible());
    document_remove_all(&doc);
    EXPECT_FALSE(activeContextAvaible());
    pushFablemarkGLContext();
    EXPECT_FALSE(glIsTexture(atlas));
    popFablemarkGLContext();
}

}  // namespace
}  // namespace fm
