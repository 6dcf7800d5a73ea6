// Log models: JSON shapes, validity, equality and archiving; typed properties; Common Schema parts.
#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLTypedProperty.h"
#include "telemetry/TLUtility.h"
#include "telemetry_test_support.h"

namespace fm {
namespace {

using test::LogCapture;

// Builds a device with every field set, so a log carrying it passes isValid; its locale fr_DE,
// offset 60 and app namespace become fr-DE, +01:00 and I:com.tarnwick.fablemark in the Common
// Schema conversion test.
std::shared_ptr<TLDevice> device() {
    auto d = std::make_shared<TLDevice>();
    d->sdkName = "telemetry.macos";
    d->sdkVersion = "4.4.3";
    d->osName = "Debian GNU/Linux";
    d->osVersion = "12";
    d->osBuild = "6.1.0";
    d->locale = "fr_DE";
    d->timeZoneOffset = 60;
    d->appVersion = "1.0";
    d->appBuild = "7";
    d->appNamespace = "com.tarnwick.fablemark";
    d->oemName = "Vendor";
    d->model = "Box";
    return d;
}

// Archives the object into keyed data and unarchives it back as the same type; answers null as
// soon as archiving yields no data. The `template` keyword is needed because objectAs is called on
// a dependent type.
template <typename T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
    auto data = TLUtility::archiveKeyedData(Value(object));
    if (!data) return nullptr;
    return TLUtility::unarchiveKeyedData(*data).template objectAs<T>();
}

// Dereferences the toJSON result unchecked, so callers only pass values that serialise.
std::string json(const Value& v) { return *toJSON(v); }

TEST(TLModels, ALogWritesOnlyWhatIsPresent) {
    auto log = std::make_shared<TLLogWithProperties>();
    log->type = "event";
    // Timestamps count from 2001-01-01; going back 978307200 seconds lands on the 1970 epoch, so
    // the 1.5 added gives the 00:00:01.500Z checked below.
    log->timestamp = -978307200.0 + 1.5;
    log->device = device();
    // An empty properties dictionary is not written: only type, timestamp and device appear, in
    // that order.
    log->properties = Value::Dictionary{};
    Value d = log->serializeToDictionary();
    EXPECT_EQ(d.asDictionary().keys(), (std::vector<Value>{"type", "timestamp", "device"}));
    EXPECT_EQ(d["timestamp"].asString(), "1970-01-01T00:00:01.500Z");
    EXPECT_EQ(d["device"]["timeZoneOffset"].asInteger(), 60);
    // An unset optional device field gets no key at all, not a null.
    EXPECT_FALSE(d["device"].asDictionary().contains("wrapperSdkName"));

    log->properties = Value::Dictionary{{"url", "https://a/b"}};
    log->sid = "S";
    // With pretty printing off, the text keeps forward slashes as they are: the URL is found whole
    // and no escaped slash appears.
    auto text = log->serializeLogWithPrettyPrinting(false);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("https://a/b"), std::string::npos);
    EXPECT_EQ(text->find("\\/"), std::string::npos);
}

TEST(TLModels, ValidityNamesTheFirstMissingField) {
    LogCapture log;
    auto event = std::make_shared<TLLogWithProperties>();
    event->type = "event";
    // Type and timestamp are set but device is not, so device is the field the verbose message
    // names.
    event->timestamp = 0;
    EXPECT_FALSE(event->isValid());
    EXPECT_TRUE(log.contains("TLLogWithProperties: \"device\" is not valid.", TLLogLevelVerbose));
    event->device = device();
    // A device missing one field fails too, and the message names TLDevice rather than the log.
    event->device->locale.reset();
    EXPECT_FALSE(event->isValid());
    EXPECT_TRUE(log.contains("TLDevice: \"locale\" is not valid."));
    event->device = device();
    EXPECT_TRUE(event->isValid());

    // A default-constructed second log makes the whole container invalid even though the first log
    // passes.
    TLLogContainer container("batch", {event, std::make_shared<TLLogWithProperties>()});
    EXPECT_FALSE(container.isValid());
    // A container with no logs is invalid and says so in the log.
    EXPECT_FALSE(TLLogContainer("batch", {}).isValid());
    EXPECT_TRUE(log.contains("TLLogContainer: there are no logs in container."));
}

