/*
 * Declares two archivable records for telemetry logs. TLDevice derives from TLWrapperSdk, so every
 * device record carries the wrapper and live-update fields beside its own system, screen, carrier
 * and application fields. Both override the dictionary serialization, equality, validity, class
 * name and keyed-archive coding of TLSerializableObject. Their members are public fields, filled
 * in by whoever builds the record.
 */
#pragma once
// The description of the device and application a log comes from, with the fields a wrapping SDK may report.
#include "telemetry/TLModel.h"

namespace fm {

class TLWrapperSdk : public TLSerializableObject {
public:
    OptString wrapperSdkVersion, wrapperSdkName, wrapperRuntimeVersion, liveUpdateReleaseLabel, liveUpdateDeploymentKey,
        liveUpdatePackageHash;

    TLWrapperSdk() = default;
    TLWrapperSdk(OptString version, OptString name, OptString runtimeVersion, OptString releaseLabel,
                 OptString deploymentKey, OptString packageHash);

    Value serializeToDictionary() const override;
    // Returns true whatever the fields hold, so an empty wrapper record still counts as valid.
    bool isValid() const override { return true; }
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLWrapperSdk"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLWrapperSdk", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLDevice : public TLWrapperSdk {
public:
    OptString sdkName, sdkVersion, model, oemName, osName, osVersion, osBuild;
    std::optional<int64_t> osApiLevel;
    OptString locale;
    std::optional<int64_t> timeZoneOffset;  // minutes east of UTC
    OptString screenSize, appVersion, carrierName, carrierCountry, appBuild, appNamespace;

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLDevice"; }
    // Names TLWrapperSdk between itself and the root because the device record derives from it.
    std::vector<std::string> archiveClassChain() const override { return {"TLDevice", "TLWrapperSdk", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

}  // namespace fm
