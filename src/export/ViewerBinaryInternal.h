#pragma once
// What the sections of one viewer binary export share (ViewerBinary.cpp, ViewerBinaryAssets.cpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/ByteWriter.h"
#include "export/ViewerBinary.h"

namespace fm {

class FMImage;

namespace viewer_binary {

// How a section ended.
enum class Outcome { Done, Cancelled, Failed };

struct Export {
    ByteWriter* out = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const ExportProgress* progress = nullptr;
    const ViewerBinaryOptions* options = nullptr;
    Error failure;  // set with Outcome::Failed

    // The ordered set of assets and each one's largest display size (points; unbounded = the largest double).
    std::vector<std::shared_ptr<FMImage>> assets;
    std::vector<std::pair<double, double>> displaySizes;

    const ViewerBinaryLimits& limits() const { return options->limits; }
    void report(const std::string& message, double fraction) const {
        if (*progress) (*progress)(message, fraction);
    }
    // A check point: true when the cancel flag is set.
    bool cancelledAt(ExportCheckpoint point) const {
        if (options->checkpoint) options->checkpoint(point);
        return cancel && cancel->load();
    }
    Outcome fail(const std::string& reason);
    // A write to the file failed with the system's error number `code`.
    Outcome writeFailed(int code);
};

// Section 7: every asset, in order (ViewerBinaryAssets.cpp).
Outcome writeAssets(Export& e);

}  // namespace viewer_binary
}  // namespace fm
