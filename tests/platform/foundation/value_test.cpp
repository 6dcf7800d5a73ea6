/*
 * Tests Value, a variant holding null, booleans, numbers, strings, arrays, dictionaries and shared
 * objects. Numbers of every kind, booleans included, compare exactly by numeric value, and equal
 * values must hash alike. Arrays and dictionaries copy on write. Dictionaries keep insertion order
 * but compare without regard to it. Reads of the wrong kind give empty values rather than failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "platform/foundation/Value.h"

using namespace fm;

namespace {
// Overrides only className, so two instances with the same id stay distinct values.
struct NumberedThing : Object {
    int id;
    explicit NumberedThing(int i) : id(i) {}
    std::string className() const override { return "Thing"; }
};
}  // namespace

TEST(Value, NumbersCompareNumericallyAcrossKinds) {
    struct Case {
        Value a, b;
        bool equal;
    } cases[] = {
        {Value(1), Value(1.0), true},
        {Value(true), Value(1), true},
        {Value(false), Value(0.0), true},
        {Value(2), Value(2.5), false},
        {Value(1.5f), Value(1.5), true},
        {Value("1"), Value(1), false},
        {Value(), Value(nullptr), true},
        {Value(int64_t(1) << 62), Value((int64_t(1) << 62) + 1), false},
        // Integers and reals compare exactly, never through a rounded conversion.
        {Value((int64_t(1) << 53) + 1), Value(9007199254740992.0), false},
        {Value(int64_t(1) << 53), Value(9007199254740992.0), true},
        {Value(INT64_MAX), Value(9223372036854775808.0), false},
        {Value(INT64_MIN), Value(-9223372036854775808.0), true},
        {Value(int64_t(9200000000000000000)), Value(9.2e18), true},
        {Value(0), Value(std::nan("")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
        // Only pairs expected equal must share a hash; unequal pairs may collide.
        if (c.equal) {
            EXPECT_EQ(c.a.hash(), c.b.hash()) << c.a.description();
        }
    }
    // Equality stays transitive: 2^53 + 1 and 2^53 differ, so no real may equal both.
    const Value big(int64_t(1) << 53), bigger((int64_t(1) << 53) + 1), real(9007199254740992.0);
    // 2^53 is exactly 9007199254740992.0, but 2^53 + 1 has no double, so converting it would round
    // to 2^53 and wrongly match real.
    EXPECT_TRUE(big == real);
    EXPECT_FALSE(bigger == real);
    EXPECT_FALSE(big == bigger);
}

// A boolean keeps its own kind yet passes number checks and reads as 1; float and double also stay
// apart, so 0.25 as a double is not isFloat.
TEST(Value, BooleanStaysBooleanButIsANumber) {
    Value b(true);
    EXPECT_TRUE(b.isBool());
    EXPECT_TRUE(b.isNumber());
    EXPECT_TRUE(isKindOf(b, ValueClass::Number));
    EXPECT_EQ(b.asInteger(), 1);
    EXPECT_TRUE(Value(0.25f).isFloat());
    EXPECT_FALSE(Value(0.25).isFloat());
}

// The copy shares storage until a mutable accessor detaches it, so the original keeps its two
// elements.
TEST(Value, ContainersCopyOnWrite) {
    Value a = Value::Array{1, "two"};
    Value b = a;
    b.mutableArray().push_back(3.0);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.size(), 3u);
    Value d = Value::Dictionary{{"k", 1}};
    Value e = d;
    e.mutableDictionary().set("k", 2);
    EXPECT_EQ(d["k"], Value(1));
    EXPECT_EQ(e["k"], Value(2));
}

// Replacing "b" keeps its first position, and the key 7 is found as 7.0 because keys compare
// numerically.
TEST(Value, DictionaryKeepsInsertionOrderAndComparesUnordered) {
    Value::Dictionary a{{"b", 1}, {"a", 2}};
    a.set(Value(7), "number key");
    a.set("b", 3);  // replaces in place
    ASSERT_EQ(a.keys().size(), 3u);
    EXPECT_EQ(a.keys()[0], Value("b"));
    EXPECT_EQ(a.get("b"), Value(3));
    EXPECT_EQ(a.get(7.0), Value("number key"));
    Value::Dictionary b{{Value(7), "number key"}, {"a", 2}, {"b", 3}};
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.remove("a"));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.get("missing").isNull());
}

// Reads of the wrong kind give 0, an empty container or null. classCheck returns the value only if
// it is of the class, else the fallback, and a boolean passes as Number.
TEST(Value, WrongKindReadsAsEmptyAndClassCheckFallsBack) {
    Value s("text");
    EXPECT_EQ(s.asInteger(), 0);
    EXPECT_TRUE(s.asArray().empty());
    EXPECT_TRUE(Value(5)["key"].isNull());
    EXPECT_TRUE(Value(Value::Array{})[3].isNull());
    EXPECT_EQ(classCheck(Value(), ValueClass::String, "fallback"), Value("fallback"));
    EXPECT_EQ(classCheck(Value(3), ValueClass::String, "fallback"), Value("fallback"));
    EXPECT_EQ(classCheck(Value(true), ValueClass::Number, 0), Value(true));
    EXPECT_EQ(classCheck(Value::Array{1}, ValueClass::Dictionary, Value()), Value());
}

TEST(Value, ObjectsCompareByIdentityUnlessTheClassSaysOtherwise) {
    auto t1 = std::make_shared<NumberedThing>(1);
    auto t2 = std::make_shared<NumberedThing>(1);
    EXPECT_EQ(Value(t1), Value(t1));
    EXPECT_NE(Value(t1), Value(t2));
    EXPECT_EQ(Value(t1).objectAs<NumberedThing>()->id, 1);
    EXPECT_TRUE(Value(std::shared_ptr<NumberedThing>()).isNull());
}

TEST(Value, DescriptionUsesPropertyListStyle) {
    Value v = Value::Dictionary{{"name", "a b"}, {"list", Value::Array{1, 2.5}}};
    EXPECT_EQ(v.description(), "{\n    name = \"a b\";\n    list = (\n        1,\n        2.5\n    );\n}");
}

// Removing every third key from 0 to 198 drops 67 keys; adding "tail" leaves 134. Key 0 is gone,
// so 1 leads. Key 5 is kept, with "five" from the numeric replacement.
TEST(Value, LargeDictionariesFindEveryKeyAfterMixedEdits) {
    Value::Dictionary d;
    for (int i = 0; i < 200; ++i) d.set(Value(i), std::to_string(i));
    d.set(Value(5.0), "five");  // numeric key equal to 5 replaces in place
    for (int i = 0; i < 200; i += 3) EXPECT_TRUE(d.remove(Value(i)));
    d.appendUnchecked("tail", 1);
    EXPECT_EQ(d.size(), 200u - 67u + 1u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(d.contains(Value(i)), i % 3 != 0) << i;
    EXPECT_EQ(d.get(5), Value("five"));
    EXPECT_EQ(d.get("tail"), Value(1));
    EXPECT_EQ(d.keys()[0], Value(1));  // order survives the removals
    Value::Dictionary copy = d;
    copy.set("tail", 2);
    EXPECT_EQ(d.get("tail"), Value(1));
    EXPECT_EQ(Value(Value::Array{"a", "b"})[1], Value("b"));
}
