#pragma once
// FM_UNDER_SANITIZER is 1 in programs built with a sanitizer that brings its own allocator and memory layout
// (address, thread or memory), else 0. GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FM_UNDER_SANITIZER 1
#endif
#endif
#ifndef FM_UNDER_SANITIZER
#define FM_UNDER_SANITIZER 0
#endif
