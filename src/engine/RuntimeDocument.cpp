/*
 * Builds the runtime document's lookup tables and default animation records, and manages its life
 * cycle: allocating pooled transitions and drivers and indexing them into maps, and freeing
 * everything the records point to. document_init must run on a zeroed record before any add call.
 * document_remove_all empties the document for reuse and keeps string 0. document_destroy frees
 * everything and zeroes the record. Freeing runs in two tiers: first what records point to
 * (arrays, GL textures, strings, driver buffers), then the record containers, maps and pools, so
 * the first tier can still walk the buffers it frees from.
 */
#include "engine/RuntimeDocument.h"

#include <cstdlib>
#include <cstring>

#include "engine/CoreGL.h"
#include "model/EventTypeTable.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

// --- Records and tables -------------------------------------------------------------------------

const AnimationInfo kDefaultAnimationInfo = [] {
    // The default ease lasts 0.3 s with control points (0.25, 0.1) and (0.25, 1), the same curve
    // as CSS's ease.
    AnimationInfo info{};
    info.kind = ANIMATION_EASE;
    info.delay = 0;
    info.duration = 0.3f;
    info.x1 = 0.25f;
    info.y1 = 0.1f;
    info.x2 = 0.25f;
    info.y2 = 1.0f;
    return info;
}();

const AnimationTable kDefaultAnimationTable = [] {
    AnimationTable table{};
    table.frozen_mask = 0;
    // Every slot shares the one default info and no property is frozen, so this table owns no
    // pointers.
    for (auto& info : table.infos) info = &kDefaultAnimationInfo;
    return table;
}();

uint8_t animation_table_offset_for_property(uint8_t property_index) {
    // Animated properties take the lowest indexes and slots are 1-based, so an index below
    // kAnimationTableSlots returns its row's slot. Any other index returns 255.
    return is_animated_property(property_index) ? kRuntimeProperties[property_index].slot : 255;
}

uint8_t animation_table_offset_for_property_offset(uint8_t field_offset) {
    // Built once, this table maps a byte offset to its slot, with 255 everywhere else.
    static constexpr std::array<uint8_t, sizeof(Layer)> kSlotOfField = [] {
        std::array<uint8_t, sizeof(Layer)> slotOfField{};
        slotOfField.fill(255);
        for (const RuntimePropertyRow& row : kRuntimeProperties)
            if (row.slot) slotOfField[row.field] = row.slot;
        return slotOfField;
    }();
    // The bounds check is needed because offsets run to 255 while the layer is smaller.
    // layer_field::none (255) returns 255 instead of reading past the table.
    return field_offset < kSlotOfField.size() ? kSlotOfField[field_offset] : 255;
}

const std::array<uint8_t, sizeof(Layer)> color_offset_table = [] {
    std::array<uint8_t, sizeof(Layer)> table{};
    for (const RuntimePropertyRow& row : kRuntimeProperties)
        if (row.color) table[row.field] = 1;
    return table;
}();

// Any behaviour code other than scroll, paging or drag, including 0, gives no ability.
uint8_t ability_for_behavior(int64_t behavior) {
    switch (behavior) {
    case Behavior::Scroll: return ABILITY_SCROLL;
    case Behavior::Page: return ABILITY_PAGE;
    case Behavior::Drag: return ABILITY_DRAG;
    default: return ABILITY_NONE;
    }
}

float* layer_f32_field(Layer* layer, uint8_t offset) {
    // The offset must be 4-byte aligned and the whole 4-byte field must lie inside the record. On
    // 64-bit, where the layer is 136 bytes, offset 132 passes and 136 fails.
    FM_ASSERT(offset % 4 == 0 && offset + sizeof(float) <= sizeof(Layer));
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(layer) + offset);
}

uint32_t* layer_u32_field(Layer* layer, uint8_t offset) {
    FM_ASSERT(offset % 4 == 0 && offset + sizeof(uint32_t) <= sizeof(Layer));
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(layer) + offset);
}

// --- Life cycle ---------------------------------------------------------------------------------

