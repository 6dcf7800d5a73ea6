#pragma once
// The typed properties of an analytics event: a map from property name to typed property. Setters check
// their key (and the value, where it can be absent) and answer the container so that calls chain.
#include <mutex>

#include "telemetry/TLTypedProperty.h"

namespace fm {

class TLEventProperties : public Object, public Coding {
public:
    TLEventProperties() = default;
    // One string property per entry, named by the key; entries that are not strings are left out.
    explicit TLEventProperties(const Value::Dictionary& stringDictionary);

    TLEventProperties& setString(const std::optional<std::string>& value, const std::optional<std::string>& key);
    TLEventProperties& setDate(const std::optional<double>& value, const std::optional<std::string>& key);
    TLEventProperties& setInt64(int64_t value, const std::optional<std::string>& key);
    TLEventProperties& setBool(bool value, const std::optional<std::string>& key);
    // Only finite values.
    TLEventProperties& setDouble(double value, const std::optional<std::string>& key);

    static bool validateKey(const std::optional<std::string>& key);
    static bool validateValue(bool present);

    // Name -> typed property (objects of TLTypedProperty subclasses), in insertion order.
    Value::Dictionary properties() const;
    std::shared_ptr<TLTypedProperty> propertyNamed(const std::string& name) const;
    void setProperty(const std::shared_ptr<TLTypedProperty>& property);  // under its name
    void removePropertyNamed(const std::string& name);
    size_t count() const;
    bool isEmpty() const { return count() == 0; }
    // Adds every entry of the other container, replacing entries of the same name.
    void mergeEventProperties(const TLEventProperties& other);
    // The JSON objects ("type", "name", "value") of the properties.
    Value::Array serializeToArray() const;

    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLEventProperties"; }
    std::vector<std::string> archiveClassChain() const override { return {"TLEventProperties", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;

private:
    mutable std::mutex mutex_;
    Value::Dictionary properties_;
};

}  // namespace fm
