#pragma once
// The runtime document: a flat, pointer-linked copy of one prototype made of plain records from
// pools, with every string interned to a small index and every trigger turned into a map from
// source layer to transition. The simulation and the renderer work on it; they never read the
// editor's model while they run.
//
// Coordinates and sizes are f32 points, angles degrees, colours packed u32 with the bytes R, G, B,
// A in memory order (R in the lowest byte). Strings, assets and fonts are u16 indexes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/PropertyTable.h"
#include "util/Allocator.h"
#include "util/Geometry.h"
#include "util/Map.h"
#include "util/Trie.h"

namespace fm {

// Limits of what one runtime document holds.
inline constexpr uint32_t kRuntimeMaxStrings = 65535;  // string indexes 1..65535 (0 is "NULL str")
inline constexpr uint32_t kRuntimeMaxAssets = 65535;   // asset indexes 1..65535 (0 is none)
inline constexpr uint32_t kRuntimeMaxFonts = 65536;    // font indexes 0..65535 (0 is the built-in font)
inline constexpr uint32_t kRuntimeMaxLayers = 1u << 20;
inline constexpr uint32_t kRuntimeMaxLayerDepth = 4096;  // nesting, through component instances too

// Posted (object: the prototype) before the runtime document made from a prototype is rebuilt after edits:
// whoever holds pointers into the old one drops them.
inline constexpr const char* kDocumentWillMutateNotification = "kDocumentWillMutateNotification";

// Record layouts are pinned for 64-bit pointers (the web page's WebAssembly has 32-bit ones).

// --- Layer --------------------------------------------------------------------------------------

enum : uint8_t { LAYER_BASIC = 0, LAYER_TEXT = 1, LAYER_COMPONENT = 2 };

enum : uint8_t { ABILITY_NONE = 0, ABILITY_DRAG = 1, ABILITY_SCROLL = 2, ABILITY_PAGE = 4 };

// Flag bits of Layer::flags.
enum : uint16_t {
    LAYER_HORZ_ABILITY_MASK = 0x0007,
    LAYER_VERT_ABILITY_MASK = 0x0038,
    LAYER_FLAG_MATCHED = 1u << 6,          // matched to a destination layer by a transition
    LAYER_FLAG_TOUCHABLE = 1u << 7,        // takes touches
    LAYER_FLAG_MASKS_TO_BOUNDS = 1u << 8,  // clips its children (and hit testing)
    LAYER_FLAG_MEDIA_PLAYING = 1u << 9,
    LAYER_FLAG_MEDIA_LOOPS = 1u << 10,
};

struct Layer;

struct LayerBasic {
    Layer* first_child;
    Layer* last_child;
    float content_offset_x, content_offset_y;  // the scroll offset
    float media_time;                          // play start time (simulation seconds) while playing, else the position
    float media_volume;
    float corner_radius;
    float border_width;
    uint16_t asset_index;  // 0 = none
    uint32_t border_color;
};

struct LayerText {
    float font_size;
    uint16_t text_index;  // interned string kept as C text
    uint16_t font_index;
    uint8_t alignment;  // 0 left, 1 right, 2 centre, 3 justified
};

struct Layer {
    Layer* parent;
    Layer* next;  // next sibling
    Layer* prev;  // previous sibling
    float x, y;   // centre in the parent's coordinates
    float scale;
    float angle;  // degrees; positive turns the x axis towards the y axis
    float opacity;
    union {
        uint16_t flags;
        struct {
            uint16_t horz_ability : 3;
            uint16_t vert_ability : 3;
            uint16_t matched : 1;
            uint16_t touchable : 1;
            uint16_t masks_to_bounds : 1;
            uint16_t media_playing : 1;
            uint16_t media_loops : 1;
            uint16_t unused_flags : 5;
        };
    };
    uint16_t name_index;
    uint8_t kind;
    union {
        struct {  // basic and text layers
            float shadow_offset_x, shadow_offset_y;
            float shadow_radius;
            float width, height;
            uint32_t background_color;
            uint32_t shadow_color;
            union {
                LayerBasic basic;
                LayerText text;
            };
        };
        // Component layers: the root of the component's own layer tree. A component layer has no
        // size, colours or children of its own.
        Layer* component;
    };
};
static_assert(sizeof(void*) != 8 || sizeof(Layer) == 136, "Layer record layout");
static_assert(sizeof(Layer) < 256, "layer field offsets are bytes");

// Model behaviour (0 none, 1 scroll, 2 paging, 3 drag) to runtime ability.
uint8_t ability_for_behavior(int64_t behavior);

// Byte offsets of the layer fields that animations and drivers address.
namespace layer_field {
inline constexpr uint8_t position_x = offsetof(Layer, x);
inline constexpr uint8_t position_y = offsetof(Layer, y);
inline constexpr uint8_t scale = offsetof(Layer, scale);
inline constexpr uint8_t angle = offsetof(Layer, angle);
inline constexpr uint8_t opacity = offsetof(Layer, opacity);
inline constexpr uint8_t shadow_offset_x = offsetof(Layer, shadow_offset_x);
inline constexpr uint8_t shadow_offset_y = offsetof(Layer, shadow_offset_y);
inline constexpr uint8_t shadow_radius = offsetof(Layer, shadow_radius);
inline constexpr uint8_t width = offsetof(Layer, width);
inline constexpr uint8_t height = offsetof(Layer, height);
inline constexpr uint8_t background_color = offsetof(Layer, background_color);
inline constexpr uint8_t shadow_color = offsetof(Layer, shadow_color);
inline constexpr uint8_t content_offset_x = offsetof(Layer, basic.content_offset_x);
inline constexpr uint8_t content_offset_y = offsetof(Layer, basic.content_offset_y);
inline constexpr uint8_t media_time = offsetof(Layer, basic.media_time);
inline constexpr uint8_t media_volume = offsetof(Layer, basic.media_volume);
inline constexpr uint8_t corner_radius = offsetof(Layer, basic.corner_radius);
inline constexpr uint8_t border_width = offsetof(Layer, basic.border_width);
inline constexpr uint8_t border_color = offsetof(Layer, basic.border_color);
inline constexpr uint8_t font_size = offsetof(Layer, text.font_size);
inline constexpr uint8_t none = 255;  // a property drivers cannot address
}  // namespace layer_field

// Whether a layer of `kind` has the field at `offset` (common fields for every kind; size, colours and shadow for
// basic and text layers; the rest for their own kind).
bool layer_kind_has_field(uint8_t kind, uint8_t offset);

// Model text alignment (0 left, 1 centre, 2 right, 3 justified) to the runtime's (0 left, 1 right, 2 centre,
// 3 justified); anything else is left.
uint8_t runtimeTextAlignment(int64_t modelAlignment);

// The 32-bit field at byte offset `offset` of a layer (a float or a packed colour).
float* layer_f32_field(Layer* layer, uint8_t offset);
uint32_t* layer_u32_field(Layer* layer, uint8_t offset);

// --- Transitions --------------------------------------------------------------------------------

// Built-in trigger codes (a positive trigger is the string index of a component message); the model's event type
// of each is the trigger column of model/EventTypeTable.h.
enum : int32_t {
    TRIGGER_MESSAGE = 0,  // no code: the trigger is the event's message (its string index, above 0)
    TRIGGER_TAP = -2,
    TRIGGER_DRAG_START = -3,
    TRIGGER_DRAG_END = -4,
    TRIGGER_SCROLL_START = -5,
    TRIGGER_SCROLL_RELEASED = -6,
    TRIGGER_SCROLL_END = -7,
    TRIGGER_AUTO = -8,
    TRIGGER_TOUCH_DOWN = -9,
    TRIGGER_TOUCH_UP = -10,
    TRIGGER_LONG_PRESS = -11,
    TRIGGER_HOVER_INSIDE = -12,
    TRIGGER_HOVER_OUTSIDE = -13,
};

struct Transition {
    Layer* source;            // design layer that owns the trigger
    Layer* destination;       // design root of the destination screen, the message's component layer, or null
    int32_t trigger_message;  // built-in code (< 0) or message string index (> 0); never 0
    uint32_t sent_message;    // 0 = changes screen, else the string index of the message sent
};
static_assert(sizeof(void*) != 8 || sizeof(Transition) == 24, "Transition record layout");

// --- Animation ----------------------------------------------------------------------------------

enum : int32_t { ANIMATION_EASE = 0, ANIMATION_SPRING = 1 };

struct AnimationInfo {
    int32_t kind;
    float delay;  // seconds
    union {
        struct {  // ease: duration and the cubic Bezier control points (curve from (0,0) to (1,1))
            float duration;
            float x1, y1, x2, y2;
        };
        struct {              // spring
            float stiffness;  // springConstant
            float damping;    // springFriction
        };
    };
};
static_assert(sizeof(AnimationInfo) == 28, "AnimationInfo record layout");

// Runtime property indexes: the bits of a layer's frozen mask, the properties of its animation table and the
// property numbers of the viewer binary's animations and drivers, named as the model's property ids they come from
// (`propertyIndexForFMProperty`). They are the runtime rows of model/PropertyTable.h. The properties with an
// animation-table slot animate and have the lowest indexes; the others a transition copies, never animates.
enum class RuntimeProperty : uint8_t {
#define FM_RUNTIME_PROPERTY_INDEX(name, id, index, ...) name = index,
    FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY_INDEX, FM_NO_PROPERTY)
#undef FM_RUNTIME_PROPERTY_INDEX
};

