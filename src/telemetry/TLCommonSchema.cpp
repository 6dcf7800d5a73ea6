/*
 * Builds the dictionary form, equality, validation and keyed archive form of the Common Schema log
 * and each of its parts. A part puts only the fields it has into a dictionary and turns an empty
 * one into null, so parents can drop it. TLCSExtensions gathers the non-null part dictionaries
 * under short keys, and TLCommonSchemaLog nests that and the data part under "ext" and "data".
 * encodeWithCoder and initWithCoder of each class use the same keys, and initWithCoder returns
 * true without checking what was found. TLCSData alone reads its properties through a
 * mutex-guarded copy.
 */
#include "telemetry/TLCommonSchema.h"

#include <cstdlib>

#include "platform/foundation/Text.h"
#include "telemetry/TLUtility.h"

namespace fm {

using namespace tlmodel;

namespace {
// An empty dictionary becomes null; for example a TLUserExtension with neither localId nor locale
// serialises to null, and putPart then writes no "user" entry.
Value dictionaryOrNull(Value::Dictionary d) { return d.empty() ? Value() : Value(std::move(d)); }

// A dynamic_cast, so isEqual is false when other is of an unrelated class; an object of a subclass
// of T still passes.
template <typename T>
const T* sameClass(const Object& other) {
    return dynamic_cast<const T*>(&other);
}
}  // namespace

// ---- metadata ----
Value TLMetadataExtension::serializeToDictionary() const { return metadata ? Value(*metadata) : Value(); }
bool TLMetadataExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLMetadataExtension>(other);
    // Optional comparison: two absent dictionaries are equal, but an absent one and an empty one
    // are not.
    return o && metadata == o->metadata;
}
// The dictionary is the object's one unkeyed value.
void TLMetadataExtension::encodeWithCoder(KeyedArchiver& coder) const {
    if (metadata) coder.encodeObject(Value(*metadata), "$0");
}
bool TLMetadataExtension::initWithCoder(KeyedUnarchiver& coder) {
    Value v = coder.decodeObjectOfClass("$0", "NSObject");
    // Anything but a dictionary, including a missing key since encodeWithCoder skips an absent
    // dictionary, leaves metadata unset.
    metadata = v.isDictionary() ? std::optional<Value::Dictionary>(v.asDictionary()) : std::nullopt;
    // Always true; a missing key leaves the field empty rather than failing the decode.
    return true;
}

// ---- protocol ----
Value TLProtocolExtension::serializeToDictionary() const {
    Value::Dictionary d;
    // An empty but present list is still written as an empty array, so the dictionary is not empty
    // and the part does not become null.
    if (ticketKeys) d.set("ticketKeys", Value(Value::Array(ticketKeys->begin(), ticketKeys->end())));
    put(d, "devMake", devMake);
    put(d, "devModel", devModel);
    return dictionaryOrNull(std::move(d));
}
bool TLProtocolExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLProtocolExtension>(other);
    return o && ticketKeys == o->ticketKeys && devMake == o->devMake && devModel == o->devModel;
}
void TLProtocolExtension::encodeWithCoder(KeyedArchiver& coder) const {
    if (ticketKeys) coder.encodeObject(Value(Value::Array(ticketKeys->begin(), ticketKeys->end())), "ticketKeys");
    encode(coder, devMake, "devMake");
    encode(coder, devModel, "devModel");
}
bool TLProtocolExtension::initWithCoder(KeyedUnarchiver& coder) {
    Value keys = coder.decodeObjectOfClasses("ticketKeys", kArraysOfStrings);
    // Non-string elements are dropped; if the key holds no array at all, ticketKeys is not
    // touched.
    if (keys.isArray()) {
        ticketKeys.emplace();
        for (const auto& k : keys.asArray())
            if (k.isString()) ticketKeys->push_back(k.asString());
    }
    devMake = decodeString(coder, "devMake");
    devModel = decodeString(coder, "devModel");
    return true;
}

// ---- user ----
Value TLUserExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "localId", localId);
    put(d, "locale", locale);
    return dictionaryOrNull(std::move(d));
}
bool TLUserExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLUserExtension>(other);
    return o && localId == o->localId && locale == o->locale;
}
void TLUserExtension::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, localId, "localId");
    encode(coder, locale, "locale");
}
bool TLUserExtension::initWithCoder(KeyedUnarchiver& coder) {
    localId = decodeString(coder, "localId");
    locale = decodeString(coder, "locale");
    return true;
}

// ---- device ----
Value TLDeviceExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "localId", localId);
    return dictionaryOrNull(std::move(d));
}
bool TLDeviceExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLDeviceExtension>(other);
    return o && localId == o->localId;
}
void TLDeviceExtension::encodeWithCoder(KeyedArchiver& coder) const { encode(coder, localId, "localId"); }
bool TLDeviceExtension::initWithCoder(KeyedUnarchiver& coder) {
    localId = decodeString(coder, "localId");
    return true;
}

