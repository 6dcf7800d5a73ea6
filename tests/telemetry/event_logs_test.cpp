// Analytics log models and typed event properties, and the conversion of events into Common Schema logs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLDeviceTracker.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

// Builds a valid event with a fixed name, id and timestamp and the tracker's current device. The
// given properties object is shared with the caller, so the caller sees any changes the conversion
// makes to it.
std::shared_ptr<TLEventLog> event(std::shared_ptr<TLEventProperties> properties = nullptr) {
    auto log = std::make_shared<TLEventLog>();
    log->name = "document.opened";
    log->eventId = "8D4A9C3E-6F1B-4B7E-9A42-3C1D5E7F9A0B";
    // Timestamps count from a reference date 978307200 seconds after the Unix epoch, so this value
    // lies 1.5 seconds after the Unix epoch.
    log->timestamp = 1.5 - 978307200.0;  // 1970-01-01T00:00:01.500Z
    log->device = TLDeviceTracker::sharedInstance()->device();
    log->typedProperties = std::move(properties);
    return log;
}

TEST(TLEventLogs, JsonKeysValidityAndEquality) {
    auto properties = std::make_shared<TLEventProperties>();
    // The setters take the value first and the name second, and they return the properties so that
    // calls can be chained.
    properties->setString("tap", "trigger").setBool(true, "looped");
    auto log = event(properties);
    EXPECT_TRUE(log->isValid());
    const auto json = log->serializeToDictionary().asDictionary();
    EXPECT_EQ(json.get("type"), Value("event"));
    EXPECT_EQ(json.get("id"), Value("8D4A9C3E-6F1B-4B7E-9A42-3C1D5E7F9A0B"));
    // Typed properties serialize as an array in insertion order, each entry with its type, name
    // and value.
    EXPECT_EQ(json.get("typedProperties"),
              Value(Value::Array{Value::Dictionary{{"type", "string"}, {"name", "trigger"}, {"value", "tap"}},
                                 Value::Dictionary{{"type", "boolean"}, {"name", "looped"}, {"value", true}}}));
    // No untyped properties were set, so the dictionary has no "properties" key.
    EXPECT_FALSE(json.contains("properties"));

    // Typed properties take no part in equality; names and ids do.
    auto other = event();
    // other has the same tag but no typed properties, and it still equals log.
    other->tag = log->tag;
    EXPECT_TRUE(log->isEqual(*other));
    other->eventId = "other";
    EXPECT_FALSE(log->isEqual(*other));

    LogCapture capture;
    auto unnamed = event();
    // A missing name or event id makes the log invalid, and a verbose message names the missing
    // field.
    unnamed->name.reset();
    EXPECT_FALSE(unnamed->isValid());
    EXPECT_TRUE(capture.contains("TLEventLog: \"name\" is not valid.", TLLogLevelVerbose));
    auto noId = event();
    noId->eventId.reset();
    EXPECT_FALSE(noId->isValid());
    EXPECT_TRUE(capture.contains("TLEventLog: \"eventId\" is not valid."));

    auto page = std::make_shared<TLPageLog>();
    page->name = "Canvas";
    EXPECT_FALSE(page->isEqual(*std::make_shared<TLLogWithNameAndProperties>()));
    auto session = std::make_shared<TLStartSessionLog>();
    session->sid = "S";
    EXPECT_EQ(session->serializeToDictionary().asDictionary().get("sid"), Value("S"));
}

TEST(TLEventLogs, PropertiesCheckTheirInputAndSurviveArchiving) {
    LogCapture log;
    TLEventProperties properties;
    // Only three of these seven calls add a property: "quarter", "when" and "big". Infinity and
    // NaN are refused as not finite, and a missing value or a missing key is refused too.
    properties.setDouble(std::numeric_limits<double>::infinity(), "inf")
        .setDouble(std::nan(""), "nan")
        .setString(std::nullopt, "absent")
        .setInt64(1, std::nullopt)
        .setDouble(0.25, "quarter")
        .setDate(1.5, "when")
        .setInt64((int64_t(1) << 53) + 1, "big");
    EXPECT_EQ(properties.count(), 3u);
    EXPECT_TRUE(
        log.contains("Double value for property 'inf' must be finite (cannot be INFINITY or NAN).", TLLogLevelError));
    EXPECT_TRUE(log.contains("Value cannot be null. Property will not be added.", TLLogLevelError));
    EXPECT_TRUE(log.contains("Key cannot be null. Property will not be added.", TLLogLevelError));

    auto original = event(std::make_shared<TLEventProperties>());
    original->typedProperties->mergeEventProperties(properties);
    // The event is archived and unarchived through keyed data, and it must come back equal with
    // its typed properties intact.
    auto data = TLUtility::archiveKeyedData(Value(original));
    ASSERT_TRUE(data);
    auto decoded = TLUtility::unarchiveKeyedData(*data).objectAs<TLEventLog>();
    ASSERT_TRUE(decoded && decoded->typedProperties);
    EXPECT_TRUE(decoded->isEqual(*original));
    EXPECT_TRUE(decoded->typedProperties->isEqual(properties));
    auto big = std::dynamic_pointer_cast<TLLongTypedProperty>(decoded->typedProperties->propertyNamed("big"));
    ASSERT_TRUE(big);
    // 2^53 + 1 has no exact double, so this checks that the value survives archiving as a 64-bit
    // integer.
    EXPECT_EQ(big->value, (int64_t(1) << 53) + 1);
}

