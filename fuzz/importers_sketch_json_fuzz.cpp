// The Sketch export's "data.json": any JSON must read into a prototype or nothing, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "importers/SketchBridge.h"
#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = fm::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    (void)fm::Importer::prototypeFromJSONDictionary(*parsed, "/tmp");
    return 0;
}
