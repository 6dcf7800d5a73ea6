// The two numbering tables (model/PropertyTable.h, model/EventTypeTable.h) held against the lists the program was
// built from, written out here number by number: for every property id its name, colour flag, validity, runtime
// index, driven field and animation slot; for every event type its name, touch flag, runtime trigger and viewer
// binary transition type, both ways. Ids and types around and beyond the tables are included.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "engine/Conversion.h"
#include "engine/RuntimeDocument.h"
#include "engine/ViewerBinaryFormat.h"
#include "model/FMEvent.h"
#include "model/PropertyIds.h"

namespace fm {
namespace {

constexpr uint8_t kNone = 255;

TEST(NumberingTables, EveryPropertyIdHasItsNameColourIndexFieldAndSlot) {
    using namespace layer_field;
    struct Row {
        const char* name;
        bool packed;
        uint8_t index;  // runtime index, kNone for none
        uint8_t field;  // driven field, kNone when drivers refuse the id
        uint8_t slot;   // animation-table slot of the index, kNone for none
    };
    // clang-format off
    const std::map<int64_t, Row> rows = {
        {0, {"", false, kNone, kNone, kNone}},
        {1, {"Center X", false, 0, position_x, 1}},                {2, {"Center Y", false, 1, position_y, 2}},
        {3, {"Angle", false, 5, angle, 4}},                        {4, {"Scale", false, 4, scale, 3}},
        {5, {"Width", false, 2, width, 6}},                        {6, {"Height", false, 3, height, 7}},
        {7, {"Opacity", false, 8, opacity, 5}},                    {9, {"Fill Color", true, 9, background_color, 12}},
        {10, {"Scroll X", false, 6, content_offset_x, 13}},       {11, {"Scroll Y", false, 7, content_offset_y, 14}},
        {12, {"Horizontal Behavior", false, kNone, kNone, kNone}}, {14, {"Mask Sublayers", false, kNone, kNone, kNone}},
        {19, {"Vertical Behavior", false, kNone, kNone, kNone}},   {22, {"Radius", false, 12, corner_radius, 18}},
        {23, {"Font Size", false, 17, font_size, 19}},             {24, {"Stroke Width", false, 11, border_width, 16}},
        {25, {"Stroke Color", true, 10, border_color, 15}},        {26, {"Shadow X", false, 15, shadow_offset_x, 10}},
        {27, {"Shadow Y", false, 16, shadow_offset_y, 11}},        {28, {"Shadow Blur", false, 13, shadow_radius, 8}},
        {29, {"Shadow Color", true, 14, shadow_color, 9}},         {30, {"Media", false, 20, kNone, kNone}},
        {31, {"Text", false, 21, kNone, kNone}},                   {32, {"Anchor X", false, kNone, kNone, kNone}},
        {33, {"Anchor Y", false, kNone, kNone, kNone}},            {34, {"Media Time", false, 19, media_time, kNone}},
        {35, {"Component Artboard", false, 23, kNone, kNone}},     {36, {"Media Paused", false, 22, kNone, kNone}},
        {37, {"Media Volume", false, 18, media_volume, 17}},
    };
    // clang-format on
    EXPECT_EQ(kValidPropertyIdMask, 0x3FFFC85EFFull);
    EXPECT_EQ(PropertyId::Last, 37);
    EXPECT_EQ(kRuntimePropertyCount, 24);
    EXPECT_EQ(kAnimationTableSlots, 19);
    int colourFields = 0;
    for (uint8_t marked : color_offset_table) colourFields += marked;
    EXPECT_EQ(colourFields, 3);

    for (int64_t id = -1; id <= 64; ++id) {
        SCOPED_TRACE(id);
        const auto found = rows.find(id);
        // An id without a row has no name, no index, and drives position x.
        const Row row = found != rows.end() ? found->second : Row{"", false, kNone, position_x, kNone};
        const bool valid = found != rows.end();
        EXPECT_STREQ(propertyNameForValueType(id), row.name);
        EXPECT_EQ(stringForValueType(id), *row.name ? row.name : "Unknown type: " + std::to_string(id));
        EXPECT_EQ(id >= 0 && id < 64 && (kValidPropertyIdMask >> id) & 1, valid);
        EXPECT_EQ(isColorProperty(id), row.packed);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(isPackedProperty(id), valid ? row.packed : true);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  valid ? "" : "unknown property: " + std::to_string(id) + "\n");
        EXPECT_EQ(propertyIndexForFMProperty(id), row.index);
        EXPECT_EQ(offset_for_driavable_FMProperty(id), row.field);
        if (row.index == kNone) continue;

        // The runtime's side of the row, by its index, and of its field.
        const RuntimePropertyRow& runtime = kRuntimeProperties[row.index];
        EXPECT_EQ(runtime.id, id);
        EXPECT_EQ(runtime.field, row.field);
        EXPECT_EQ(runtime.color, row.packed);
        EXPECT_EQ(is_color_property(row.index), row.packed);
        EXPECT_EQ(is_animated_property(row.index), row.slot != kNone);
        EXPECT_EQ(animation_table_offset_for_property(row.index), row.slot);
        if (row.field != kNone) {
            EXPECT_EQ(animation_table_offset_for_property_offset(row.field), row.slot);
            EXPECT_EQ(bool(color_offset_table[row.field]), row.packed);
        }
        // The model's frozen bit id - 1 becomes the runtime's bit of the index.
        uint64_t frozen = 0;
        setMaskBit(&frozen, id, true);
        EXPECT_EQ(frozen_property_bitmask(frozen), 1u << row.index);
    }
    EXPECT_EQ(animation_table_offset_for_property(kRuntimePropertyCount), 255);
    EXPECT_FALSE(is_color_property(kRuntimePropertyCount));
}

TEST(NumberingTables, EveryEventTypeHasItsNameTouchFlagTriggerAndTransitionType) {
    struct Row {
        const char* name;
        bool touch;
        int32_t trigger;
        uint8_t transition;
    };
    // clang-format off
    const std::map<int64_t, Row> rows = {
        {0, {"Tap", true, TRIGGER_TAP, 1}},                          {1, {"Drag Begins", true, TRIGGER_DRAG_START, 2}},
        {3, {"Drag Ends", true, TRIGGER_DRAG_END, 3}},               {4, {"Scroll Begins", true, TRIGGER_SCROLL_START, 4}},
        {6, {"Scroll Ends", true, TRIGGER_SCROLL_END, 6}},           {7, {"Auto", false, TRIGGER_AUTO, 7}},
        {8, {"Scroll Released", true, TRIGGER_SCROLL_RELEASED, 5}},  {9, {"Touch Begins", true, TRIGGER_TOUCH_DOWN, 8}},
        {10, {"Touch Ends", true, TRIGGER_TOUCH_UP, 9}},             {11, {"Long Press", true, TRIGGER_LONG_PRESS, 10}},
        {12, {"Hover Inside", false, TRIGGER_HOVER_INSIDE, 11}},     {13, {"Hover Outside", false, TRIGGER_HOVER_OUTSIDE, 12}},
        {14, {"Component Event", false, TRIGGER_MESSAGE, 13}},
    };
    // clang-format on
    // The built-in codes are the runtime's own numbers.
    const int32_t codes[] = {TRIGGER_TAP,          TRIGGER_DRAG_START,      TRIGGER_DRAG_END,
                             TRIGGER_SCROLL_START, TRIGGER_SCROLL_RELEASED, TRIGGER_SCROLL_END,
                             TRIGGER_AUTO,         TRIGGER_TOUCH_DOWN,      TRIGGER_TOUCH_UP,
                             TRIGGER_LONG_PRESS,   TRIGGER_HOVER_INSIDE,    TRIGGER_HOVER_OUTSIDE};
    for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(codes[i], -2 - i);

    RuntimeDocument doc{};
    document_init(&doc);
    for (int64_t type = -2; type <= 16; ++type) {
        SCOPED_TRACE(type);
        const auto found = rows.find(type);
        EXPECT_EQ(stringForEventType(type), found != rows.end() ? found->second.name : "Unknown event type");
        EXPECT_EQ(isTouchEvent(type), found != rows.end() && found->second.touch);
        EXPECT_EQ(eventMapping(type), found != rows.end() ? found->second.transition : 0);
        const std::optional<int32_t> trigger = triggerForEventType(type);
        if (found == rows.end()) {
            EXPECT_FALSE(trigger);
            continue;
        }
        ASSERT_TRUE(trigger);
        EXPECT_EQ(*trigger, found->second.trigger);
        EXPECT_EQ(trigger_for_viewer_transition(found->second.transition), found->second.trigger);
        // A transition on the trigger makes its source take touches exactly for the touch types.
        auto* source = static_cast<Layer*>(pool_alloc(&doc.layer_pool));
        std::memset(static_cast<void*>(source), 0, sizeof *source);
        document_add_transition(&doc, source, nullptr, *trigger == TRIGGER_MESSAGE ? 1 : *trigger, 0);
        EXPECT_EQ(bool(source->touchable), found->second.touch);
    }
    // Transition types the file never holds.
    for (const int transition : {0, 14, 255}) EXPECT_FALSE(trigger_for_viewer_transition(uint8_t(transition)));
    document_destroy(&doc);
}

}  // namespace
}  // namespace fm
