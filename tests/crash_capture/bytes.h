/*
 * Bytes builds test fixtures by appending values to one growing vector, with each appender
 * returning the builder so calls can be chained. put copies a value's host representation, so u16,
 * u32 and u64 come out little-endian on the x86-64 hosts these tests run on. set32 and set64 patch
 * bytes already written, and address turns an offset into a pointer that fixtures can read in
 * place.
 */
#pragma once
// A little-endian byte builder for hand-made fixtures (DWARF sections and expressions, compact unwind tables,
// Mach-O images).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

struct Bytes {
    std::vector<uint8_t> data;

    Bytes() = default;
    Bytes(std::initializer_list<uint8_t> bytes) : data(bytes) {}
    Bytes& u8(uint8_t v) {
        data.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return put(&v, 2); }
    Bytes& u32(uint32_t v) { return put(&v, 4); }
    Bytes& u64(uint64_t v) { return put(&v, 8); }
    // Emits 7 bits per byte, low bits first, with the high bit set while more follow: 300 gives AC
    // 02, and 0 still gives one 00 byte.
    Bytes& uleb(uint64_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            data.push_back(v != 0 ? b | 0x80 : b);
        } while (v != 0);
        return *this;
    }
    // Stops once the rest is pure sign and bit 6 of the last byte agrees with it: -1 gives 7F,
    // while 64 gives C0 00 because 0x40 alone would read back as negative.
    Bytes& sleb(int64_t v) {
        for (;;) {
            uint8_t b = v & 0x7F;
            v >>= 7;
            bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
            data.push_back(done ? b : b | 0x80);
            if (done) return *this;
        }
    }
    // Writes size() + 1 bytes, so the terminating NUL is part of the fixture.
    Bytes& str(const std::string& s) { return put(s.c_str(), s.size() + 1); }
    Bytes& add(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    Bytes& align(size_t n) {
        while (data.size() % n) data.push_back(0);
        return *this;
    }
    Bytes& put(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return *this;
    }
    void set32(size_t at, uint32_t v) { memcpy(&data[at], &v, 4); }
    void set64(size_t at, uint64_t v) { memcpy(&data[at], &v, 8); }
    size_t size() const { return data.size(); }
    // Any later append may reallocate the vector, so an address taken earlier must not be used
    // after the builder grows.
    uint64_t address(size_t offset = 0) const { return reinterpret_cast<uintptr_t>(data.data()) + offset; }
};