namespace {

// The returned record is uninitialised; callers assign the whole record right after. A null from
// the pool goes to engine_out_of_memory.
template <class T>
T* pool_new(Pool* pool) {
    void* item = pool_alloc(pool);
    if (!item) engine_out_of_memory("pool out of memory");
    return static_cast<T*>(item);
}

char* dup_text(const char* text) {
    // The length includes the terminator, so "abc" copies 4 bytes.
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (!copy) engine_out_of_memory("string out of memory");
    std::memcpy(copy, text, n);
    return copy;
}

// Tells whether any GL object exists, so the GL context is pushed only when something must be
// deleted.
bool document_has_textures(const RuntimeDocument* doc) {
    for (int32_t i = 0; i < sb_count(doc->assets_sb); ++i)
        if (doc->assets_sb[i].image.texture) return true;
    for (int32_t i = 0; i < sb_count(doc->fonts_sb); ++i)
        if (doc->fonts_sb[i].atlas) return true;
    return false;
}

void free_driver_buffers(Map* map) {
    map_for_each(map, [](uint64_t, uint64_t value) {
        // Each map value is a driver stretchy-buffer pointer stored as a 64-bit integer.
        auto* drivers_sb = reinterpret_cast<Driver**>(uintptr_t(value));
        sb_free(drivers_sb);
    });
    // Removing the entries after freeing keeps a reused map from handing out freed buffers.
    map_remove_all(map);
}

// Frees what the records point to: keyframes, assets, strings (all but string 0), fonts and the
// driver buffers held by the driver maps.
void free_second_tier(RuntimeDocument* doc, bool keep_string_zero) {
    // The driver records live in driver_pool and are released with the pool. Only their malloc'd
    // arrays are freed here.
    for (int32_t i = 0; i < sb_count(doc->drivers_sb); ++i) {
        std::free(doc->drivers_sb[i]->input_keyframes);
        std::free(doc->drivers_sb[i]->output_values);
    }
    const bool textures = document_has_textures(doc);
    // One push covers all the deletes below, since asset_destroy and font_destroy assert an active
    // context whenever they hold a texture.
    if (textures) pushFablemarkGLContext();
    for (int32_t i = 0; i < sb_count(doc->assets_sb); ++i) asset_destroy(&doc->assets_sb[i]);
    for (int32_t i = 0; i < sb_count(doc->fonts_sb); ++i) font_destroy(&doc->fonts_sb[i]);
    if (textures) popFablemarkGLContext();
    // String entries may be null (see document_add_string); freeing null does nothing. remove_all
    // keeps entry 0, while destroy frees it too.
    for (int32_t i = keep_string_zero ? 1 : 0; i < sb_count(doc->strings_sb); ++i) std::free(doc->strings_sb[i]);
    free_driver_buffers(&doc->artboard_to_driver_sb_map);
    free_driver_buffers(&doc->layer_to_scroll_driver_sb_map);
    free_driver_buffers(&doc->layer_to_position_driver_sb_map);
}

// Indexed access lets callers loop until null. A map left out of this list is never emptied or
// destroyed.
Map* all_maps(RuntimeDocument* doc, int i) {
    Map* maps[] = {&doc->layer_to_animation_table_map,
                   &doc->layer_to_scroll_driver_sb_map,
                   &doc->layer_to_position_driver_sb_map,
                   &doc->artboard_to_driver_sb_map,
                   &doc->artboard_to_component_id_map,
                   &doc->layer_to_drag_start_map,
                   &doc->layer_to_drag_end_map,
                   &doc->layer_to_touch_down_map,
                   &doc->layer_to_touch_up_map,
                   &doc->layer_to_tap_map,
                   &doc->layer_to_scroll_start_map,
                   &doc->layer_to_scroll_released_map,
                   &doc->layer_to_scroll_end_map,
                   &doc->layer_to_long_press_map,
                   &doc->layer_to_auto_map};
    return i < int(sizeof(maps) / sizeof(maps[0])) ? maps[i] : nullptr;
}

Pool* all_pools(RuntimeDocument* doc, int i) {
    Pool* pools[] = {&doc->layer_pool, &doc->transition_pool, &doc->animationInfo_pool, &doc->animationTable_pool,
                     &doc->driver_pool};
    // The 5 must match the number of entries above.
    return i < 5 ? pools[i] : nullptr;
}

}  // namespace

