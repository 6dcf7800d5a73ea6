#pragma once
// Helpers of the export tests: documents around a prototype, exports into the scratch folder, and the expected
// bytes of hand-built records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "document/FMDocument.h"
#include "export/ViewerBinary.h"
#include "model/FMImage.h"
#include "model/FMKeyframe.h"
#include "model/FMLink.h"
#include "model/FMPrototype.h"
#include "model/FMScreen.h"
#include "platform/graphics/Bitmap.h"
#include "support/media_fixtures.h"
#include "support/prototype_fixtures.h"
#include "support/viewer_binary_peer.h"

namespace fm::testing {

inline bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A picture asset whose pixels (R, G, B; opaque) come from `pixel(x, y, rgb)`.
template <class Pixel>
FMImagePtr pictureAsset(int width, int height, Pixel pixel) {
    Bitmap bitmap = Bitmap::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = bitmap.pixel(x, y);
            pixel(x, y, p);
            p[3] = 255;
        }
    return FMImage::imageWithCGImage(makeImage(std::move(bitmap)), 1);
}

// A driver from the input layer's property to the output layer's, with the keyframes (input, output) given.
inline FMLinkPtr makeLink(const FMLayerPtr& in, int64_t inProperty, const FMLayerPtr& out, int64_t outProperty,
                          const std::vector<std::pair<double, double>>& keyframes) {
    auto link = std::make_shared<FMLink>();
    link->setInputLayer(in);
    link->setInputProperty(inProperty);
    link->setOutputLayer(out);
    link->setOutputProperty(outProperty);
    std::vector<FMKeyframePtr> list;
    for (auto [x, y] : keyframes) list.push_back(std::make_shared<FMKeyframe>(x, y));
    link->setKeyframes(list);
    return link;
}

inline std::string scratchPath(const std::string& name) {
    static int counter = 0;
    return mediaFixtureDir() + "/" + std::to_string(++counter) + "-" + name;
}

struct ExportResult {
    bool ok = false;
    Error error;
    std::string path;
    nlohmann::json file;  // what the reader found (null when it refused the file or there is none)
    std::vector<std::pair<std::string, double>> progress;
};

// The string of a string-table index the reader reported.
inline const std::string& stringAt(const nlohmann::json& file, const nlohmann::json& index) {
    return file["strings"][index.get<size_t>()].get_ref<const std::string&>();
}

// Exports the prototype and reads the result back.
inline ExportResult exportPrototype(const FMPrototypePtr& prototype, const ViewerBinaryOptions& options = {},
                                    const std::atomic<bool>* cancel = nullptr, const std::string& extractDir = {}) {
    FMDocument document;
    document.setPrototype(prototype);
    ExportResult result;
    result.path = scratchPath("export.fmv");
    auto progress = std::make_shared<std::vector<std::pair<std::string, double>>>();
    auto mutex = std::make_shared<std::mutex>();
    result.ok = exportBinaryV2(
        document, result.path, cancel,
        [progress, mutex](const std::string& message, double fraction) {
            std::lock_guard<std::mutex> lock(*mutex);
            progress->emplace_back(message, fraction);
        },
        &result.error, options);
    result.progress = *progress;
    if (result.ok) result.file = readViewerBinary(result.path, extractDir);
    return result;
}

// A screen with no name at all (documents may hold one; the model's setter keeps the old name for an empty one).
struct NamelessScreen : FMScreen {
    NamelessScreen() { name_.reset(); }
};

// Little-endian bytes, for records written out by hand.
struct Bytes {
    std::vector<uint8_t> data;
    template <class T>
    Bytes& put(T v) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        data.insert(data.end(), b, b + sizeof(T));
        return *this;
    }
    Bytes& u8(uint8_t v) { return put(v); }
    Bytes& u16(uint16_t v) { return put(v); }
    Bytes& u32(uint32_t v) { return put(v); }
    Bytes& f32(float v) { return put(v); }
    Bytes& text(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
};

}  // namespace fm::testing
