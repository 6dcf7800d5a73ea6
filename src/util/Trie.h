#pragma once
// A crit-bit trie over byte strings. Bit b of a key is (key[b / 8] >> (b & 7)) & 1. A node that
// holds an item has `bit` = 8 * the item's length; a node without an item branches on key bit
// `bit`. A node may hold an item and children at once (a key that is a prefix of longer keys).
// The root node is embedded in its owner and starts all zero.
#include <cstddef>
#include <cstdint>

namespace fm {

struct TrieItem {
    uint64_t value;
    int32_t len;
    uint8_t key_start[4];  // the key's `len` bytes start here; the block is len + 16 bytes
};
static_assert(sizeof(TrieItem) == 16 && offsetof(TrieItem, key_start) == 12, "trie item layout");

inline uint8_t* trie_item_key(TrieItem* item) {
    return reinterpret_cast<uint8_t*>(item) + offsetof(TrieItem, key_start);
}
inline const uint8_t* trie_item_key(const TrieItem* item) {
    return reinterpret_cast<const uint8_t*>(item) + offsetof(TrieItem, key_start);
}

struct TrieNode {
    TrieItem* item;
    TrieNode* child[2];
    uint32_t bit;
};

extern uint64_t trie_stats_num_nodes;   // nodes allocated
extern uint64_t trie_stats_mem;         // bytes of nodes allocated
extern uint64_t trie_stats_num_values;  // calls of trie_add

// Inserts `key` (len bytes) with `value`, or replaces the value of an equal key.
void trie_add(TrieNode* root, const void* key, uint32_t len, uint64_t value);
// The first bit in which the first `len` bytes differ, or len * 8 when they are equal.
int differing_bit_index(const void* a, const void* b, uint32_t len);
// Frees the node's item and, recursively, its children; the node itself is not freed.
void trie_destroy(TrieNode* node);

}  // namespace fm