// A runtime property's row, by its index.
struct RuntimePropertyRow {
    int64_t id = 0;                     // the model's property id
    uint8_t slot = 0;                   // its animation-table slot; 0 when it does not animate
    uint8_t field = layer_field::none;  // the layer field a driver reads or writes
    bool color = false;                 // animated and driven as a colour
};
#define FM_RUNTIME_PROPERTY_ONE(...) +1
inline constexpr int kRuntimePropertyCount = 0 FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY_ONE, FM_NO_PROPERTY);
#undef FM_RUNTIME_PROPERTY_ONE
inline constexpr std::array<RuntimePropertyRow, kRuntimePropertyCount> kRuntimeProperties = [] {
    std::array<RuntimePropertyRow, kRuntimePropertyCount> rows{};
#define FM_RUNTIME_PROPERTY_ROW(name, id, index, slot, field, packed, title) \
    rows[index] = {id, slot, layer_field::field, packed};
    FM_LAYER_PROPERTIES(FM_RUNTIME_PROPERTY_ROW, FM_NO_PROPERTY)
#undef FM_RUNTIME_PROPERTY_ROW
    return rows;
}();

static_assert(kRuntimePropertyCount <= 32, "a layer's frozen mask has a bit for each runtime property");

// One animation table slot for each animated property.
inline constexpr int kAnimationTableSlots = [] {
    int animated = 0;
    for (const RuntimePropertyRow& row : kRuntimeProperties) animated += row.slot != 0;
    return animated;
}();
static_assert(
    [] {
        // Every index has a row (ids start at 1), the slots are 1..kAnimationTableSlots once each, the animated
        // properties come first, and those that animate or are colours name their field.
        unsigned slotsSeen = 0;
        for (int index = 0; index < kRuntimePropertyCount; ++index) {
            const RuntimePropertyRow& row = kRuntimeProperties[size_t(index)];
            if (row.id == 0 || (row.slot != 0) != (index < kAnimationTableSlots) || row.slot > kAnimationTableSlots)
                return false;
            if ((row.slot || row.color) && row.field == layer_field::none) return false;
            if (row.slot) slotsSeen |= 1u << row.slot;
        }
        return slotsSeen == ((1u << kAnimationTableSlots) - 1) << 1;
    }(),
    "model/PropertyTable.h: each runtime index and slot once, animated properties first, with their fields");

