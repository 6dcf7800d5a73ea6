/*
 * Declares the base property and one subclass per value kind: string, boolean, dateTime, long and
 * double. Each subclass constructor sets the type text for its kind. Each class reports its class
 * name and an archive class chain, listing itself first and then its ancestors up to NSObject, for
 * keyed archiving. All of them override the same four operations: dictionary serialization,
 * equality, encoding and decoding.
 */
#pragma once
// A named value of an analytics event with the name of its type.
#include "telemetry/TLModel.h"

namespace fm {

class TLTypedProperty : public TLSerializableObject {
public:
    // The base class sets neither field; only the subclass constructors give type a value, and
    // decoding may replace it.
    OptString type, name;
    Value serializeToDictionary() const override;
    // Equal types (both absent counting as equal); the name takes no part.
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLTypedProperty"; }
    // The most derived name comes first, and each subclass puts its own name ahead of these two.
    std::vector<std::string> archiveClassChain() const override { return {"TLTypedProperty", "NSObject"}; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLStringTypedProperty : public TLTypedProperty {
public:
    // When absent, the serialized dictionary has no "value" entry and the archive gets whatever
    // encode writes for an empty string.
    OptString value;
    // Decoding overwrites this type with the archived one, so a decoded object may carry a
    // different type text.
    TLStringTypedProperty() { type = "string"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLStringTypedProperty"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLStringTypedProperty", "TLTypedProperty", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLBooleanTypedProperty : public TLTypedProperty {
public:
    // Always serialized and archived, so a false value is sent explicitly rather than omitted.
    bool value = false;
    TLBooleanTypedProperty() { type = "boolean"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLBooleanTypedProperty"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLBooleanTypedProperty", "TLTypedProperty", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLDateTimeTypedProperty : public TLTypedProperty {
public:
    std::optional<double> value;  // seconds since 2001-01-01 UTC
    TLDateTimeTypedProperty() { type = "dateTime"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLDateTimeTypedProperty"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLDateTimeTypedProperty", "TLTypedProperty", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLLongTypedProperty : public TLTypedProperty {
public:
    // Archived through encodeInt64 and read back with decodeInt64, keeping the full 64-bit range.
    int64_t value = 0;
    TLLongTypedProperty() { type = "long"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLLongTypedProperty"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLLongTypedProperty", "TLTypedProperty", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

class TLDoubleTypedProperty : public TLTypedProperty {
public:
    // Compared exactly in isEqual and archived as a double.
    double value = 0;
    TLDoubleTypedProperty() { type = "double"; }
    Value serializeToDictionary() const override;
    bool isEqual(const Object& other) const override;
    std::string className() const override { return "TLDoubleTypedProperty"; }
    std::vector<std::string> archiveClassChain() const override {
        return {"TLDoubleTypedProperty", "TLTypedProperty", "NSObject"};
    }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    bool initWithCoder(KeyedUnarchiver& coder) override;
};

}  // namespace fm
