/*
 * Typed properties are turned into dictionaries for sending and into keyed archives for storage,
 * and compared with each other. Every subclass first lets the base write or read "type" and
 * "name", then handles its own "value". In dictionaries, an absent string or date leaves out the
 * "value" entry, while boolean, long and double values are always written. Decoding reports
 * success whatever the archive holds.
 */
#include "telemetry/TLTypedProperty.h"

#include "telemetry/TLUtility.h"

namespace fm {

using namespace tlmodel;

Value TLTypedProperty::serializeToDictionary() const {
    Value::Dictionary d;
    put(d, "type", type);
    put(d, "name", name);
    return Value(std::move(d));
}
bool TLTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLTypedProperty*>(&other);
    return o && type == o->type;
}
void TLTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    encode(coder, type, "type");
    encode(coder, name, "name");
}
bool TLTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    // This replaces the type set by the subclass constructor with whatever the archive holds.
    type = decodeString(coder, "type");
    name = decodeString(coder, "name");
    return true;
}

namespace {
Value withValue(const TLTypedProperty& p, Value value) {
    // The base version is called by qualified name because a virtual call would reach the subclass
    // override again and recurse without end.
    Value::Dictionary d = p.TLTypedProperty::serializeToDictionary().asDictionary();
    // A null value adds no "value" key, so the dictionary then has only type and name.
    if (!value.isNull()) d.set("value", std::move(value));
    return Value(std::move(d));
}
}  // namespace

Value TLStringTypedProperty::serializeToDictionary() const { return withValue(*this, value ? Value(*value) : Value()); }
bool TLStringTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLStringTypedProperty*>(&other);
    // The cast limits equality to the same property kind, and the base then compares only types.
    // Two properties that differ only in name are therefore equal.
    return o && TLTypedProperty::isEqual(other) && value == o->value;
}
void TLStringTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    TLTypedProperty::encodeWithCoder(coder);
    encode(coder, value, "value");
}
bool TLStringTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    TLTypedProperty::initWithCoder(coder);
    value = decodeString(coder, "value");
    return true;
}

Value TLBooleanTypedProperty::serializeToDictionary() const { return withValue(*this, Value(value)); }
bool TLBooleanTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLBooleanTypedProperty*>(&other);
    return o && TLTypedProperty::isEqual(other) && value == o->value;
}
void TLBooleanTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    TLTypedProperty::encodeWithCoder(coder);
    coder.encodeBool(value, "value");
}
bool TLBooleanTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    TLTypedProperty::initWithCoder(coder);
    value = coder.decodeBool("value");
    return true;
}

Value TLDateTimeTypedProperty::serializeToDictionary() const {
    // The date, stored as seconds since the 2001 reference, goes out as ISO 8601 text.
    return withValue(*this, value ? Value(TLUtility::dateToISO8601(*value)) : Value());
}
bool TLDateTimeTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLDateTimeTypedProperty*>(&other);
    return o && TLTypedProperty::isEqual(other) && value == o->value;
}
void TLDateTimeTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    TLTypedProperty::encodeWithCoder(coder);
    // An absent date writes no "value" key, and that decodes back to an absent date.
    if (value) coder.encodeObject(Value::date(*value), "value");
}
bool TLDateTimeTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    TLTypedProperty::initWithCoder(coder);
    Value v = coder.decodeObjectOfClass("value", "NSDate");
    // Anything that does not decode as a date, including a missing key, leaves value absent.
    value = v.isDate() ? std::optional<double>(v.asDate()) : std::nullopt;
    return true;
}

Value TLLongTypedProperty::serializeToDictionary() const { return withValue(*this, Value(value)); }
bool TLLongTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLLongTypedProperty*>(&other);
    return o && TLTypedProperty::isEqual(other) && value == o->value;
}
void TLLongTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    TLTypedProperty::encodeWithCoder(coder);
    coder.encodeInt64(value, "value");
}
bool TLLongTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    TLTypedProperty::initWithCoder(coder);
    value = coder.decodeInt64("value");
    return true;
}

Value TLDoubleTypedProperty::serializeToDictionary() const { return withValue(*this, Value(value)); }
bool TLDoubleTypedProperty::isEqual(const Object& other) const {
    auto* o = dynamic_cast<const TLDoubleTypedProperty*>(&other);
    // The comparison is exact: values that differ only by rounding are unequal, and a NaN value
    // equals nothing, not even itself.
    return o && TLTypedProperty::isEqual(other) && value == o->value;
}
void TLDoubleTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    TLTypedProperty::encodeWithCoder(coder);
    coder.encodeDouble(value, "value");
}
bool TLDoubleTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    TLTypedProperty::initWithCoder(coder);
    value = coder.decodeDouble("value");
    return true;
}

}  // namespace fm
