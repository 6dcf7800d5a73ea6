// SVG path text from Figma's geometry: the parser must answer a path or nothing, never read past the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "importers/FigmaRender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL, like the caller
    auto path = fm::createCGPathWithSVGPathString(text.c_str());
    if (path) (void)path->pathBoundingBox();
    fm::CGAffineTransform flip{1, 0, 0, -1, 0, 10};
    (void)fm::createCGPathWithSVGPathString(text.c_str(), &flip);
    return 0;
}