// Whether a runtime property index animates (has an animation table slot).
inline constexpr bool is_animated_property(uint8_t index) { return index < kAnimationTableSlots; }
// Whether a runtime property index is a colour (fill, stroke or shadow colour), animated and driven as one.
inline constexpr bool is_color_property(uint8_t index) {
    return index < kRuntimePropertyCount && kRuntimeProperties[index].color;
}

struct AnimationTable {
    uint32_t frozen_mask;                              // bit k: runtime property index k is frozen on this layer
    const AnimationInfo* infos[kAnimationTableSlots];  // slot s (1..19) is infos[s - 1]
};
static_assert(sizeof(void*) != 8 || sizeof(AnimationTable) == 160, "AnimationTable record layout");

extern const AnimationInfo kDefaultAnimationInfo;
extern const AnimationTable kDefaultAnimationTable;

// Slot (1..19) of a runtime property index (0..18); 255 beyond.
uint8_t animation_table_offset_for_property(uint8_t property_index);
// Slot of a layer field (byte offset); 255 for fields that do not animate.
uint8_t animation_table_offset_for_property_offset(uint8_t field_offset);
// The info of a slot (1..19).
inline const AnimationInfo* animation_table_info(const AnimationTable* table, uint8_t slot) {
    return table->infos[slot - 1];
}
// Non-zero at the byte offsets of the three colour fields (background, shadow, border colour).
extern const std::array<uint8_t, sizeof(Layer)> color_offset_table;

