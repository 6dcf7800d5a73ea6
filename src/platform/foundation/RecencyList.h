#pragma once
// Entries by key in the order of their last use: the one list behind the program's least-recently-used caches (the
// picture cache, the engine's text layout caches and its frame caches). It keeps the order and finds entries; what
// goes and when (a count, a byte budget, entries still in use, the frame that used them) is the cache's. Not
// thread-safe: a cache shared between threads holds its own lock around it. Header only.
#include <cstddef>
#include <list>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace fm {

// The `Hash` of a RecencyList whose keys have an order and no hash: they are found through a std::map.
struct OrderedKeys {};

template <class Key, class Value, class Hash = std::hash<Key>>
class RecencyList {
public:
    using Item = std::pair<const Key, Value>;
    using iterator = typename std::list<Item>::iterator;

    // The entry under `key`, or end(); finding it is no use.
    iterator find(const Key& key) {
        auto found = index_.find(key);
        return found == index_.end() ? items_.end() : found->second;
    }
    // Makes the entry the most recently used.
    void use(iterator it) { items_.splice(items_.begin(), items_, it); }
    // The entry under `key`, made the most recently used, or end().
    iterator use(const Key& key) {
        iterator it = find(key);
        if (it != items_.end()) use(it);
        return it;
    }
    // A new entry under `key`, the most recently used, made from `args`; where one is there already it is made the most
    // recently used and answered as it is (second: false).
    template <class... Args>
    std::pair<iterator, bool> emplace(const Key& key, Args&&... args) {
        if (iterator it = use(key); it != items_.end()) return {it, false};
        items_.emplace_front(std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Args>(args)...));
        index_.emplace(key, items_.begin());
        return {items_.begin(), true};
    }
    // Takes the entry out; answers the entry that was used just before it (end() after the least recently used).
    iterator erase(iterator it) {
        index_.erase(it->first);
        return items_.erase(it);
    }
    bool erase(const Key& key) {
        iterator it = find(key);
        if (it == items_.end()) return false;
        erase(it);
        return true;
    }

    // Most recently used first; the least recently used is the last.
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    Item& leastRecentlyUsed() { return items_.back(); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    using Index = std::conditional_t<std::is_same_v<Hash, OrderedKeys>, std::map<Key, iterator>,
                                     std::unordered_map<Key, iterator, Hash>>;
    std::list<Item> items_;
    Index index_;
};

}  // namespace fm
