#pragma once
// Property lists of the USB daemon and the companion app, through libplist: written as XML (version 1.0),
// read in any format (XML or binary).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

// The XML form of `value` (dictionaries with string keys, arrays, strings, integers, reals, booleans, data and
// dates). Anything else (null, objects, number keys) is an error of NSCocoaErrorDomain 3852.
Expected<std::string> propertyListXMLData(const Value& value);

// Parses a property list of any format. Unreadable bytes, and containers nested deeper than 64, are an error of
// NSCocoaErrorDomain 3840. UIDs read as integers.
Expected<Value> propertyListFromData(const uint8_t* bytes, std::size_t length);

}  // namespace fm