// --- Drivers ------------------------------------------------------------------------------------

union Value32 {
    float f;
    uint32_t u;  // packed colour
};
static_assert(sizeof(Value32) == 4);

struct Driver {
    Layer* input_layer;
    Layer* output_layer;
    float* input_keyframes;  // ascending input values (malloc'd; the document frees it)
    Value32* output_values;  // floats or packed colours (malloc'd; the document frees it)
    uint64_t num_keyframes;
    uint8_t input_property_offset;   // position x / y or content offset x / y
    uint8_t output_property_offset;  // the layer field written
};
static_assert(sizeof(void*) != 8 || sizeof(Driver) == 48, "Driver record layout");

// --- Assets and fonts ---------------------------------------------------------------------------

enum : uint8_t { ASSET_IMAGE = 1, ASSET_VIDEO = 2, ASSET_AUDIO = 3 };
// Image record states.
enum : uint8_t { IMAGE_WAITING = 0, IMAGE_TEXTURE_UPLOADED = 2, IMAGE_MIPMAPPED = 3 };

struct ImageRecord {
    uint64_t decoded[2];  // zero until decoded
    uint32_t texture;     // GL texture name, 0 = not uploaded
    float texture_scale_x, texture_scale_y;
    uint32_t pixel_width, pixel_height;
    uint16_t pixel_width16, pixel_height16;
    uint8_t state;
    Rect2 opaque_rect;  // normalised largest opaque rectangle; zero = unknown
};
static_assert(sizeof(ImageRecord) == 64, "ImageRecord layout");

struct Asset {
    uint8_t kind;
    float duration;     // video and audio, seconds
    ImageRecord image;  // image, or a video's poster frame
};
static_assert(sizeof(Asset) == 72, "Asset record layout");

enum : uint8_t { FONT_BITMAP_ATLAS = 0, FONT_GLYPH_CACHE = 2 };

struct FontGlyph {
    uint16_t x, y, width, height;  // cell in the atlas, pixels
};

struct Font {
    char* name;         // malloc'd C text
    FontGlyph* glyphs;  // malloc'd glyph table
    uint32_t glyph_count;
    uint32_t atlas;   // GL texture name, 0 = none
    float* advances;  // malloc'd, one per glyph
    TrieNode trie;    // code point (4 bytes, little-endian) -> glyph index
    uint8_t kind;
};

// --- Document -----------------------------------------------------------------------------------

struct RuntimeDocument {
    Pool layer_pool;
    Pool transition_pool;
    Pool animationInfo_pool;
    Pool animationTable_pool;
    Pool driver_pool;