TEST(TLModels, ContainerAndStartServiceJson) {
    auto start = std::make_shared<TLStartServiceLog>();
    start->timestamp = 0;
    start->device = device();
    // Without services neither services nor the event-collector flag is written.
    Value plain = start->serializeToDictionary();
    EXPECT_FALSE(plain.asDictionary().contains("services"));
    EXPECT_FALSE(plain.asDictionary().contains("isEventCollectorEnabled"));
    start->services = std::vector<std::string>{"Analytics", "Crashes"};
    Value withServices = start->serializeToDictionary();
    EXPECT_EQ(json(withServices["services"]), R"(["Analytics","Crashes"])");
    // Once services are set, the flag is written too, as false when it was never set.
    EXPECT_EQ(json(withServices["isEventCollectorEnabled"]), "false");

    TLLogContainer container("b", {start});
    // The container body is JSON with a logs array, where each log carries its type name.
    auto body = container.serializeLog();
    ASSERT_TRUE(body);
    auto parsed = parseJSON(*body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["logs"][0]["type"].asString(), "startService");

    // Equality: services count, the event-collector flag does not; tags by identity, target tokens not at all.
    auto other = roundTrip(start);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->isEqual(*start));
    // Neither the event-collector flag nor a target token changes equality.
    other->isEventCollectorEnabled = true;
    other->addTransmissionTargetToken("t");
    EXPECT_TRUE(other->isEqual(*start));
    int producer = 0;
    // Pointing the tag at any object makes the logs unequal, since tags compare by identity.
    other->tag = &producer;
    EXPECT_FALSE(other->isEqual(*start));
}

TEST(TLModels, CommonSchemaLogsWriteTheirKeysInOrderAndSurviveArchiving) {
    auto log = std::make_shared<TLCommonSchemaLog>();
    log->ver = "3.0";
    log->name = "checkout";
    log->timestamp = 0;
    log->iKey = "o:abc";
    log->popSample = 50;
    log->cV = "cv";
    log->ext = std::make_shared<TLCSExtensions>();
    log->ext->appExt = std::make_shared<TLAppExtension>();
    log->ext->sdkExt = std::make_shared<TLSDKExtension>();
    log->data = std::make_shared<TLCSData>();
    // Given as z, baseData, baseType, the properties come out baseType, baseData and then the
    // rest, as the next expectation shows.
    log->data->setProperties(Value::Dictionary{{"z", 1}, {"baseData", 2}, {"baseType", "t"}});
    // Timestamp 0 is the 2001 reference instant. The app and SDK extensions have nothing set, so
    // ext is an empty object. popSample and cV are not written here but do survive archiving
    // below.
    EXPECT_EQ(
        json(log->serializeToDictionary()),
        R"({"ver":"3.0","name":"checkout","time":"2001-01-01T00:00:00.000Z","iKey":"o:abc","ext":{},"data":{"baseType":"t","baseData":2,"z":1}})");
    log->flags = 1;
    log->ext->appExt->appId = "I:x";
    log->ext->sdkExt->seq = 5;
    // A random install id makes equality after the round trip cover a UUID field as well.
    log->ext->sdkExt->installId = UUID::random();
    Value d = log->serializeToDictionary();
    EXPECT_EQ(d["flags"].asInteger(), 1);
    EXPECT_EQ(json(d["ext"]["app"]), R"({"id":"I:x"})");
    EXPECT_EQ(d["ext"]["sdk"]["seq"].asInteger(), 5);

    auto back = roundTrip(log);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*log));
    EXPECT_EQ(back->popSample, 50);
    EXPECT_EQ(back->cV, "cv");

    LogCapture capture;
    // A Common Schema log without a name is invalid, and the message names the name field.
    log->name.reset();
    EXPECT_FALSE(log->isValid());
    EXPECT_TRUE(capture.contains("TLCommonSchemaLog: \"name\" is not valid."));
}

TEST(TLModels, CommonSchemaPartsFormatTheirTexts) {
    struct Tz {
        int64_t minutes;
        const char* text;
    };
    // Each case pairs an offset in minutes with its expected text, e.g. 330 minutes is 5 hours 30,
    // so +05:30.
    for (const Tz& c : {Tz{330, "+05:30"}, Tz{-300, "-05:00"}, Tz{0, "+00:00"}, Tz{-30, "+00:30"}, Tz{-210, "-03:30"}})
        EXPECT_EQ(TLLocExtension::timeZoneText(c.minutes), c.text) << c.minutes;
    EXPECT_EQ(TLOSExtension::versionText(std::string("14.2.1"), std::string("23C71")), "Version 14.2.1 (Build 23C71)");
    // With no build, the text stops after the version.
    EXPECT_EQ(TLOSExtension::versionText(std::string("14.2.1"), std::nullopt), "Version 14.2.1");
    TLSDKExtension sdk;
    // An SDK extension with nothing set serialises to null, while an empty extensions object gives
    // an empty dictionary and still counts as valid.
    EXPECT_TRUE(sdk.serializeToDictionary().isNull());
    EXPECT_TRUE(TLCSExtensions().serializeToDictionary().asDictionary().empty());
    EXPECT_TRUE(TLCSExtensions().isValid());
}

