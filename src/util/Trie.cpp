/*
 * Inserts into and frees the crit-bit trie of Trie.h, counting nodes, node bytes and insertions in
 * global stats. trie_add walks down by key bit and checks the key against one stored key of the
 * child's subtree. It then descends, splits the child at the first differing bit, or hangs a new
 * leaf. Items are single malloc blocks with the key bytes inline.
 */
#include "util/Trie.h"

#include <cstdlib>
#include <cstring>

#include "util/Assert.h"

namespace fm {

uint64_t trie_stats_num_nodes = 0;
uint64_t trie_stats_mem = 0;
uint64_t trie_stats_num_values = 0;

namespace {

// Bits are numbered from the least significant bit of each byte; b=9 reads bit 1 of key[1].
inline uint32_t key_bit(const uint8_t* key, uint32_t b) { return (key[b / 8] >> (b & 7)) & 1; }

TrieNode* new_node() {
    auto* node = static_cast<TrieNode*>(std::calloc(1, sizeof(TrieNode)));
    if (!node) engine_out_of_memory("trie out of memory");
    trie_stats_num_nodes++;
    trie_stats_mem += sizeof(TrieNode);
    return node;
}

}  // namespace

int differing_bit_index(const void* a, const void* b, uint32_t len) {
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    for (uint32_t i = 0; i < len; ++i) {
        uint8_t diff = uint8_t(pa[i] ^ pb[i]);
        // The lowest set bit of the xor matches key_bit's numbering: 0x04 against 0x00 at byte 0
        // gives 2.
        if (diff) return int(i * 8 + uint32_t(__builtin_ctz(diff)));
    }
    return int(len * 8);
}

void trie_add(TrieNode* root, const void* key_bytes, uint32_t len, uint64_t value) {
    FM_ASSERT(len <= 0x0fffffffu);
    const auto* key = static_cast<const uint8_t*>(key_bytes);
    const uint32_t nbits = len * 8;
    TrieNode* p = root;
    uint32_t b = p->bit;
    while (b < nbits) {
        TrieNode* q = p->child[key_bit(key, b)];
        if (!q) break;
        // A representative item of q's subtree: items first, else child 0, else child 1.
        const TrieNode* walk = q;
        while (!walk->item) walk = walk->child[0] ? walk->child[0] : walk->child[1];
        const TrieItem* item = walk->item;
        FM_ASSERT(item);
        // Only the bytes up to q's branch bit matter, clamped so a shorter key is never read past
        // its end.
        uint32_t compare = (q->bit + 7) / 8;
        if (compare > len) compare = len;
        uint32_t d = uint32_t(differing_bit_index(key, trie_item_key(item), compare));
        // The key agrees with q's whole subtree up to q's bit, so the walk descends.
        if (d >= q->bit) {
            p = q;
            b = q->bit;
            continue;
        }
        // Split q at bit d: its old content moves one level down.
        TrieNode* copy = new_node();
        *copy = *q;
        uint32_t side = key_bit(trie_item_key(item), d);
        q->item = nullptr;
        q->child[side] = copy;
        q->child[side ^ 1] = nullptr;
        q->bit = d;
        p = q;
        b = d;
        break;
    }
    // When the key ended exactly at the split bit (it is a prefix of stored keys), b equals nbits
    // and q itself takes the item below.
    if (b < nbits) {
        TrieNode* leaf = new_node();
        leaf->bit = nbits;
        p->child[key_bit(key, p->bit)] = leaf;
        p = leaf;
    }
    // An equal key keeps its block; only its value changes.
    if (!p->item) {
        auto* item = static_cast<TrieItem*>(std::malloc(size_t(len) + sizeof(TrieItem)));
        if (!item) engine_out_of_memory("trie out of memory");
        item->value = value;
        item->len = int32_t(len);
        if (len) std::memcpy(trie_item_key(item), key, len);
        p->item = item;
    }
    p->item->value = value;
    // Every call counts, replacements included.
    trie_stats_num_values++;
}

// Each child is freed only after its own subtree is freed.
void trie_destroy(TrieNode* node) {
    if (!node) return;
    std::free(node->item);
    node->item = nullptr;
    for (int i = 0; i < 2; ++i) {
        if (node->child[i]) {
            trie_destroy(node->child[i]);
            std::free(node->child[i]);
            node->child[i] = nullptr;
        }
    }
}

}  // namespace fm
