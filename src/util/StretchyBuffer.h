#pragma once
// Stretchy buffers: growable arrays passed around as a plain pointer to their first element.
// In front of the first element lie two signed 32-bit integers, the capacity and then the count;
// the heap block starts at the capacity. A null pointer is a valid empty buffer. Buffers grow by
// 1.5 times. Elements must be trivially copyable (the block moves with realloc) and need no more
// than 8-byte alignment (the header is 8 bytes).
//
// Running out of memory (or past 2^31 - 1 elements) prints "sb out of memory" and stops the
// program: no caller ever sees a buffer it could write through.
#include <cstdint>
#include <type_traits>

#include "util/Assert.h"

namespace fm {

// Makes room for at least `increment` more elements of `itemsize` bytes; returns the new buffer.
void* sb__growf(void* sb, int increment, int itemsize);

template <class T>
inline int32_t* sb__header(T* sb) {
    return reinterpret_cast<int32_t*>(const_cast<std::remove_const_t<T>*>(sb)) - 2;
}

template <class T>
inline int32_t sb_count(T* sb) {
    return sb ? sb__header(sb)[1] : 0;
}

template <class T>
inline int32_t sb_capacity(T* sb) {
    return sb ? sb__header(sb)[0] : 0;
}

// Ensures room for `n` more elements without changing the count.
template <class T>
inline void sb_reserve_more(T*& sb, int n) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8, "stretchy buffers hold plain data");
    if (!sb || sb_count(sb) + int64_t(n) > sb_capacity(sb)) sb = static_cast<T*>(sb__growf(sb, n, int(sizeof(T))));
}

template <class T, class U>
inline void sb_push(T*& sb, U&& value) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8, "stretchy buffers hold plain data");
    T copy = static_cast<U&&>(value);  // the value may live in the buffer itself
    if (!sb || sb_count(sb) == sb_capacity(sb)) sb = static_cast<T*>(sb__growf(sb, 1, int(sizeof(T))));
    int32_t* header = sb__header(sb);
    sb[header[1]] = copy;
    header[1]++;
}

// Appends `n` uninitialised elements and returns a pointer to the first of them.
template <class T>
inline T* sb_add(T*& sb, int n) {
    sb_reserve_more(sb, n);
    int32_t* header = sb__header(sb);
    T* first = sb + header[1];
    header[1] += n;
    return first;
}

template <class T>
inline T& sb_last(T* sb) {
    FM_ASSERT(sb_count(sb) > 0);
    return sb[sb_count(sb) - 1];
}

// Popping is a decrement of the count.
template <class T>
inline void sb_pop(T* sb) {
    FM_ASSERT(sb_count(sb) > 0);
    sb__header(sb)[1]--;
}

// Sets the count (at most the capacity); 0 empties the buffer and keeps its memory.
template <class T>
inline void sb_set_count(T* sb, int32_t count) {
    if (!sb) {
        FM_ASSERT(count == 0);
        return;
    }
    FM_ASSERT(count >= 0 && count <= sb_capacity(sb));
    sb__header(sb)[1] = count;
}

void sb__free(void* sb);

template <class T>
inline void sb_free(T*& sb) {
    if (sb) sb__free(const_cast<std::remove_const_t<T>*>(sb));
    sb = nullptr;
}

}  // namespace fm