// ---- os ----
OptString TLOSExtension::versionText(const OptString& version, const OptString& build) {
    std::string text;
    // For version "14.1" and build "23B74" this yields "Version 14.1 (Build 23B74)"; with neither
    // present, or both empty, it yields nullopt.
    if (version && !version->empty()) text = "Version " + *version;
    if (build && !build->empty()) text = text + " (Build " + *build + ")";
    if (text.empty()) return std::nullopt;
    return text;
}
Value TLOSExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "name", name);
    put(d, "ver", ver);
    return dictionaryOrNull(std::move(d));
}
bool TLOSExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLOSExtension>(other);
    return o && name == o->name && ver == o->ver;
}
void TLOSExtension::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, name, "name");
    encode(coder, ver, "ver");
}
bool TLOSExtension::initWithCoder(KeyedUnarchiver& coder) {
    name = decodeString(coder, "name");
    ver = decodeString(coder, "ver");
    return true;
}

// ---- app ----
Value TLAppExtension::serializeToDictionary() const {
    Value::Dictionary d;
    // The member appId is written under the key "id", the same key that encodeWithCoder and
    // initWithCoder use.
    put(d, "id", appId);
    put(d, "ver", ver);
    put(d, "name", name);
    put(d, "locale", locale);
    put(d, "userId", userId);
    return dictionaryOrNull(std::move(d));
}
bool TLAppExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLAppExtension>(other);
    return o && appId == o->appId && ver == o->ver && name == o->name && locale == o->locale && userId == o->userId;
}
void TLAppExtension::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, appId, "id");
    encode(coder, ver, "ver");
    encode(coder, name, "name");
    encode(coder, locale, "locale");
    encode(coder, userId, "userId");
}
bool TLAppExtension::initWithCoder(KeyedUnarchiver& coder) {
    appId = decodeString(coder, "id");
    ver = decodeString(coder, "ver");
    name = decodeString(coder, "name");
    locale = decodeString(coder, "locale");
    userId = decodeString(coder, "userId");
    return true;
}

// ---- net ----
Value TLNetExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "provider", provider);
    return dictionaryOrNull(std::move(d));
}
bool TLNetExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLNetExtension>(other);
    return o && provider == o->provider;
}
void TLNetExtension::encodeWithCoder(KeyedArchiver& coder) const { encode(coder, provider, "provider"); }
bool TLNetExtension::initWithCoder(KeyedUnarchiver& coder) {
    provider = decodeString(coder, "provider");
    return true;
}

// ---- sdk ----
Value TLSDKExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "libVer", libVer);
    put(d, "epoch", epoch);
    // A seq of 0 is left out of the dictionary, though encodeWithCoder always archives it;
    // installId goes out in its string form.
    if (seq != 0) d.set("seq", Value(seq));
    if (installId) d.set("installId", installId->string());
    return dictionaryOrNull(std::move(d));
}
bool TLSDKExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLSDKExtension>(other);
    return o && libVer == o->libVer && epoch == o->epoch && seq == o->seq && installId == o->installId;
}
void TLSDKExtension::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, libVer, "libVer");
    encode(coder, epoch, "epoch");
    coder.encodeInt64(seq, "seq");
    if (installId) {
        // The archive takes the UUID as an ArchiveUUID object, so the bytes are copied into a
        // fresh one.
        auto uuid = std::make_shared<ArchiveUUID>();
        std::copy(installId->bytes.begin(), installId->bytes.end(), uuid->bytes);
        coder.encodeObject(Value(uuid), "installId");
    }
}
bool TLSDKExtension::initWithCoder(KeyedUnarchiver& coder) {
    libVer = decodeString(coder, "libVer");
    epoch = decodeString(coder, "epoch");
    seq = coder.decodeInt64("seq");
    // installId is set only when an ArchiveUUID comes back; otherwise it keeps its previous value.
    if (auto uuid = coder.decodeObjectOfClass("installId", "NSUUID").objectAs<ArchiveUUID>()) {
        UUID id;
        // Exactly 16 bytes are copied from the archived UUID into the UUID's byte array.
        std::copy(uuid->bytes, uuid->bytes + 16, id.bytes.begin());
        installId = id;
    }
    return true;
}

