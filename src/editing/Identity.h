#pragma once
// Lists of shared objects searched by identity (the pointer), as the editing operations compare model objects.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "model/FMLayer.h"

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

}  // namespace fm
