/*
 * Turns telemetry logs into dictionaries and JSON text, writes them to and reads them from keyed
 * archives, checks that they are valid and equal, and converts them into Common Schema logs, one
 * for each transmission target token. TLStartServiceLog and TLLogWithProperties build on the base
 * in every operation: they call the TLAbstractLog version first and then add their own fields.
 * TLLogContainer gathers the dictionaries of a batch under a single "logs" array. The token set is
 * the only state guarded by a mutex; the public fields are not locked.
 */
#include "telemetry/TLAbstractLog.h"

#include "platform/foundation/Json.h"
#include "telemetry/TLCommonSchema.h"
#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"
#include "telemetry/TLUserIdContext.h"
#include "telemetry/TLUtility.h"

namespace fm {

using namespace tlmodel;

// Returns a copy taken under the lock, so callers such as toCommonSchemaLogsWithFlags can iterate
// it without holding tokensMutex_.
std::set<std::string> TLAbstractLog::transmissionTargetTokens() const {
    std::lock_guard<std::mutex> lock(tokensMutex_);
    return tokens_;
}

void TLAbstractLog::setTransmissionTargetTokens(std::set<std::string> tokens) {
    std::lock_guard<std::mutex> lock(tokensMutex_);
    tokens_ = std::move(tokens);
}

void TLAbstractLog::addTransmissionTargetToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(tokensMutex_);
    tokens_.insert(token);
}

// The timestamp is written as ISO 8601 text, and timestamp and device are added only when present.
// The tokens and tag are never serialized.
Value TLAbstractLog::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "type", type);
    if (timestamp) d.set("timestamp", TLUtility::dateToISO8601(*timestamp));
    put(d, "sid", sid);
    put(d, "distributionGroupId", distributionGroupId);
    put(d, "userId", userId);
    if (device) d.set("device", device->serializeToDictionary());
    return Value(std::move(d));
}

std::optional<std::string> TLAbstractLog::serializeLogWithPrettyPrinting(bool pretty) const {
    auto json = toJSON(serializeToDictionary(), pretty ? JSONStyle::Pretty : JSONStyle::Compact);
    if (!json) return std::nullopt;
    return *json;  // the writer never escapes "/"
}

// Checks type, then timestamp, then device, and stops at the first failure, returning
// invalidField's result for it. sid, distributionGroupId and userId are optional.
bool TLAbstractLog::isValid() const {
    const std::string cls = className();
    if (!type) return invalidField(cls, "type");
    if (!timestamp) return invalidField(cls, "timestamp");
    if (!device || !device->isValid()) return invalidField(cls, "device");
    return true;
}

// A failed dynamic_cast, meaning another class, gives false. The tag is compared by address, the
// device through sameObject, and the target tokens are not compared at all.
bool TLAbstractLog::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLAbstractLog*>(&other);
    return o && tag == o->tag && type == o->type && timestamp == o->timestamp && sid == o->sid &&
           distributionGroupId == o->distributionGroupId && userId == o->userId && sameObject(device, o->device);
}

// Archives the same fields as the dictionary, with the timestamp as a date value. The tokens and
// tag are in memory only, so a decoded log has neither.
void TLAbstractLog::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, type, "type");
    if (timestamp) coder.encodeObject(Value::date(*timestamp), "timestamp");
    encode(coder, sid, "sid");
    encode(coder, distributionGroupId, "distributionGroupId");
    encode(coder, userId, "userId");
    if (device) coder.encodeObject(Value(device), "device");
}

bool TLAbstractLog::initWithCoder(KeyedUnarchiver& coder) {
    type = decodeString(coder, "type");
    Value date = coder.decodeObjectOfClass("timestamp", "NSDate");
    // A missing entry, or one that is not a date, leaves the timestamp empty. That log then fails
    // isValid.
    timestamp = date.isDate() ? std::optional<double>(date.asDate()) : std::nullopt;
    sid = decodeString(coder, "sid");
    distributionGroupId = decodeString(coder, "distributionGroupId");
    userId = decodeString(coder, "userId");
    device = decodeObject<TLDevice>(coder, "device");
    // Always reports success; missing fields simply stay empty.
    return true;
}

std::vector<std::shared_ptr<TLCommonSchemaLog>> TLAbstractLog::toCommonSchemaLogsWithFlags(uint32_t flags) const {
    std::vector<std::shared_ptr<TLCommonSchemaLog>> logs;
    // std::set is ordered, so the logs come out in token order, one per token. A log with no
    // tokens gives an empty vector.
    for (const auto& token : transmissionTargetTokens()) logs.push_back(toCommonSchemaLogForTargetToken(token, flags));
    return logs;
}

namespace {
// Replaces characters one for one, for example '_' by '-' turns "en_US" into "en-US".
std::string replacingAll(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}
}  // namespace