// ---- loc ----
std::string TLLocExtension::timeZoneText(int64_t minutes) {
    // Hours are minutes / 60 truncated toward zero, with a forced sign and padded to width 3, and
    // minutes are the absolute remainder: -330 gives -5 and 30, so "-05:30"; 0 gives "+00:00".
    return format("%+03ld:%02ld", static_cast<long>(minutes / 60), static_cast<long>(std::llabs(minutes) % 60));
}
Value TLLocExtension::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "tz", tz);
    return dictionaryOrNull(std::move(d));
}
bool TLLocExtension::isEqual(const Object& other) const {
    auto* o = sameClass<TLLocExtension>(other);
    return o && tz == o->tz;
}
void TLLocExtension::encodeWithCoder(KeyedArchiver& coder) const { encode(coder, tz, "tz"); }
bool TLLocExtension::initWithCoder(KeyedUnarchiver& coder) {
    tz = decodeString(coder, "tz");
    return true;
}

// ---- data ----
std::optional<Value::Dictionary> TLCSData::properties() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers work on a snapshot after the lock is released.
    return properties_;
}
void TLCSData::setProperties(std::optional<Value::Dictionary> properties) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_ = std::move(properties);
}
Value TLCSData::serializeToDictionary() const {
    // Works on a copy, so the mutex is not held while the output is built.
    auto props = properties();
    if (!props) return Value();
    Value::Dictionary d;
    // baseType and baseData are placed first; the loop then adds the remaining entries in the
    // dictionary's own order, skipping those two. For {a, baseData, baseType} the output order is
    // baseType, baseData, a.
    if (const Value* v = props->find("baseType")) d.set("baseType", *v);
    if (const Value* v = props->find("baseData")) d.set("baseData", *v);
    for (const auto& [key, value] : *props)
        if (!d.contains(key)) d.set(key, value);
    return Value(std::move(d));
}
bool TLCSData::isEqual(const Object& other) const {
    auto* o = sameClass<TLCSData>(other);
    // Each side is copied under its own lock in turn, so the two mutexes are never held together.
    return o && properties() == o->properties();
}
void TLCSData::encodeWithCoder(KeyedArchiver& coder) const {
    if (auto props = properties()) coder.encodeObject(Value(*props), "$0");
}
bool TLCSData::initWithCoder(KeyedUnarchiver& coder) {
    Value v = coder.decodeObjectOfClass("$0", "NSObject");
    // A missing key or a value that is not a dictionary clears the properties.
    setProperties(v.isDictionary() ? std::optional<Value::Dictionary>(v.asDictionary()) : std::nullopt);
    return true;
}

// ---- extensions ----
namespace {
template <typename T>
void putPart(Value::Dictionary& d, const char* key, const std::shared_ptr<T>& part) {
    // Absent parts and parts that serialise to null are both left out, so no key ever maps to
    // null.
    if (!part) return;
    Value v = part->serializeToDictionary();
    if (!v.isNull()) d.set(key, std::move(v));
}
template <typename T>
void encodePart(KeyedArchiver& coder, const std::shared_ptr<T>& part, const char* key) {
    // Archives the part as a nested object under its key; an absent part writes nothing.
    if (part) coder.encodeObject(Value(part), key);
}
}  // namespace

// Unlike the parts, this skips dictionaryOrNull: with no part set the result is an empty
// dictionary, and the log still writes "ext".
Value TLCSExtensions::serializeToDictionary() const {
    Value::Dictionary d;
    putPart(d, "metadata", metadataExt);
    putPart(d, "protocol", protocolExt);
    putPart(d, "user", userExt);
    putPart(d, "device", deviceExt);
    putPart(d, "os", osExt);
    putPart(d, "app", appExt);
    putPart(d, "net", netExt);
    putPart(d, "sdk", sdkExt);
    putPart(d, "loc", locExt);
    return Value(std::move(d));
}

// Checks the parts in a fixed order and reports the first invalid one through invalidField; absent
// parts count as valid.
bool TLCSExtensions::isValid() const {
    const std::string cls = className();
    if (metadataExt && !metadataExt->isValid()) return invalidField(cls, "metadataExt");
    if (protocolExt && !protocolExt->isValid()) return invalidField(cls, "protocolExt");
    if (userExt && !userExt->isValid()) return invalidField(cls, "userExt");
    if (deviceExt && !deviceExt->isValid()) return invalidField(cls, "deviceExt");
    if (osExt && !osExt->isValid()) return invalidField(cls, "osExt");
    if (appExt && !appExt->isValid()) return invalidField(cls, "appExt");
    if (netExt && !netExt->isValid()) return invalidField(cls, "netExt");
    if (sdkExt && !sdkExt->isValid()) return invalidField(cls, "sdkExt");
    if (locExt && !locExt->isValid()) return invalidField(cls, "locExt");
    return true;
}

