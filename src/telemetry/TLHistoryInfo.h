#pragma once
// Time-stamped history entries: of sessions and of device descriptions.
#include "telemetry/TLDevice.h"
#include "telemetry/TLModel.h"

namespace fm {

class TLHistoryInfo : public Object, public Coding {
public:
    std::optional<double> timestamp;  // seconds since 2001-01-01 UTC
    TLHistoryInfo() = default;
    explicit TLHistoryInfo(std::optional<double> timestamp) : timestamp(timestamp) {}
    std::string className() const override { return "TLHistoryInfo"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLHistoryInfo", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLSessionHistoryInfo : public TLHistoryInfo {
public:
    OptString sessionId;
    TLSessionHistoryInfo() = default;
    TLSessionHistoryInfo(std::optional<double> timestamp, OptString sessionId)
        : TLHistoryInfo(timestamp), sessionId(std::move(sessionId)) {}
    std::string className() const override { return "TLSessionHistoryInfo"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLSessionHistoryInfo", "TLHistoryInfo", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLDeviceHistoryInfo : public TLHistoryInfo {
public:
    std::shared_ptr<TLDevice> device;
    TLDeviceHistoryInfo() = default;
    TLDeviceHistoryInfo(std::optional<double> timestamp, std::shared_ptr<TLDevice> device)
        : TLHistoryInfo(timestamp), device(std::move(device)) {}
    std::string className() const override { return "TLDeviceHistoryInfo"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLDeviceHistoryInfo", "TLHistoryInfo", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

}  // namespace fm
