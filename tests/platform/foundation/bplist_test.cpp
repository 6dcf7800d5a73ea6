/*
 * Checks the binary property list writer and reader. Each test builds bytes with Writer, or by
 * hand with Layout, opens them with Reader::open and reads objects back by number through object,
 * ref and string. trailerField and tableOffset read the 32-byte trailer that Layout::build lays
 * out: six zero bytes, the offset width, the reference width, then the object count, the top
 * object and the table position, each eight bytes big-endian. Hand layouts let a test put in
 * encodings and trailer values that Writer would not make, so that each refusal by the reader is
 * checked one change at a time. The last test gives KeyedUnarchiver an archive whose references
 * loop.
 */
#include "platform/foundation/BinaryPlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/foundation/KeyedArchive.h"

namespace fm::bplist {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian field of size bytes that starts at position at within the last 32 bytes. For
// example, 24 with size 8 is the table position, 6 with size 1 is the offset width, and 8 with
// size 8 is the object count. The buffer must hold at least 32 bytes.
uint64_t trailerField(const Bytes& b, size_t at, size_t size) {
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | b[b.size() - 32 + at + i];
    return v;
}
uint64_t tableOffset(const Bytes& b) { return trailerField(b, 24, 8); }

// The encoded bytes of a single-object property list's only object.
Bytes onlyObject(const Bytes& b) { return Bytes(b.begin() + 8, b.begin() + static_cast<ptrdiff_t>(tableOffset(b))); }

// Lays out a property list by hand: raw object encodings, then the offset table and the trailer.
struct Layout {
    // Raw encodings, laid back to back after the 8-byte header; an entry's index is its object
    // number.
    std::vector<Bytes> objects;
    // Both widths go into the trailer, but build also uses offsetSize for every table entry;
    // refSize is only written, never applied.
    uint8_t offsetSize = 1, refSize = 1;
    uint64_t top = 0;
    // When set, these replace the count or table position that build would compute, which makes
    // trailers that disagree with the bytes.
    std::optional<uint64_t> count, table;  // overrides

