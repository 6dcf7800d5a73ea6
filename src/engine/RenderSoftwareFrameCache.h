#pragma once
// The cairo route's caches across frames of what is not a picture: shadow masks and their tables
// (RenderSoftwareShadows.cpp) are each one FrameCache with a budget of its own. Picture layers' rasters are entries of
// the process's picture cache (RenderSoftwarePictures.cpp, platform/graphics PictureCache.h), not a cache of their own.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/foundation/RecencyList.h"

namespace fm::software {

// What frames make and later frames may ask for again (shadow masks, their notch tables), by key: those a frame did
// not use are dropped after it, the least recently used first, while the values kept take more than their budget.
// Values are shared, so one a frame holds outlives its entry. Frames of any renderer count (the preview's and a
// recording's).
template <class Key, class Value>
class FrameCache {
public:
    explicit FrameCache(size_t kept_bytes) : kept_bytes_(kept_bytes) {}
    // The value kept for `key`, now used by this frame; null when there is none (or `stale` says it no longer holds).
    template <class Stale>
    std::shared_ptr<const Value> find(const Key& key, Stale&& stale) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (stale(*it->second.value)) {
            forget(it);
            return nullptr;
        }
        used(it);
        return it->second.value;
    }
    std::shared_ptr<const Value> find(const Key& key) {
        return find(key, [](const Value&) { return false; });
    }
    // Keeps `made` (`bytes` large) for `key`, unless a value was kept for it meanwhile, and answers the one kept.
    std::shared_ptr<const Value> put(const Key& key, std::shared_ptr<const Value> made, size_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        auto [it, added] = entries_.emplace(key);
        if (added) {
            it->second.value = std::move(made);
            it->second.bytes = bytes;
            bytes_ += bytes;
        }
        used(it);
        return it->second.value;
    }
    // The value for `key`, made by `make` (which answers it and its size) when none is kept.
    template <class Make>
    std::shared_ptr<const Value> get(const Key& key, Make&& make) {
        if (auto kept = find(key)) return kept;
        auto [made, bytes] = make();
        return put(key, std::move(made), bytes);
    }
    void end_frame() {
        std::lock_guard<std::mutex> guard(lock_);
        // Least recently used first, up to the first entry this frame used.
        while (bytes_ > kept_bytes_ && !entries_.empty() && entries_.leastRecentlyUsed().second.frame != frame_)
            forget(std::prev(entries_.end()));
        ++frame_;
    }

private:
    struct Entry {
        std::shared_ptr<const Value> value;
        size_t bytes = 0;
        uint64_t frame = 0;
    };
    using Entries = RecencyList<Key, Entry, OrderedKeys>;
    // Marks an entry used by this frame (the most recently used).
    void used(typename Entries::iterator it) {
        it->second.frame = frame_;
        entries_.use(it);
    }
    void forget(typename Entries::iterator it) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    const size_t kept_bytes_;
    std::mutex lock_;
    Entries entries_;
    size_t bytes_ = 0;
    uint64_t frame_ = 0;
};

}  // namespace fm::software