TEST(TLModels, ConversionGivesOneCommonSchemaLogPerTargetToken) {
    auto log = std::make_shared<TLLogWithProperties>();
    log->type = "event";
    log->timestamp = 10;
    log->device = device();
    log->userId = "alice";
    // Without transmission target tokens there is nothing to convert, whatever the flags.
    EXPECT_TRUE(log->toCommonSchemaLogsWithFlags(1).empty());
    log->addTransmissionTargetToken("aaa-1");
    log->addTransmissionTargetToken("bbb-2");
    // One Common Schema log per token. The iKey is o: plus the token's text before its first dash,
    // so aaa-1 gives o:aaa.
    auto converted = log->toCommonSchemaLogsWithFlags(2);
    ASSERT_EQ(converted.size(), 2u);
    const auto& first = converted[0];
    EXPECT_EQ(first->iKey, "o:aaa");
    EXPECT_EQ(first->flags, 2);
    EXPECT_EQ(first->ver, "3.0");
    // A user id without a prefix gets c:, while one that already has a prefix (x:bob below) is
    // kept as it is.
    EXPECT_EQ(first->ext->userExt->localId, "c:alice");
    EXPECT_EQ(first->ext->userExt->locale, "fr-DE");
    EXPECT_EQ(first->ext->locExt->tz, "+01:00");
    EXPECT_EQ(first->ext->sdkExt->libVer, "telemetry.macos-4.4.3");
    EXPECT_EQ(first->ext->osExt->ver, "Version 12 (Build 6.1.0)");
    EXPECT_EQ(first->ext->appExt->appId, "I:com.tarnwick.fablemark");
    // Each converted log carries only the token it was made for.
    EXPECT_EQ(first->transmissionTargetTokens(), (std::set<std::string>{"aaa-1"}));
    log->userId = "x:bob";
    EXPECT_EQ(log->toCommonSchemaLogForTargetToken("aaa-1", 1)->ext->userExt->localId, "x:bob");
}

TEST(TLModels, TypedProperties) {
    TLStringTypedProperty s;
    // A string property with no name or value writes only its type.
    EXPECT_EQ(json(s.serializeToDictionary()), R"({"type":"string"})");
    auto yes = std::make_shared<TLBooleanTypedProperty>(), also = std::make_shared<TLBooleanTypedProperty>();
    yes->name = "a";
    yes->value = also->value = true;
    also->name = "b";
    // The names differ but the values match, and the two still compare equal.
    EXPECT_TRUE(yes->isEqual(*also));
    TLStringTypedProperty lookalike;
    lookalike.type = "boolean";
    // Setting the type text to boolean does not make a string property equal to a boolean one.
    EXPECT_FALSE(yes->isEqual(lookalike));

    auto date = std::make_shared<TLDateTimeTypedProperty>();
    date->name = "when";
    // 12.25 seconds after the 2001 reference gives 00:00:12.250Z.
    date->value = 12.25;
    EXPECT_EQ(date->serializeToDictionary()["value"].asString(), "2001-01-01T00:00:12.250Z");
    auto back = roundTrip(date);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*date));

    auto big = std::make_shared<TLLongTypedProperty>();
    // 2^53 + 1 = 9007199254740993 has no exact double, so the JSON text shows the integer is
    // written without passing through one.
    big->value = (int64_t(1) << 53) + 1;
    EXPECT_EQ(json(big->serializeToDictionary()["value"]), "9007199254740993");
    auto dbl = std::make_shared<TLDoubleTypedProperty>();
    dbl->value = 0.1;
    // 0.1 must come back bit for bit after archiving.
    EXPECT_EQ(roundTrip(dbl)->value, 0.1);
}

TEST(TLModels, UnarchivingAnyBytesNeverThrows) {
    LogCapture log;
    // The bytes start like a binary property list but are not one. Unarchiving answers null and
    // logs exactly one error.
    const std::string junk = "bplist00 not really";
    EXPECT_TRUE(TLUtility::unarchiveKeyedData(Value::Bytes(junk.begin(), junk.end())).isNull());
    EXPECT_EQ(log.count("Unarchiving NSData failed with error", TLLogLevelError), 1u);
}

}  // namespace
}  // namespace fm