void document_init(RuntimeDocument* doc) {
    pool_init(&doc->layer_pool, sizeof(Layer), malloc_allocator());
    pool_init(&doc->transition_pool, sizeof(Transition), malloc_allocator());
    pool_init(&doc->animationInfo_pool, sizeof(AnimationInfo), malloc_allocator());
    pool_init(&doc->animationTable_pool, sizeof(AnimationTable), malloc_allocator());
    pool_init(&doc->driver_pool, sizeof(Driver), malloc_allocator());
    // Entry 0 is pushed here so that string index 0 means "no string".
    sb_push(doc->strings_sb, dup_text("NULL str"));
}

void document_remove_all(RuntimeDocument* doc) {
    // This must come before the counts are reset, because it walks the buffers by their current
    // counts.
    free_second_tier(doc, true);
    sb_set_count(doc->drivers_sb, 0);
    sb_set_count(doc->message_transitions_sb, 0);
    sb_set_count(doc->all_transitions_sb, 0);
    sb_set_count(doc->hover_transitions_sb, 0);
    sb_set_count(doc->assets_sb, 0);
    sb_set_count(doc->fonts_sb, 0);
    sb_set_count(doc->artboards_sb, 0);
    // If the table is empty, an entry is pushed first so that cutting the count to 1 keeps a real
    // string 0.
    if (sb_count(doc->strings_sb) == 0) sb_push(doc->strings_sb, dup_text("NULL str"));
    sb_set_count(doc->strings_sb, 1);
    for (int i = 0; Map* map = all_maps(doc, i); ++i) map_remove_all(map);
    // Records from the pools become invalid here; the pointer arrays above were already emptied.
    for (int i = 0; Pool* pool = all_pools(doc, i); ++i)
        if (pool_is_initialized(pool)) pool_free_all(pool);
}

void document_destroy(RuntimeDocument* doc) {
    free_second_tier(doc, false);
    sb_free(doc->drivers_sb);
    sb_free(doc->message_transitions_sb);
    sb_free(doc->all_transitions_sb);
    sb_free(doc->hover_transitions_sb);
    sb_free(doc->assets_sb);
    sb_free(doc->fonts_sb);
    sb_free(doc->strings_sb);
    sb_free(doc->artboards_sb);
    for (int i = 0; Map* map = all_maps(doc, i); ++i) map_destroy(map);
    for (int i = 0; Pool* pool = all_pools(doc, i); ++i) pool_deinit(pool);
    // Zeroing leaves the record in the state document_init expects, so it can be reinitialised.
    std::memset(static_cast<void*>(doc), 0, sizeof(*doc));
}

uint16_t document_add_string(RuntimeDocument* doc, const char* text) {
    int32_t index = sb_count(doc->strings_sb);
    // Indexes run up to 65535. With 65536 entries already present, the next call returns 0 and
    // pushes nothing.
    if (index > UINT16_MAX) return 0;  // the table is full: "no string"
    // Null text still takes an index, holding a null entry.
    sb_push(doc->strings_sb, text ? dup_text(text) : nullptr);
    return uint16_t(index);
}

// --- Transitions and drivers --------------------------------------------------------------------

Layer* layer_topmost_ancestor(Layer* layer) {
    while (layer && layer->parent) layer = layer->parent;
    // Null gives null, and a layer without a parent gives itself.
    return layer;
}

