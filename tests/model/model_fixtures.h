#pragma once
// What the model's tests share: plain named layers and where temporary files go.
#include <memory>
#include <string>

#include "model/FMLayer.h"
#include "platform/foundation/Files.h"

namespace fm::testing {

// A layer with that name and nothing else set.
inline FMLayerPtr layerNamed(const char* name) {
    auto layer = std::make_shared<FMLayer>();
    layer->initWithName(name);
    return layer;
}

// Whether the path names an entry of the temporary folder itself (not of a folder inside it).
inline bool isInsideTemporaryFolder(const std::string& path) {
    std::string dir = files::temporaryDirectory() + "/";
    return path.rfind(dir, 0) == 0 && path.find('/', dir.size()) == std::string::npos;
}

}  // namespace fm::testing