    // Header, objects, one big-endian offset of offsetSize bytes per object, then the trailer.
    // Width bytes beyond eight are written as leading zeros, so an offsetSize of 9 still gives a
    // table the reader can look at and refuse.
    Bytes build() const {
        Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<uint64_t> offsets;
        for (const Bytes& o : objects) {
            // An object's offset is the output size before it is appended, so the first object
            // sits at 8, right after the header.
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        // The table starts right after the last object; this is the position the trailer gets
        // unless table overrides it.
        uint64_t t = out.size();
        for (uint64_t o : offsets)
            for (int i = offsetSize - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<uint8_t>(o >> (8 * i)) : 0);
        // The six unused trailer bytes come first, which is why trailerField finds the offset
        // width at 6 and the reference width at 7.
        out.insert(out.end(), 6, 0);
        out.push_back(offsetSize);
        out.push_back(refSize);
        auto put64 = [&](uint64_t v) {
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        // The three 8-byte fields complete the 32-byte trailer: 6 + 1 + 1 + 8 + 8 + 8.
        put64(count.value_or(objects.size()));
        put64(top);
        put64(table.value_or(t));
        return out;
    }
};

// Non-negative values take 1, 2, 4 or 8 bytes after the marker, whichever is the smallest that
// holds them: 4294967296 does not fit in four bytes, so it takes eight. The negative cases take
// eight bytes of two's complement, so -1 is eight 0xFF bytes.
TEST(BinaryPlist, IntegersTakeTheFewestBytesAndNegativesEight) {
    struct Case {
        int64_t value;
        Bytes encoding;
    };
    const Case cases[] = {
        {0, {0x10, 0x00}},
        {255, {0x10, 0xFF}},
        {256, {0x11, 0x01, 0x00}},
        {65535, {0x11, 0xFF, 0xFF}},
        {65536, {0x12, 0x00, 0x01, 0x00, 0x00}},
        {4294967295, {0x12, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967296, {0x13, 0, 0, 0, 1, 0, 0, 0, 0}},
        {-1, {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {std::numeric_limits<int64_t>::min(), {0x13, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Writer w;
        // finish takes the top object's Ref and returns the whole file; with a single object, that
        // object is number 0.
        Bytes b = w.finish(w.addInteger(c.value));
        EXPECT_EQ(onlyObject(b), c.encoding) << c.value;
        // Reading the same bytes back checks the other direction for every value.
        auto r = Reader::open(b.data(), b.size());
        ASSERT_TRUE(r.ok());
        Object o;
        ASSERT_TRUE(r->object(0, o));
        EXPECT_EQ(o.type, Type::Integer);
        EXPECT_EQ(o.integer, c.value);
    }
}

// First the exact encoding of each scalar kind, then a read-back of the ones whose decoding is
// more than a byte copy.
TEST(BinaryPlist, RealsStringsAndData) {
    struct Case {
        const char* what;
        std::function<Writer::Ref(Writer&)> add;
        Bytes encoding;
    };
    // Pure ASCII text keeps its bytes; anything else becomes big-endian UTF-16. "é" is one unit,
    // the emoji is two surrogate units, and the invalid byte 0xFF becomes U+FFFD ahead of 'x'. The
    // 15-character string carries its length in a following one-byte integer rather than in the
    // marker.
    const Case cases[] = {
        {"float", [](Writer& w) { return w.addFloat(1.5f); }, {0x22, 0x3F, 0xC0, 0, 0}},
        {"double", [](Writer& w) { return w.addReal(1.5); }, {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"date", [](Writer& w) { return w.addDate(1.5); }, {0x33, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
        {"bool", [](Writer& w) { return w.addBool(true); }, {0x09}},
        {"ascii", [](Writer& w) { return w.addString("abc"); }, {0x53, 'a', 'b', 'c'}},
        {"long ascii",
         [](Writer& w) { return w.addString("0123456789abcde"); },
         {0x5F, 0x10, 0x0F, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e'}},
        {"utf-16", [](Writer& w) { return w.addString("é"); }, {0x61, 0x00, 0xE9}},
        {"surrogate pair", [](Writer& w) { return w.addString("😀"); }, {0x62, 0xD8, 0x3D, 0xDE, 0x00}},
        {"invalid utf-8", [](Writer& w) { return w.addString("\xFFx"); }, {0x62, 0xFF, 0xFD, 0x00, 'x'}},
        {"data", [](Writer& w) { return w.addData("\x01\x02", 2); }, {0x42, 0x01, 0x02}},
        {"uid", [](Writer& w) { return w.addUID(300); }, {0x81, 0x01, 0x2C}},
    };
    for (const Case& c : cases) {
        Writer w;
        // Each case gets its own Writer, so its object is the only one and onlyObject can cut it
        // out.
        Bytes b = w.finish(c.add(w));
        EXPECT_EQ(onlyObject(b), c.encoding) << c.what;
    }

    Writer w;
    // One writer holds all four values, so the reads go through the array's references rather than
    // fixed object numbers.
    Writer::Ref items[] = {w.addFloat(0.1f), w.addString("Écran ✓ 😀"), w.addString("\xFF"), w.addData("xyz", 3)};
    Bytes b = w.finish(w.addArray(items, 4));
    auto r = Reader::open(b.data(), b.size());
    ASSERT_TRUE(r.ok());
    Object a, o;
    uint64_t ref;
    std::string s;
    ASSERT_TRUE(r->object(r->topObject(), a));
    ASSERT_TRUE(r->ref(a, 0, ref) && r->object(ref, o));
    EXPECT_TRUE(o.isFloat);
    // The float is stored in four bytes, so it reads back as the double of 0.1f, which is not 0.1.
    EXPECT_EQ(o.real, double(0.1f));
    ASSERT_TRUE(r->ref(a, 1, ref) && r->object(ref, o) && r->string(o, s));
    EXPECT_EQ(s, "Écran ✓ 😀");
    ASSERT_TRUE(r->ref(a, 2, ref) && r->object(ref, o) && r->string(o, s));
    // The lone 0xFF was written as U+FFFD, so reading it gives that character's UTF-8 bytes.
    EXPECT_EQ(s, "\uFFFD");
    ASSERT_TRUE(r->ref(a, 3, ref) && r->object(ref, o));
    // dataBytes gives the start of the data, and o.count gives its length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->dataBytes(o)), o.count), "xyz");
}

// Object 0 is never read. Objects 1 to 4 are the table's 3-byte offsets, a Latin-1 string, two
// 16-byte integers and a 12-byte UID, which the reader must still decode.
TEST(BinaryPlist, ValuesOfOtherWriters) {
    // ASCII-marked strings with high bytes (read as Latin-1), 16-byte integers, wide UIDs, 3-byte offsets.
    Layout l;
    l.offsetSize = 3;
    l.objects = {{0xA4, 1, 2, 3, 4},
                 {0x52, 'a', 0xE9},
                 {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 5},
                 {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                 {0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}};
    Bytes b = l.build();
    auto r = Reader::open(b.data(), b.size());
    ASSERT_TRUE(r.ok());
    Object o;
    std::string s;
    ASSERT_TRUE(r->object(1, o) && r->string(o, s));
    EXPECT_EQ(s, "aé");
    ASSERT_TRUE(r->object(2, o));
    // The upper eight bytes are zero and the lower eight hold 2^63 + 5, which does not fit in
    // int64. It comes back as those 64 bits, so the test compares it as unsigned.
    EXPECT_EQ(static_cast<uint64_t>(o.integer), (uint64_t(1) << 63) + 5);
    ASSERT_TRUE(r->object(3, o));
    // Sixteen bytes ending in FE are -2 in 128-bit two's complement, a value that fits in 64 bits.
    EXPECT_EQ(o.integer, -2);
    ASSERT_TRUE(r->object(4, o));
    EXPECT_EQ(o.type, Type::UID);
    // Twelve UID bytes, all zero except the last two, read as 0x102.
    EXPECT_EQ(o.integer, 0x102);
}

// For 10, 300 and 70000 integers plus the array, the reference width follows the object count and
// the offset width follows the table position.
TEST(BinaryPlist, ReferenceAndOffsetSizesFollowTheCounts) {
    for (int n : {10, 300, 70000}) {
        Writer w;
        std::vector<Writer::Ref> refs;
        for (int i = 0; i < n; ++i) refs.push_back(w.addInteger(i));
        Bytes b = w.finish(w.addArray(refs.data(), refs.size()));
        uint64_t count = trailerField(b, 8, 8);
        // n distinct integers and the array itself; because the values differ, none of them is
        // shared.
        EXPECT_EQ(count, uint64_t(n) + 1);
        // As few bytes as hold the count and the largest offset: 3-byte references are fine.
        auto needed = [](uint64_t v) { return v < 256 ? 1u : v < 65536 ? 2u : v < (1u << 24) ? 3u : 4u; };
        // The reference width follows the count: 11 objects take 1 byte, 301 take 2, and 70001
        // take 3, since 70001 is at least 65536.
        EXPECT_EQ(trailerField(b, 7, 1), needed(count)) << n;
        uint64_t table = tableOffset(b);
        // The largest offset is below the table position, so the width that holds the table
        // position holds every offset.
        EXPECT_EQ(trailerField(b, 6, 1), needed(table)) << n;
        // The file is the objects up to the table, then one offset per object, then the trailer;
        // for n = 10 that is table + 11 × 1 + 32.
        EXPECT_EQ(b.size(), table + count * trailerField(b, 6, 1) + 32);
        auto r = Reader::open(b.data(), b.size());
        ASSERT_TRUE(r.ok());
        Object a, o;
        uint64_t ref;
        ASSERT_TRUE(r->object(r->topObject(), a));
        // Reading the last element checks that references of the chosen width resolve.
        ASSERT_TRUE(r->ref(a, static_cast<uint64_t>(n - 1), ref) && r->object(ref, o));
        EXPECT_EQ(o.integer, n - 1);
    }
}

// Handed over piece by piece, the output is the same bytes, never whole in memory: shared data goes from where it
// lies, everything else in pieces of at most a chunk (1 MiB) but for single objects larger than that. A piece that
// cannot be taken stops the output there.
TEST(BinaryPlist, ThePiecesAreTheWholeOutput) {
    constexpr size_t kChunk = size_t(1) << 20;
    // Handed over together with its shared_ptr, so the writer can pass these bytes on from where
    // they lie. The callback checks this by comparing the piece's address with picture->data().
    auto picture = std::make_shared<Bytes>(3 * kChunk, uint8_t(0x5A));
    Writer w;
    std::vector<Writer::Ref> items;
    for (int i = 0; i < 70000; ++i) items.push_back(w.addInteger(i));  // 3-byte references, a large array
    items.push_back(w.addData(picture, std::span<const uint8_t>(*picture)));
    // The temporary vector is destroyed at the end of this statement, so the writer must already
    // hold its own copy.
    items.push_back(w.addData(Bytes(400 << 10, 7).data(), 400 << 10));  // copied in, between a quarter and a chunk
    items.push_back(w.addString(std::string(2 * kChunk, 'a')));
    std::string accents;
    for (int i = 0; i < 300000; ++i) accents += "é";
    // Each é is one UTF-16 unit of two bytes: 300000 units make 600,000 bytes.
    items.push_back(w.addString(accents));  // 600,000 bytes of UTF-16
    const Writer::Ref top = w.addArray(items.data(), items.size());
    // The whole output in a single buffer, which the streamed pieces must match byte for byte.
    const Bytes whole = w.finish(top);

    Bytes joined;
    size_t largest = 0;
    bool pictureInPlace = false;
    // The callback form hands over the pieces in order; returning true asks for the next one.
    ASSERT_TRUE(w.finish(top, [&](std::span<const uint8_t> piece) {
        joined.insert(joined.end(), piece.begin(), piece.end());
        // The shared picture must come as a single piece at its own address; every other piece
        // counts towards largest.
        if (piece.data() == picture->data() && piece.size() == picture->size())
            pictureInPlace = true;
        else
            largest = std::max(largest, piece.size());
        return true;
    }));
    EXPECT_EQ(joined, whole);
    EXPECT_TRUE(pictureInPlace) << "the shared data was copied";
    // The 2 MiB string is the largest single object, so no piece may be larger than that.
    EXPECT_LE(largest, 2 * kChunk) << "more than the longest text was handed over at once";

    int handed = 0;
    // The callback refuses the second piece. finish then returns false, and handed shows that no
    // third piece was offered.
    EXPECT_FALSE(w.finish(top, [&](std::span<const uint8_t>) { return ++handed < 2; }));
    EXPECT_EQ(handed, 2);
}

// Adding an equal scalar again returns the same Ref. 0.0 and -0.0 stay apart, as do a double and a
// float of equal value and an integer and a bool; data objects are never shared, even with equal
// bytes.
TEST(BinaryPlist, EqualScalarsAreStoredOnce) {
    Writer w;
    EXPECT_EQ(w.addString("k"), w.addString("k"));
    EXPECT_EQ(w.addInteger(7), w.addInteger(7));
    EXPECT_EQ(w.addUID(3), w.addUID(3));
    EXPECT_EQ(w.addUID(uint64_t(1) << 40), w.addUID(uint64_t(1) << 40));
    EXPECT_EQ(w.addReal(0.5), w.addReal(0.5));
    EXPECT_NE(w.addReal(0.0), w.addReal(-0.0));
    EXPECT_NE(w.addReal(1), w.addFloat(1));
    EXPECT_NE(w.addInteger(1), w.addBool(true));
    EXPECT_NE(w.addData("a", 1), w.addData("a", 1));
}

TEST(BinaryPlist, MalformedContainersAreRefused) {
    Layout good;
    good.objects = {{0x10, 0x01}};
    struct Case {
        const char* what;
        std::function<void(Layout&)> change;
    };
    // Each case changes one trailer field of a good one-integer file. The last case is a table
    // position so large that adding the table's length to it wraps around.
    const Case cases[] = {
        {"offset size 0", [](Layout& l) { l.offsetSize = 0; }},
        {"offset size 9", [](Layout& l) { l.offsetSize = 9; }},
        {"reference size 0", [](Layout& l) { l.refSize = 0; }},
        {"no objects", [](Layout& l) { l.count = 0; }},
        {"more objects than the table holds", [](Layout& l) { l.count = 2; }},
        {"huge object count", [](Layout& l) { l.count = UINT64_MAX; }},
        {"top object missing", [](Layout& l) { l.top = 1; }},
        {"table inside the header", [](Layout& l) { l.table = 4; }},
        {"table past the end", [](Layout& l) { l.table = 1000; }},
        {"table over the trailer", [](Layout& l) { l.table = UINT64_MAX - 3; }},
    };
    Bytes ok = good.build();
    EXPECT_TRUE(Reader::open(ok.data(), ok.size()).ok());
    for (const Case& c : cases) {
        Layout l = good;
        c.change(l);
        Bytes b = l.build();
        auto r = Reader::open(b.data(), b.size());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().code, -1);
    }
    Bytes wrongMagic = ok;
    // The header's last version character is changed, so "bplist00" no longer matches.
    wrongMagic[7] = '1';
    EXPECT_FALSE(Reader::open(wrongMagic.data(), wrongMagic.size()).ok());
    // Every proper prefix of the good file is refused, from an empty buffer up to one byte short.
    for (size_t n = 0; n < ok.size(); ++n) EXPECT_FALSE(Reader::open(ok.data(), n).ok()) << n;
}

// Each case is the only object of a file whose trailer is sound, so open succeeds and only reading
// object 0 fails.
TEST(BinaryPlist, MalformedObjectsAreRefused) {
    const std::vector<Bytes> cases = {
        {0x0F},                                                        // fill byte
        {0x70},                                                        // UTF-8 strings do not exist in bplist00
        {0x15, 0, 0},                                                  // 32-byte integer
        {0x12, 0, 0},                                                  // integer past the end
        {0x21, 0, 0},                                                  // 2-byte real
        {0x34, 0, 0, 0, 0, 0, 0, 0, 0},                                // date with a bad marker
        {0x45, 1, 2},                                                  // data past the end
        {0x5F, 0x10},                                                  // extended count cut short
        {0x5F, 0x20, 0x01},                                            // extended count that is not an integer
        {0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // count that overflows
        {0x62, 0, 'a', 0},                                             // UTF-16 past the end
        {0xA3, 0, 0},                                                  // array past the end
        {0xD2, 0, 0, 0},                                               // dictionary past the end
        {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 5},                             // 9-byte UID with a high byte set
        {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},        // 16-byte integer beyond 64 bits
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Layout l;
        l.objects = {cases[i]};
        Bytes b = l.build();
        auto r = Reader::open(b.data(), b.size());
        ASSERT_TRUE(r.ok()) << i;
        Object o;
        EXPECT_FALSE(r->object(0, o)) << "case " << i;
    }

    // Offsets outside the object area, and references to objects that do not exist.
    Layout l;
    // An array of two references, 0 (the array itself) and 5 (no such object), with an integer as
    // object 1.
    l.objects = {{0xA2, 0, 5}, {0x10, 1}};
    Bytes b = l.build();
    auto r = Reader::open(b.data(), b.size());
    ASSERT_TRUE(r.ok());
    Object a;
    uint64_t ref;
    ASSERT_TRUE(r->object(0, a));
    EXPECT_TRUE(r->ref(a, 0, ref));
    EXPECT_EQ(ref, 0u);  // an array that contains itself: answered, never followed
    // Element 1 holds 5, past the two objects; element 2 is past the array's two entries.
    EXPECT_FALSE(r->ref(a, 1, ref));
    EXPECT_FALSE(r->ref(a, 2, ref));
    Bytes pointsIntoTable = b;
    // With 1-byte offsets, the table's first byte is object 0's offset. Pointing it at the table
    // itself puts the object outside the area between the header and the table.
    pointsIntoTable[tableOffset(b)] = static_cast<uint8_t>(tableOffset(b));
    r = Reader::open(pointsIntoTable.data(), pointsIntoTable.size());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->object(0, a));
    // Offset 3 lies inside the 8-byte header.
    pointsIntoTable[tableOffset(b)] = 3;  // inside the header
    r = Reader::open(pointsIntoTable.data(), pointsIntoTable.size());
    EXPECT_FALSE(r->object(0, a));
}

TEST(BinaryPlist, LoopingReferencesInAKeyedArchiveEndInAnError) {
    // $objects[1] is the $objects array itself, and an object whose "NS.objects" is its own dictionary.
    for (int variant = 0; variant < 2; ++variant) {
        Writer w;
        // reserve hands out a Ref before its contents exist, so setArray and setDictionary can
        // close a cycle later.
        Writer::Ref objects = w.reserve();
        Writer::Ref self = w.reserve();
        Writer::Ref cls;
        {
            Writer::Ref k[] = {w.addString("$classname")}, v[] = {w.addString("NSArray")};
            cls = w.addDictionary(k, v, 1);
        }
        Writer::Ref selfKeys[] = {w.addString("$class"), w.addString("NS.objects")};
        Writer::Ref selfValues[] = {w.addUID(2), self};
        w.setDictionary(self, selfKeys, selfValues, 2);
        // Variant 0 makes $objects[1] the $objects array itself; variant 1 makes it the dictionary
        // whose NS.objects is that same dictionary. $objects[2] is the class that UID 2 in $class
        // names.
        Writer::Ref entries[] = {w.addString("$null"), variant == 0 ? objects : self, cls};
        w.setArray(objects, entries, 3);
        Writer::Ref tk[] = {w.addString("root")}, tv[] = {w.addUID(1)};
        Writer::Ref top = w.addDictionary(tk, tv, 1);
        Writer::Ref keys[] = {w.addString("$archiver"), w.addString("$top"), w.addString("$objects")};
        Writer::Ref values[] = {w.addString("NSKeyedArchiver"), top, objects};
        Bytes b = w.finish(w.addDictionary(keys, values, 3));
        // Opening succeeds, because the loop only shows once decoding follows root, which is UID
        // 1.
        auto u = KeyedUnarchiver::fromData(b);
        ASSERT_TRUE(u.ok());
        // In both variants the decode gives null, and the unarchiver then reports an error.
        EXPECT_TRUE((*u)->decodeObjectOfClasses("root", {"NSArray"}).isNull());
        ASSERT_TRUE((*u)->error()) << variant;
    }
}

}  // namespace
}  // namespace fm::bplist
