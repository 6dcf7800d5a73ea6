#pragma once
// JSON to and from Value. Integers stay int64 (exact), numbers with a fraction or exponent are reals, true and
// false stay booleans, object keys keep their order. Output is compact or pretty, never escapes "/", and
// writes non-ASCII text as UTF-8. Malformed input answers an Error (NSCocoaErrorDomain 3840), never a crash.
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fm {

enum class JSONStyle { Compact, Pretty };

// Nesting deeper than this is refused as malformed.
inline constexpr size_t kJSONMaxDepth = 512;

Expected<Value> parseJSON(std::string_view text);
inline Expected<Value> parseJSON(const Value::Bytes& data) {
    return parseJSON(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Fails (NSCocoaErrorDomain 3852) for data, dates, objects, non-finite reals and non-string dictionary keys.
Expected<std::string> toJSON(const Value& value, JSONStyle style = JSONStyle::Compact);

}  // namespace fm
