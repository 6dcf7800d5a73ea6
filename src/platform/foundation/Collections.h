#pragma once
// Collection helpers over std::vector, in the manner of the platform's array categories. "Nil" means a null
// pointer, an empty shared_ptr, an empty optional or a null Value. Predicates see a copy of the vector taken
// first, so they may change the original.
#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

namespace fm {

namespace collections_detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};

template <typename T>
bool isNil(const T& v) {
    if constexpr (std::is_pointer_v<T> || IsSharedPtr<T>::value)
        return v == nullptr;
    else if constexpr (IsOptional<T>::value)
        return !v.has_value();
    else if constexpr (std::is_same_v<T, Value>)
        return v.isNull();
    else
        return false;
}

template <typename T>
const void* identity(const T& v) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<const void*>(v);
    else if constexpr (IsSharedPtr<T>::value)
        return static_cast<const void*>(v.get());
    else if constexpr (std::is_same_v<T, Value>)
        return v.isObject() ? static_cast<const void*>(v.asObject().get()) : nullptr;
    else
        return nullptr;
}

template <typename T>
struct Unwrapped {
    using type = T;
};
template <typename U>
struct Unwrapped<std::optional<U>> {
    using type = U;
};
}  // namespace collections_detail

// The items for which the predicate answers true, in order.
template <typename T, typename Pred>
std::vector<T> filter(const std::vector<T>& items, Pred pred) {
    const std::vector<T> copy = items;
    std::vector<T> out;
    for (const T& item : copy)
        if (pred(item)) out.push_back(item);
    return out;
}

// The first item for which the predicate answers true, or an empty T (nil) when there is none.
template <typename T, typename Pred>
T match(const std::vector<T>& items, Pred pred) {
    const std::vector<T> copy = items;
    for (const T& item : copy)
        if (pred(item)) return item;
    return T{};
}

// Whether some item passes the predicate.
template <typename T, typename Pred>
bool contains(const std::vector<T>& items, Pred pred) {
    const std::vector<T> copy = items;
    return std::any_of(copy.begin(), copy.end(), pred);
}

// Whether the object itself (by identity) is in the vector of pointers, shared_ptrs or object Values.
template <typename T, typename U>
bool containsObjectIdenticalTo(const std::vector<T>& items, const U& object) {
    const void* wanted = collections_detail::identity(object);
    if (!wanted) return false;
    return std::any_of(items.begin(), items.end(),
                       [&](const T& item) { return collections_detail::identity(item) == wanted; });
}

// The non-nil results of the function, in order (optionals are unwrapped).
template <typename T, typename F>
auto flatMap(const std::vector<T>& items, F f) {
    using R = std::decay_t<decltype(f(std::declval<const T&>()))>;
    using Out = typename collections_detail::Unwrapped<R>::type;
    const std::vector<T> copy = items;
    std::vector<Out> out;
    for (const T& item : copy) {
        R r = f(item);
        if (collections_detail::isNil(r)) continue;
        if constexpr (collections_detail::IsOptional<R>::value)
            out.push_back(std::move(*r));
        else
            out.push_back(std::move(r));
    }
    return out;
}

// Folds the items: accumulated = transform(item, accumulated), starting from `initial`.
template <typename T, typename A, typename F>
A reduce(const std::vector<T>& items, A initial, F transform) {
    for (const T& item : items) initial = transform(item, std::move(initial));
    return initial;
}

// Removes every item equal to one that passes the test.
template <typename T, typename Pred>
void removeObjectsPassingTest(std::vector<T>& items, Pred pred) {
    const std::vector<T> passing = filter(items, pred);
    if (passing.empty()) return;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const T& item) {
                                   return std::find(passing.begin(), passing.end(), item) != passing.end();
                               }),
                items.end());
}

// Appends the object unless it is nil.
template <typename T, typename U>
void addObjectIfNotNil(std::vector<T>& items, U&& object) {
    if (collections_detail::isNil(object)) return;
    items.push_back(std::forward<U>(object));
}

}  // namespace fm
