#pragma once
// Lists of shared objects searched by identity (the pointer), as the editing operations compare model objects.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "model/FMLayer.h"
#include "util/Hash.h"

namespace fm {

template <typename T>
bool containsPtr(const std::vector<std::shared_ptr<T>>& list, const void* object) {
    return std::any_of(list.begin(), list.end(), [object](const auto& item) { return item.get() == object; });
}

// The index of the object, kFMNotFound when absent.
template <typename T>
int64_t indexOfPtr(const std::vector<std::shared_ptr<T>>& list, const void* object) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == object) return static_cast<int64_t>(i);
    return kFMNotFound;
}

template <typename T>
void addUnique(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
    if (item && !containsPtr(list, item.get())) list.push_back(item);
}

// The identities of a list's objects, for asking of many objects whether they are in it.
template <typename T>
std::unordered_set<const void*> identitiesOf(const std::vector<std::shared_ptr<T>>& list) {
    std::unordered_set<const void*> set;
    set.reserve(list.size());
    for (const auto& item : list) set.insert(item.get());
    return set;
}

// A set of identities for many objects: open addressing in one array, so that adding an object allocates nothing
// (a selection of tens of thousands of layers is checked without a node each). Null is never a member.
class IdentitySet {
public:
    explicit IdentitySet(size_t expected) {
        size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.assign(capacity, nullptr);
    }
    // True when the object was not yet a member.
    bool insert(const void* object) {
        if (!object) return false;
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const void** slot = find(object);
        if (*slot) return false;
        *slot = object;
        ++count_;
        return true;
    }
    bool contains(const void* object) const { return object && *const_cast<IdentitySet*>(this)->find(object); }

private:
    const void** find(const void* object) {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(fmix64(reinterpret_cast<uintptr_t>(object))) & mask;
        while (slots_[i] && slots_[i] != object) i = (i + 1) & mask;
        return &slots_[i];
    }
    void grow() {
        std::vector<const void*> old(slots_.size() * 2, nullptr);
        old.swap(slots_);
        for (const void* object : old)
            if (object) *find(object) = object;
    }
    std::vector<const void*> slots_;
    size_t count_ = 0;
};

}  // namespace fm