    Driver** drivers_sb;
    Transition** message_transitions_sb;
    Transition** all_transitions_sb;
    Transition** hover_transitions_sb;
    Asset* assets_sb;   // entry i is asset index i + 1
    Font* fonts_sb;     // font 0 is the built-in ASCII font
    char** strings_sb;  // entry 0 is "NULL str"
    Layer** artboards_sb;

    Map layer_to_animation_table_map;
    Map layer_to_scroll_driver_sb_map;
    Map layer_to_position_driver_sb_map;
    Map artboard_to_driver_sb_map;
    Map artboard_to_component_id_map;
    Map layer_to_drag_start_map;
    Map layer_to_drag_end_map;
    Map layer_to_touch_down_map;
    Map layer_to_touch_up_map;
    Map layer_to_tap_map;
    Map layer_to_scroll_start_map;
    Map layer_to_scroll_released_map;
    Map layer_to_scroll_end_map;
    Map layer_to_long_press_map;
    Map layer_to_auto_map;
};

// Model objects the mappings refer to; the model layer defines them.
class FMImage;
class FMLayer;
class FMEvent;
class FMScreen;

// Links model objects to runtime records. Keys and values of the maps are object addresses; the
// images whose assets are in the document are kept alive here (the only owning references).
// Call mappings_destroy before the record goes away.
struct DocumentMappings {
    std::vector<std::shared_ptr<FMImage>> retained_FMImages_sb;  // entry i belongs to assets_sb entry i
    Map FMLayerToLayer{};                                        // FMLayer* -> Layer*
    Map FMEventToTransition{};                                   // FMEvent* -> Transition*
    Map root_layers_to_FMScreen_map{};                           // design root Layer* -> FMScreen*
};

void document_init(RuntimeDocument* doc);        // doc must be zeroed before
void document_remove_all(RuntimeDocument* doc);  // empties the document; string 0 stays
void document_destroy(RuntimeDocument* doc);     // frees everything and zeroes the record

// Appends a string to the string table (a malloc'd copy, or no text for null) and returns its index.
uint16_t document_add_string(RuntimeDocument* doc, const char* text);

Transition* document_add_transition(RuntimeDocument* doc, Layer* source, Layer* destination, int32_t trigger_message,
                                    uint32_t sent_message);
Driver* document_add_driver(RuntimeDocument* doc, const Driver* values);
// The map of a built-in trigger code from -11 to -2 (null for other codes).
Map* document_trigger_map(RuntimeDocument* doc, int32_t trigger_message);

Asset* document_get_asset(RuntimeDocument* doc, uint16_t index);  // null for 0
Asset* layer_asset(RuntimeDocument* doc, const Layer* layer);
void asset_destroy(Asset* asset);
void font_destroy(Font* font);
// Fills `font` with the built-in 8x8 ASCII font; needs a current GL context.
void create_ascii_font(Font* font);

// Releases the retained images and empties the maps; the record stays usable.
void mappings_remove_all(DocumentMappings* mappings);
void mappings_destroy(DocumentMappings* mappings);

// --- Layer tree ---------------------------------------------------------------------------------

void appendChild(Layer* parent, Layer* child);
void removeFromParent(Layer* layer);
Layer* layer_topmost_ancestor(Layer* layer);  // follows parents to the top

void appendToParentTransform(Mat23* m, const Layer* layer);
void appendFromParentTransform(Mat23* m, const Layer* layer);
void appendToRootTransform(Mat23* m, const Layer* layer);
// From `from`'s coordinates (null: the coordinates of the topmost ancestor's parent, the
// preview's event coordinates) into `to`'s coordinates (null likewise).
Vec2 convertPoint(const Layer* from, const Layer* to, Vec2 point);

Rect2 layer_bounds_with_scroll(const Layer* layer);
Rect2 recursiveExtents(const Layer* layer, Mat23 m);
bool isLayerVisible(const Layer* layer);
Rect2 layer_opaque_rect(RuntimeDocument* doc, const Layer* layer, Mat23 m);

}  // namespace fm
