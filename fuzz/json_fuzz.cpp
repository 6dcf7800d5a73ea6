// Outside JSON (design-tool data, web services) must parse to a value or an error, never crash; whatever
// parses must also write back and parse again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = fm::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto text = fm::toJSON(*parsed);
    if (!text) return 0;  // non-finite reals and the like cannot be written
    auto again = fm::parseJSON(*text);
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
