#pragma once
// The viewer binary's layout, written by export/ViewerBinary.h and read by engine/ViewerBinaryReader.h. A
// little-endian file of ten sections, in this order (counts and indexes are uint32 unless said otherwise):
//
//  1. header: the magic, the format version, the application's build number (uint32);
//  2. layers: count, then one layer record each: the fixed part, then an ease table and a spring table, each a count
//     byte and its entries;
//  3. component instances: count, then the instance layer and the layer of its component screen;
//  4. component screen map: count, then a screen layer and its component number (uint16, from 1);
//  5. text layers: count, then the layer, the font size (float32), the alignment (uint8, the model's), the text
//     (string, uint16) and the font (uint16, into the fonts section);
//  6. fonts: count, then one font record each (export/FontExport.h);
//  7. assets: count (uint16), then one asset record each, of the runtime's asset kinds (ASSET_IMAGE ...);
//  8. transitions: count, then the type (uint8), the source layer, the destination layer, the trigger message and
//     the sent message (strings, uint16);
//  9. strings: count, then each string's byte length and its UTF-8 bytes; string 0 means "no string";
// 10. drivers: count, then the input layer, its property (uint8), the output layer, its property (uint8), the
//     keyframe count and the keyframes (the input float32, then the output: float32, or a colour's four bytes).
//
// Property numbers are the runtime's (`RuntimeProperty`, engine/RuntimeDocument.h), behaviour values its abilities
// (ABILITY_DRAG, ABILITY_SCROLL, ABILITY_PAGE), layer indexes the layers' order in the layers section.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/RuntimeDocument.h"
#include "model/EventTypeTable.h"

namespace fm {

// 0x89 then "Fablemark".
inline constexpr uint8_t kViewerBinaryMagic[10] = {0x89, 'F', 'a', 'b', 'l', 'e', 'm', 'a', 'r', 'k'};
inline constexpr uint32_t kViewerBinaryFormatVersion = 8;

// Bytes of the records of one size, and of the fixed part of the others.
inline constexpr size_t kViewerLayerFixedBytes = 97;   // before its two animation tables
inline constexpr size_t kViewerEaseEntryBytes = 25;    // property, delay, duration, the curve's control points
inline constexpr size_t kViewerSpringEntryBytes = 13;  // property, delay, stiffness, damping
inline constexpr size_t kViewerInstanceBytes = 8;
inline constexpr size_t kViewerComponentMapEntryBytes = 6;
inline constexpr size_t kViewerTextLayerBytes = 13;
inline constexpr size_t kViewerTransitionBytes = 13;
inline constexpr size_t kViewerStringFixedBytes = 4;   // before its bytes
inline constexpr size_t kViewerDriverFixedBytes = 14;  // before its keyframes
inline constexpr size_t kViewerKeyframeBytes = 8;
// Font records.
inline constexpr size_t kViewerAtlasGlyphBytes = 28;        // advance, then the glyph's cell in the atlas
inline constexpr size_t kViewerOutlineGlyphFixedBytes = 8;  // advance and command count, before the commands
inline constexpr size_t kViewerPathCommandBytes = 25;       // code, six coordinates
inline constexpr size_t kViewerLigatureFixedBytes = 5;      // glyph and code point count, before the code points

// The layer record's flags byte.
enum : uint8_t {
    VIEWER_LAYER_MASKS_TO_BOUNDS = 1,
    VIEWER_LAYER_TOUCHABLE = 2,  // does not forward unused touches
    VIEWER_LAYER_MEDIA_PLAYING = 4,
    VIEWER_LAYER_MEDIA_LOOPS = 8,
};

// A transition's type: the trigger it answers to; the model's event type of each is the transition column of
// model/EventTypeTable.h.
enum : uint8_t {
    VIEWER_TRANSITION_TAP = 1,
    VIEWER_TRANSITION_DRAG_BEGINS = 2,
    VIEWER_TRANSITION_DRAG_ENDS = 3,
    VIEWER_TRANSITION_SCROLL_BEGINS = 4,
    VIEWER_TRANSITION_SCROLL_RELEASED = 5,
    VIEWER_TRANSITION_SCROLL_ENDS = 6,
    VIEWER_TRANSITION_AUTO = 7,
    VIEWER_TRANSITION_TOUCH_BEGINS = 8,
    VIEWER_TRANSITION_TOUCH_ENDS = 9,
    VIEWER_TRANSITION_LONG_PRESS = 10,
    VIEWER_TRANSITION_HOVER_INSIDE = 11,
    VIEWER_TRANSITION_HOVER_OUTSIDE = 12,
    VIEWER_TRANSITION_COMPONENT_EVENT = 13,  // the trigger is the transition's trigger message
};

// clang-format off
#define FM_EVENT_TYPE_TRANSITION(name, type, title, touch, trigger, transition) case type: return transition;
#define FM_TRANSITION_TRIGGER(name, type, title, touch, trigger, transition) case transition: return trigger;
// clang-format on

// The transition type the file gives a model event type; 0 for a type without a row, which is never written.
inline constexpr uint8_t eventMapping(int64_t type) {
    switch (type) {
        FM_EVENT_TYPES(FM_EVENT_TYPE_TRANSITION)
    default: return 0;
    }
}

// The runtime trigger of a transition type of the file (TRIGGER_MESSAGE: the transition's trigger message is the
// trigger); none for a type the file cannot hold.
inline constexpr std::optional<int32_t> trigger_for_viewer_transition(uint8_t transition) {
    switch (transition) {
        FM_EVENT_TYPES(FM_TRANSITION_TRIGGER)
    default: return std::nullopt;
    }
}
#undef FM_EVENT_TYPE_TRANSITION
#undef FM_TRANSITION_TRIGGER

// A font record's kind: no glyphs, a colour atlas, or outlines.
enum : uint8_t { VIEWER_FONT_NONE = 0, VIEWER_FONT_ATLAS = 1, VIEWER_FONT_OUTLINES = 2 };

// The code of a glyph outline's path command, and the points it uses.
enum : uint8_t {
    VIEWER_PATH_MOVE = 0,   // one
    VIEWER_PATH_LINE = 1,   // one
    VIEWER_PATH_QUAD = 2,   // control, end
    VIEWER_PATH_CUBIC = 3,  // control 1, control 2, end
    VIEWER_PATH_CLOSE = 4,  // none
};

}  // namespace fm
