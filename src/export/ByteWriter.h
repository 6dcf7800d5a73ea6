#pragma once
// The viewer binary's output: little-endian numbers gathered in memory and written to the file in large pieces.
// Counts that are known only after their entries are patched in the buffer (`position` / `patch*`), so a section
// is kept in memory until its count is final; `flush` hands the buffer to the file and starts a new one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fm::viewer_binary {

class ByteWriter {
public:
    // Writes to the descriptor (owned by the caller).
    explicit ByteWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushSize * 2); }

    void u8(uint8_t v) { buffer_.push_back(v); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void f32(float v) { put(&v, 4); }
    void f64(double v) { put(&v, 8); }
    void bytes(const void* data, size_t length) { put(data, length); }
    // A colour as the bytes red, green, blue, alpha (the FMColor's uint32, little-endian).
    void color(uint32_t c) {
        u8(uint8_t(c));
        u8(uint8_t(c >> 8));
        u8(uint8_t(c >> 16));
        u8(uint8_t(c >> 24));
    }

    // Where the next byte goes in the buffer (valid until the next flush).
    size_t position() const { return buffer_.size(); }
    void patchU8(size_t at, uint8_t v) { buffer_[at] = v; }
    void patchU32(size_t at, uint32_t v) { std::memcpy(&buffer_[at], &v, 4); }

    // Writes the buffer out when it has grown large (between records, never inside a section being patched).
    bool flushIfLarge() { return buffer_.size() < kFlushSize || flush(); }
    bool flush();
    // Flushes, then writes the bytes straight to the file (large blocks that need no patching).
    bool writeDirect(const void* data, size_t length);
    bool failed() const { return failed_; }
    // The system's error number of the failed write (EIO when the file took nothing), 0 while none failed.
    int failure() const { return failure_; }
    // Bytes handed to the file so far.
    uint64_t written() const { return written_; }

private:
    static constexpr size_t kFlushSize = size_t(1) << 20;
    // Little-endian host (x86-64): numbers are copied as they are in memory.
    void put(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + length);
    }
    int fd_;
    std::vector<uint8_t> buffer_;
    uint64_t written_ = 0;
    bool failed_ = false;
    int failure_ = 0;
};

}  // namespace fm::viewer_binary
