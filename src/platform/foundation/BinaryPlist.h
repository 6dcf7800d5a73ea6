#pragma once
// Binary property lists ("bplist00"): a linear-time writer and a bounds-checked, non-recursive reader.
//
// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer (offset size, object
// reference size, object count, top object, offset of the table). Containers hold object references
// (indexes into the offset table), so the same object may be referenced many times.
//
// The writer is a builder: objects are added one by one and containers refer to objects added before or
// reserved for later (`reserve` + `set...`). Strings, numbers and UIDs are stored once per distinct value.
// The object order is the order of creation, so output is deterministic.
//
// The reader never follows references by itself: it answers "what is object N" and "what is reference i of
// container N", checking every offset, size, count and reference against the data, so damaged or hostile
// input (overlapping objects, references that loop) cannot make it read out of bounds or recurse.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm::bplist {

class Writer {
public:
    using Ref = uint32_t;

    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Ref addNull();
    Ref addBool(bool v);
    Ref addInteger(int64_t v);  // 1, 2, 4 or 8 bytes; negative numbers 8
    Ref addReal(double v);      // 8-byte real
    Ref addFloat(float v);      // 4-byte real
    Ref addDate(double secondsSinceReferenceDate);
    Ref addString(std::string_view utf8);           // ASCII when possible, else UTF-16 (invalid UTF-8 becomes U+FFFD)
    Ref addData(const void* bytes, size_t length);  // copied
    Ref addData(const Value& data);                 // shares the value's bytes (kept alive until the writer goes)
    Ref addData(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);  // shares bytes `owner` keeps
    Ref addUID(uint64_t uid);
    Ref addArray(const Ref* refs, size_t count);
    Ref addDictionary(const Ref* keys, const Ref* values, size_t count);

    // A placeholder to be filled by exactly one of the set calls before finish (it stays null otherwise).
    Ref reserve();
    void setArray(Ref slot, const Ref* refs, size_t count);
    void setDictionary(Ref slot, const Ref* keys, const Ref* values, size_t count);
    void setUID(Ref slot, uint64_t uid);
    void setData(Ref slot, const Value& data);  // shares the value's bytes, as addData does

    size_t objectCount() const { return nodes_.size(); }

    // Serialises everything with `top` as the root object.
    std::vector<uint8_t> finish(Ref top) const;
    // The same bytes handed to `emit` piece by piece, in order (data the writer shares handed over from where it
    // lies): never the whole output in memory at once. False once `emit` answered false (nothing more is handed).
    bool finish(Ref top, const std::function<bool(std::span<const uint8_t>)>& emit) const;

private:
    enum class Kind : uint8_t { Null, False, True, Integer, Real, Float, Date, String, Data, UID, Array, Dict };
    struct Node {
        Kind kind;
        bool ascii;      // strings: every byte below 0x80
        uint32_t count;  // containers: number of elements or entries
        uint64_t a;  // numbers and UIDs: the bits; containers: block << 32 | offset in refBlocks_; strings: index into
                     // strings_; data: index into data_
    };
    struct Blob {
        const uint8_t* bytes;
        size_t length;
    };

    struct Layout;
    Layout layout() const;
    // The bytes of an object (a non-ASCII string's with its length in UTF-16 units).
    uint64_t bytesOf(const Node& node, unsigned refSize, uint64_t utf16Units) const;
    template <class Output>
    void write(Ref top, const Layout& layout, Output& out) const;

    Ref push(Node n);
    Ref addContainer(Kind kind, const Ref* first, const Ref* second, size_t count);
    void setContainer(Ref slot, Kind kind, const Ref* first, const Ref* second, size_t count);

    std::vector<Node> nodes_;
    Ref* allocateRefs(size_t count, uint64_t& handle);