std::shared_ptr<TLCommonSchemaLog> TLAbstractLog::toCommonSchemaLogForTargetToken(const std::string& token,
                                                                                  uint32_t flags) const {
    auto csLog = std::make_shared<TLCommonSchemaLog>();
    // Each Common Schema log carries exactly the one token it was made for, and its iKey is
    // derived from that token.
    csLog->setTransmissionTargetTokens({token});
    csLog->ver = "3.0";
    csLog->timestamp = timestamp;
    csLog->iKey = TLUtility::iKeyFromTargetToken(token);
    csLog->flags = flags;

    // Every extension is created and attached even without a device, so ext always holds all eight
    // parts, some of them empty.
    auto ext = std::make_shared<TLCSExtensions>();
    auto protocol = std::make_shared<TLProtocolExtension>();
    auto user = std::make_shared<TLUserExtension>();
    auto os = std::make_shared<TLOSExtension>();
    auto app = std::make_shared<TLAppExtension>();
    auto net = std::make_shared<TLNetExtension>();
    auto sdk = std::make_shared<TLSDKExtension>();
    auto loc = std::make_shared<TLLocExtension>();
    if (device) {
        protocol->devMake = device->oemName;
        protocol->devModel = device->model;
        if (device->locale) user->locale = replacingAll(*device->locale, '_', '-');
        os->name = device->osName;
        os->ver = TLOSExtension::versionText(device->osVersion, device->osBuild);
        if (device->appNamespace) app->appId = "I:" + *device->appNamespace;
        app->ver = device->appVersion;
        net->provider = device->carrierName;
        // libVer is set only when both name and version are non-empty. For example, name "sdk" and
        // version "1.2" give "sdk-1.2".
        if (device->sdkName && !device->sdkName->empty() && device->sdkVersion && !device->sdkVersion->empty()) {
            sdk->libVer = *device->sdkName + "-" + *device->sdkVersion;
        }
        if (device->timeZoneOffset) loc->tz = TLLocExtension::timeZoneText(*device->timeZoneOffset);
    }
    // Set whether or not a device exists; the prefixing of userId is left to TLUserIdContext.
    user->localId = TLUserIdContext::prefixedUserIdFromUserId(userId);
    app->locale = "en";  // the application's one localisation
    ext->protocolExt = protocol;
    ext->userExt = user;
    ext->osExt = os;
    ext->appExt = app;
    ext->netExt = net;
    ext->sdkExt = sdk;
    ext->locExt = loc;
    ext->deviceExt = std::make_shared<TLDeviceExtension>();
    csLog->ext = ext;
    return csLog;
}

// ---- container ----

std::optional<std::string> TLLogContainer::serializeLogWithPrettyPrinting(bool pretty) const {
    // Null entries and logs whose dictionary is null are skipped, not written as null. The result
    // has the shape {"logs":[...]}.
    Value::Array array;
    for (const auto& log : logs) {
        if (!log) continue;
        Value d = log->serializeToDictionary();
        if (!d.isNull()) array.push_back(std::move(d));
    }
    Value::Dictionary root;
    root.set("logs", Value(std::move(array)));
    auto json = toJSON(Value(std::move(root)), pretty ? JSONStyle::Pretty : JSONStyle::Compact);
    if (!json) {
        TLLogError(kTLLogTag, "Couldn't serialize log container to json: %@", json.error().description);
        return std::nullopt;
    }
    return *json;
}

bool TLLogContainer::isValid() const {
    // An empty container is invalid. One null or invalid log makes the whole batch invalid.
    if (logs.empty()) {
        TLLogVerbose(kTLLogTag, "%@: there are no logs in container.", className());
        return false;
    }
    for (const auto& log : logs)
        if (!log || !log->isValid()) return false;
    return true;
}

// ---- start-service log ----

Value TLStartServiceLog::serializeToDictionary() const {
    Value::Dictionary d = TLAbstractLog::serializeToDictionary().asDictionary();
    // The enabled flag is written only together with services, so without services the dictionary
    // has neither key.
    if (services) {
        Value::Array names(services->begin(), services->end());
        d.set("services", Value(std::move(names)));
        d.set("isEventCollectorEnabled", Value(isEventCollectorEnabled));
    }
    return Value(std::move(d));
}

bool TLStartServiceLog::isEqual(const Object& other) const {
    // The cast makes sure the other object is also a start-service log before the base fields and
    // services are compared.
    auto* o = dynamic_cast<const TLStartServiceLog*>(&other);
    return o && TLAbstractLog::isEqual(other) && services == o->services;
}

void TLStartServiceLog::encodeWithCoder(KeyedArchiver& coder) const {
    TLAbstractLog::encodeWithCoder(coder);
    if (services) coder.encodeObject(Value(Value::Array(services->begin(), services->end())), "services");
    // Unlike the dictionary, the archive always holds the flag, even when services are absent.
    coder.encodeBool(isEventCollectorEnabled, "isEventCollectorEnabled");
}

bool TLStartServiceLog::initWithCoder(KeyedUnarchiver& coder) {
    TLAbstractLog::initWithCoder(coder);
    Value names = coder.decodeObjectOfClasses("services", kArraysOfStrings);
    // When the entry is missing or is not an array, services keeps its current value. Elements
    // that are not strings are dropped.
    if (names.isArray()) {
        services.emplace();
        for (const auto& n : names.asArray())
            if (n.isString()) services->push_back(n.asString());
    }
    isEventCollectorEnabled = coder.decodeBool("isEventCollectorEnabled");
    return true;
}

// ---- log with properties ----

Value TLLogWithProperties::serializeToDictionary() const {
    Value::Dictionary d = TLAbstractLog::serializeToDictionary().asDictionary();
    // An empty properties dictionary is left out of the dictionary, but it is still archived.
    if (properties && !properties->empty()) d.set("properties", Value(*properties));
    return Value(std::move(d));
}

bool TLLogWithProperties::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLLogWithProperties*>(&other);
    return o && TLAbstractLog::isEqual(other) && properties == o->properties;
}

void TLLogWithProperties::encodeWithCoder(KeyedArchiver& coder) const {
    TLAbstractLog::encodeWithCoder(coder);
    if (properties) coder.encodeObject(Value(*properties), "properties");
}

bool TLLogWithProperties::initWithCoder(KeyedUnarchiver& coder) {
    TLAbstractLog::initWithCoder(coder);
    Value p = coder.decodeObjectOfClasses("properties", kDictionariesOfStrings);
    // Anything other than a dictionary decodes as no properties.
    properties = p.isDictionary() ? std::optional<Value::Dictionary>(p.asDictionary()) : std::nullopt;
    return true;
}

}  // namespace fm
