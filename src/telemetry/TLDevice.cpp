/*
 * Model objects for wrapper-SDK and device information, each with a dictionary form, a keyed
 * archive form and field-by-field equality. TLDevice extends TLWrapperSdk, and every one of its
 * methods first calls the base, then adds its own fields, so a device's dictionary and archive
 * hold both sets of keys on one flat level. Optional strings go through the shared put, encode and
 * decodeString helpers. Optional integers use the local helpers below, which leave out absent
 * values and read back only numbers. isValid checks the required device fields after the base's
 * own check.
 */
#include "telemetry/TLDevice.h"

namespace fm {

using namespace tlmodel;

// Every field is optional and moved in as given.
TLWrapperSdk::TLWrapperSdk(OptString version, OptString name, OptString runtimeVersion, OptString releaseLabel,
                           OptString deploymentKey, OptString packageHash)
    : wrapperSdkVersion(std::move(version)),
      wrapperSdkName(std::move(name)),
      wrapperRuntimeVersion(std::move(runtimeVersion)),
      liveUpdateReleaseLabel(std::move(releaseLabel)),
      liveUpdateDeploymentKey(std::move(deploymentKey)),
      liveUpdatePackageHash(std::move(packageHash)) {}

// The dictionary keys are the field names, and the same names are used as archive keys, so both
// forms line up.
Value TLWrapperSdk::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "wrapperSdkVersion", wrapperSdkVersion);
    put(d, "wrapperSdkName", wrapperSdkName);
    put(d, "wrapperRuntimeVersion", wrapperRuntimeVersion);
    put(d, "liveUpdateReleaseLabel", liveUpdateReleaseLabel);
    put(d, "liveUpdateDeploymentKey", liveUpdateDeploymentKey);
    put(d, "liveUpdatePackageHash", liveUpdatePackageHash);
    return Value(std::move(d));
}

// An object that is not a TLWrapperSdk or a subclass compares unequal; otherwise all six optional
// fields must match, where absent equals absent.
bool TLWrapperSdk::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLWrapperSdk*>(&other);
    return o && wrapperSdkVersion == o->wrapperSdkVersion && wrapperSdkName == o->wrapperSdkName &&
           wrapperRuntimeVersion == o->wrapperRuntimeVersion && liveUpdateReleaseLabel == o->liveUpdateReleaseLabel &&
           liveUpdateDeploymentKey == o->liveUpdateDeploymentKey && liveUpdatePackageHash == o->liveUpdatePackageHash;
}

void TLWrapperSdk::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, wrapperSdkVersion, "wrapperSdkVersion");
    encode(coder, wrapperSdkName, "wrapperSdkName");
    encode(coder, wrapperRuntimeVersion, "wrapperRuntimeVersion");
    encode(coder, liveUpdateReleaseLabel, "liveUpdateReleaseLabel");
    encode(coder, liveUpdateDeploymentKey, "liveUpdateDeploymentKey");
    encode(coder, liveUpdatePackageHash, "liveUpdatePackageHash");
}

// Returns true whatever keys are present; each field takes whatever decodeString yields for its
// key.
bool TLWrapperSdk::initWithCoder(KeyedUnarchiver& coder) {
    wrapperSdkVersion = decodeString(coder, "wrapperSdkVersion");
    wrapperSdkName = decodeString(coder, "wrapperSdkName");
    wrapperRuntimeVersion = decodeString(coder, "wrapperRuntimeVersion");
    liveUpdateReleaseLabel = decodeString(coder, "liveUpdateReleaseLabel");
    liveUpdateDeploymentKey = decodeString(coder, "liveUpdateDeploymentKey");
    liveUpdatePackageHash = decodeString(coder, "liveUpdatePackageHash");
    return true;
}

namespace {
// An absent number leaves the key out of the dictionary instead of storing a null.
void putNumber(Value::Dictionary& d, const char* key, const std::optional<int64_t>& v) {
    if (v) d.set(key, Value(*v));
}
void encodeNumber(KeyedArchiver& coder, const std::optional<int64_t>& v, const std::string& key) {
    if (v) coder.encodeObject(Value(*v), key);
}
// Asks the coder for an NSNumber-class object; anything that is not a number, including a missing
// key, decodes as absent.
std::optional<int64_t> decodeNumber(KeyedUnarchiver& coder, const std::string& key) {
    Value v = coder.decodeObjectOfClass(key, "NSNumber");
    if (!v.isNumber()) return std::nullopt;
    return v.asInteger();
}
}  // namespace

