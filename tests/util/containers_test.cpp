/*
 * Tests the stretchy buffer, the open-addressing Map, the Set built from a buffer plus a Map, and
 * the bit trie. A stretchy buffer is a plain element pointer with a capacity and count header just
 * before it, so a null pointer works as an empty buffer. The Map tests read its internal counters
 * and slot finder to pin down growth, tombstones and their reuse. Each structure is also run
 * against a standard container over random operations with fixed seeds, so any failure replays the
 * same way.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/Map.h"
#include "util/StretchyBuffer.h"
#include "util/Trie.h"

namespace fm {
namespace {

// --- Stretchy buffers ---------------------------------------------------------------------------

TEST(StretchyBuffer, GrowthTable) {
    const struct {
        int capacity, count, increment, expected;
    } cases[] = {{0, 0, 1, 1}, {4, 4, 1, 6}, {4, 2, 10, 12}, {1, 1, 1, 2}, {2, 2, 1, 3}, {100, 100, 1, 150}};
    for (const auto& c : cases) {
        int* sb = nullptr;
        if (c.capacity) {
            // Builds a buffer in the row's starting capacity and count before the growth under
            // test.
            sb = static_cast<int*>(sb__growf(nullptr, c.capacity, sizeof(int)));
            sb_set_count(sb, c.count);
        }
        sb = static_cast<int*>(sb__growf(sb, c.increment, sizeof(int)));
        EXPECT_EQ(sb_capacity(sb), c.expected) << c.capacity << "/" << c.count << "+" << c.increment;
        EXPECT_EQ(sb_count(sb), c.count);
        sb_free(sb);
    }
}

TEST(StretchyBuffer, PushCountFreeAndHeader) {
    uint64_t* sb = nullptr;
    EXPECT_EQ(sb_count(sb), 0);
    for (uint64_t i = 0; i < 1000; ++i) sb_push(sb, i * 3);
    ASSERT_EQ(sb_count(sb), 1000);
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(sb[i], i * 3);
    // Capacity, then count, as two 32-bit integers in front of the first element.
    const int32_t* header = reinterpret_cast<const int32_t*>(sb) - 2;
    EXPECT_EQ(header[1], 1000);
    EXPECT_EQ(header[0], sb_capacity(sb));
    sb_push(sb, sb[0]);  // pushing an element of the buffer itself while it grows
    EXPECT_EQ(sb_last(sb), 0u);
    sb_pop(sb);
    EXPECT_EQ(sb_count(sb), 1000);
    // sb_add reserves 5 elements at the end and returns a pointer to the first of them.
    uint64_t* added = sb_add(sb, 5);
    EXPECT_EQ(added, sb + 1000);
    EXPECT_EQ(sb_count(sb), 1005);
    sb_free(sb);
    // sb_free also sets the caller's buffer variable back to null.
    EXPECT_EQ(sb, nullptr);
}

TEST(StretchyBufferDeathTest, OutOfMemoryStopsWithAMessage) {
    int* sb = nullptr;
    sb_push(sb, 1);
    EXPECT_DEATH(
        {
            dup2(2, 1);  // the message goes to standard output
            sb__growf(sb, INT32_MAX, sizeof(int));
        },
        "sb out of memory");
    sb_free(sb);
}

// --- Map ----------------------------------------------------------------------------------------

TEST(Map, ZeroMapIsEmptyAndFirstInsertAllocatesSixteen) {
    Map map{};
    EXPECT_EQ(map_count(&map), 0u);
    // A zero-initialized Map needs no init call: lookups return 0 and nothing is allocated until
    // the first put.
    EXPECT_EQ(map_get(&map, uint64_t(0)), 0u);
    uint64_t out = 99;
    EXPECT_FALSE(map_get_or_remove(&map, 5, &out, true));
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(map_remove_ptr(&map, uint64_t(5)), 0u);
    EXPECT_EQ(map.keys, nullptr);
    EXPECT_EQ(_map_put_u64(&map, 0, 42), 0u);  // key 0 is an ordinary key
    EXPECT_EQ(map.cap, 16u);
    EXPECT_EQ(map_get(&map, uint64_t(0)), 42u);
    map_destroy(&map);
}

TEST(Map, GrowsWhenMoreThanHalfWouldBeUsed) {
    Map map{};
    for (uint64_t k = 1; k <= 8; ++k) _map_put_u64(&map, k, k);
    EXPECT_EQ(map.cap, 16u);
    _map_put_u64(&map, 9, 9);
    // At most half the slots may be used: 8 of 16 is allowed, and the 9th entry doubles the map to
    // 32.
    EXPECT_EQ(map.cap, 32u);
    for (uint64_t k = 1; k <= 9; ++k) EXPECT_EQ(map_get(&map, k), k);
    map_ensure_capacity(&map, 100);
    // Room for 100 at half load takes 200 slots, rounded up to the power of two 256.
    EXPECT_EQ(map.cap, 256u);
    map_ensure_capacity(&map, 3);  // never shrinks
    EXPECT_EQ(map.cap, 256u);
    map_destroy(&map);
}

TEST(Map, PutReportsPreviousValues) {
    Map map{};
    uint64_t old = 0;
    EXPECT_FALSE(_map_put(&map, 7, 70, &old));
    EXPECT_TRUE(_map_put(&map, 7, 71, &old));
    EXPECT_EQ(old, 70u);
    EXPECT_EQ(_map_put_u64(&map, 7, 72), 71u);
    EXPECT_EQ(map_count(&map), 1u);
    _map_put_u64(&map, 8, 0);  // a stored 0 reads like absence through map_get
    // A stored 0 and a missing key both read 0 through map_get; map_contains tells them apart.
    EXPECT_EQ(map_get(&map, uint64_t(8)), 0u);
    EXPECT_TRUE(map_contains(&map, uint64_t(8)));
    map_destroy(&map);
}

// Keys whose start slot in a 16-slot map is `slot`.
std::vector<uint64_t> KeysStartingAt(uint32_t slot, int n) {
    std::vector<uint64_t> keys;
    Map probe{};
    // A one-entry ensure gives an empty 16-slot map, in which _find_entry stops at each key's
    // first probe slot.
    map_ensure_capacity(&probe, 1);
    for (uint64_t k = 1; int(keys.size()) < n; ++k)
        if (_find_entry(&probe, k) == slot) keys.push_back(k);
    map_destroy(&probe);
    return keys;
}

TEST(Map, TombstonesAreReused) {
    Map map{};
    std::vector<uint64_t> keys = KeysStartingAt(3, 2);
    _map_put_u64(&map, keys[0], 1);
    _map_put_u64(&map, keys[1], 2);  // probes past keys[0]'s slot
    const uint32_t slot0 = _find_entry(&map, keys[0]);
    // Removal leaves a tombstone: the live count drops to 1, but the used-slot counter stays at 2.
    EXPECT_EQ(map_remove_ptr(&map, keys[0]), 1u);
    EXPECT_EQ(map_count(&map), 1u);
    EXPECT_EQ(map._tombstone_plus_value_count, 2u);
    EXPECT_FALSE(map_contains(&map, keys[0]));
    EXPECT_EQ(map_get(&map, keys[1]), 2u);  // still found across the tombstone
    // Re-inserting the removed key takes its tombstone back without counting a new slot.
    _map_put_u64(&map, keys[0], 3);
    EXPECT_EQ(map._tombstone_plus_value_count, 2u);
    EXPECT_EQ(_find_entry(&map, keys[0]), slot0);
    // Another key whose probe path crosses a tombstone takes the tombstone's slot.
    map_remove_ptr(&map, keys[0]);
    // With the same scan order, third[0] and third[1] are keys[0] and keys[1], and third[2] is the
    // next key that starts at slot 3.
    std::vector<uint64_t> third = KeysStartingAt(3, 3);
    _map_put_u64(&map, third[2], 4);
    // Probing from slot 3, it meets the tombstone first and claims it, so the used-slot counter
    // stays at 2.
    EXPECT_EQ(_find_entry(&map, third[2]), slot0);
    EXPECT_EQ(map._tombstone_plus_value_count, 2u);
    map_destroy(&map);
}

TEST(Map, ChurnWithNewKeysClearsTombstonesWithoutGrowing) {
    // One live entry, a new key each time: tombstones fill the map, and it is rebuilt at the same capacity.
    Map map{};
    uint64_t key = 1000;
    _map_put_u64(&map, key, 1);
    uint32_t largest = map.cap, fewestTombstonesLeft = UINT32_MAX;
    // Each round adds one more tombstone, so the used-slot counter would pass half of 16 within a
    // few rounds unless the map cleared them.
    for (int i = 0; i < 200000; ++i) {
        map_remove_ptr(&map, key);
        ++key;
        _map_put_u64(&map, key, uint64_t(i));
        largest = std::max(largest, map.cap);
        fewestTombstonesLeft = std::min(fewestTombstonesLeft, map._tombstone_plus_value_count);
    }
    EXPECT_EQ(largest, 16u);
    EXPECT_EQ(fewestTombstonesLeft, 1u);  // a rebuild left the live entry alone
    EXPECT_EQ(map_count(&map), 1u);
    EXPECT_EQ(map_get(&map, key), 199999u);

    // With more live entries than a quarter of the slots, a map full of tombstones grows instead.
    Map busy{};
    for (uint64_t k = 0; k < 5; ++k) _map_put_u64(&busy, k, k);
    // Stops at the first change of capacity, which the next check requires to be a doubling.
    for (uint64_t k = 5; busy.cap == 16; ++k) {
        map_remove_ptr(&busy, k - 5);
        _map_put_u64(&busy, k, k);
    }
    EXPECT_EQ(busy.cap, 32u);
    EXPECT_EQ(map_count(&busy), 5u);
    map_destroy(&map);
    map_destroy(&busy);
}

TEST(Map, RemoveAllKeepsCapacityAndDestroyResets) {
    Map map{};
    for (uint64_t k = 0; k < 100; ++k) _map_put_u64(&map, k, k + 1);
    uint32_t cap = map.cap;
    map_remove_all(&map);
    EXPECT_EQ(map.cap, cap);
    EXPECT_EQ(map_count(&map), 0u);
    EXPECT_EQ(map._tombstone_plus_value_count, 0u);
    for (uint32_t i = 0; i < map.cap; ++i) ASSERT_EQ(map.states[i], MAP_SLOT_EMPTY);
    map_destroy(&map);
    const Map zero{};
    // Destroy leaves the struct byte for byte equal to a zero Map, the same state the first Map
    // test starts from.
    EXPECT_EQ(std::memcmp(&map, &zero, sizeof map), 0);
    _map_put_u64(&map, 1, 2);  // usable again
    EXPECT_EQ(map_get(&map, uint64_t(1)), 2u);
    map_destroy(&map);
}

TEST(Map, AgreesWithUnorderedMapOverRandomOperations) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937_64 rng(seed);
        Map map{};
        std::unordered_map<uint64_t, uint64_t> reference;
        // A small key universe (with 0) gives many hits, removals and tombstone reuse; the large
        // one adds fresh keys that churn through tombstones and growth.
        const uint64_t universe = seed == 1 ? 64 : seed == 2 ? 5000 : UINT64_MAX;
        for (int op = 0; op < 200000; ++op) {
            uint64_t key = universe == UINT64_MAX ? rng() : rng() % universe;
            // Key 0 is forced about once in a thousand operations, so it also turns up in the full
            // 64-bit universe.
            if (rng() % 1000 == 0) key = 0;
            const uint64_t value = rng();
            // Two sixths of the operations put, one sixth removes through map_get_or_remove, and
            // the other three sixths only read.
            switch (rng() % 6) {
            case 0:
            case 1: {
                uint64_t old = 0;
                const bool present = _map_put(&map, key, value, &old);
                auto it = reference.find(key);
                ASSERT_EQ(present, it != reference.end());
                if (present) {
                    ASSERT_EQ(old, it->second);
                }
                reference[key] = value;
                break;
            }
            case 2: {
                auto it = reference.find(key);
                uint64_t got = 0;
                const bool found = map_get_or_remove(&map, key, &got, true);
                ASSERT_EQ(found, it != reference.end());
                if (found) {
                    ASSERT_EQ(got, it->second);
                    reference.erase(it);
                }
                break;
            }
            default: {
                auto it = reference.find(key);
                ASSERT_EQ(map_contains(&map, key), it != reference.end());
                ASSERT_EQ(map_get(&map, key), it == reference.end() ? 0 : it->second);
            }
            }
            ASSERT_EQ(map_count(&map), reference.size());
            // The used-slot counter, tombstones included, never exceeds half the capacity after
            // any operation.
            ASSERT_LE(map._tombstone_plus_value_count, map.cap / 2);
            if (op % 50000 == 49999) map_remove_all(&map), reference.clear();
        }
        size_t visited = 0;
        map_for_each(&map, [&](uint64_t k, uint64_t v) {
            ++visited;
            // reference.at throws on any key the reference lacks, which fails the test; the count
            // check below requires as many visits as reference entries.
            ASSERT_EQ(reference.at(k), v);
        });
        EXPECT_EQ(visited, reference.size());
        map_destroy(&map);
    }
}

TEST(MapDeathTest, GetOrRemoveNeedsAMap) { EXPECT_DEATH(map_get_or_remove(nullptr, 1, nullptr, false), "map"); }

// --- Set ----------------------------------------------------------------------------------------

void* P(uintptr_t v) { return reinterpret_cast<void*>(v * 16); }

TEST(Set, AddRemoveSwapsLastIntoGap) {
    Set set{};
    EXPECT_TRUE(set_add(&set, P(1)));
    EXPECT_TRUE(set_add(&set, P(2)));
    EXPECT_TRUE(set_add(&set, P(3)));
    EXPECT_FALSE(set_add(&set, P(2)));
    EXPECT_EQ(set_count(&set), 3u);
    EXPECT_TRUE(set_remove(&set, P(2)));
    ASSERT_EQ(set_count(&set), 2u);
    EXPECT_EQ(set.items_sb[0], P(1));
    // Removing P(2) moved the last member, P(3), into index 1, and the index map was updated to
    // match.
    EXPECT_EQ(set.items_sb[1], P(3));
    EXPECT_EQ(map_get(&set.item_to_index_map, P(3)), 1u);
    EXPECT_FALSE(set_remove(&set, P(2)));
    EXPECT_TRUE(set_remove(&set, P(3)));  // the last member: nothing moves
    EXPECT_EQ(set_count(&set), 1u);
    // With one member, a hint of 100 sizes the array for 101 and the map for twice that, keeping
    // it at most half full.
    set_hint_additional_capacity(&set, 100);
    EXPECT_GE(sb_capacity(set.items_sb), 101);
    EXPECT_GE(set.item_to_index_map.cap, 202u);
    set_destroy(&set);
    EXPECT_EQ(set.items_sb, nullptr);
    EXPECT_EQ(set.item_to_index_map.cap, 0u);
    EXPECT_DEATH(set_add(&set, nullptr), "Can't store NULL in set");
}

TEST(Set, AgreesWithUnorderedSetOverRandomOperations) {
    std::mt19937 rng(5);
    Set set{};
    std::unordered_set<void*> reference;
    for (int op = 0; op < 100000; ++op) {
        // P(1) to P(700) are 700 distinct non-null pointers, so adds and removes often hit items
        // already present.
        void* item = P(1 + rng() % 700);
        if (rng() % 2)
            ASSERT_EQ(set_add(&set, item), reference.insert(item).second);
        else
            ASSERT_EQ(set_remove(&set, item), reference.erase(item) == 1);
        ASSERT_EQ(set_count(&set), reference.size());
        if (op % 1000 == 0) {
            // The dense array holds exactly the members and the map knows each one's index.
            std::unordered_set<void*> listed(set.items_sb, set.items_sb + sb_count(set.items_sb));
            ASSERT_EQ(listed, reference);
            for (int32_t i = 0; i < sb_count(set.items_sb); ++i)
                ASSERT_EQ(map_get(&set.item_to_index_map, set.items_sb[i]), uint64_t(i));
        }
    }
    set_destroy(&set);
}

// --- Trie ---------------------------------------------------------------------------------------

bool TrieFind(const TrieNode* root, const void* key, uint32_t len, uint64_t* value) {
    // Walks down from the root: a node whose bit equals the key's length in bits and that holds an
    // item stores a key of that length; the full bytes are compared there, since the path tests
    // only some bits.
    const auto* k = static_cast<const uint8_t*>(key);
    const TrieNode* n = root;
    while (n) {
        if (n->bit == len * 8 && n->item) {
            if (n->item->len == int32_t(len) && std::memcmp(trie_item_key(n->item), k, len) == 0) {
                *value = n->item->value;
                return true;
            }
            return false;
        }
        // A node that tests a bit past the key's end can lead only to longer keys, so the search
        // misses.
        if (n->bit >= len * 8) return false;
        // Bit n is bit n & 7 of byte n / 8, counted from the least significant end, and it picks
        // the child.
        n = n->child[(k[n->bit / 8] >> (n->bit & 7)) & 1];
    }
    return false;
}

TEST(Trie, DifferingBitIndex) {
    const uint8_t a = 0x01, b = 0x03;
    // 0x01 and 0x03 first differ in bit 1, counting from the least significant bit of each byte.
    EXPECT_EQ(differing_bit_index(&a, &b, 1), 1);
    const uint8_t x[4] = {1, 2, 3, 4};
    EXPECT_EQ(differing_bit_index(x, x, 4), 32);
    EXPECT_EQ(differing_bit_index(x, x, 0), 0);
    const uint8_t y[4] = {1, 2, 3, 0x14};
    // 0x04 and 0x14 differ in bit 4 of byte 3, so the index is 3 × 8 + 4 = 28.
    EXPECT_EQ(differing_bit_index(x, y, 4), 28);
}

TEST(Trie, SplitsPrefixesAndReplacements) {
    TrieNode root{};
    const uint8_t k1[4] = {1, 0, 0, 0}, k3[4] = {3, 0, 0, 0};
    const uint64_t nodes0 = trie_stats_num_nodes, values0 = trie_stats_num_values;
    trie_add(&root, k1, 4, 10);
    trie_add(&root, k3, 4, 30);
    // Root -> bit 0 branch holds the split node at bit 1 with both leaves below it.
    const TrieNode* split = root.child[1];
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->bit, 1u);
    EXPECT_EQ(split->item, nullptr);
    ASSERT_NE(split->child[0], nullptr);
    ASSERT_NE(split->child[1], nullptr);
    EXPECT_EQ(split->child[0]->item->value, 10u);
    EXPECT_EQ(split->child[1]->item->value, 30u);
    // Three new nodes, the split node and two leaves; the root belongs to the test and is not
    // counted.
    EXPECT_EQ(trie_stats_num_nodes - nodes0, 3u);
    EXPECT_EQ(trie_stats_mem % sizeof(TrieNode), 0u);

    // An existing key: the value is replaced and no node is allocated.
    trie_add(&root, k3, 4, 33);
    EXPECT_EQ(trie_stats_num_nodes - nodes0, 3u);
    // The value counter grew by 3 for three adds, so the replacement still counted as one.
    EXPECT_EQ(trie_stats_num_values - values0, 3u);
    uint64_t v = 0;
    ASSERT_TRUE(TrieFind(&root, k3, 4, &v));
    EXPECT_EQ(v, 33u);

    // A proper prefix of an existing key lives on the split node itself.
    TrieNode prefix_root{};
    const uint8_t longer[3] = {5, 6, 7}, shorter[2] = {5, 6};
    trie_add(&prefix_root, longer, 3, 1);
    trie_add(&prefix_root, shorter, 2, 2);
    // Bit 0 of the byte 5 is set, so both keys go under child[1]; shorter ends at bit 16, where
    // longer continues, so one node at bit 16 holds shorter's item and leads on to longer.
    const TrieNode* node = prefix_root.child[1];
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->item, nullptr);
    EXPECT_EQ(node->bit, 16u);
    EXPECT_EQ(node->item->len, 2);
    EXPECT_EQ(node->item->value, 2u);
    EXPECT_TRUE(TrieFind(&prefix_root, longer, 3, &v));
    EXPECT_EQ(v, 1u);

    trie_destroy(&root);
    trie_destroy(&prefix_root);
    // trie_destroy frees the nodes below the root and nulls its children, but leaves the root
    // itself to the caller.
    EXPECT_EQ(root.child[0], nullptr);
    EXPECT_EQ(root.child[1], nullptr);
}

TEST(Trie, AgreesWithAMapOverRandomKeys) {
    std::mt19937 rng(3);
    TrieNode root{};
    std::unordered_map<std::string, uint64_t> reference;
    for (int i = 0; i < 5000; ++i) {
        // Lengths 0 to 5 include the empty key, and only 1 + 4 + 16 + 64 + 256 + 1024 = 1365
        // distinct keys exist, so many of the 5000 adds replace a value.
        std::string key(size_t(rng() % 6), '\0');
        for (char& c : key) c = char(rng() % 4);  // a small alphabet: many shared prefixes
        const uint64_t value = rng();
        trie_add(&root, key.data(), uint32_t(key.size()), value);
        reference[key] = value;
    }
    for (const auto& [key, value] : reference) {
        uint64_t found = 0;
        ASSERT_TRUE(TrieFind(&root, key.data(), uint32_t(key.size()), &found)) << key.size();
        ASSERT_EQ(found, value);
    }
    trie_destroy(&root);
}

}  // namespace
}  // namespace fm