Map* document_trigger_map(RuntimeDocument* doc, int32_t trigger_message) {
    // Hover and message triggers have no map and give null.
    switch (trigger_message) {
    case TRIGGER_TAP: return &doc->layer_to_tap_map;
    case TRIGGER_DRAG_START: return &doc->layer_to_drag_start_map;
    case TRIGGER_DRAG_END: return &doc->layer_to_drag_end_map;
    case TRIGGER_SCROLL_START: return &doc->layer_to_scroll_start_map;
    case TRIGGER_SCROLL_RELEASED: return &doc->layer_to_scroll_released_map;
    case TRIGGER_SCROLL_END: return &doc->layer_to_scroll_end_map;
    case TRIGGER_AUTO: return &doc->layer_to_auto_map;
    case TRIGGER_TOUCH_DOWN: return &doc->layer_to_touch_down_map;
    case TRIGGER_TOUCH_UP: return &doc->layer_to_touch_up_map;
    case TRIGGER_LONG_PRESS: return &doc->layer_to_long_press_map;
    default: return nullptr;
    }
}

// Whether the trigger is a touch event's: its source takes touches.
// clang-format off
#define FM_TRIGGER_TOUCH(name, type, title, touch, trigger, ...) case trigger: return touch;
// clang-format on
static bool is_touch_trigger(int32_t trigger_message) {
    switch (trigger_message) {
        // Expands to one case for each event type, returning that type's touch column.
        FM_EVENT_TYPES(FM_TRIGGER_TOUCH)
    default: return false;
    }
}
#undef FM_TRIGGER_TOUCH

Transition* document_add_transition(RuntimeDocument* doc, Layer* source, Layer* destination, int32_t trigger_message,
                                    uint32_t sent_message) {
    FM_ASSERT(trigger_message != 0);
    auto* t = pool_new<Transition>(&doc->transition_pool);
    *t = Transition{source, destination, trigger_message, sent_message};
    // Every transition is kept here. Message triggers (> 0) also go to their own list and return
    // early, with no map entry and no source check.
    sb_push(doc->all_transitions_sb, t);
    if (trigger_message > 0) {
        sb_push(doc->message_transitions_sb, t);
        return t;
    }
    // Every built-in code from -13 to -2 needs a source layer.
    if (trigger_message >= TRIGGER_HOVER_OUTSIDE && trigger_message <= TRIGGER_TAP) FM_ASSERT(source);
    // Marks the source so that it takes touches.
    if (is_touch_trigger(trigger_message)) source->touchable = 1;
    if (trigger_message == TRIGGER_HOVER_INSIDE || trigger_message == TRIGGER_HOVER_OUTSIDE) {
        sb_push(doc->hover_transitions_sb, t);
    } else if (trigger_message == TRIGGER_AUTO) {
        // Auto transitions are keyed by the top of the source's tree, and the stored source is
        // rewritten to match.
        t->source = layer_topmost_ancestor(source);
        map_put_ptr(&doc->layer_to_auto_map, t->source, t);
    } else if (Map* map = document_trigger_map(doc, trigger_message)) {
        map_put_ptr(map, source, t);
    }
    return t;
}

static void append_driver(Map* map, const Layer* key, Driver* driver) {
    // Gets the layer's current buffer, if any.
    Driver** drivers_sb = map_get_ptr<Driver*>(map, key);
    sb_push(drivers_sb, driver);
    // The put is needed because sb_push may move the buffer.
    map_put_ptr(map, key, drivers_sb);
}

Driver* document_add_driver(RuntimeDocument* doc, const Driver* values) {
    using namespace layer_field;
    const uint8_t input = values->input_property_offset;
    const bool position = input == position_x || input == position_y;
    const bool scroll = input == content_offset_x || input == content_offset_y;
    // Only position and content-offset inputs can drive. The output field must be a whole aligned
    // 32-bit field of the layer.
    FM_ASSERT(position || scroll);
    FM_ASSERT(values->input_layer);
    FM_ASSERT(values->output_property_offset % 4 == 0 && values->output_property_offset + 4u <= sizeof(Layer));
    auto* driver = pool_new<Driver>(&doc->driver_pool);
    *driver = *values;
    sb_push(doc->drivers_sb, driver);
    // The artboard is the topmost ancestor of the input layer within its component.
    Layer* artboard = driver->input_layer;
    while (artboard->parent && artboard->parent->kind != LAYER_COMPONENT) artboard = artboard->parent;
    append_driver(&doc->artboard_to_driver_sb_map, artboard, driver);
    // Each driver is indexed twice: by artboard, and by input layer in the map for its input kind.
    append_driver(position ? &doc->layer_to_position_driver_sb_map : &doc->layer_to_scroll_driver_sb_map,
                  driver->input_layer, driver);
    return driver;
}

