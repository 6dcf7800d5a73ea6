/*
 * Writes and reads the binary property list format. Writer collects objects as nodes in the order
 * they are added; a Ref is a node's index, and equal nulls, booleans, integers, reals, floats,
 * strings and UIDs share one node. Containers keep their refs in pooled blocks. finish() first
 * runs layout() to size every object, then write() emits the header, the objects, the offset table
 * and the trailer, either into one buffer of exact size or piece by piece through an emit
 * callback. Reader::open checks only the header and trailer; object(), ref() and string() then
 * decode single objects on demand, bounding each against the object area.
 */
#include "platform/foundation/BinaryPlist.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>

namespace fm::bplist {

namespace {

constexpr uint8_t kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
// As write() fills it: six zero bytes, the offset size, the ref size, then the object count, the
// top object and the table offset, each 8 bytes big-endian.
constexpr size_t kTrailerSize = 32;

// Bytes of a UID: 1, 2, 4 or 8, as the platform's writers choose them.
uint8_t sizeFor(uint64_t v) {
    // For example, 300 needs 2 bytes. Values are rounded up to a power of two, unlike bytesNeeded.
    if (v < (uint64_t(1) << 8)) return 1;
    if (v < (uint64_t(1) << 16)) return 2;
    if (v < (uint64_t(1) << 32)) return 4;
    return 8;
}

// Bytes of references and offsets: as few as hold the value (readers take any width from 1 to 8).
uint8_t bytesNeeded(uint64_t v) {
    // For example, 70000 needs 3 bytes.
    uint8_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

// A marker byte plus, for counts of 15 and more, the count as an integer object.
inline size_t markerSize(uint64_t count) {
    // For 15 and more, the size is the marker plus the integer object that putUnsigned writes (a
    // marker and 1, 2, 4 or 8 bytes), giving 3, 4, 6 or 10. For example, a count of 300 takes 4
    // bytes.
    if (count < 15) return 1;
    return count < (uint64_t(1) << 8) ? 3 : count < (uint64_t(1) << 16) ? 4 : count < (uint64_t(1) << 32) ? 6 : 10;
}

inline void putBE(uint8_t*& p, uint64_t v, unsigned n) {
    // Fills the bytes from last to first, so the lowest byte lands last; for example, 0x0102 with
    // n = 2 gives 01 02. It then moves p past them.
    for (unsigned i = n; i-- > 0;) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
    p += n;
}

inline uint64_t getBE(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// An unsigned integer object (also used for counts of 15 and more).
inline void putUnsigned(uint8_t*& p, uint64_t v) {
    // The marker's low nibble is the base-2 logarithm of the byte count (1, 2, 4, 8), which
    // readCount decodes as `1 << (m & 0x0F)`.
    if (v < (uint64_t(1) << 8)) {
        *p++ = 0x10;
        putBE(p, v, 1);
    } else if (v < (uint64_t(1) << 16)) {
        *p++ = 0x11;
        putBE(p, v, 2);
    } else if (v < (uint64_t(1) << 32)) {
        *p++ = 0x12;
        putBE(p, v, 4);
    } else {
        *p++ = 0x13;
        putBE(p, v, 8);
    }
}

inline void putMarker(uint8_t*& p, uint8_t type, uint64_t count) {
    // The type goes in the high nibble and a small count in the low nibble. A low nibble of 0x0F
    // says that an integer object holding the count follows.
    if (count < 15) {
        *p++ = static_cast<uint8_t>(type | count);
    } else {
        *p++ = static_cast<uint8_t>(type | 0x0F);
        putUnsigned(p, count);
    }
}

// Decodes one code point of UTF-8 at s[i]; invalid or truncated sequences give U+FFFD and consume one byte.
inline uint32_t nextCodePoint(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t need;
    uint32_t cp, min;
    // The lead byte picks how many continuation bytes follow and the smallest code point that
    // length may encode.
    if ((c & 0xE0) == 0xC0) {
        need = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        need = 3, cp = c & 0x07, min = 0x10000;
    } else {
        // Each failure consumes only the bad byte, so the next byte is tried as a new start.
        ++i;
        return 0xFFFD;
    }
    // This is the number of bytes after the lead byte; fewer than needed means the sequence is cut
    // off.
    if (s.size() - i - 1 < need) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k <= need; ++k) {
        uint8_t cc = b(i + k);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past U+10FFFF and surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += need + 1;
    return cp;
}

size_t utf16Length(std::string_view s) {
    size_t n = 0;
    // Must count exactly what putUtf16 writes, since layout() sizes strings with this and write()
    // fills them with that; both go through nextCodePoint, so replaced bytes count as one unit
    // each.
    for (size_t i = 0; i < s.size();) n += nextCodePoint(s, i) >= 0x10000 ? 2 : 1;
    return n;
}

void putUtf16(uint8_t*& p, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = nextCodePoint(s, i);
        if (cp >= 0x10000) {
            // For example, U+1F600 leaves 0xF600, which gives the pair D83D DE00.
            cp -= 0x10000;
            putBE(p, 0xD800 + (cp >> 10), 2);
            putBE(p, 0xDC00 + (cp & 0x3FF), 2);
        } else {
            putBE(p, cp, 2);
        }
    }
}

inline void appendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Writer

Writer::Writer() {
    // Small archives (a log, a pasteboard item) are common: start small, grow by doubling.
    nodes_.reserve(128);
    strings_.reserve(64);
    stringRefs_.reserve(64);
    stringBytes_.reserve(1024);
    // A slot holds a string's index plus one, and 0 marks it empty. The size must stay a power of
    // two, because probing masks with size - 1.
    stringSlots_.assign(128, 0);
}
Writer::~Writer() = default;

// The node's index is its Ref, and the node order is the order of objects and offsets in the
// output.
Writer::Ref Writer::push(Node n) {
    nodes_.push_back(n);
    return static_cast<Ref>(nodes_.size() - 1);
}

Writer::Ref Writer::addNull() {
    // UINT32_MAX means not added yet; after that, every null shares one node.
    if (nullRef_ == UINT32_MAX) nullRef_ = push({Kind::Null, false, 0, 0});
    return nullRef_;
}

Writer::Ref Writer::addBool(bool v) {
    Ref& r = v ? trueRef_ : falseRef_;
    if (r == UINT32_MAX) r = push({v ? Kind::True : Kind::False, false, 0, 0});
    return r;
}

Writer::Ref Writer::addInteger(int64_t v) {
    // Integers are keyed by their bit pattern.
    auto [it, inserted] = integerRefs_.try_emplace(static_cast<uint64_t>(v), 0);
    if (inserted) it->second = push({Kind::Integer, false, 0, static_cast<uint64_t>(v)});
    return it->second;
}

// Keyed by bits, so 0.0 and -0.0 get separate nodes, while NaNs with the same bits share one.
Writer::Ref Writer::addReal(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    auto [it, inserted] = realRefs_.try_emplace(bits, 0);
    if (inserted) it->second = push({Kind::Real, false, 0, bits});
    return it->second;
}

Writer::Ref Writer::addFloat(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    auto [it, inserted] = floatRefs_.try_emplace(bits, 0);
    if (inserted) it->second = push({Kind::Float, false, 0, bits});
    return it->second;
}

Writer::Ref Writer::addDate(double seconds) {
    uint64_t bits;
    std::memcpy(&bits, &seconds, 8);
    // Dates are not deduplicated: each call adds a node.
    return push({Kind::Date, false, 0, bits});
}

Writer::Ref Writer::addString(std::string_view utf8) {
    const size_t hash = std::hash<std::string_view>()(utf8);
    size_t mask = stringSlots_.size() - 1;
    size_t slot = hash & mask;
    // Open addressing with linear probing. The stored hash is compared before the bytes.
    for (; stringSlots_[slot]; slot = (slot + 1) & mask) {
        const size_t index = stringSlots_[slot] - 1;
        if (strings_[index].hash == hash && stringAt(index) == utf8) return stringRefs_[index];
    }
    // ASCII text is written as it is; any byte of 0x80 or more makes the string UTF-16 in the
    // output.
    bool ascii = true;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    strings_.push_back({stringBytes_.size(), utf8.size(), hash});
    stringBytes_.append(utf8);
    const Ref ref = push({Kind::String, ascii, 0, strings_.size() - 1});
    stringRefs_.push_back(ref);
    // The probe loop stopped at an empty slot, which is where the new string goes.
    stringSlots_[slot] = static_cast<uint32_t>(strings_.size());
    if (strings_.size() * 2 > stringSlots_.size()) {
        // Half full: twice the slots, every string placed again.
        stringSlots_.assign(stringSlots_.size() * 2, 0);
        mask = stringSlots_.size() - 1;
        // After doubling, the load stays at most half, so each probe here reaches an empty slot.
        for (size_t i = 0; i < strings_.size(); ++i) {
            size_t s = strings_[i].hash & mask;
            while (stringSlots_[s]) s = (s + 1) & mask;
            stringSlots_[s] = static_cast<uint32_t>(i + 1);
        }
    }
    return ref;
}

Writer::Ref Writer::addData(const void* bytes, size_t length) {
    // The bytes are copied. A zero-length blob still gets an allocation of one byte.
    auto copy = std::make_unique<uint8_t[]>(length ? length : 1);
    if (length) std::memcpy(copy.get(), bytes, length);
    data_.push_back({copy.get(), length});
    ownedData_.push_back(std::move(copy));
    return push({Kind::Data, false, 0, data_.size() - 1});
}

Writer::Ref Writer::addData(const Value& data) {
    // The blob points at the bytes of the Value held in sharedData_.
    sharedData_.push_back(data);
    const Value::Bytes& b = sharedData_.back().asData();
    data_.push_back({b.data(), b.size()});
    return push({Kind::Data, false, 0, data_.size() - 1});
}

Writer::Ref Writer::addData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    // The bytes are not copied; keeping `owner` with the writer is what holds them.
    dataOwners_.push_back(std::move(owner));
    data_.push_back({bytes.data(), bytes.size()});
    return push({Kind::Data, false, 0, data_.size() - 1});
}

Writer::Ref Writer::addUID(uint64_t uid) {
    // UIDs below 2^26 are deduplicated through a vector indexed by the UID, which grows to at
    // least uid + 1 or to twice its size. Larger UIDs go through a map.
    if (uid < (uint64_t(1) << 26)) {
        if (uid >= uidRefs_.size()) uidRefs_.resize(std::max<size_t>(uid + 1, uidRefs_.size() * 2), UINT32_MAX);
        Ref& r = uidRefs_[uid];
        if (r == UINT32_MAX) r = push({Kind::UID, false, 0, uid});
        return r;
    }
    auto [it, inserted] = uidMap_.try_emplace(uid, 0);
    if (inserted) it->second = push({Kind::UID, false, 0, uid});
    return it->second;
}

Writer::Ref Writer::addContainer(Kind kind, const Ref* first, const Ref* second, size_t count) {
    // The container's node is pushed before its refs are stored, so it follows any children that
    // were added before it.
    Ref r = push({Kind::Null, false, 0, 0});
    setContainer(r, kind, first, second, count);
    return r;
}

Writer::Ref* Writer::allocateRefs(size_t count, uint64_t& handle) {
    // A block holds 2^18 refs; containers of more than 2^16 refs get a block of exactly their
    // size. A handle is the block index shifted left by 32, ORed with the offset in the block:
    // block 2, offset 100 gives (2 << 32) | 100. write() splits it again.
    constexpr size_t kBlock = size_t(1) << 18;
    if (count > kBlock / 4) {  // large containers get a block of their own
        refBlocks_.push_back(std::unique_ptr<Ref[]>(new Ref[count]));
        handle = uint64_t(refBlocks_.size() - 1) << 32;
        return refBlocks_.back().get();
    }
    // When the current block cannot take `count`, its rest is left unused and a new block starts.
    if (refBlocks_.empty() || blockUsed_ + count > kBlock) {
        refBlocks_.push_back(std::unique_ptr<Ref[]>(new Ref[kBlock]));
        currentBlock_ = refBlocks_.size() - 1;
        blockUsed_ = 0;
    }
    handle = (uint64_t(currentBlock_) << 32) | blockUsed_;
    Ref* p = refBlocks_[currentBlock_].get() + blockUsed_;
    blockUsed_ += count;
    return p;
}

void Writer::setContainer(Ref slot, Kind kind, const Ref* first, const Ref* second, size_t count) {
    // A dictionary stores its keys, then its values, in one run of 2 × count refs.
    size_t total = second ? 2 * count : count;
    uint64_t handle = 0;
    // Empty containers allocate nothing and keep handle 0; write() reads no refs when the count is
    // 0.
    Ref* p = total ? allocateRefs(total, handle) : nullptr;
    if (count) {
        std::memcpy(p, first, count * sizeof(Ref));
        if (second) std::memcpy(p + count, second, count * sizeof(Ref));
    }
    Node& n = nodes_[slot];
    n.kind = kind;
    n.count = static_cast<uint32_t>(count);
    n.a = handle;
}

Writer::Ref Writer::addArray(const Ref* refs, size_t count) { return addContainer(Kind::Array, refs, nullptr, count); }

Writer::Ref Writer::addDictionary(const Ref* keys, const Ref* values, size_t count) {
    return addContainer(Kind::Dict, keys, values, count);
}

// Pushes a placeholder null node for setArray, setDictionary, setData or setUID to fill in later.
// This lets a ref be handed out before its content is ready.
Writer::Ref Writer::reserve() { return push({Kind::Null, false, 0, 0}); }

void Writer::setArray(Ref slot, const Ref* refs, size_t count) {
    setContainer(slot, Kind::Array, refs, nullptr, count);
}

void Writer::setDictionary(Ref slot, const Ref* keys, const Ref* values, size_t count) {
    setContainer(slot, Kind::Dict, keys, values, count);
}

void Writer::setData(Ref slot, const Value& data) {
    sharedData_.push_back(data);
    const Value::Bytes& b = sharedData_.back().asData();
    data_.push_back({b.data(), b.size()});
    Node& n = nodes_[slot];
    n.kind = Kind::Data;
    n.a = data_.size() - 1;
}

// Unlike addUID, this node is not entered in the UID tables, so it is not shared with later addUID
// calls.
void Writer::setUID(Ref slot, uint64_t uid) {
    Node& n = nodes_[slot];
    n.kind = Kind::UID;
    n.a = uid;
}

namespace {

// Where a writer's bytes go. `room(n)` answers n bytes at the output's current position for the caller to fill at
// once; `copy` puts bytes there; `tableAt` answers the space the offset table is filled in as the objects are
// written, and `table` puts it at the current position.

// The whole output in one buffer of its exact size (the offset table filled in its place).
struct WholeOutput {
    uint8_t* const base;
    uint8_t* p = base;
    static bool stopped() { return false; }
    uint8_t* room(size_t n) {
        uint8_t* at = p;
        p += n;
        return at;
    }
    void copy(const uint8_t* bytes, size_t n) {
        if (n) std::memcpy(p, bytes, n);
        p += n;
    }
    // Offsets are written straight into the table's final place while the objects are written, so
    // table() only moves p past it.
    uint8_t* tableAt(uint64_t offset, size_t) { return base + offset; }
    void table(const uint8_t*, size_t n) { p += n; }
};

// The output handed over piece by piece: small objects gathered in a buffer of a chunk, large data handed over from
// where it lies.
struct PieceOutput {
    // Output is gathered in chunks of 1 MiB.
    static constexpr size_t kChunk = size_t(1) << 20;
    explicit PieceOutput(const std::function<bool(std::span<const uint8_t>)>& emit) : emit(emit), buffer(kChunk) {}
    const std::function<bool(std::span<const uint8_t>)>& emit;
    std::vector<uint8_t> buffer;
    size_t used = 0;
    bool failed = false;
    std::vector<uint8_t> offsets;

