/*
 * Tests the foundation text helpers. They cover localized lookup with fallback to the key,
 * printf-style format with %@ for Value and Object, and UTF-16 counting and cutting over UTF-8
 * strings. They also cover ISO 8601 conversion of seconds, byte-count strings, a fixed hash, name
 * incrementing and uniqueness, regex capture, URL encoding, collection helpers, and one
 * undo-naming rule. Most tests are tables compared case by case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <unordered_set>

#include "platform/foundation/Collections.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UndoManager.h"

using namespace fm;

namespace {
// A fixed description keeps %@ output predictable, while the collection tests compare Things by
// identity.
struct Thing : Object {
    std::string description() const override { return "<Thing>"; }
};
}  // namespace

TEST(Text, LocalizedFallsBackToTheKey) {
    EXPECT_EQ(localized("Change %@"), "Change %@");
    setLocalizedStrings({{"Move", "Bewegen"}, {"Empty", ""}});
    EXPECT_EQ(localized("Move"), "Bewegen");
    // An empty translation counts as missing, so the key itself comes back.
    EXPECT_EQ(localized("Empty"), "Empty");
    EXPECT_EQ(localized("Resize"), "Resize");
    // Clearing the table matters because later lookups in this test expect the fallback.
    setLocalizedStrings({});
    EXPECT_EQ(format(localized("Change %@"), std::string("Opacity")), "Change Opacity");
    // Keys that are identifiers read as words.
    EXPECT_EQ(localized("Delete_Layer"), "Delete Layer");
    EXPECT_EQ(localized("Move_Forward"), "Move Forward");
}

TEST(Text, FormatSpecifiers) {
    auto thing = std::make_shared<Thing>();
    Value dict(Value::Dictionary{{"a", 1}});
    const void* ptr = reinterpret_cast<const void*>(0x1f);
    struct Case {
        std::string got, want;
    };
    // Some cases are less obvious. Value() prints "(null)", and missing arguments print as 0 or
    // "(null)". %u and %lu of -1 wrap to the 32-bit and 64-bit maxima. A double Value under %d
    // truncates (3.9 gives 3) and true under %.1f gives 1.0. An unknown specifier or a trailing %
    // is copied literally.
    const Case cases[] = {
        {format("%@ and %@", Value("text"), std::string("str")), "text and str"},
        {format("%@", Value(12)), "12"},
        {format("%@", thing), "<Thing>"},
        {format("%@", thing.get()), "<Thing>"},
        {format("%@", Value()), "(null)"},
        {format("%@", dict), dict.description()},
        {format("%d %i %u", -5, 7, 3u), "-5 7 3"},
        {format("%li %ld %lu %lld", -1L, 2L, 3UL, 4LL), "-1 2 3 4"},
        {format("%zu|%-4zu|%tu %td", size_t(5), size_t(6), size_t(7), ptrdiff_t(-8)), "5|6   |7 -8"},
        {format("%3li|%02ld|%+03ld", 4L, 5L, 6L), "  4|05|+06"},
        {format("%x %02x %02X %08x %llx", 255, 10, 171, 0xbeef, 0x1234567890ULL), "ff 0a AB 0000beef 1234567890"},
        {format("%u", -1), "4294967295"},
        {format("%lu", -1L), "18446744073709551615"},
        {format("%f|%10f|%.2f|%0.3f|%.0f", 1.5, 2.25, 3.14159, 2.0, 2.5), "1.500000|  2.250000|3.14|2.000|2"},
        {format("%g %.2g", 0.0001, 1234.0), "0.0001 1.2e+03"},
        {format("%s|%.2s|%5s", "abc", "xyz", "hi"), "abc|xy|   hi"},
        {format("%c%C", 'A', char16_t(0x00E9)), "A\xC3\xA9"},
        {format("%p", ptr), "0x1f"},
        {format("100%% %d", 1), "100% 1"},
        {format("%ld items", 9000000000LL), "9000000000 items"},
        {format("missing %d %@", 1), "missing 1 (null)"},
        {format("%d", Value(3.9)), "3"},
        {format("%.1f", Value(true)), "1.0"},
        {format("%s", std::string("\xE2\x82\xAC")), "\xE2\x82\xAC"},
        {format("%.2s", "\xE2\x82\xAC"), ""},  // never cuts inside a character
        {format("%-5@|", Value("ab")), "ab   |"},
        {format("tail %"), "tail %"},
        {format("%k"), "%k"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Text, UTF16CountingAndCutting) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two units
    const std::string s = "a" + emoji + "b\xC3\xA9";
    // The count is a (1) plus the emoji (2) plus b (1) plus the final two-byte sequence (1), which
    // makes 5.
    EXPECT_EQ(utf16Length(s), 5u);
    EXPECT_EQ(utf16Prefix(s, 1), "a");
    EXPECT_EQ(utf16Prefix(s, 2), "a");  // the pair is not split
    // A limit of 3 reaches the end of the pair, so the whole emoji is kept.
    EXPECT_EQ(utf16Prefix(s, 3), "a" + emoji);
    EXPECT_EQ(utf16Prefix(s, 99), s);
    EXPECT_EQ(fromUTF16(toUTF16(s)), s);
    EXPECT_EQ(toUTF16(s).size(), 5u);
    EXPECT_EQ(fromUTF16(u"x\xD800y"), "x\xEF\xBF\xBDy");  // lone surrogate
    // Invalid UTF-8 counts one unit per bad byte and is repaired on request.
    EXPECT_EQ(utf16Length("a\xFF"
                          "b"),
              3u);
    EXPECT_FALSE(isValidUTF8("a\xC0\x80"));     // overlong
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_TRUE(isValidUTF8("\xEF\xBF\xBD" + emoji));
    EXPECT_EQ(sanitizedUTF8("a\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf16Length("\xE2\x82"), 2u);  // truncated sequence
    // 125-unit cut of 130 units.
    std::string name(130, 'x');
    // Each ASCII byte is one unit, so a 125-unit cut is exactly 125 bytes.
    EXPECT_EQ(utf16Prefix(name, 125).size(), 125u);
}

TEST(Text, ISO8601) {
    // The argument counts seconds from 2001-01-01 UTC, and negative values go earlier: -0.5 is the
    // last half second of 2000. Milliseconds are always printed with three digits.
    EXPECT_EQ(iso8601String(0), "2001-01-01T00:00:00.000Z");
    EXPECT_EQ(iso8601String(-978307200.0), "1970-01-01T00:00:00.000Z");
    // Fifty-nine days after January 1 is March 1 (31 + 28), and 3723.456 s adds 1 h, 2 min and
    // 3.456 s.
    EXPECT_EQ(iso8601String(86400.0 * 59 + 3723.456), "2001-03-01T01:02:03.456Z");
    EXPECT_EQ(iso8601String(-0.5), "2000-12-31T23:59:59.500Z");
    // 2024-02-29T12:00:00.123Z round-trips.
    auto t = parseISO8601("2024-02-29T12:00:00.123Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(iso8601String(*t), "2024-02-29T12:00:00.123Z");
    EXPECT_NEAR(*parseISO8601("2001-01-01T00:00:01.5Z"), 1.5, 1e-9);
    // Only the exact form with a T, three-digit milliseconds and a final Z parses. Feb 29 of 2023,
    // month 13 and hour 24 are rejected, as are a missing Z, missing milliseconds, trailing text
    // and a non-digit.
    for (const char* bad : {"", "2023-02-29T00:00:00.000Z", "2024-13-01T00:00:00.000Z", "2024-01-01 00:00:00.000Z",
                            "2024-01-01T24:00:00.000Z", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000",
                            "2024-01-01T00:00:00.000Zjunk", "x024-01-01T00:00:00.000Z"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
    // NaN gives an empty string rather than a date.
    EXPECT_EQ(iso8601String(std::nan("")), "");
}

TEST(Text, ByteCountsInFileStyle) {
    // Units step by 1000. Zero reads "Zero KB" and 1 takes the singular "byte". KB values are
    // rounded to whole numbers, so 1499 gives 1 KB and 999999 rounds up to 1 MB. MB shows up to
    // one decimal and GB up to two, and negatives keep their sign.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "Zero KB"},      {1, "1 byte"},           {999, "999 bytes"},      {1000, "1 KB"},
        {1499, "1 KB"},      {12345, "12 KB"},        {999999, "1 MB"},        {1000000, "1 MB"},
        {1234567, "1.2 MB"}, {1250000000, "1.25 GB"}, {5000000000000, "5 TB"}, {-2000, "-2 KB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCountString(bytes), text) << bytes;
}

TEST(Text, ShortHashIsThePublishedFNV1a) {
    // The names made from it (a long runtime folder's stand-in under /tmp) must not change between builds.
    EXPECT_EQ(shortHash(""), "cbf29ce484222325");
    EXPECT_EQ(shortHash("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(shortHash("foobar"), "85944171f73967e8");
}

TEST(Strings, Increment) {
    // A number after white space is incremented and loses any leading zeros, and a tab, no-break
    // or ideographic space before it becomes one plain space. A run of plain spaces is kept. A
    // bare "5", "Layer9" or a trailing space gets " 2" appended, and twenty-digit numbers
    // increment without overflow.
    const std::pair<std::string, std::string> cases[] = {
        {"Layer", "Layer 2"},
        {"Layer 2", "Layer 3"},
        {"Layer 9", "Layer 10"},
        {"Layer9", "Layer9 2"},
        {"", " 2"},
        {"Layer\t4", "Layer 5"},
        {"Layer   9", "Layer   10"},
        {"Layer 007", "Layer 8"},
        {" 5", " 6"},
        {"5", "5 2"},
        {"Layer\xC2\xA0"
         "3",
         "Layer 4"},  // no-break space counts as white space
        {"Layer\xE3\x80\x80"
         "3",
         "Layer 4"},  // ideographic space
        {"Ebene 99999999999999999999", "Ebene 100000000000000000000"},
        {"Name 2 ", "Name 2  2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(increment(in), out) << in;
}

TEST(Strings, PatternsAndUniqueNames) {
    // The first number followed by the postfix is taken, matching case-insensitively, so 14PX wins
    // over 5px. No match gives 0, and overflow clamps to INT64_MAX.
    EXPECT_EQ(numberWithPostfix("width 12px", "px"), 12);
    EXPECT_EQ(numberWithPostfix("width", "px"), 0);
    EXPECT_EQ(numberWithPostfix("a 3 b 14PX c 5px", "px"), 14);
    EXPECT_EQ(numberWithPostfix("1234", "4"), 123);
    EXPECT_EQ(numberWithPostfix("99999999999999999999px", "px"), INT64_MAX);

    // The match ignores case and returns the first capture group. It returns nullopt on no match,
    // no group, an invalid pattern, or a group that did not take part.
    EXPECT_EQ(regex("Build 12AB", "build (\\d+)"), std::optional<std::string>("12"));
    EXPECT_FALSE(regex("Build", "build (\\d+)"));
    EXPECT_FALSE(regex("Build 12", "build \\d+"));  // no group
    EXPECT_FALSE(regex("x", "("));                  // invalid pattern
    EXPECT_FALSE(regex("ab", "a(x)?b"));            // group did not take part

    // ASCII letters and digits pass through while other ASCII, including '-' and '/', is
    // percent-encoded. Some multi-byte input is kept and some is mapped or encoded byte by byte,
    // as the cases show, and invalid UTF-8 yields an empty string.
    EXPECT_EQ(urlEncoded("a b"), "a%20b");
    EXPECT_EQ(urlEncoded("AZaz09"), "AZaz09");
    EXPECT_EQ(urlEncoded("\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x98it\xE2\x80\x99s"), "%22hi%22%20%27it%27s");
    EXPECT_EQ(urlEncoded("\xC3\xA9\xD0\xB6\xE4\xB8\xAD-/"), "\xC3\xA9\xD0\xB6\xE4\xB8\xAD%2D%2F");
    EXPECT_EQ(urlEncoded("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
    EXPECT_EQ(urlEncoded("bad\xFF"), "");

    // uniqueString increments the name until it is free, and it accepts a set, an unordered_set or
    // a predicate.
    std::set<std::string> names{"Screen", "Screen 2"};
    EXPECT_EQ(uniqueString("Screen", names), "Screen 3");
    EXPECT_EQ(uniqueString("Other", names), "Other");
    std::unordered_set<std::string> more{"A", "A 2"};
    EXPECT_EQ(uniqueString("A", more), "A 3");
    EXPECT_EQ(uniqueString("B", [](const std::string& n) { return n == "B"; }), "B 2");
}

TEST(Collections, Helpers) {
    auto a = std::make_shared<Thing>(), b = std::make_shared<Thing>(), c = std::make_shared<Thing>();
    std::vector<std::shared_ptr<Thing>> things{a, b, c};
    EXPECT_EQ(filter(things, [&](const auto& t) { return t != b; }), (std::vector<std::shared_ptr<Thing>>{a, c}));
    EXPECT_EQ(match(things, [&](const auto& t) { return t == c; }), c);
    EXPECT_EQ(match(things, [](const auto&) { return false; }), nullptr);
    EXPECT_TRUE(contains(things, [&](const auto& t) { return t == a; }));
    EXPECT_TRUE(containsObjectIdenticalTo(things, b));
    EXPECT_TRUE(containsObjectIdenticalTo(things, b.get()));
    EXPECT_FALSE(containsObjectIdenticalTo(things, std::make_shared<Thing>()));
    // Identity is checked against a shared pointer, a raw pointer, or an object wrapped in a
    // Value.
    std::vector<Value> values{Value(a), Value(1)};
    EXPECT_TRUE(containsObjectIdenticalTo(values, a));
    EXPECT_FALSE(containsObjectIdenticalTo(values, b));

    std::vector<int> ints{1, 2, 3, 4, 2};
    // flatMap drops nullopt and null-pointer results and keeps order.
    auto halves = flatMap(ints, [](int i) { return i % 2 ? std::nullopt : std::optional<int>(i / 2); });
    EXPECT_EQ(halves, (std::vector<int>{1, 2, 1}));
    auto objects = flatMap(ints, [&](int i) { return i == 1 ? a : nullptr; });
    EXPECT_EQ(objects, (std::vector<std::shared_ptr<Thing>>{a}));
    // reduce passes the item first and the accumulator second, and an empty input returns the
    // initial value.
    EXPECT_EQ(reduce(ints, 0, [](int i, int acc) { return acc + i; }), 12);
    EXPECT_EQ(reduce(std::vector<int>{}, 7, [](int i, int acc) { return acc + i; }), 7);

    // Removes every item equal to one that passes: both 2s go although only the first is tested true.
    bool first = true;
    removeObjectsPassingTest(ints, [&](int i) {
        if (i != 2 || !first) return false;
        first = false;
        return true;
    });
    EXPECT_EQ(ints, (std::vector<int>{1, 3, 4}));

    // A null pointer and an empty Value are skipped, but Value(0) counts as present.
    addObjectIfNotNil(things, std::shared_ptr<Thing>());
    addObjectIfNotNil(things, a);
    EXPECT_EQ(things.size(), 4u);
    std::vector<Value> vs;
    addObjectIfNotNil(vs, Value());
    addObjectIfNotNil(vs, Value(0));
    EXPECT_EQ(vs.size(), 1u);
}

TEST(UndoManagerExtensions, SetOriginalActionNameDuringUndoLeavesTheName) {
    UndoManager undo;
    int v = 0;
    std::function<void(int)> set = [&](int n) {
        int old = v;
        // During undo the inverse call renames to "Set 0", but setOriginalActionName leaves the
        // name alone then, so redo still reads "Set 1".
        undo.registerUndo(&v, [&, old] { set(old); });
        undo.setOriginalActionName("Set " + std::to_string(n));
        v = n;
    };
    set(1);
    undo.undo();
    EXPECT_EQ(undo.redoActionName(), "Set 1");  // not "Set 0"
    undo.redo();
    EXPECT_EQ(undo.undoActionName(), "Set 1");
}
