#pragma once
// Fetching one page of a Figma file: the file-nodes request, the conversion of its frames, the image service for
// the bitmaps that could not be drawn here, their downloads, and the recent selections for the import sheet.
//
// Requests to the Figma API carry the stored access token ("Authorization: Bearer ..."); nothing else does: the
// image downloads go to the addresses the API answers, which must be https. The import never runs on the main
// thread; progress and the completion are handed to the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "importers/ImportSupport.h"
#include "model/FMPrototype.h"
#include "platform/foundation/Value.h"

namespace fm {

// (status text, fraction; -1 indeterminate).
using FigmaProgress = std::function<void(const std::string& status, float fraction)>;
// (prototype or null, error text, import log).
using FigmaCompletion =
    std::function<void(FMPrototypePtr prototype, std::optional<std::string> error, std::string log)>;

// Limits of the image pipeline.
inline constexpr size_t kFigmaImageBatchLimit = 4999000;  // bytes of one image request body (exclusive)
inline constexpr uint32_t kMaxImportedImageSide = 16384;
inline constexpr uint64_t kMaxImportedImagePixels = uint64_t(1) << 26;

// Starts the import and returns at once; the completion runs on the main queue.
void importFigmaDoc(const std::string& fileKey, const std::optional<std::string>& canvasID,
                    const std::set<std::string>& selectedIDs, FigmaCompletion completion, FigmaProgress progress,
                    double importScale);

// The header every import log starts with.
std::string figmaImportLogHeader(const std::string& fileKey, const std::optional<std::string>& canvasID,
                                 double importScale, const std::set<std::string>& selectedIDs);

// Builds the prototype of a file-nodes answer, blocking the calling thread until every image is in; null with
// `error` set on failure.
FMPrototypePtr parseFigmaJSON(const Value& fileNodes, const std::string& fileKey,
                              const std::optional<std::string>& canvasID, const std::set<std::string>& selectedIDs,
                              std::optional<std::string>& error, const FigmaProgress& progress, double importScale,
                              ImportLog& log);

// The designer's recent selections (each a dictionary with "file_key", "canvas_id", "node_ids", "name"), or none;
// the completion runs on the main queue. A refusal (403) signs the designer out.
void getFigmaSelection(std::function<void(std::optional<Value::Array> selections)> completion);

}  // namespace fm