// Returns an empty dictionary when the data part is absent, so tests can compare without checking
// for null.
Value::Dictionary csProperties(const TLCommonSchemaLog& log) {
    return log.data ? *log.data->properties() : Value::Dictionary();
}
// Returns an empty dictionary when any of the extension levels is missing.
Value::Dictionary csMetadata(const TLCommonSchemaLog& log) {
    return log.ext && log.ext->metadataExt && log.ext->metadataExt->metadata ? *log.ext->metadataExt->metadata
                                                                             : Value::Dictionary();
}

TEST(TLEventLogs, ConversionNestsDottedNamesAndMarksNumbersAndDates) {
    auto properties = std::make_shared<TLEventProperties>();
    // Dotted names become nested objects: "a.b" and "a.c" share the object "a".
    properties->setInt64(1, "a.b")
        .setString("x", "a.c")
        .setDouble(0.5, "x")
        .setDate(1.5 - 978307200.0, "when")
        .setBool(true, "on");
    auto log = event(properties);
    // The event's tag is carried over unchanged into every Common Schema log made from it.
    log->tag = &properties;
    // With no transmission target token, the conversion makes no logs at all.
    auto csLogs = log->toCommonSchemaLogsWithFlags(2);
    EXPECT_TRUE(csLogs.empty());  // no target token
    log->addTransmissionTargetToken("tenant-1");
    log->addTransmissionTargetToken("other-2");
    csLogs = log->toCommonSchemaLogsWithFlags(2);
    // The conversion makes one log per token. The iKey is "o:" followed by the token's part before
    // the dash, so "tenant-1" gives "o:tenant", and each log carries only its own token.
    ASSERT_EQ(csLogs.size(), 2u);
    const auto& cs = *csLogs[1];
    EXPECT_EQ(cs.iKey, "o:tenant");
    EXPECT_EQ(cs.transmissionTargetTokens(), (std::set<std::string>{"tenant-1"}));
    EXPECT_EQ(cs.flags, 2);
    EXPECT_EQ(cs.name, "document.opened");
    EXPECT_EQ(cs.tag, &properties);
    // The date is written as an ISO 8601 string with milliseconds.
    EXPECT_EQ(csProperties(cs), (Value::Dictionary{{"a", Value::Dictionary{{"b", 1}, {"c", "x"}}},
                                                   {"x", 0.5},
                                                   {"when", "1970-01-01T00:00:01.500Z"},
                                                   {"on", true}}));
    // The metadata mirrors the nesting under "f" keys and gives a number to each integer, double
    // and date property. The string "a.c" and the boolean "on" get no entry.
    EXPECT_EQ(csMetadata(cs),
              (Value::Dictionary{{"f", Value::Dictionary{{"a", Value::Dictionary{{"f", Value::Dictionary{{"b", 4}}}}},
                                                         {"x", 6},
                                                         {"when", 9}}}}));

    // Only strings: no metadata; no properties: no data.
    auto strings = std::make_shared<TLEventProperties>();
    strings->setString("v", "k");
    auto plain = event(strings);
    // A log whose properties are all strings gets empty metadata, and an event with no properties
    // gets no data part at all.
    EXPECT_TRUE(csMetadata(*plain->toCommonSchemaLogForTargetToken("t-1", 1)).empty());
    EXPECT_FALSE(event()->toCommonSchemaLogForTargetToken("t-1", 1)->data);
}

