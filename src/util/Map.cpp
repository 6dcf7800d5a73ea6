/*
 * A hash map from 64-bit keys to 64-bit values with linear probing over three parallel calloc'd
 * arrays of keys, slot states and values, whose capacity is a power of two and at least 16.
 * Removal leaves tombstones. The map grows or rebuilds so that tombstones plus live entries fill
 * at most half the slots. A Set keeps its items in a dense stretchy buffer and maps each item's
 * key to its index there, so removal swaps in the last item.
 */
#include "util/Map.h"

#include <cstdlib>

#include "util/Allocator.h"
#include "util/Assert.h"
#include "util/StretchyBuffer.h"

namespace fm {

namespace {

// Failure stops the program, so callers never see null.
void* map_calloc(size_t count, size_t size) {
    void* p = std::calloc(count, size);
    if (!p) engine_out_of_memory("map out of memory");
    return p;
}

}  // namespace

uint32_t map_count(const Map* map) { return map->_value_count; }

// Returns the key's slot if present; otherwise the first tombstone on the probe path, or else the
// empty slot where probing stopped. The capacity must be a nonzero power of two.
uint32_t _find_entry(const Map* map, uint64_t key) {
    FM_ASSERT(map->cap > 0);
    const uint32_t mask = map->cap - 1;
    // The mask works only because the capacity is a power of two.
    uint32_t i = uint32_t(fmix64(key)) & mask;
    uint32_t first_tombstone = UINT32_MAX;
    uint32_t loops = 0;
    for (; loops < map->cap; ++loops) {
        uint8_t state = map->states[i];
        // A tombstone is reused only once an empty slot is reached, so an equal key later on the
        // path is found first.
        if (state == MAP_SLOT_EMPTY) return first_tombstone != UINT32_MAX ? first_tombstone : i;
        if (state == MAP_SLOT_OCCUPIED) {
            if (map->keys[i] == key) return i;
        } else if (first_tombstone == UINT32_MAX) {
            first_tombstone = i;
        }
        i = (i + 1) & mask;
    }
    FM_ASSERT(loops < map->cap);
    return 0;
}

void map__probe_overrun() { engine_assert_fail(__FILE__, __LINE__, "loops < map->cap"); }

static inline uint32_t find_occupied(const Map* map, uint64_t key) { return map__find_occupied(map, key); }

namespace {

// Re-inserts the live entries into fresh arrays of `target` slots, dropping the tombstones.
void map_rebuild(Map* map, uint32_t target) {
    Map grown{};
    // With target equal to the current capacity, this only clears the tombstones.
    grown.keys = static_cast<uint64_t*>(map_calloc(target, sizeof(uint64_t)));
    grown.states = static_cast<uint8_t*>(map_calloc(target, 1));
    grown.vals = static_cast<uint64_t*>(map_calloc(target, sizeof(uint64_t)));
    grown.cap = target;
    // Re-insert the live entries in slot order. The new arrays hold neither tombstones nor equal
    // keys, so each entry takes the first empty slot of its probe path, as _map_put would place it.
    const uint32_t mask = target - 1;
    for (uint32_t i = 0; i < map->cap; ++i) {
        if (map->states[i] != MAP_SLOT_OCCUPIED) continue;
        uint32_t j = uint32_t(fmix64(map->keys[i])) & mask;
        while (grown.states[j] != MAP_SLOT_EMPTY) j = (j + 1) & mask;
        grown.keys[j] = map->keys[i];
        grown.states[j] = MAP_SLOT_OCCUPIED;
        grown.vals[j] = map->vals[i];
        grown._value_count++;
    }
    grown._tombstone_plus_value_count = grown._value_count;
    std::free(map->keys);
    std::free(map->states);
    std::free(map->vals);
    *map = grown;
}

}  // namespace

void map_ensure_capacity(Map* map, uint32_t n) {
    if (n > 0x40000000u) engine_out_of_memory("map out of memory");
    // Example: n = 9 gives ceil_pow2(18) = 32; n = 8 gives 16. The limit of 2^30 keeps 2n within
    // what ceil_pow2 can round.
    uint32_t target = ceil_pow2(2 * n);
    if (target < 16) target = 16;
    // Never shrinks the map.
    if (target <= map->cap) return;
    map_rebuild(map, target);
}

bool _map_put(Map* map, uint64_t key, uint64_t value, uint64_t* out_old) {
    // Example: at capacity 16 the eighth used slot is allowed ((7 + 1) * 2 = 16), and the ninth
    // triggers growth. An empty map has capacity 0, so the first put goes through
    // map_ensure_capacity(1) to 16 slots.
    if (uint64_t(map->_tombstone_plus_value_count + 1) * 2 > map->cap) {
        // When tombstones rather than live entries fill the map (the live ones, with this one, need at most a
        // quarter of it), clearing them at the same capacity makes the room: removing one key and putting another,
        // over and over, must not grow the map. Each such rebuild follows at least cap / 4 removals.
        if (map->cap > 0 && uint64_t(map->_value_count + 1) * 4 <= map->cap)
            map_rebuild(map, map->cap);
        else
            map_ensure_capacity(map, map->_tombstone_plus_value_count + 1);
    }
    uint32_t i = _find_entry(map, key);
    FM_ASSERT(i < map->cap);
    // An existing key keeps its slot and counts; its old value is reported, and the result is
    // true.
    if (map->states[i] == MAP_SLOT_OCCUPIED) {
        if (out_old) *out_old = map->vals[i];
        map->vals[i] = value;
        return true;
    }
    // Reusing a tombstone does not add a used slot.
    if (map->states[i] == MAP_SLOT_EMPTY) map->_tombstone_plus_value_count++;
    map->_value_count++;
    map->keys[i] = key;
    map->states[i] = MAP_SLOT_OCCUPIED;
    map->vals[i] = value;
    return false;
}

bool map_get_or_remove(Map* map, uint64_t key, uint64_t* out_value, bool remove) {
    FM_ASSERT(map);
    uint32_t i = find_occupied(map, key);
    if (i == UINT32_MAX) return false;
    FM_ASSERT(i < map->cap);
    if (remove) {
        // A tombstone rather than an empty slot keeps the probe paths through this slot intact;
        // the combined count stays as it was.
        map->states[i] = MAP_SLOT_TOMBSTONE;
        map->_value_count--;
    }
    if (out_value) *out_value = map->vals[i];
    return true;
}

uint64_t _map_put_u64(Map* map, uint64_t key, uint64_t value) {
    uint64_t old = 0;
    // For a new key, old stays 0, the same as an old stored value of 0.
    _map_put(map, key, value, &old);
    return old;
}

uint64_t map_remove_ptr(Map* map, uint64_t key) {
    uint64_t value = 0;
    map_get_or_remove(map, key, &value, true);
    return value;
}

void map_remove_all(Map* map) {
    // Keeps the arrays and the capacity. With capacity 0 nothing runs.
    for (uint32_t i = 0; i < map->cap; ++i) map->states[i] = MAP_SLOT_EMPTY;
    map->_tombstone_plus_value_count = 0;
    map->_value_count = 0;
}

void map_destroy(Map* map) {
    std::free(map->keys);
    std::free(map->states);
    std::free(map->vals);
    *map = Map{};
}

// --- Set ----------------------------------------------------------------------------------------

bool set_add(Set* set, void* val) {
    // The string literal is always true; it only puts the message in the assertion output.
    FM_ASSERT(val && "Can't store NULL in set");
    uint64_t key = map_key(val);
    if (map_contains(&set->item_to_index_map, key)) return false;
    // The index is the item's position in items_sb before the push.
    _map_put_u64(&set->item_to_index_map, key, uint64_t(sb_count(set->items_sb)));
    sb_push(set->items_sb, val);
    return true;
}

bool set_remove(Set* set, void* item) {
    uint64_t item_index = 0;
    if (!map_get_or_remove(&set->item_to_index_map, map_key(item), &item_index, true)) return false;
    FM_ASSERT(set->items_sb && uint64_t(sb_count(set->items_sb)) > item_index);
    // Swap removal: the last item fills the hole and its stored index is updated, so item order is
    // not kept.
    int32_t last = sb_count(set->items_sb) - 1;
    void* moved = set->items_sb[last];
    sb_pop(set->items_sb);
    if (item_index != uint64_t(last)) {
        set->items_sb[item_index] = moved;
        _map_put_u64(&set->item_to_index_map, map_key(moved), item_index);
    }
    return true;
}

bool set_contains(const Set* set, const void* item) { return map_contains(&set->item_to_index_map, map_key(item)); }

uint32_t set_count(const Set* set) { return uint32_t(sb_count(set->items_sb)); }

void set_hint_additional_capacity(Set* set, int n) {
    if (n <= 0) return;
    int64_t wanted = int64_t(sb_count(set->items_sb)) + n;
    if (!set->items_sb || wanted > sb_capacity(set->items_sb))
        set->items_sb = static_cast<void**>(sb__growf(set->items_sb, n, int(sizeof(void*))));
    // The same 2^30 limit as map_ensure_capacity, checked before the narrowing cast.
    if (wanted > 0x40000000) engine_out_of_memory("map out of memory");
    map_ensure_capacity(&set->item_to_index_map, uint32_t(wanted));
}

void set_destroy(Set* set) {
    sb_free(set->items_sb);
    map_destroy(&set->item_to_index_map);
}

}  // namespace fm
