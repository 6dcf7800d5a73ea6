#pragma once
// Base of the telemetry model objects: each serialises itself into a dictionary ready for JSON (absent fields
// left out, never null), checks its own validity and archives itself with string keys.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace fm {

using OptString = std::optional<std::string>;

class TLSerializableObject : public Object, public Coding {
public:
    // The dictionary, or null when the object has nothing to write.
    virtual Value serializeToDictionary() const = 0;
    virtual bool isValid() const { return true; }
    std::string description() const override;
};

// Registers every archivable telemetry class once.
void registerTelemetryArchiveClasses();

// The archive factory of a class: a new empty instance.
template <typename T>
KeyedUnarchiver::Factory tlFactory() {
    return [] { return std::make_shared<T>(); };
}

namespace tlmodel {
// Logs "<class>: "<field>" is not valid." at verbose level and answers false.
bool invalidField(const std::string& className, const std::string& field);
void put(Value::Dictionary& d, const char* key, const OptString& value);
void encode(KeyedArchiver& coder, const OptString& value, const std::string& key);
OptString decodeString(KeyedUnarchiver& coder, const std::string& key);
// Allow-lists that every stored log is read with, made once.
extern const std::set<std::string> kArraysOfStrings, kDictionariesOfStrings;
// An object of class T under the key, or null.
template <typename T>
std::shared_ptr<T> decodeObject(KeyedUnarchiver& coder, const std::string& key) {
    return coder.decodeObjectOfClass(key, "NSObject").objectAs<T>();
}
// Equality of two possibly absent objects: both absent, or both present and equal.
template <typename T>
bool sameObject(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    if (!a || !b) return !a && !b;
    return a->isEqual(*b);
}
}  // namespace tlmodel

}  // namespace fm
