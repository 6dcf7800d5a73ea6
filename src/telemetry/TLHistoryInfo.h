#pragma once
// Time-stamped history entries (of sessions, user ids and device descriptions) and the lists of them kept in
// the SDK's settings.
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

class TLUserIdHistoryInfo : public TLHistoryInfo {
public:
    OptString userId;
    TLUserIdHistoryInfo() = default;
    TLUserIdHistoryInfo(std::optional<double> timestamp, OptString userId)
        : TLHistoryInfo(timestamp), userId(std::move(userId)) {}
    std::string className() const override { return "TLUserIdHistoryInfo"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLUserIdHistoryInfo", "TLHistoryInfo", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

// The elements of the list archived under the key of the SDK's settings; empty when nothing is stored or the
// archive does not decode (the unarchiving logs why).
Value::Array loadHistoryValues(const std::string& key);
// Archives the list under the key; stores nothing when it cannot be archived (the archiving logs why).
void storeHistoryValues(Value::Array items, const std::string& key);

// The entries of class T in a stored list, in stored order.
template <typename T>
std::vector<std::shared_ptr<T>> loadHistory(const std::string& key) {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& value : loadHistoryValues(key))
        if (auto entry = value.objectAs<T>()) out.push_back(std::move(entry));
    return out;
}

// The newest entry stamped strictly before the date, or null.
template <typename T>
std::shared_ptr<T> lastEntryBefore(const std::vector<std::shared_ptr<T>>& history, double date) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if ((*it)->timestamp && *(*it)->timestamp < date) return *it;
    return nullptr;
}

template <typename T>
void storeHistory(const std::vector<std::shared_ptr<T>>& entries, const std::string& key) {
    Value::Array items;
    items.reserve(entries.size());
    for (const auto& entry : entries) items.push_back(Value(entry));
    storeHistoryValues(std::move(items), key);
}

}  // namespace fm