bool TLCSExtensions::isEqual(const Object& other) const {
    auto* o = sameClass<TLCSExtensions>(other);
    return o && sameObject(metadataExt, o->metadataExt) && sameObject(protocolExt, o->protocolExt) &&
           sameObject(userExt, o->userExt) && sameObject(deviceExt, o->deviceExt) && sameObject(osExt, o->osExt) &&
           sameObject(appExt, o->appExt) && sameObject(netExt, o->netExt) && sameObject(sdkExt, o->sdkExt) &&
           sameObject(locExt, o->locExt);
}

void TLCSExtensions::encodeWithCoder(KeyedArchiver& coder) const {
    encodePart(coder, metadataExt, "metadata");
    encodePart(coder, protocolExt, "protocol");
    encodePart(coder, userExt, "user");
    encodePart(coder, deviceExt, "device");
    encodePart(coder, osExt, "os");
    encodePart(coder, appExt, "app");
    encodePart(coder, netExt, "net");
    encodePart(coder, sdkExt, "sdk");
    encodePart(coder, locExt, "loc");
}

bool TLCSExtensions::initWithCoder(KeyedUnarchiver& coder) {
    // Uses the same keys as encodeWithCoder; the member names carry an Ext suffix that the keys do
    // not.
    metadataExt = decodeObject<TLMetadataExtension>(coder, "metadata");
    protocolExt = decodeObject<TLProtocolExtension>(coder, "protocol");
    userExt = decodeObject<TLUserExtension>(coder, "user");
    deviceExt = decodeObject<TLDeviceExtension>(coder, "device");
    osExt = decodeObject<TLOSExtension>(coder, "os");
    appExt = decodeObject<TLAppExtension>(coder, "app");
    netExt = decodeObject<TLNetExtension>(coder, "net");
    sdkExt = decodeObject<TLSDKExtension>(coder, "sdk");
    locExt = decodeObject<TLLocExtension>(coder, "loc");
    return true;
}

// ---- log ----
Value TLCommonSchemaLog::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "ver", ver);
    put(d, "name", name);
    // The timestamp is written under "time" as ISO 8601 text.
    if (timestamp) d.set("time", TLUtility::dateToISO8601(*timestamp));
    put(d, "iKey", iKey);
    // A flags value of 0 is omitted.
    if (flags != 0) d.set("flags", Value(flags));
    if (ext) d.set("ext", ext->serializeToDictionary());
    if (data) {
        Value v = data->serializeToDictionary();
        // A data part with no properties serialises to null, which is replaced by an empty
        // dictionary so "data" is present whenever data is set.
        d.set("data", v.isNull() ? Value(Value::Dictionary()) : v);
    }
    return Value(std::move(d));
}

bool TLCommonSchemaLog::isValid() const {
    const std::string cls = className();
    // Checks run timestamp, then ver, then name, and the first one missing is the one reported;
    // iKey, ext and data are not required.
    if (!timestamp) return invalidField(cls, "timestamp");
    if (!ver) return invalidField(cls, "ver");
    if (!name) return invalidField(cls, "name");
    return true;
}

bool TLCommonSchemaLog::isEqual(const Object& other) const {
    auto* o = sameClass<TLCommonSchemaLog>(other);
    // The base class fields are compared through TLAbstractLog::isEqual; popSample is compared
    // exactly as a double.
    return o && TLAbstractLog::isEqual(other) && ver == o->ver && name == o->name && popSample == o->popSample &&
           iKey == o->iKey && flags == o->flags && cV == o->cV && sameObject(ext, o->ext) && sameObject(data, o->data);
}

void TLCommonSchemaLog::encodeWithCoder(KeyedArchiver& coder) const {
    // Base class fields come first, matching initWithCoder, which also decodes the base before the
    // log's own keys.
    TLAbstractLog::encodeWithCoder(coder);
    encode(coder, ver, "ver");
    encode(coder, name, "name");
    // popSample and cV are archived here, though serializeToDictionary never writes them.
    coder.encodeDouble(popSample, "popSample");
    encode(coder, iKey, "iKey");
    coder.encodeInt64(flags, "flags");
    encode(coder, cV, "cV");
    if (ext) coder.encodeObject(Value(ext), "ext");
    if (data) coder.encodeObject(Value(data), "data");
}

bool TLCommonSchemaLog::initWithCoder(KeyedUnarchiver& coder) {
    // The base decode's result is ignored, and this method returns true regardless.
    TLAbstractLog::initWithCoder(coder);
    ver = decodeString(coder, "ver");
    name = decodeString(coder, "name");
    popSample = coder.decodeDouble("popSample");
    iKey = decodeString(coder, "iKey");
    flags = coder.decodeInt64("flags");
    cV = decodeString(coder, "cV");
    ext = decodeObject<TLCSExtensions>(coder, "ext");
    data = decodeObject<TLCSData>(coder, "data");
    return true;
}

}  // namespace fm
