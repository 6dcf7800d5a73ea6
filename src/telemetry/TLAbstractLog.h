#pragma once
// The base of every telemetry log, and the batch of logs sent in one request.
#include <memory>
#include <mutex>
#include <set>

#include "telemetry/TLDevice.h"
#include "telemetry/TLModel.h"

namespace fm {

class TLCommonSchemaLog;

class TLAbstractLog : public TLSerializableObject {
public:
    OptString type;
    std::optional<double> timestamp;  // seconds since 2001-01-01 UTC
    OptString sid, distributionGroupId, userId;
    std::shared_ptr<TLDevice> device;
    // The object that produced the log; in memory only, takes part in equality (by identity).
    const void* tag = nullptr;

    TLAbstractLog() = default;

    std::set<std::string> transmissionTargetTokens() const;
    void setTransmissionTargetTokens(std::set<std::string> tokens);
    void addTransmissionTargetToken(const std::string& token);

    Value serializeToDictionary() const override;
    // The JSON text (never "\/"); none when it cannot be written.
    std::optional<std::string> serializeLogWithPrettyPrinting(bool pretty) const;
    bool isValid() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLAbstractLog"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLAbstractLog", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

    // Logs that must not get a session id when enqueued answer true.
    virtual bool isNoAutoAssignSessionIdLog() const { return false; }
    // One Common Schema log per target token; empty without tokens.
    virtual std::vector<std::shared_ptr<TLCommonSchemaLog>> toCommonSchemaLogsWithFlags(uint32_t flags) const;
    virtual std::shared_ptr<TLCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                               uint32_t flags) const;

private:
    mutable std::mutex tokensMutex_;
    std::set<std::string> tokens_;
};

using TLLogPtr = std::shared_ptr<TLAbstractLog>;

class TLLogContainer : public Object {
public:
    std::string batchId;
    std::vector<TLLogPtr> logs;

    TLLogContainer() = default;
    TLLogContainer(std::string batchId, std::vector<TLLogPtr> logs)
        : batchId(std::move(batchId)), logs(std::move(logs)) {}
    std::optional<std::string> serializeLog() const { return serializeLogWithPrettyPrinting(false); }
    std::optional<std::string> serializeLogWithPrettyPrinting(bool pretty) const;
    bool isValid() const;
    std::string className() const override { return "TLLogContainer"; }
};

// Announces the services that were started.
class TLStartServiceLog : public TLAbstractLog {
public:
    std::optional<std::vector<std::string>> services;
    bool isEventCollectorEnabled = false;

    TLStartServiceLog() { type = "startService"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLStartServiceLog"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLStartServiceLog", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
    bool isNoAutoAssignSessionIdLog() const override { return true; }
};

// The base of logs that carry string properties.
class TLLogWithProperties : public TLAbstractLog {
public:
    std::optional<Value::Dictionary> properties;  // string keys to string values

    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLLogWithProperties"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLLogWithProperties", "TLAbstractLog", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

}  // namespace fm