TEST(TLEventLogs, ConflictingNamesKeepTheFirstAndLeaveNoMetadataBehind) {
    LogCapture log;
    // "a" first: "a.b" finds a value where its parent object belongs.
    auto first = std::make_shared<TLEventProperties>();
    // "a" already holds a string, so "a.b" cannot be placed. It is dropped with a warning and
    // leaves no metadata.
    first->setString("leaf", "a").setInt64(7, "a.b");
    auto cs = event(first)->toCommonSchemaLogForTargetToken("t-1", 1);
    EXPECT_EQ(csProperties(*cs), (Value::Dictionary{{"a", "leaf"}}));
    EXPECT_TRUE(csMetadata(*cs).empty());
    EXPECT_TRUE(log.contains("Property key 'b' already has a value, choosing one.", TLLogLevelWarning));

    // "a.b" first: "a" finds the object.
    auto second = std::make_shared<TLEventProperties>();
    // Here the object for "a.b" comes first, so the integer "a" is dropped instead, and the
    // metadata for "a.b" stays.
    second->setInt64(7, "a.b").setInt64(8, "a");
    cs = event(second)->toCommonSchemaLogForTargetToken("t-1", 1);
    EXPECT_EQ(csProperties(*cs), (Value::Dictionary{{"a", Value::Dictionary{{"b", 7}}}}));
    EXPECT_EQ(
        csMetadata(*cs),
        (Value::Dictionary{{"f", Value::Dictionary{{"a", Value::Dictionary{{"f", Value::Dictionary{{"b", 4}}}}}}}}));
    EXPECT_TRUE(log.contains("Property key 'a' already has a value, choosing one."));

    // A deeper conflict under a new metadata level removes that level again.
    auto third = std::make_shared<TLEventProperties>();
    // "p.q" is a string, so "p.q.r" conflicts one level deeper. The metadata level opened for it
    // is removed again, leaving none.
    third->setString("s", "p.q").setInt64(1, "p.q.r");
    cs = event(third)->toCommonSchemaLogForTargetToken("t-1", 1);
    EXPECT_TRUE(csMetadata(*cs).empty());
}

TEST(TLEventLogs, PartBNeedsAStringBaseTypeAndAnObjectBaseData) {
    // In order, the cases are: a valid pair is kept; baseType without baseData is dropped;
    // baseData without a string baseType is dropped; an integer baseType loses both keys; a mixed
    // case where conflicting entries are dropped.
    struct Case {
        std::function<void(TLEventProperties&)> fill;
        Value::Dictionary expected;
        const char* warning;
    } cases[] = {
        {[](TLEventProperties& p) { p.setString("Ms.Event", "baseType").setString("v", "baseData.x"); },
         {{"baseType", "Ms.Event"}, {"baseData", Value::Dictionary{{"x", "v"}}}},
         nullptr},
        {[](TLEventProperties& p) { p.setString("Ms.Event", "baseType").setString("v", "other"); },
         {{"other", "v"}},
         "baseType was set but baseData is missing."},
        {[](TLEventProperties& p) { p.setString("v", "baseData.x").setString("w", "kept"); },
         {{"kept", "w"}},
         "baseData was set but baseType is missing or invalid."},
        {[](TLEventProperties& p) { p.setInt64(3, "baseType").setString("v", "baseData.x"); },
         {},
         "baseData was set but baseType is missing or invalid."},
        {[](TLEventProperties& p) {
             // "baseType.inner" would turn the string baseType into an object and is refused. The
             // string "baseData" clashes with the object that "baseData.x" already made, so only
             // the first pair remains.
             p.setString("T", "baseType")
                 .setString("v", "baseData.x")
                 .setString("o", "baseType.inner")
                 .setString("d", "baseData");
         },
         {{"baseType", "T"}, {"baseData", Value::Dictionary{{"x", "v"}}}},
         "baseType must not be an object."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto properties = std::make_shared<TLEventProperties>();
        c.fill(*properties);
        auto log1 = event(properties);
        auto cs = log1->toCommonSchemaLogForTargetToken("t-1", 1);
        EXPECT_EQ(csProperties(*cs), c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning, TLLogLevelWarning)) << c.warning;
        } else {
            // When no warning is expected, no warning mentioning "base" may appear.
            EXPECT_FALSE(log.contains("base", TLLogLevelWarning));
        }
    }
    // The removals change the event itself.
    auto properties = std::make_shared<TLEventProperties>();
    // The conversion removes the lone baseData from the properties object itself, so afterwards
    // the object is empty.
    properties->setString("v", "baseData.x");
    auto log = event(properties);
    log->toCommonSchemaLogForTargetToken("t-1", 1);
    EXPECT_TRUE(properties->isEmpty());
}

}  // namespace
}  // namespace fm