bool layer_kind_has_field(uint8_t kind, uint8_t offset) {
    using namespace layer_field;
    // Offsets not listed, such as layer_field::none, give false.
    switch (offset) {
    case position_x:
    case position_y:
    case scale:
    case angle:
    case opacity: return true;
    case shadow_offset_x:
    case shadow_offset_y:
    case shadow_radius:
    case width:
    case height:
    case background_color:
    case shadow_color: return kind == LAYER_BASIC || kind == LAYER_TEXT;
    case content_offset_x:
    case content_offset_y:
    case media_time:
    case media_volume:
    case corner_radius:
    case border_width:
    case border_color: return kind == LAYER_BASIC;
    case font_size: return kind == LAYER_TEXT;
    default: return false;
    }
}

uint8_t runtimeTextAlignment(int64_t modelAlignment) {
    // Centre and right swap places; justified keeps 3.
    switch (modelAlignment) {
    case 1: return 2;  // centre
    case 2: return 1;  // right
    case 3: return 3;  // justified
    default: return 0;
    }
}

// --- Assets and fonts ---------------------------------------------------------------------------

Asset* document_get_asset(RuntimeDocument* doc, uint16_t index) {
    // Entry i holds asset index i + 1, so index 3 reads assets_sb[2].
    if (index == 0) return nullptr;
    FM_ASSERT(index <= sb_count(doc->assets_sb));
    return &doc->assets_sb[index - 1];
}

Asset* layer_asset(RuntimeDocument* doc, const Layer* layer) {
    // Only basic layers carry an asset index.
    FM_ASSERT(layer && layer->kind == LAYER_BASIC);
    return document_get_asset(doc, layer->basic.asset_index);
}

void asset_destroy(Asset* asset) {
    // Audio assets never delete a texture here.
    if ((asset->kind == ASSET_IMAGE || asset->kind == ASSET_VIDEO) && asset->image.texture) {
        FM_ASSERT(activeContextAvaible());
        glDeleteTextures(1, &asset->image.texture);
    }
    // Zeroing clears the texture name, so a second destroy deletes nothing.
    std::memset(static_cast<void*>(asset), 0, sizeof(*asset));
}

void font_destroy(Font* font) {
    std::free(font->name);
    std::free(font->glyphs);
    std::free(font->advances);
    if (font->atlas) {
        FM_ASSERT(activeContextAvaible());
        // The atlas exists only when the font has one, and deleting it needs the current GL
        // context.
        glDeleteTextures(1, &font->atlas);
    }
    trie_destroy(&font->trie);
    std::memset(static_cast<void*>(font), 0, sizeof(*font));
}

void mappings_remove_all(DocumentMappings* mappings) {
    // Clearing drops the shared references that keep the images alive.
    mappings->retained_FMImages_sb.clear();
    map_remove_all(&mappings->FMLayerToLayer);
    map_remove_all(&mappings->FMEventToTransition);
    map_remove_all(&mappings->root_layers_to_FMScreen_map);
}

void mappings_destroy(DocumentMappings* mappings) {
    mappings->retained_FMImages_sb.clear();
    // Clear alone keeps the storage; shrink_to_fit asks for it to be freed before the record goes
    // away.
    mappings->retained_FMImages_sb.shrink_to_fit();
    map_destroy(&mappings->FMLayerToLayer);
    map_destroy(&mappings->FMEventToTransition);
    map_destroy(&mappings->root_layers_to_FMScreen_map);
}

}  // namespace fm
