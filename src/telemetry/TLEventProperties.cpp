/*
 * Holds an analytics event's typed properties in a mutex-guarded map from name to TLTypedProperty
 * object. The typed setters check their key, and their value where it can be absent, then build
 * the matching subclass through make and store it with setProperty. A later property replaces an
 * earlier one of the same name. Readers copy the map under the lock and work on that copy, so
 * serialization, comparison and archiving never hold the lock while they run. The archive keeps
 * the whole map under a single key.
 */
#include "telemetry/TLEventProperties.h"

#include <cmath>

#include "telemetry/TLConstants.h"
#include "telemetry/TLLogger.h"

namespace fm {

namespace {
// Builds a typed property of class T and fills in its name and value; this is the shared body of
// every typed setter.
template <typename T, typename V>
std::shared_ptr<TLTypedProperty> make(const std::string& name, V value) {
    auto property = std::make_shared<T>();
    property->name = name;
    property->value = std::move(value);
    return property;
}
}  // namespace

TLEventProperties::TLEventProperties(const Value::Dictionary& stringDictionary) {
    for (const auto& [key, value] : stringDictionary) {
        // Entries whose key or value is not a string are skipped; nothing is logged for them.
        if (!key.isString() || !value.isString()) continue;
        properties_.set(key, Value(make<TLStringTypedProperty>(key.asString(), OptString(value.asString()))));
    }
}

bool TLEventProperties::validateKey(const std::optional<std::string>& key) {
    if (key) return true;
    TLLogError(kTLLogTag, "Key cannot be null. Property will not be added.");
    return false;
}

bool TLEventProperties::validateValue(bool present) {
    if (present) return true;
    TLLogError(kTLLogTag, "Value cannot be null. Property will not be added.");
    return false;
}

TLEventProperties& TLEventProperties::setString(const std::optional<std::string>& value,
                                                const std::optional<std::string>& key) {
    // The key is checked first, so a missing key logs one error and the value is never examined.
    if (validateKey(key) && validateValue(value.has_value())) setProperty(make<TLStringTypedProperty>(*key, value));
    return *this;
}

TLEventProperties& TLEventProperties::setDate(const std::optional<double>& value,
                                              const std::optional<std::string>& key) {
    if (validateKey(key) && validateValue(value.has_value())) setProperty(make<TLDateTimeTypedProperty>(*key, value));
    return *this;
}

TLEventProperties& TLEventProperties::setInt64(int64_t value, const std::optional<std::string>& key) {
    // A plain integer can't be absent, so only the key is checked; the same holds for setBool.
    if (validateKey(key)) setProperty(make<TLLongTypedProperty>(*key, value));
    return *this;
}

TLEventProperties& TLEventProperties::setBool(bool value, const std::optional<std::string>& key) {
    if (validateKey(key)) setProperty(make<TLBooleanTypedProperty>(*key, value));
    return *this;
}

TLEventProperties& TLEventProperties::setDouble(double value, const std::optional<std::string>& key) {
    if (!validateKey(key)) return *this;
    // For example, INFINITY or 0.0/0.0 logs an error and leaves any existing property of that name
    // unchanged.
    if (!std::isfinite(value)) {
        TLLogError(kTLLogTag, "Double value for property '%@' must be finite (cannot be INFINITY or NAN).", *key);
        return *this;
    }
    setProperty(make<TLDoubleTypedProperty>(*key, value));
    return *this;
}

Value::Dictionary TLEventProperties::properties() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, taken under the lock; later changes do not reach it.
    return properties_;
}

std::shared_ptr<TLTypedProperty> TLEventProperties::propertyNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null when the name is missing or the stored value is not a TLTypedProperty.
    return properties_.get(name).objectAs<TLTypedProperty>();
}

void TLEventProperties::setProperty(const std::shared_ptr<TLTypedProperty>& property) {
    // Properties without a name are ignored, because the name is the map key.
    if (!property || !property->name) return;
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.set(*property->name, Value(property));
}

void TLEventProperties::removePropertyNamed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    properties_.remove(name);
}

size_t TLEventProperties::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_.size();
}

void TLEventProperties::mergeEventProperties(const TLEventProperties& other) {
    // Merging into itself would change nothing.
    if (&other == this) return;
    // The other container's entries are copied before this one's lock is taken, so the two mutexes
    // are never held at the same time.
    const Value::Dictionary entries = other.properties();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, property] : entries) properties_.set(name, property);
}

Value::Array TLEventProperties::serializeToArray() const {
    Value::Array out;
    for (const auto& [name, value] : properties()) {
        // Works on a snapshot; entries that are not typed properties are left out of the array.
        if (auto property = value.objectAs<TLTypedProperty>()) out.push_back(property->serializeToDictionary());
    }
    return out;
}

bool TLEventProperties::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLEventProperties*>(&other);
    // Two containers are equal when their snapshots compare equal.
    return o && (o == this || properties() == o->properties());
}

void TLEventProperties::encodeWithCoder(KeyedArchiver& coder) const { coder.encodeObject(Value(properties()), "$0"); }

bool TLEventProperties::initWithCoder(KeyedUnarchiver& coder) {
    Value v = coder.decodeObjectOfClass("$0", "NSObject");
    std::lock_guard<std::mutex> lock(mutex_);
    // Decoding always replaces the current contents. An archive without a dictionary leaves the
    // container empty and still counts as success.
    properties_.clear();
    if (!v.isDictionary()) return true;
    for (const auto& [name, property] : v.asDictionary())
        if (name.isString() && property.objectAs<TLTypedProperty>()) properties_.set(name, property);
    return true;
}

}  // namespace fm
