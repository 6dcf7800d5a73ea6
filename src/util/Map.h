#pragma once
// Map: the engine's open-addressing hash map from 64-bit keys to 64-bit values (linear probing,
// one state byte per slot, tombstones for removed entries, at most half of the slots occupied or
// tombstoned). Every key, 0 included, is valid. An all-zero Map is a valid empty map, so maps are
// embedded by value in their owners.
//
// Set: a set of non-null pointers with a dense array of its members (insertion order, except that
// a removal moves the last member into the gap) and a Map from member to index.
#include <cstdint>

#include "util/Hash.h"  // fmix64: its low 32 bits, masked, give a key's first slot

namespace fm {

enum : uint8_t { MAP_SLOT_EMPTY = 0, MAP_SLOT_OCCUPIED = 1, MAP_SLOT_TOMBSTONE = 2 };

struct Map {
    uint64_t* keys;
    uint8_t* states;
    uint64_t* vals;
    uint32_t _tombstone_plus_value_count;
    uint32_t _value_count;
    uint32_t cap;  // 0, or a power of two of at least 16
};

uint32_t map_count(const Map* map);
// Makes the map able to hold `n` entries at half load; maps never shrink.
void map_ensure_capacity(Map* map, uint32_t n);
// The slot of `key`, or the slot where it would be inserted (the earliest tombstone of its probe
// path, else the empty slot that ends it). Requires cap > 0.
uint32_t _find_entry(const Map* map, uint64_t key);
// Inserts or replaces; true when the key was present (its previous value then goes to *out_old).
bool _map_put(Map* map, uint64_t key, uint64_t value, uint64_t* out_old);
// true when found; removes the entry when `remove`; the value goes to *out_value when non-null.
bool map_get_or_remove(Map* map, uint64_t key, uint64_t* out_value, bool remove);
inline uint64_t _map_get_u64(const Map* map, uint64_t key);     // 0 when absent
uint64_t _map_put_u64(Map* map, uint64_t key, uint64_t value);  // previous value or 0
uint64_t map_remove_ptr(Map* map, uint64_t key);                // removed value or 0
inline bool map_contains(const Map* map, uint64_t key);
void map_remove_all(Map* map);  // keeps the capacity
void map_destroy(Map* map);     // frees the arrays; the map is an all-zero empty map again

[[noreturn]] void map__probe_overrun();

// Lookup only (inline: the engine's hot path): the occupied slot holding `key`, or UINT32_MAX.
inline uint32_t map__find_occupied(const Map* map, uint64_t key) {
    if (map->cap == 0) return UINT32_MAX;
    const uint32_t mask = map->cap - 1;
    uint32_t i = uint32_t(fmix64(key)) & mask;
    for (uint32_t loops = 0; loops < map->cap; ++loops) {
        const uint8_t state = map->states[i];
        if (state == MAP_SLOT_EMPTY) return UINT32_MAX;
        if (state == MAP_SLOT_OCCUPIED && map->keys[i] == key) return i;
        i = (i + 1) & mask;
    }
    map__probe_overrun();
}

inline uint64_t _map_get_u64(const Map* map, uint64_t key) {
    const uint32_t i = map__find_occupied(map, key);
    return i == UINT32_MAX ? 0 : map->vals[i];
}

inline bool map_contains(const Map* map, uint64_t key) { return map__find_occupied(map, key) != UINT32_MAX; }

inline uint64_t map_key(const void* pointer) { return uint64_t(reinterpret_cast<uintptr_t>(pointer)); }

inline uint64_t map_get(const Map* map, uint64_t key) { return _map_get_u64(map, key); }
inline uint64_t map_get(const Map* map, const void* key) { return _map_get_u64(map, map_key(key)); }
inline uint64_t map_put(Map* map, uint64_t key, uint64_t value) { return _map_put_u64(map, key, value); }
inline uint64_t map_remove_ptr(Map* map, const void* key) { return map_remove_ptr(map, map_key(key)); }
inline bool map_contains(const Map* map, const void* key) { return map_contains(map, map_key(key)); }

// Typed helpers for maps whose keys and values are pointers.
template <class T>
inline T* map_get_ptr(const Map* map, const void* key) {
    return reinterpret_cast<T*>(uintptr_t(_map_get_u64(map, map_key(key))));
}
template <class T>
inline T* map_put_ptr(Map* map, const void* key, T* value) {
    return reinterpret_cast<T*>(uintptr_t(_map_put_u64(map, map_key(key), map_key(value))));
}

// Visits every occupied slot in slot order: fn(key, value).
template <class Fn>
inline void map_for_each(const Map* map, Fn&& fn) {
    for (uint32_t i = 0; i < map->cap; ++i)
        if (map->states[i] == MAP_SLOT_OCCUPIED) fn(map->keys[i], map->vals[i]);
}

struct Set {
    void** items_sb;
    Map item_to_index_map;
};

bool set_add(Set* set, void* item);     // true when added; false when already a member
bool set_remove(Set* set, void* item);  // true when it was a member
bool set_contains(const Set* set, const void* item);
uint32_t set_count(const Set* set);
void set_hint_additional_capacity(Set* set, int n);
void set_destroy(Set* set);

}  // namespace fm
