// An fmd file can come from anywhere (a file, a link, a drop, the phone link): whatever the bytes, reading answers a
// prototype or an error, and a prototype that was read converts into the runtime document (or fails with an error
// when the runtime cannot hold it) and draws its entry screen, never stopping the program.
#include <cstddef>
#include <cstdint>
#include <span>

#include "document/DocumentFile.h"
#include "engine/Conversion.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "rasterizer/LayerRasterizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fm::RuntimeDocument doc = [] {
        fm::RuntimeDocument d{};
        fm::document_init(&d);
        return d;
    }();
    static fm::DocumentMappings mappings;
    fm::Error error;
    auto prototype = fm::prototypeFromData(std::span<const uint8_t>(data, size), &error);
    if (!prototype) return 0;
    fm::createDocumentFromFMDocument(prototype, &doc, &mappings, &error);
    // The thumbnail, when it is of a sensible size (a damaged file may well describe a screen of a billion pixels).
    if (auto screen = prototype->entryScreen()) {
        const fm::CGRect extents = fm::recursiveVisualExtents(screen.get(), fm::toWorldTransform(screen.get()));
        if (!fm::CGRectIsNull(extents) && extents.size.width * extents.size.height < 1 << 20)
            fm::createCGImage(*screen);
    }
    // Let go of the model before the next input.
    fm::createDocumentFromFMDocument(nullptr, &doc, &mappings, &error);
    return 0;
}

// What lives for the whole process and is still held at exit: fontconfig's configuration and cairo's static caches.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libcairo\n"; }
