/*
 * Every part, the extensions holder and the log override the same set of methods: dictionary
 * serialisation, isEqual, className, archiveClassChain and the coder pair. Their fields are mostly
 * public optionals, so an unset field is simply absent from the output. TLCSExtensions holds one
 * shared pointer per extension part, and the log holds one TLCSExtensions and one TLCSData.
 * TLCSData is the exception that keeps its dictionary private behind a mutex. TLCSEpochAndSeq
 * stands apart as a plain epoch string with a counter.
 */
#pragma once
// Common Schema logs: the log, its extensions and data part, and the per-key epoch and sequence counter.
#include "platform/foundation/UUID.h"
#include "telemetry/TLAbstractLog.h"

namespace fm {

// Serialises to null when no field is set.
class TLCSPart : public TLSerializableObject {
public:
    // No part declared here overrides this, so TLCSExtensions::isValid accepts each of them.
    bool isValid() const override { return true; }
};

class TLMetadataExtension : public TLCSPart {
public:
    // Absent serialises to null and is dropped; a present but empty dictionary serialises as {}
    // and is kept, since this part skips the empty-to-null step.
    std::optional<Value::Dictionary> metadata;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLMetadataExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLMetadataExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLProtocolExtension : public TLCSPart {
public:
    // Absent is left out; an empty list is written as an empty array, which keeps the part from
    // serialising to null.
    std::optional<std::vector<std::string>> ticketKeys;
    OptString devMake, devModel;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLProtocolExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLProtocolExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLUserExtension : public TLCSPart {
public:
    OptString localId, locale;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLUserExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLUserExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLDeviceExtension : public TLCSPart {
public:
    OptString localId;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLDeviceExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLDeviceExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLOSExtension : public TLCSPart {
public:
    OptString name, ver;
    // "Version <version>" and " (Build <build>)" for what is present and not empty.
    static OptString versionText(const OptString& version, const OptString& build);
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLOSExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLOSExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLAppExtension : public TLCSPart {
public:
    // appId is serialised and archived under the key "id".
    OptString appId, ver, name, locale, userId;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLAppExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLAppExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLNetExtension : public TLCSPart {
public:
    OptString provider;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLNetExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLNetExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLSDKExtension : public TLCSPart {
public:
    OptString libVer, epoch;
    // 0 is left out of the dictionary but is always archived.
    int64_t seq = 0;
    // Archived as a 16-byte UUID object and serialised in its string form.
    std::optional<UUID> installId;
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLSDKExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLSDKExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLLocExtension : public TLCSPart {
public:
    OptString tz;
    // "+05:30" for 330 minutes; "%+03ld:%02ld" of whole hours (towards zero) and the remaining minutes.
    static std::string timeZoneText(int64_t minutes);
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLLocExtension"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLLocExtension", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLCSData : public TLCSPart {
public:
    // Returns a copy taken under mutex_; setProperties replaces the whole dictionary, also under
    // mutex_, so there is no way to change one entry in place.
    std::optional<Value::Dictionary> properties() const;
    void setProperties(std::optional<Value::Dictionary> properties);
    // "baseType", then "baseData", then the other entries in order; null without properties.
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLCSData"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLCSData", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

private:
    // Mutable so the const getter, and through it serializeToDictionary and isEqual, can lock it.
    mutable std::mutex mutex_;
    std::optional<Value::Dictionary> properties_;
};

class TLCSExtensions : public TLSerializableObject {
public:
    // Any of these may be null; a null part is left out of both the dictionary and the archive.
    std::shared_ptr<TLMetadataExtension> metadataExt;
    std::shared_ptr<TLProtocolExtension> protocolExt;
    std::shared_ptr<TLUserExtension> userExt;
    std::shared_ptr<TLDeviceExtension> deviceExt;
    std::shared_ptr<TLOSExtension> osExt;
    std::shared_ptr<TLAppExtension> appExt;
    std::shared_ptr<TLNetExtension> netExt;
    std::shared_ptr<TLSDKExtension> sdkExt;
    std::shared_ptr<TLLocExtension> locExt;

    Value serializeToDictionary() const override;  // always a dictionary
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLCSExtensions"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLCSExtensions", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLCommonSchemaLog : public TLAbstractLog {
public:
    OptString ver, name;
    // popSample and cV are archived and compared but never appear in the dictionary output.
    double popSample = 0;
    OptString iKey;
    // 0 is left out of the dictionary.
    int64_t flags = 0;
    OptString cV;
    // Serialised as a dictionary even with no part set, so "ext" appears whenever this is set.
    std::shared_ptr<TLCSExtensions> ext;
    // Serialised as an empty dictionary when it has no properties, so "data" appears whenever this
    // is set.
    std::shared_ptr<TLCSData> data;

    // "ver", "name", "time", "iKey", "flags", "ext", "data" in this order, each when present.
    Value serializeToDictionary() const override;
    // Requires timestamp, ver and name, checked in that order.
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLCommonSchemaLog"; }
    // Lists TLAbstractLog between this class and NSObject, matching the base class whose fields
    // are archived first.
    std::vector<std::string> archiveClassChain() const override {
        return {"TLCommonSchemaLog", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// The running epoch and sequence number of one instrumentation key.
struct TLCSEpochAndSeq {
    std::string epoch;
    uint64_t seq = 0;
    // explicit keeps a bare string from turning into a counter by accident.
    explicit TLCSEpochAndSeq(std::string epoch) : epoch(std::move(epoch)) {}
};

}  // namespace fm
