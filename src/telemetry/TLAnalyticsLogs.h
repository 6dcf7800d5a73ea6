#pragma once
// The analytics logs: events (with typed properties, convertible to Common Schema logs), page views and
// session starts.
#include "telemetry/TLAbstractLog.h"
#include "telemetry/TLEventProperties.h"

namespace fm {

class TLCommonSchemaLog;

// A log with a name and string properties.
class TLLogWithNameAndProperties : public TLLogWithProperties {
public:
    OptString name;

    Value serializeToDictionary() const override;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLLogWithNameAndProperties"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLLogWithNameAndProperties", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLPageLog : public TLLogWithNameAndProperties {
public:
    TLPageLog() { type = "page"; }
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLPageLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLPageLog", "TLLogWithNameAndProperties", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
};

class TLEventLog : public TLLogWithNameAndProperties {
public:
    OptString eventId;
    std::shared_ptr<TLEventProperties> typedProperties;
    // Common Schema type codes of the typed property types that carry one.
    Value::Dictionary metadataTypeIdMapping{{"long", 4}, {"double", 6}, {"dateTime", 9}};

    TLEventLog() { type = "event"; }
    Value serializeToDictionary() const override;
    bool isValid() const override;
    // Typed properties take no part.
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLEventLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLEventLog", "TLLogWithNameAndProperties", "TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

    // The base conversion, then the event's name, its properties as a tree (dotted names nest) with the type
    // metadata of numbers and dates, and its tag.
    std::shared_ptr<TLCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                       uint32_t flags) const override;
    // Fills the data part and the metadata extension. Drops "baseType" without properties below "baseData",
    // and those without a string "baseType", from the event's own properties (with a warning).
    void setPropertiesAndMetadataForCSLog(TLCommonSchemaLog& csLog) const;
};

class TLStartSessionLog : public TLAbstractLog {
public:
    TLStartSessionLog() { type = "startSession"; }
    std::string className() const override { return "TLStartSessionLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLStartSessionLog", "TLAbstractLog", "NSObject"};
    }
    bool isNoAutoAssignSessionIdLog() const override { return true; }
};

}  // namespace fm
