/*
 * Holds the shared helpers of the telemetry model objects and the archive coding of the history
 * records. The tlmodel helpers write an optional string only when present and read one back as
 * absent when the stored value is missing or not a string. Each history subclass encodes and
 * decodes the base timestamp first, then its own field under a fixed key. History lists are kept
 * in the telemetry user defaults as one keyed archive of an array, and
 * registerTelemetryArchiveClasses registers a factory of an empty instance for each archived class
 * name, once per process.
 */
#include "telemetry/TLModel.h"

#include <mutex>

#include "platform/foundation/Json.h"
#include "telemetry/TLAnalyticsLogs.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLHistoryInfo.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLTelemetryUserDefaults.h"
#include "telemetry/TLTypedProperty.h"
#include "telemetry/TLUtility.h"

namespace fm {

std::string TLSerializableObject::description() const {
    Value d = serializeToDictionary();
    return d.description();
}

namespace tlmodel {

// Always answers false, so a validity check can end with "return invalidField(...)"; the line is
// logged at verbose level only.
bool invalidField(const std::string& className, const std::string& field) {
    TLLogVerbose(kTLLogTag, "%@: \"%@\" is not valid.", className, field);
    return false;
}

// An absent value leaves the key out of the dictionary instead of writing null.
void put(Value::Dictionary& d, const char* key, const OptString& value) {
    if (value) d.set(key, Value(*value));
}

void encode(KeyedArchiver& coder, const OptString& value, const std::string& key) {
    if (value) coder.encodeObject(Value(*value), key);
}

// Each set is the class names allowed when reading an array or a dictionary of strings.
const std::set<std::string> kArraysOfStrings{"NSArray", "NSString"}, kDictionariesOfStrings{"NSDictionary", "NSString"};

OptString decodeString(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClass(key, "NSString");
    if (!v.isString()) return std::nullopt;
    return v.asString();
}

}  // namespace tlmodel

using namespace tlmodel;

void TLHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    if (timestamp) coder.encodeObject(Value::date(*timestamp), "timestampKey");
}
// A missing timestamp, or one not stored as a date, becomes absent; decoding never fails, so this
// always answers true.
bool TLHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    Value v = coder.decodeObjectOfClass("timestampKey", "NSDate");
    timestamp = v.isDate() ? std::optional<double>(v.asDate()) : std::nullopt;
    return true;
}
// The base timestamp is written first under its own key, so every subclass archive carries it;
// each initWithCoder keeps the same order.
void TLSessionHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    TLHistoryInfo::encodeWithCoder(coder);
    encode(coder, sessionId, "sessionIdKey");
}
bool TLSessionHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    TLHistoryInfo::initWithCoder(coder);
    sessionId = decodeString(coder, "sessionIdKey");
    return true;
}
void TLDeviceHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    TLHistoryInfo::encodeWithCoder(coder);
    if (device) coder.encodeObject(Value(device), "deviceKey");
}
bool TLDeviceHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    TLHistoryInfo::initWithCoder(coder);
    // Decoded with the "NSObject" class name and cast to TLDevice; anything else under the key
    // leaves device null.
    device = decodeObject<TLDevice>(coder, "deviceKey");
    return true;
}

void TLUserIdHistoryInfo::encodeWithCoder(KeyedArchiver& coder) const {
    TLHistoryInfo::encodeWithCoder(coder);
    encode(coder, userId, "userIdKey");
}
bool TLUserIdHistoryInfo::initWithCoder(KeyedUnarchiver& coder) {
    TLHistoryInfo::initWithCoder(coder);
    userId = decodeString(coder, "userIdKey");
    return true;
}

// Answers an empty array when nothing is stored, the stored value is not data, or it does not
// unarchive to an array.
Value::Array loadHistoryValues(const std::string& key) {
    Value data = TLTelemetryUserDefaults::shared().objectForKey(key);
    if (!data.isData()) return {};
    Value stored = TLUtility::unarchiveKeyedData(data.asData());
    return stored.isArray() ? stored.asArray() : Value::Array();
}

void storeHistoryValues(Value::Array items, const std::string& key) {
    // When archiving fails nothing is written and the list stored earlier stays.
    if (auto data = TLUtility::archiveKeyedData(Value(std::move(items)))) {
        TLTelemetryUserDefaults::shared().setObject(Value::data(std::move(*data)), key);
    }
}

namespace {
template <typename T>
void reg(const char* name) {
    KeyedUnarchiver::registerClass(name, tlFactory<T>());
}
}  // namespace

// call_once makes repeated and concurrent calls register the classes a single time; each name maps
// to tlFactory, a new empty instance that initWithCoder then fills.
void registerTelemetryArchiveClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        reg<TLWrapperSdk>("TLWrapperSdk");
        reg<TLDevice>("TLDevice");
        reg<TLAbstractLog>("TLAbstractLog");
        reg<TLStartServiceLog>("TLStartServiceLog");
        reg<TLLogWithProperties>("TLLogWithProperties");
        reg<TLCommonSchemaLog>("TLCommonSchemaLog");
        reg<TLCSExtensions>("TLCSExtensions");
        reg<TLMetadataExtension>("TLMetadataExtension");
        reg<TLProtocolExtension>("TLProtocolExtension");
        reg<TLUserExtension>("TLUserExtension");
        reg<TLDeviceExtension>("TLDeviceExtension");
        reg<TLOSExtension>("TLOSExtension");
        reg<TLAppExtension>("TLAppExtension");
        reg<TLNetExtension>("TLNetExtension");
        reg<TLSDKExtension>("TLSDKExtension");
        reg<TLLocExtension>("TLLocExtension");
        reg<TLCSData>("TLCSData");
        reg<TLTypedProperty>("TLTypedProperty");
        reg<TLStringTypedProperty>("TLStringTypedProperty");
        reg<TLBooleanTypedProperty>("TLBooleanTypedProperty");
        reg<TLDateTimeTypedProperty>("TLDateTimeTypedProperty");
        reg<TLLongTypedProperty>("TLLongTypedProperty");
        reg<TLDoubleTypedProperty>("TLDoubleTypedProperty");
        reg<TLHistoryInfo>("TLHistoryInfo");
        reg<TLSessionHistoryInfo>("TLSessionHistoryInfo");
        reg<TLDeviceHistoryInfo>("TLDeviceHistoryInfo");
        reg<TLUserIdHistoryInfo>("TLUserIdHistoryInfo");
        reg<TLEventProperties>("TLEventProperties");
        reg<TLLogWithNameAndProperties>("TLLogWithNameAndProperties");
        reg<TLEventLog>("TLEventLog");
        reg<TLPageLog>("TLPageLog");
        reg<TLStartSessionLog>("TLStartSessionLog");
    });
}

}  // namespace fm