// Starts from the base dictionary, so wrapper keys and device keys end up in one flat dictionary;
// none of the names overlap.
Value TLDevice::serializeToDictionary() const {
    Value::Dictionary d = TLWrapperSdk::serializeToDictionary().asDictionary();
    put(d, "sdkName", sdkName);
    put(d, "sdkVersion", sdkVersion);
    put(d, "model", model);
    put(d, "oemName", oemName);
    put(d, "osName", osName);
    put(d, "osVersion", osVersion);
    put(d, "osBuild", osBuild);
    // osApiLevel and timeZoneOffset are integers and go through putNumber; every other field here
    // is an optional string.
    putNumber(d, "osApiLevel", osApiLevel);
    put(d, "locale", locale);
    putNumber(d, "timeZoneOffset", timeZoneOffset);
    put(d, "screenSize", screenSize);
    put(d, "appVersion", appVersion);
    put(d, "carrierName", carrierName);
    put(d, "carrierCountry", carrierCountry);
    put(d, "appBuild", appBuild);
    put(d, "appNamespace", appNamespace);
    return Value(std::move(d));
}

// After the base check, the first missing required field is reported to invalidField under the
// runtime class name, and that call's result is returned. model, oemName, osBuild, osApiLevel,
// screenSize, the carrier fields and appNamespace may be absent.
bool TLDevice::isValid() const {
    if (!TLWrapperSdk::isValid()) return false;
    const std::string cls = className();
    if (!sdkName) return invalidField(cls, "sdkName");
    if (!sdkVersion) return invalidField(cls, "sdkVersion");
    if (!osName) return invalidField(cls, "osName");
    if (!osVersion) return invalidField(cls, "osVersion");
    if (!locale) return invalidField(cls, "locale");
    // Only presence is tested, so an offset of 0 is valid.
    if (!timeZoneOffset) return invalidField(cls, "timeZoneOffset");
    if (!appVersion) return invalidField(cls, "appVersion");
    if (!appBuild) return invalidField(cls, "appBuild");
    return true;
}

bool TLDevice::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLDevice*>(&other);
    // The base comparison is given `other` and casts it again; it then compares the wrapper fields
    // before the device fields are checked here.
    return o && TLWrapperSdk::isEqual(other) && sdkName == o->sdkName && sdkVersion == o->sdkVersion &&
           model == o->model && oemName == o->oemName && osName == o->osName && osVersion == o->osVersion &&
           osBuild == o->osBuild && osApiLevel == o->osApiLevel && locale == o->locale &&
           timeZoneOffset == o->timeZoneOffset && screenSize == o->screenSize && appVersion == o->appVersion &&
           carrierName == o->carrierName && carrierCountry == o->carrierCountry && appBuild == o->appBuild &&
           appNamespace == o->appNamespace;
}

// Base keys are written first into the same coder; the key names here must stay in step with
// initWithCoder.
void TLDevice::encodeWithCoder(KeyedArchiver& coder) const {
    TLWrapperSdk::encodeWithCoder(coder);
    encode(coder, sdkName, "sdkName");
    encode(coder, sdkVersion, "sdkVersion");
    encode(coder, model, "model");
    encode(coder, oemName, "oemName");
    encode(coder, osName, "osName");
    encode(coder, osVersion, "osVersion");
    encode(coder, osBuild, "osBuild");
    encodeNumber(coder, osApiLevel, "osApiLevel");
    encode(coder, locale, "locale");
    encodeNumber(coder, timeZoneOffset, "timeZoneOffset");
    encode(coder, screenSize, "screenSize");
    encode(coder, appVersion, "appVersion");
    encode(coder, carrierName, "carrierName");
    encode(coder, carrierCountry, "carrierCountry");
    encode(coder, appBuild, "appBuild");
    encode(coder, appNamespace, "appNamespace");
}

// The base's result is ignored and this always returns true. The two numeric fields are read
// through decodeNumber, so a value stored under a non-number type comes back absent.
bool TLDevice::initWithCoder(KeyedUnarchiver& coder) {
    TLWrapperSdk::initWithCoder(coder);
    sdkName = decodeString(coder, "sdkName");
    sdkVersion = decodeString(coder, "sdkVersion");
    model = decodeString(coder, "model");
    oemName = decodeString(coder, "oemName");
    osName = decodeString(coder, "osName");
    osVersion = decodeString(coder, "osVersion");
    osBuild = decodeString(coder, "osBuild");
    osApiLevel = decodeNumber(coder, "osApiLevel");
    locale = decodeString(coder, "locale");
    timeZoneOffset = decodeNumber(coder, "timeZoneOffset");
    screenSize = decodeString(coder, "screenSize");
    appVersion = decodeString(coder, "appVersion");
    carrierName = decodeString(coder, "carrierName");
    carrierCountry = decodeString(coder, "carrierCountry");
    appBuild = decodeString(coder, "appBuild");
    appNamespace = decodeString(coder, "appNamespace");
    return true;
}

}  // namespace fm
