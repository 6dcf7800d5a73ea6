// Figma file-node data from the network: any JSON page must convert to screens and layers (or a clean refusal)
// without crashing; local rendering runs on whatever shapes come through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "importers/FigmaConvert.h"
#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = fm::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    fm::ShiftTable shifts;
    auto frames = fm::extractFrames(*parsed, shifts);
    fm::RenderJobTable local, remote;
    fm::Value list(fm::Value::Array(frames.begin(), frames.end()));
    (void)fm::parseLayers(local, remote, list, "KEY", {}, shifts, 2, fm::CGAffineTransformIdentity);
    // The same nodes one level down (layers instead of screens).
    if (parsed->isArray())
        (void)fm::parseLayers(local, remote, *parsed, "KEY", {*parsed}, shifts, 1, fm::CGAffineTransformIdentity);
    return 0;
}
