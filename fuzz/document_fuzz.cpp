// Documents come from anywhere: whatever the bytes, reading a prototype answers one or an error, never a crash
// or a hang, and a prototype that was read walks its layer trees and archives again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/FMLayer.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "model/ModelArchive.h"
#include "platform/foundation/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fm::registerModelArchiveClasses();
    auto reader = fm::KeyedUnarchiver::fromData(data, size);
    if (!reader) return 0;
    fm::Value root = (*reader)->decodeObjectOfClasses("root", fm::modelArchiveAllowedClasses());
    auto prototype = root.objectAs<fm::FMPrototype>();
    if ((*reader)->error() || !prototype) return 0;
    size_t layers = 0;
    fm::FMLayerList screens;
    for (const auto& screen : prototype->screens()) screens.push_back(screen);
    // Into component instances too: a component that contains itself must have been refused by the reader.
    fm::enumerateComponentsInTrees(screens, [&](const fm::FMLayerPtr&, int64_t*) { ++layers; });
    fm::enumerateLayerTrees(screens, [&](const fm::FMLayerPtr&, int64_t*) { ++layers; });
    fm::KeyedArchiver archiver;
    archiver.encodeObject(fm::Value(prototype), "root");
    archiver.finishEncoding();
    return 0;
}