    bool stopped() const { return failed; }
    void hand(const uint8_t* bytes, size_t n) {
        // After the first emit that returns false, nothing more is handed over, and stopped()
        // makes write() end its loop.
        if (!failed && n && !emit(std::span<const uint8_t>(bytes, n))) failed = true;
    }
    void flush() {
        hand(buffer.data(), used);
        used = 0;
    }
    uint8_t* room(size_t n) {
        // Flushes when the buffered bytes would not fit; the buffer grows only for a single
        // request larger than it.
        if (buffer.size() - used < n) {
            flush();
            if (buffer.size() < n) buffer.resize(n);  // (one object larger than a chunk: a long text, a container)
        }
        uint8_t* at = buffer.data() + used;
        used += n;
        return at;
    }
    void copy(const uint8_t* bytes, size_t n) {
        // Pieces up to a quarter chunk are copied into the buffer. Larger ones flush the buffer
        // first to keep the order, then are handed over from where they lie.
        if (n <= kChunk / 4) {
            if (n) std::memcpy(room(n), bytes, n);
            return;
        }
        flush();
        hand(bytes, n);
    }
    // The table is built here apart from the output, then copied after the objects by table().
    uint8_t* tableAt(uint64_t, size_t n) {
        offsets.resize(n);
        return offsets.data();
    }
    void table(const uint8_t* bytes, size_t n) { copy(bytes, n); }
};

}  // namespace

struct Writer::Layout {
    unsigned refSize = 0;
    unsigned offsetSize = 0;
    uint64_t tableOffset = 0;
    uint64_t total = 0;
    // Kept in node order so that write() reads each length back instead of recounting.
    std::vector<uint32_t> utf16Units;  // of the non-ASCII strings, in order
};

uint64_t Writer::bytesOf(const Node& node, unsigned refSize, uint64_t utf16Units) const {
    switch (node.kind) {
    case Kind::Null:
    case Kind::False:
    case Kind::True: return 1;
    // Negative integers always take 8 bytes; others take 1, 2, 4 or 8 by sizeFor. For example, -1
    // takes 9 bytes and 300 takes 3.
    case Kind::Integer: return 1 + (static_cast<int64_t>(node.a) < 0 ? 8 : sizeFor(node.a));
    case Kind::Real:
    case Kind::Date: return 9;
    case Kind::Float: return 5;
    case Kind::String: {
        // Non-ASCII strings count UTF-16 units, two bytes each, and the marker carries the unit
        // count.
        if (!node.ascii) return markerSize(utf16Units) + 2 * utf16Units;
        const size_t length = stringAt(node.a).size();
        return markerSize(length) + length;
    }
    case Kind::Data: return markerSize(data_[node.a].length) + data_[node.a].length;
    case Kind::UID: return 1 + sizeFor(node.a);
    case Kind::Array: return markerSize(node.count) + uint64_t(node.count) * refSize;
    case Kind::Dict: return markerSize(node.count) + uint64_t(node.count) * 2 * refSize;
    }
    return 0;
}

Writer::Layout Writer::layout() const {
    // The size of every object, so that the output is laid out (and, whole, allocated once at its exact size).
    Layout layout;
    const size_t n = nodes_.size();
    // Sized from the node count; for example, 300 nodes make 2-byte refs.
    layout.refSize = bytesNeeded(n);
    uint64_t pos = sizeof kMagic;
    for (size_t i = 0; i < n; ++i) {
        const Node& node = nodes_[i];
        uint64_t units = 0;
        if (node.kind == Kind::String && !node.ascii) {
            units = utf16Length(stringAt(node.a));
            layout.utf16Units.push_back(static_cast<uint32_t>(units));
        }
        pos += bytesOf(node, layout.refSize, units);
    }
    layout.tableOffset = pos;
    // The offset width comes from the table's start, which is larger than any object's offset.
    layout.offsetSize = bytesNeeded(pos);
    // For example, three 1-byte objects give pos 11, 1-byte offsets and a total of 11 + 3 + 32 =
    // 46.
    layout.total = pos + uint64_t(n) * layout.offsetSize + kTrailerSize;
    return layout;
}

template <class Output>
void Writer::write(Ref top, const Layout& layout, Output& out) const {
    const size_t n = nodes_.size();
    const unsigned refSize = layout.refSize;
    const unsigned offsetSize = layout.offsetSize;
    out.copy(kMagic, sizeof kMagic);
    uint64_t pos = sizeof kMagic;
    size_t nextUtf16 = 0;
    uint8_t* const tableStart = out.tableAt(layout.tableOffset, size_t(n) * offsetSize);
    uint8_t* table = tableStart;
    for (size_t i = 0; i < n && !out.stopped(); ++i) {
        const Node& node = nodes_[i];
        // Each object's offset goes into the table just before the object itself.
        putBE(table, pos, offsetSize);
        const uint64_t units = node.kind == Kind::String && !node.ascii ? layout.utf16Units[nextUtf16++] : 0;
        const uint64_t bytes = bytesOf(node, refSize, units);
        pos += bytes;
        // Data and ASCII text are copied from where they lie (large data handed over as it is, in pieces).
        if (node.kind == Kind::Data) {
            const Blob& b = data_[node.a];
            uint8_t* p = out.room(markerSize(b.length));
            putMarker(p, 0x40, b.length);
            out.copy(b.bytes, b.length);
            continue;
        }
        if (node.kind == Kind::String && node.ascii) {
            const std::string_view s = stringAt(node.a);
            uint8_t* p = out.room(markerSize(s.size()));
            putMarker(p, 0x50, s.size());
            out.copy(reinterpret_cast<const uint8_t*>(s.data()), s.size());
            continue;
        }
        // Exactly `bytes` bytes are reserved and then filled, so bytesOf and the cases below must
        // agree byte for byte.
        uint8_t* p = out.room(bytes);
        switch (node.kind) {
        case Kind::Null: *p++ = 0x00; break;
        case Kind::False: *p++ = 0x08; break;
        case Kind::True: *p++ = 0x09; break;
        case Kind::Integer: {
            int64_t v = static_cast<int64_t>(node.a);
            // Negative values always use the 8-byte marker, as bytesOf counts them.
            if (v < 0) {
                *p++ = 0x13;
                putBE(p, node.a, 8);
            } else {
                putUnsigned(p, node.a);
            }
            break;
        }
        case Kind::Real:
            *p++ = 0x23;
            putBE(p, node.a, 8);
            break;
        case Kind::Float:
            *p++ = 0x22;
            putBE(p, node.a, 4);
            break;
        case Kind::Date:
            *p++ = 0x33;
            putBE(p, node.a, 8);
            break;
        case Kind::String:
            putMarker(p, 0x60, units);
            putUtf16(p, stringAt(node.a));
            break;
        case Kind::Data: break;  // above
        case Kind::UID: {
            uint64_t v = node.a;
            unsigned size = sizeFor(v);
            *p++ = static_cast<uint8_t>(0x80 | (size - 1));
            putBE(p, v, size);
            break;
        }
        case Kind::Array:
        case Kind::Dict: {
            putMarker(p, node.kind == Kind::Array ? 0xA0 : 0xD0, node.count);
            size_t refs = size_t(node.count) * (node.kind == Kind::Dict ? 2 : 1);
            // Splits the handle from allocateRefs into a block index (high 32 bits) and an offset.
            const Ref* r = refs == 0 ? nullptr : refBlocks_[node.a >> 32].get() + (node.a & 0xFFFFFFFFu);
            // Separate loops for 1- and 2-byte refs; wider refs go through putBE.
            switch (refSize) {
            case 1:
                for (size_t k = 0; k < refs; ++k) *p++ = static_cast<uint8_t>(r[k]);
                break;
            case 2:
                for (size_t k = 0; k < refs; ++k) {
                    p[0] = static_cast<uint8_t>(r[k] >> 8);
                    p[1] = static_cast<uint8_t>(r[k]);
                    p += 2;
                }
                break;
            default:
                for (size_t k = 0; k < refs; ++k) putBE(p, r[k], refSize);
                break;
            }
            break;
        }
        }
    }
    if (out.stopped()) return;
    // The bytes written must match the sizes layout() computed.
    assert(pos == layout.tableOffset);
    out.table(tableStart, size_t(n) * offsetSize);
    uint8_t* p = out.room(kTrailerSize);
    // The trailer: six zero bytes, then the sizes and three 8-byte fields in the order checkEnds
    // reads them.
    std::memset(p, 0, 6);
    p += 6;
    *p++ = static_cast<uint8_t>(offsetSize);
    *p++ = static_cast<uint8_t>(refSize);
    putBE(p, n, 8);
    putBE(p, top, 8);
    putBE(p, layout.tableOffset, 8);
}

std::vector<uint8_t> Writer::finish(Ref top) const {
    const Layout laidOut = layout();
    // A single allocation of the exact size that layout() computed.
    std::vector<uint8_t> bytes(static_cast<size_t>(laidOut.total));
    WholeOutput out{bytes.data()};
    write(top, laidOut, out);
    assert(out.p == bytes.data() + bytes.size());
    return bytes;
}

bool Writer::finish(Ref top, const std::function<bool(std::span<const uint8_t>)>& emit) const {
    const Layout laidOut = layout();
    PieceOutput out(emit);
    write(top, laidOut, out);
    // The last partial chunk goes out here; the result is false if any emit returned false.
    out.flush();
    return !out.stopped();
}

// ---------------------------------------------------------------------------------------------------------
// Reader

static_assert(Reader::kHeaderBytes == sizeof kMagic && Reader::kTrailerBytes == kTrailerSize);

// Needs only the first and last bytes plus the total length, so the ends can be checked before
// everything is read.
std::optional<Error> Reader::checkEnds(std::span<const uint8_t> head, std::span<const uint8_t> tail, uint64_t length) {
    auto damaged = [](const char* why) {
        return Error(errors::kFablemarkDomain, -1, "The archive is damaged.",
                     std::string("The data is not a valid binary property list: ") + why + ".");
    };
    // The smallest archive is the 8-byte header, one object byte, one offset byte and the 32-byte
    // trailer: 42 bytes.
    if (length < sizeof kMagic + 1 + 1 + kTrailerSize || head.size() < sizeof kMagic || tail.size() < kTrailerSize)
        return damaged("it is too short");
    if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return damaged("the header is missing");
    const uint8_t* t = tail.data() + tail.size() - kTrailerSize;
    const uint8_t offsetSize = t[6], refSize = t[7];
    const uint64_t count = getBE(t + 8, 8), top = getBE(t + 16, 8), table = getBE(t + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return damaged("the trailer is invalid");
    const uint64_t tableEnd = length - kTrailerSize;
    // The table must start after the header and end before the trailer.
    if (table <= sizeof kMagic || table >= tableEnd) return damaged("the offset table is out of bounds");
    // The division keeps count × offsetSize from overflowing while checking that the table fits
    // before the trailer.
    if (count == 0 || count > (tableEnd - table) / offsetSize)
        return damaged("the object count does not fit the offset table");
    if (top >= count) return damaged("the top object does not exist");
    return std::nullopt;
}

Expected<Reader> Reader::open(const uint8_t* bytes, size_t length) {
    // Null bytes count as empty, so checkEnds reports the archive as too short.
    const std::span<const uint8_t> all(bytes, bytes ? length : 0);
    if (auto damaged = checkEnds(all.first(std::min(all.size(), sizeof kMagic)),
                                 all.last(std::min(all.size(), kTrailerSize)), all.size()))
        return *damaged;
    const uint8_t* t = bytes + length - kTrailerSize;
    Reader r;
    r.bytes_ = bytes;
    r.length_ = length;
    r.offsetSize_ = t[6];
    r.refSize_ = t[7];
    r.count_ = getBE(t + 8, 8);
    r.top_ = getBE(t + 16, 8);
    r.tableOffset_ = static_cast<size_t>(getBE(t + 24, 8));
    // Objects must lie between the header and the offset table; every bound below uses this end.
    r.objectsEnd_ = r.tableOffset_;
    return r;
}

// A low nibble of 0x0F means the count follows as an integer object of 1, 2, 4 or 8 bytes (markers
// 0x10 to 0x13); any other marker fails.
bool Reader::readCount(size_t& pos, uint8_t low, uint64_t& count) const {
    if (low != 0x0F) {
        count = low;
        return true;
    }
    if (pos >= objectsEnd_) return false;
    uint8_t m = bytes_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return false;
    unsigned n = 1u << (m & 0x0F);
    // This is subtraction rather than pos + n, because pos < objectsEnd_ is already known.
    if (objectsEnd_ - pos - 1 < n) return false;
    count = getBE(bytes_ + pos + 1, n);
    pos += 1 + n;
    return true;
}

bool Reader::object(uint64_t index, Object& o) const {
    if (index >= count_) return false;
    // checkEnds has verified that the table holds count_ entries, so this read stays in bounds;
    // the offset itself must then point into the object area.
    const uint64_t offset = getBE(bytes_ + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < sizeof kMagic || offset >= objectsEnd_) return false;
    size_t pos = static_cast<size_t>(offset);
    const uint8_t marker = bytes_[pos++];
    const uint8_t low = marker & 0x0F;
    const size_t end = objectsEnd_;
    // True when n bytes remain between pos and the end of the object area.
    auto fits = [&](uint64_t n) { return n <= end - pos; };
    o = Object{};
    switch (marker >> 4) {
    case 0x0:
        if (marker == 0x00) {
            o.type = Type::Null;
        } else if (marker == 0x08 || marker == 0x09) {
            o.type = Type::Bool;
            o.boolValue = marker == 0x09;
        } else {
            return false;
        }
        return true;
    case 0x1: {
        // A low nibble of 0 to 4 gives 1, 2, 4, 8 or 16 bytes.
        if (low > 4) return false;
        unsigned n = 1u << low;
        if (!fits(n)) return false;
        o.type = Type::Integer;
        if (n <= 8) {
            uint64_t v = getBE(bytes_ + pos, n);
            o.integer = static_cast<int64_t>(v);  // 1, 2, 4 bytes unsigned; 8 bytes signed
        } else {
            // 16 bytes: a 128-bit signed number; only values that fit in 64 bits are accepted (unsigned ones
            // above INT64_MAX keep their bits).
            uint64_t hi = getBE(bytes_ + pos, 8), lo = getBE(bytes_ + pos + 8, 8);
            // Accepted when hi is zero, or when hi is all ones and lo's sign bit is set: a
            // negative value that fits.
            if (hi != 0 && !(hi == UINT64_MAX && (lo >> 63))) return false;
            o.integer = static_cast<int64_t>(lo);
        }
        // The payload is the position just after the marker (and after any count).
        o.payload = pos;
        return true;
    }
    case 0x2:
        if (low == 2) {
            if (!fits(4)) return false;
            uint32_t bits = static_cast<uint32_t>(getBE(bytes_ + pos, 4));
            float f;
            std::memcpy(&f, &bits, 4);
            o.real = f;
            o.isFloat = true;
        } else if (low == 3) {
            if (!fits(8)) return false;
            uint64_t bits = getBE(bytes_ + pos, 8);
            std::memcpy(&o.real, &bits, 8);
        } else {
            return false;
        }
        o.type = Type::Real;
        o.payload = pos;
        return true;
    case 0x3: {
        // Only marker 0x33, an 8-byte double, is taken as a date.
        if (marker != 0x33 || !fits(8)) return false;
        uint64_t bits = getBE(bytes_ + pos, 8);
        std::memcpy(&o.real, &bits, 8);
        o.type = Type::Date;
        o.payload = pos;
        return true;
    }
    case 0x4:
    case 0x5:
    case 0x6: {
        uint64_t count;
        if (!readCount(pos, low, count)) return false;
        uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        // The count is in units: bytes for data and ASCII, 2-byte units for UTF-16.
        if (count > (end - pos) / unit) return false;
        o.type = (marker >> 4) == 0x4 ? Type::Data : (marker >> 4) == 0x5 ? Type::AsciiString : Type::Utf16String;
        o.count = count;
        o.payload = pos;
        return true;
    }
    case 0x8: {
        // n is 1 to 16 bytes; any bytes before the last 8 must be zero, and the last (up to) 8
        // give the value.
        unsigned n = low + 1u;
        if (!fits(n)) return false;
        for (unsigned k = 0; k + 8 < n; ++k)
            if (bytes_[pos + k] != 0) return false;
        unsigned take = n > 8 ? 8 : n;
        o.type = Type::UID;
        o.integer = static_cast<int64_t>(getBE(bytes_ + pos + (n - take), take));
        o.payload = pos;
        return true;
    }
    case 0xA:
    case 0xC:
    case 0xD: {
        uint64_t count;
        if (!readCount(pos, low, count)) return false;
        // A dictionary holds count key refs followed by count value refs.
        uint64_t per = uint64_t(refSize_) * ((marker >> 4) == 0xD ? 2 : 1);
        if (count > (end - pos) / per) return false;
        // Sets (0xC) are read, though Writer only writes arrays (0xA0) and dictionaries (0xD0).
        o.type = (marker >> 4) == 0xA ? Type::Array : (marker >> 4) == 0xC ? Type::Set : Type::Dict;
        o.count = count;
        o.payload = pos;
        return true;
    }
    default: return false;
    }
}

bool Reader::ref(const Object& c, uint64_t i, uint64_t& out) const {
    // For a dictionary, indexes 0 to count - 1 are keys and count to 2 × count - 1 are values.
    uint64_t total = c.type == Type::Dict ? c.count * 2 : c.count;
    if ((c.type != Type::Array && c.type != Type::Set && c.type != Type::Dict) || i >= total) return false;
    out = getBE(bytes_ + c.payload + i * refSize_, refSize_);
    // A ref is valid only when it names an existing object.
    return out < count_;
}

bool Reader::string(const Object& s, std::string& out) const {
    out.clear();
    const uint8_t* p = bytes_ + s.payload;
    if (s.type == Type::AsciiString) {
        bool plain = true;
        // Pure ASCII is copied directly. Otherwise each byte is taken as a Latin-1 code point, so
        // 0xE9 becomes C3 A9.
        for (uint64_t i = 0; i < s.count && plain; ++i) plain = p[i] < 0x80;
        if (plain) {
            out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(s.count));
        } else {
            out.reserve(s.count * 2);
            for (uint64_t i = 0; i < s.count; ++i) appendUtf8(p[i], out);  // bytes above 0x7F as Latin-1
        }
        return true;
    }
    if (s.type != Type::Utf16String) return false;
    out.reserve(s.count);
    for (uint64_t i = 0; i < s.count; ++i) {
        uint32_t u = (uint32_t(p[2 * i]) << 8) | p[2 * i + 1];
        // A high surrogate followed by a low one makes one code point, and both units are
        // consumed.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.count) {
            uint32_t v = (uint32_t(p[2 * i + 2]) << 8) | p[2 * i + 3];
            if (v >= 0xDC00 && v <= 0xDFFF) {
                appendUtf8(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), out);
                ++i;
                continue;
            }
        }
        // Lone surrogates become U+FFFD.
        appendUtf8(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, out);
    }
    return true;
}

}  // namespace fm::bplist