    // Container references, in blocks that never move (no copying as the archive grows).
    std::vector<std::unique_ptr<Ref[]>> refBlocks_;
    size_t currentBlock_ = 0;
    size_t blockUsed_ = 0;
    // Unique strings: their bytes one after another, where each starts and ends, and an open-addressing table
    // (slots hold a string's index + 1) from the text to it.
    std::string stringBytes_;
    struct StringSpan {
        size_t offset, length, hash;
    };
    std::vector<StringSpan> strings_;
    std::vector<uint32_t> stringSlots_;
    std::string_view stringAt(size_t index) const {
        return std::string_view(stringBytes_).substr(strings_[index].offset, strings_[index].length);
    }
    std::vector<Blob> data_;
    std::vector<std::unique_ptr<uint8_t[]>> ownedData_;
    std::vector<Value> sharedData_;
    std::vector<std::shared_ptr<const void>> dataOwners_;
    std::vector<Ref> stringRefs_;  // by string index: its node
    std::unordered_map<uint64_t, Ref> integerRefs_, realRefs_, floatRefs_;
    std::vector<Ref> uidRefs_;  // indexed by UID value (dense in keyed archives); larger ones in uidMap_
    std::unordered_map<uint64_t, Ref> uidMap_;
    Ref nullRef_ = UINT32_MAX, falseRef_ = UINT32_MAX, trueRef_ = UINT32_MAX;
};

enum class Type : uint8_t { Null, Bool, Integer, Real, Date, Data, AsciiString, Utf16String, UID, Array, Set, Dict };

// One parsed object header. Payload fields are valid for the object's type only.
struct Object {
    Type type = Type::Null;
    bool boolValue = false;
    bool isFloat = false;  // a 4-byte real
    int64_t integer = 0;   // Integer, and UID (as unsigned bits)
    double real = 0;       // Real and Date
    uint64_t count = 0;    // strings: characters (UTF-16 units for Utf16String); data: bytes; containers: entries
    size_t payload = 0;    // offset of the bytes, characters or references
};

class Reader {
public:
    Reader() = default;
    // Checks the header, the trailer and the offset table's bounds.
    static Expected<Reader> open(const uint8_t* bytes, size_t length);
    // The same checks on the first kHeaderBytes and the last kTrailerBytes of `length` bytes (fewer when there
    // are fewer), for refusing what is no property list before reading the rest: the error open() would give.
    static constexpr size_t kHeaderBytes = 8, kTrailerBytes = 32;
    static std::optional<Error> checkEnds(std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                          uint64_t length);

    uint64_t objectCount() const { return count_; }
    uint64_t topObject() const { return top_; }

    // Parses object `index`; false when the index, its offset or its extent is invalid.
    bool object(uint64_t index, Object& out) const;
    // Reference `i` of an array or set, the key (`i`) or value (`count + i`) of a dictionary; false when it
    // is out of the container or names no object.
    bool ref(const Object& container, uint64_t i, uint64_t& out) const;
    bool keyRef(const Object& dict, uint64_t i, uint64_t& out) const { return ref(dict, i, out); }
    bool valueRef(const Object& dict, uint64_t i, uint64_t& out) const { return ref(dict, dict.count + i, out); }

    // The characters of an ASCII string, unconverted.
    std::string_view asciiView(const Object& s) const {
        return {reinterpret_cast<const char*>(bytes_ + s.payload), static_cast<size_t>(s.count)};
    }
    // Any string as UTF-8 (bytes above 0x7F in "ASCII" strings are read as Latin-1; unpaired surrogates
    // become U+FFFD). False for other types.
    bool string(const Object& s, std::string& out) const;
    const uint8_t* dataBytes(const Object& d) const { return bytes_ + d.payload; }

private:
    bool readCount(size_t& pos, uint8_t low, uint64_t& count) const;

    const uint8_t* bytes_ = nullptr;
    size_t length_ = 0;
    size_t objectsEnd_ = 0;  // objects lie in [8, objectsEnd_): the offset table follows them
    size_t tableOffset_ = 0;
    uint8_t offsetSize_ = 0;
    uint8_t refSize_ = 0;
    uint64_t count_ = 0;
    uint64_t top_ = 0;
};

}  // namespace fm::bplist
